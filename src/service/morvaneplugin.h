// SPDX-License-Identifier: BSD-3-Clause
#ifndef MORVANEPLUGIN_H
#define MORVANEPLUGIN_H

#include "service/mvqtlimits.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QScopedPointer>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtNetwork/QAbstractSocket>

class QTcpSocket;
class MvQtAbstractConnectionManager;
class MorvanePluginPrivate;

// The QML element "MorvaneQmlPlugin": an RPC endpoint over TCP with a server
// role (listen, many clients) and a client role (one server), each active or
// not on its own. Bound signals and watched properties of application objects
// go to every peer as messages; messages from peers set bound properties and
// invoke bound slots.
class MorvanePlugin : public QObject
{
    Q_OBJECT

public:
    explicit MorvanePlugin(QObject *parent = nullptr);
    ~MorvanePlugin() override;

    Q_INVOKABLE bool isServer() const;
    Q_INVOKABLE bool isClient() const;
    Q_INVOKABLE void connect(const QString &addr, int port = 80);
    Q_INVOKABLE bool listen(const QString &iface = QString(), int port = 80);
    Q_INVOKABLE void stopListening();
    Q_INVOKABLE bool autoConnect(QObject *parent);
    Q_INVOKABLE bool autoConnect(QList<QObject *> interface);

    // Not seen by QML.
    QList<quint64> clients() const;
    void setServerSocket(QTcpSocket *socket);
    bool connectSlot(const QString &messageName, QObject *object, const char *signature, Qt::ConnectionType type);
    bool connectProperty(QObject *object, const char *propertyName, Qt::ConnectionType type);
    void removeSlotBindings(QObject *sender);
    void removePropertyBindings(QObject *sender);

    // Sends one message to every peer: the server first, then each client.
    void call(QString name, const QVariant &a0 = QVariant(), const QVariant &a1 = QVariant(),
              const QVariant &a2 = QVariant(), const QVariant &a3 = QVariant(), const QVariant &a4 = QVariant(),
              const QVariant &a5 = QVariant(), const QVariant &a6 = QVariant(), const QVariant &a7 = QVariant());
    // Sends one message to the listed clients of the server role.
    void call(const QList<quint64> &ids, const QString &name, const QVariant &a0 = QVariant(),
              const QVariant &a1 = QVariant(), const QVariant &a2 = QVariant(), const QVariant &a3 = QVariant(),
              const QVariant &a4 = QVariant(), const QVariant &a5 = QVariant(), const QVariant &a6 = QVariant(),
              const QVariant &a7 = QVariant());

    // The manager of the server role, for hosts and tests that need its port.
    MvQtAbstractConnectionManager *connectionManager() const;

    // Whether debug output is on; set by every element constructor from
    // MVQT_RPCSERVICE_DEBUG.
    static bool debugEnabled();

public Q_SLOTS:
    void disconnectClient(qulonglong id);
    void disconnectServer();
    void disconnectAll();
    void disconnectSender();

Q_SIGNALS:
    void clientConnected(qulonglong id);
    void clientDisconnected(qulonglong id);
    void connectedToServer();
    void disconnectedFromServer();
    void serverError(QAbstractSocket::SocketError);

protected:
    // For a subclass, which brings its own private object derived from the
    // element's.
    MorvanePlugin(MorvanePluginPrivate &dd, QObject *parent);

    // What one peer may cost; the element itself keeps the defaults.
    MvQtLimits limits() const;
    void setLimits(const MvQtLimits &limits);

    const QScopedPointer<MorvanePluginPrivate> d_ptr;

private:
    Q_DECLARE_PRIVATE(MorvanePlugin)
};

#endif // MORVANEPLUGIN_H
