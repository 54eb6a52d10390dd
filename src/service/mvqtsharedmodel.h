// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTSHAREDMODEL_H
#define MVQTSHAREDMODEL_H

#include <QtCore/QAbstractItemModel>
#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtCore/QVector>

class MvQtAbstractSignalSerializer;
class MvQtPeerConnection;

// One list model shared under a name: it hears the model's changes, folds
// those of one turn of the event loop together, and at the end of the turn
// encodes each change once and writes the same frames to every replica that
// asked for the model. A replica that asks gets a reset: the rows as they
// are, under the sequence number of the last change sent, so the changes
// that follow join it without a gap or a repeat.
//
// A replica whose socket holds more than stallBytes() stops getting changes;
// once its socket has drained it gets one reset, so what it costs is bounded
// by the model's size and not by how long it lagged.
class MvQtSharedModel : public QObject
{
    Q_OBJECT

public:
    class Host
    {
    public:
        virtual const MvQtAbstractSignalSerializer *modelSerializer() const = 0;
        // The connection of a client, or null when it is gone.
        virtual MvQtPeerConnection *modelSubscriber(quint64 clientId) const = 0;
        // Rows that no frame can carry; they go without values.
        virtual void modelRowsRefused(const QString &name, const QString &reason) = 0;

    protected:
        ~Host() = default;
    };

    // Bytes a replica's socket may hold before it stops getting changes,
    // beyond what one reset of the model takes.
    static constexpr qint64 StallMarginBytes = qint64(1) << 20;

    MvQtSharedModel(const QString &name, QAbstractItemModel *model, Host *host, QObject *parent = nullptr);
    ~MvQtSharedModel() override;

    QString name() const { return m_name; }
    QAbstractItemModel *model() const { return m_model; }
    qint32 sequence() const { return m_seq; }
    // The frames of a reset at sequence(), made once until the next change.
    const QList<QByteArray> &snapshot();

    void subscribe(quint64 clientId);
    void unsubscribe(quint64 clientId);
    bool hasSubscriber(quint64 clientId) const { return m_subscribers.contains(clientId); }
    QList<quint64> subscribers() const { return m_subscribers.keys(); }
    bool isStalled(quint64 clientId) const;
    qint64 stallBytes() const;

    // Sends what this turn changed, now.
    void flush();

protected:
    void customEvent(QEvent *event) override;

private:
    struct Op
    {
        int code = 0;
        int first = 0;
        int count = 0;
        int destination = 0;
        QVector<int> roles; // indexes into m_roleIds; empty: all
        QVector<QVector<QVariant>> rows;
    };
    struct Subscriber
    {
        bool stalled = false;
        QMetaObject::Connection drain;
    };

    void watch();
    void readRoles();
    bool rolesChanged() const;
    QVector<QVariant> readRow(int row, const QVector<int> &roles) const;
    void schedule();
    void addOp(Op op);
    bool merged(const Op &op);
    void resetAll();
    void inserted(int first, int last);
    void removed(int first, int last);
    void moved(int first, int last, int destination);
    void changed(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QVector<int> &roles);
    QByteArray frame(int op, qint32 seq, const QVariant &a, const QVariant &b = QVariant(),
                     const QVariant &c = QVariant(), const QVariant &d = QVariant()) const;
    QList<QByteArray> encode(Op &op);
    void broadcast(const QList<QByteArray> &frames);
    void sendSnapshot(quint64 clientId);
    void stall(quint64 clientId, MvQtPeerConnection *connection);
    void checkDrained(quint64 clientId);
    void reportRefused(const QString &reason);

    const QString m_name;
    const QByteArray m_utf8Name;
    QPointer<QAbstractItemModel> m_model;
    Host *const m_host;
    QVector<int> m_roleIds;
    QStringList m_roleNames;
    QHash<int, QByteArray> m_roleHash;
    qint32 m_seq = 0;
    QVector<Op> m_pending;
    bool m_pendingReset = false;
    bool m_posted = false;
    QList<QByteArray> m_snapshot;
    bool m_snapshotValid = false;
    qint64 m_snapshotBytes = 0;
    QHash<quint64, Subscriber> m_subscribers;
};

#endif // MVQTSHAREDMODEL_H
