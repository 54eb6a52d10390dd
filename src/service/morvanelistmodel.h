// SPDX-License-Identifier: BSD-3-Clause
#ifndef MORVANELISTMODEL_H
#define MORVANELISTMODEL_H

#include "serialization/mvqtabstractsignalserializer.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QScopedPointer>
#include <QtCore/QStringList>
#include <QtQml/QQmlParserStatus>

class MorvaneEndpoint;
class MorvaneListModelPrivate;

// The QML element "MorvaneListModel" (Morvane 2.2): a read-only replica of a
// list model that the server of its endpoint shares under name. It has the
// source's roles and rows and tells views of every change as the source's
// own signals would; it asks for the rows again when it misses a change.
// Clients change the list by calling the server, which stays its only writer.
class MorvaneListModel : public QAbstractListModel, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)

    Q_PROPERTY(MorvaneEndpoint *endpoint READ endpoint WRITE setEndpoint NOTIFY endpointChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // Holds the rows of a reset and every change since.
    Q_PROPERTY(bool synced READ isSynced NOTIFY syncedChanged)
    Q_PROPERTY(QStringList roles READ roles NOTIFY rolesChanged)

public:
    // Requests for a reset are at least this far apart, and one that brings
    // nothing is made again after RetryMs, doubling up to MaximumRetryMs.
    static constexpr int MinimumRequestIntervalMs = 250;
    static constexpr int RetryMs = 2000;
    static constexpr int MaximumRetryMs = 30 * 1000;

    explicit MorvaneListModel(QObject *parent = nullptr);
    ~MorvaneListModel() override;

    MorvaneEndpoint *endpoint() const;
    void setEndpoint(MorvaneEndpoint *endpoint);
    QString name() const;
    void setName(const QString &name);
    int count() const;
    bool isSynced() const;
    QStringList roles() const;
    // How many resets this replica asked for, for tests and diagnostics.
    int requestCount() const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    // One row as an object of its roles, as ListModel.get() gives it.
    Q_INVOKABLE QVariantMap get(int row) const;

    void classBegin() override;
    void componentComplete() override;

    // From the endpoint: a frame of this replica's model, and a change of
    // its connection to the server.
    void frameReceived(const MvQtValues &values);
    void connectionChanged();

Q_SIGNALS:
    void endpointChanged();
    void nameChanged();
    void countChanged();
    void syncedChanged();
    void rolesChanged();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    void attach();
    void detach();
    // Asks the server for a reset, no sooner than MinimumRequestIntervalMs
    // after the last request; changes are ignored until it comes.
    void requestReset();
    void setSynced(bool synced);
    void applyAbsent();
    void beginSnapshot(qint32 seq, const MvQtValues &values);
    void continueSnapshot(qint32 seq, const MvQtValues &values);
    void finishSnapshot();
    // false, with nothing changed, for a change that does not fit the rows.
    bool applyChange(int op, const MvQtValues &values);

    Q_DECLARE_PRIVATE(MorvaneListModel)
    QScopedPointer<MorvaneListModelPrivate> d_ptr;
};

#endif // MORVANELISTMODEL_H
