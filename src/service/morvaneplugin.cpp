// SPDX-License-Identifier: BSD-3-Clause
#include "service/morvaneplugin.h"
#include "service/morvaneplugin_p.h"
#include "service/mvqtrpcserviceintrospector.h"

#include "logging/mvqtlogging.h"
#include "metaobject/mvqtdeliveryguard.h"
#include "serialization/mvqtdatastreamsignalserializer.h"
#include "transport/mvqtsocketerror.h"
#include "transport/mvqttcpconnectionmanager.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaType>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpSocket>

namespace {

void registerMetaTypes()
{
    qRegisterMetaType<QAbstractSocket::SocketError>();
    qRegisterMetaType<QList<QObject *>>();
    qRegisterMetaType<QIODevice *>();
}

} // namespace

MorvanePluginPrivate::MorvanePluginPrivate(MorvanePlugin *element)
    : q_ptr(element)
    , serializer(new MvQtDataStreamSignalSerializer)
{
    connectionShared.serializer = serializer;
    connectionShared.sink = this;
    connectionShared.batch = &writeBatch;
    setLimits(MvQtLimits());
}

MorvanePluginPrivate::~MorvanePluginPrivate()
{
    // The element deletes the serializer first; the connections that use it
    // go with this object's children, after the batch.
    Q_ASSERT(!serializer);
    connectionShared.batch = nullptr;
}

bool MorvanePluginPrivate::isServer() const
{
    // The count first: every message asks, and a server with clients need not
    // ask its listening socket.
    return connectionManager && (connectionManager->clientCount() > 0 || connectionManager->isListening());
}

QTcpSocket *MorvanePluginPrivate::createServerSocket(const QString &address, quint16 port)
{
    Q_UNUSED(address)
    Q_UNUSED(port)
    return new QTcpSocket(q_ptr);
}

void MorvanePluginPrivate::connectServerSocket(QTcpSocket *socket, const QString &address, quint16 port)
{
    socket->connectToHost(address, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void MorvanePluginPrivate::watchServerSocket(QTcpSocket *socket)
{
    Q_Q(MorvanePlugin);
    const auto established = [this, q, socket] {
        MvQtDeliveryGuard guard(this, socket);
        serverEstablished();
        if (guard.isAlive())
            Q_EMIT q->connectedToServer();
    };
    // Each loss or failure is relayed to QML first and then drops the
    // connection, unless the application replaced the socket meanwhile.
    if (auto *secure = qobject_cast<QSslSocket *>(socket))
        QObject::connect(secure, &QSslSocket::encrypted, this, established);
    else
        QObject::connect(socket, &QAbstractSocket::connected, this, established);
    QObject::connect(socket, &QAbstractSocket::disconnected, this, [this, q, socket] {
        MvQtDeliveryGuard guard(this, socket);
        serverLost(QAbstractSocket::RemoteHostClosedError, QStringLiteral("the server closed the connection"));
        if (!guard.isAlive())
            return;
        Q_EMIT q->disconnectedFromServer();
        if (guard.isAlive())
            serverLostBy(socket);
    });
    QObject::connect(socket, mvqtSocketErrorSignal(), this, [this, socket](QAbstractSocket::SocketError error) {
        serverFailed(socket, error, socket->errorString());
    });
}

void MorvanePluginPrivate::serverFailed(QTcpSocket *socket, QAbstractSocket::SocketError error, const QString &message)
{
    Q_Q(MorvanePlugin);
    MvQtDeliveryGuard guard(this, socket);
    serverLost(error, message);
    if (!guard.isAlive())
        return;
    Q_EMIT q->serverError(error);
    if (guard.isAlive())
        serverLostBy(socket);
}

void MorvanePluginPrivate::failServerConnection(QAbstractSocket::SocketError error, const QString &message)
{
    const QPointer<QTcpSocket> socket = serverSocket.data();
    if (!socket)
        return;
    MvQtDeliveryGuard guard(this);
    serverFailed(socket, error, message);
    // Cut off from the element by now; whatever it had not sent goes unsent.
    if (socket && (!guard.isAlive() || socket != serverSocket))
        socket->abort();
}

void MorvanePluginPrivate::serverLostBy(QTcpSocket *socket)
{
    if (serverSocket.data() == socket)
        dropServer();
}

void MorvanePluginPrivate::dropServer()
{
    MvQtDeliveryGuard guard(this);
    droppingServer = true;
    q_ptr->disconnectServer();
    if (guard.isAlive())
        droppingServer = false;
}

void MorvanePluginPrivate::attachServerSocket(QTcpSocket *socket)
{
    Q_ASSERT(!serverSocket && !serverConnection);
    serverSocket = socket;
    serverConnection = new MvQtPeerConnection(socket, 0, &connectionShared, this);
    MvQtPeerConnection *connection = serverConnection;
    QObject::connect(socket, &QIODevice::readyRead, connection, [this, connection] { readFrom(connection); });
    serverSocketAttached(socket);
}

QTcpSocket *MorvanePluginPrivate::detachServerSocket()
{
    QTcpSocket *socket = serverSocket.data();
    // Nothing else connects a server socket to the element or to its parts.
    QObject::disconnect(socket, nullptr, this, nullptr);
    serverSocket.clear();
    // Deleted at once, also when its frame loop is the caller: the loop
    // touches nothing of the connection once it is gone.
    delete serverConnection;
    serverConnection = nullptr;
    return socket;
}

void MorvanePluginPrivate::setLimits(const MvQtLimits &newLimits)
{
    limits = newLimits;
    connectionShared.receiveLimit = newLimits.receiveBufferLimit;
    connectionShared.frameDeadlineMs = newLimits.frameDeadlineMs;
    connectionShared.sendLimit = newLimits.sendBufferLimit;
}

void MorvanePluginPrivate::setConnectionManager(MvQtTcpConnectionManager *manager)
{
    Q_ASSERT(!isServer());
    delete connectionManager;
    connectionManager = manager;
    manager->setParent(this);
    manager->setConnectionShared(&connectionShared);
    manager->setClientIds(uniqueClientIds ? MvQtTcpConnectionManager::UniqueIds
                                          : MvQtTcpConnectionManager::SocketAddressIds);
    manager->setReportsDroppedSockets(reportsDroppedSockets);
    QObject::connect(manager, &MvQtAbstractConnectionManager::newConnection, this,
                     &MorvanePluginPrivate::clientConnected);
    QObject::connect(manager, &MvQtAbstractConnectionManager::disconnected, this,
                     &MorvanePluginPrivate::clientDisconnected);
}

MorvanePlugin::MorvanePlugin(QObject *parent)
    : MorvanePlugin(*new MorvanePluginPrivate(this), parent)
{ }

MorvanePlugin::MorvanePlugin(MorvanePluginPrivate &dd, QObject *parent)
    : QObject(parent)
    , d_ptr(&dd)
{
    Q_D(MorvanePlugin);
    registerMetaTypes();
    d->introspector = new MvQtRPCServiceIntrospector(this, &d->registry, d);
    d->setConnectionManager(new MvQtTcpConnectionManager);
    MvQtLogging::readDebugSwitch();
}

// The one teardown order: what is still delivering a signal is let go later,
// then the serializer, then the private object with the manager, the
// connections and the client sockets, then the element's children (the
// introspector and the server socket).
MorvanePlugin::~MorvanePlugin()
{
    Q_D(MorvanePlugin);
    // Destroyed from a handler that a socket's own signal runs: that socket
    // is still inside its emission and must outlive it.
    MvQtDeliveryGuard::releaseDelivering(this);
    MvQtDeliveryGuard::releaseDelivering(d);
    delete d->serializer;
    d->serializer = nullptr;
    d->connectionShared.serializer = nullptr;
}

MvQtLimits MorvanePlugin::limits() const
{
    Q_D(const MorvanePlugin);
    return d->limits;
}

void MorvanePlugin::setLimits(const MvQtLimits &limits)
{
    Q_D(MorvanePlugin);
    d->setLimits(limits);
}

bool MorvanePlugin::debugEnabled()
{
    return MvQtLogging::debugSwitch();
}

MvQtAbstractConnectionManager *MorvanePlugin::connectionManager() const
{
    Q_D(const MorvanePlugin);
    return d->connectionManager;
}

bool MorvanePlugin::isServer() const
{
    Q_D(const MorvanePlugin);
    return d->isServer();
}

bool MorvanePlugin::isClient() const
{
    Q_D(const MorvanePlugin);
    return !d->serverSocket.isNull();
}

void MorvanePlugin::connect(const QString &addr, int port)
{
    Q_D(MorvanePlugin);
    QTcpSocket *socket = d->createServerSocket(addr, quint16(port));
    if (!socket) {
        // The previous connection goes all the same.
        setServerSocket(nullptr);
        return;
    }
    d->watchServerSocket(socket);
    setServerSocket(socket);
    d->connectServerSocket(socket, addr, quint16(port));
}

void MorvanePlugin::setServerSocket(QTcpSocket *socket)
{
    Q_D(MorvanePlugin);
    if (d->serverSocket.data() == socket)
        return;
    // At once, so that its connection closes now; later when the call comes
    // from one of its own signals. What it left unfinished goes with it.
    if (d->serverSocket) {
        MvQtDeliveryGuard::release(d->detachServerSocket());
        MvQtDeliveryGuard guard(d);
        d->serverSocketDetached(false);
        if (!guard.isAlive())
            return;
    }
    if (!socket)
        return;
    socket->setParent(this);
    d->attachServerSocket(socket);
    // Bytes that came before the connection was made.
    if (socket->bytesAvailable() > 0)
        d->readFrom(d->serverConnection);
}

bool MorvanePlugin::listen(const QString &iface, int port)
{
    Q_D(MorvanePlugin);
    MvQtDeliveryGuard guard(d);
    if (!d->prepareListening() || !guard.isAlive())
        return false;
    const bool listening = d->listen(iface, quint16(port));
    d->listenFinished(iface, quint16(port), listening);
    return listening;
}

bool MorvanePluginPrivate::listen(const QString &iface, quint16 port)
{
    QHostAddress address;
    if (!address.setAddress(iface))
        return false;
    return connectionManager->listen(address, port);
}

void MorvanePlugin::stopListening()
{
    Q_D(MorvanePlugin);
    d->connectionManager->stopListening();
    d->listeningStopped();
}

QList<quint64> MorvanePlugin::clients() const
{
    Q_D(const MorvanePlugin);
    if (!d->isServer()) {
        qCWarning(lcMorvaneService, "MorvanePlugin::clients: not a server");
        return {};
    }
    return d->connectionManager->clientIDs();
}

void MorvanePlugin::disconnectClient(qulonglong id)
{
    Q_D(MorvanePlugin);
    if (!d->isServer()) {
        qCWarning(lcMorvaneService, "MorvanePlugin::disconnectClient: not operating as a server");
        return;
    }
    if (!d->connectionManager->clientDevice(id)) {
        qCWarning(lcMorvaneService, "MorvanePlugin::disconnectClient: no client with specified ID");
        return;
    }
    d->connectionManager->disconnect(id);
}

void MorvanePlugin::disconnectServer()
{
    Q_D(MorvanePlugin);
    if (!d->serverSocket) {
        if (d->stopClientRole())
            return;
        qCWarning(lcMorvaneService, "MorvanePlugin::disconnectServer: not connected to a server");
        return;
    }
    d->detachServerSocket()->deleteLater();
    d->serverSocketDetached(d->droppingServer);
}

void MorvanePlugin::disconnectAll()
{
    Q_D(MorvanePlugin);
    MvQtDeliveryGuard guard(this); // a handler may destroy the element
    if (d->serverSocket)
        disconnectServer();
    else
        d->stopClientRole();
    if (!guard.isAlive() || !d->isServer())
        return;
    const QList<quint64> ids = clients();
    for (quint64 id : ids) {
        if (!guard.isAlive())
            return;
        disconnectClient(id);
    }
}
