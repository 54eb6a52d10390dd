// SPDX-License-Identifier: BSD-3-Clause
#ifndef MORVANEPENDINGCALL_H
#define MORVANEPENDINGCALL_H

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>

class MorvaneEndpointPrivate;

// A call made from C++ with MorvaneEndpoint::startCall() or startCallTo():
// it ends once, with finished() and the peer's result or with failed() and
// a code and a message (the codes of docs/protocol.md). Signals come from the
// event loop, never from inside the call that made the object. The object is
// a child of the endpoint; delete it when done with it (a call deleted
// before it ended is forgotten, and its answer is ignored).
class MorvanePendingCall : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool finished READ isFinished NOTIFY settled)
    Q_PROPERTY(bool error READ isError NOTIFY settled)
    Q_PROPERTY(QVariant result READ result NOTIFY settled)
    Q_PROPERTY(QString errorCode READ errorCode NOTIFY settled)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY settled)

public:
    ~MorvanePendingCall() override;

    QString name() const { return m_name; }
    bool isFinished() const { return m_finished; }
    bool isError() const { return m_finished && !m_errorCode.isEmpty(); }
    QVariant result() const { return m_result; }
    QString errorCode() const { return m_errorCode; }
    QString errorMessage() const { return m_errorMessage; }

Q_SIGNALS:
    void finished(const QVariant &result);
    void failed(const QString &code, const QString &message);
    // After either of the two.
    void settled();

private:
    MorvanePendingCall(const QString &name, QObject *parent);
    // False when it had ended already.
    bool finish(const QVariant &result);
    bool fail(const QString &code, const QString &message);
    // From the event loop: the caller has not had the object yet.
    void failLater(const QString &code, const QString &message);

    QString m_name;
    QVariant m_result;
    QString m_errorCode;
    QString m_errorMessage;
    bool m_finished = false;

    friend class MorvaneEndpoint;
    friend class MorvaneEndpointPrivate;
};

#endif // MORVANEPENDINGCALL_H
