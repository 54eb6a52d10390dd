// SPDX-License-Identifier: BSD-3-Clause
#include "service/morvaneplugin.h"
#include "service/morvaneplugin_p.h"
#include "service/mvqtendpointhooks.h"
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

MorvanePluginPrivate::MorvanePluginPrivate(MorvanePlugin *service)
    : service(service)
    , serializer(new MvQtDataStreamSignalSerializer)
{ }

MorvanePluginPrivate::~MorvanePluginPrivate()
{
    // The element deletes the serializer first; the readers that use it go
    // with this object's children.
    Q_ASSERT(!serializer);
}

bool MorvanePluginPrivate::isServer() const
{
    return connectionManager && (connectionManager->isListening() || connectionManager->clientCount() > 0);
}

QTcpSocket *MorvanePluginPrivate::createServerSocket(QTcpSocket *socket)
{
    if (!socket)
        socket = new QTcpSocket(service);
    const auto established = [this, socket] {
        MvQtDeliveryGuard guard(this, socket);
        if (hooks) {
            hooks->serverConnected();
            if (!guard.isAlive())
                return;
        }
        Q_EMIT service->connectedToServer();
    };
    // Each loss or failure is relayed to QML first and then drops the
    // connection, unless the application replaced the socket meanwhile.
    if (auto *secure = qobject_cast<QSslSocket *>(socket))
        QObject::connect(secure, &QSslSocket::encrypted, this, established);
    else
        QObject::connect(socket, &QAbstractSocket::connected, this, established);
    QObject::connect(socket, &QAbstractSocket::disconnected, this, [this, socket] {
        MvQtDeliveryGuard guard(this, socket);
        if (hooks) {
            hooks->serverLost(QAbstractSocket::RemoteHostClosedError,
                              QStringLiteral("the server closed the connection"));
            if (!guard.isAlive())
                return;
        }
        Q_EMIT service->disconnectedFromServer();
        if (guard.isAlive())
            serverLost(socket);
    });
    QObject::connect(socket, mvqtSocketErrorSignal(), this, [this, socket](QAbstractSocket::SocketError error) {
        serverFailed(socket, error, socket->errorString());
    });
    return socket;
}

void MorvanePluginPrivate::serverFailed(QTcpSocket *socket, QAbstractSocket::SocketError error, const QString &message)
{
    MvQtDeliveryGuard guard(this, socket);
    if (hooks) {
        hooks->serverLost(error, message);
        if (!guard.isAlive())
            return;
    }
    Q_EMIT service->serverError(error);
    if (guard.isAlive())
        serverLost(socket);
}

void MorvanePluginPrivate::serverLost(QTcpSocket *socket)
{
    if (serverSocket.data() == socket)
        dropServer();
}

void MorvanePluginPrivate::dropServer()
{
    MvQtDeliveryGuard guard(this);
    droppingServer = true;
    service->disconnectServer();
    if (guard.isAlive())
        droppingServer = false;
}

void MorvanePluginPrivate::attachServerSocket(QTcpSocket *socket)
{
    Q_ASSERT(!serverSocket && !serverReader);
    serverSocket = socket;
    serverReader = new MvQtPeerReader(socket, 0, serializer, &receiveBudget, this, this);
    serverOverSendLimit = false;
    QObject::connect(socket, &QIODevice::readyRead, this, &MorvanePluginPrivate::serverData);
    if (hooks)
        hooks->serverSocketAttached(socket);
}

QTcpSocket *MorvanePluginPrivate::detachServerSocket()
{
    QTcpSocket *socket = serverSocket.data();
    // Nothing else connects a server socket to the element or to its parts.
    QObject::disconnect(socket, nullptr, this, nullptr);
    serverSocket.clear();
    serverOverSendLimit = false;
    // Deleted at once, also when its frame loop is the caller: the loop
    // touches nothing of the reader once the reader is gone.
    if (serverReader) {
        serverReader->close();
        delete serverReader;
        serverReader = nullptr;
    }
    return socket;
}

void MorvanePluginPrivate::setLimits(const MvQtLimits &newLimits)
{
    limits = newLimits;
    receiveBudget.limit = newLimits.receiveBufferLimit;
    receiveBudget.frameDeadlineMs = newLimits.frameDeadlineMs;
}

void MorvanePluginPrivate::setConnectionManager(MvQtAbstractConnectionManager *manager)
{
    delete connectionManager;
    connectionManager = manager;
    manager->setParent(this);
    QObject::connect(manager, &MvQtAbstractConnectionManager::newConnection, this,
                     &MorvanePluginPrivate::clientConnected);
    QObject::connect(manager, &MvQtAbstractConnectionManager::disconnected, this,
                     &MorvanePluginPrivate::clientDisconnected);
}

MorvanePlugin::MorvanePlugin(QObject *parent)
    : QObject(parent)
    , d(new MorvanePluginPrivate(this))
{
    registerMetaTypes();
    d->introspector = new MvQtRPCServiceIntrospector(this, &d->registry, d.data());
    d->setConnectionManager(new MvQtTcpConnectionManager(this));
    MvQtLogging::readDebugSwitch();
}

// The one teardown order: what is still delivering a signal is let go later,
// then the serializer, then the private object with the manager, the readers
// and the client sockets, then the element's children (the introspector and
// the server socket).
MorvanePlugin::~MorvanePlugin()
{
    // Destroyed from a handler that a socket's own signal runs: that socket
    // is still inside its emission and must outlive it.
    MvQtDeliveryGuard::releaseDelivering(this);
    MvQtDeliveryGuard::releaseDelivering(d.data());
    delete d->serializer;
    d->serializer = nullptr;
}

MvQtLimits MorvanePlugin::limits() const
{
    return d->limits;
}

void MorvanePlugin::setLimits(const MvQtLimits &limits)
{
    d->setLimits(limits);
}

bool MorvanePlugin::debugEnabled()
{
    return MvQtLogging::debugSwitch();
}

MvQtAbstractConnectionManager *MorvanePlugin::connectionManager() const
{
    return d->connectionManager;
}

bool MorvanePlugin::isServer() const
{
    return d->isServer();
}

bool MorvanePlugin::isClient() const
{
    return !d->serverSocket.isNull();
}

void MorvanePlugin::connect(const QString &addr, int port)
{
    QSslSocket *secure = nullptr;
    if (d->hooks) {
        d->hooks->connectRequested(addr, quint16(port));
        if (!d->hooks->prepareServerSocket(&secure)) {
            setServerSocket(nullptr);
            return;
        }
    }
    QTcpSocket *socket = d->createServerSocket(secure);
    setServerSocket(socket);
    if (secure)
        secure->connectToHostEncrypted(addr, quint16(port), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    else
        socket->connectToHost(addr, quint16(port), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void MorvanePlugin::setServerSocket(QTcpSocket *socket)
{
    if (d->serverSocket.data() == socket)
        return;
    // At once, so that its connection closes now; later when the call comes
    // from one of its own signals. What it left unfinished goes with it.
    if (d->serverSocket) {
        MvQtDeliveryGuard::release(d->detachServerSocket());
        if (d->hooks) {
            MvQtDeliveryGuard guard(d.data());
            d->hooks->serverSocketDetached(false);
            if (!guard.isAlive())
                return;
        }
    }
    if (!socket)
        return;
    socket->setParent(this);
    d->attachServerSocket(socket);
    // Bytes that came before the connection was made.
    if (socket->bytesAvailable() > 0)
        d->serverData();
}

bool MorvanePlugin::listen(const QString &iface, int port)
{
    if (d->hooks && !d->hooks->listenRequested())
        return false;
    const bool listening = d->listen(iface, quint16(port));
    if (d->hooks)
        d->hooks->listenFinished(iface, quint16(port), listening);
    return listening;
}

bool MorvanePluginPrivate::listen(const QString &iface, quint16 port)
{
    QHostAddress address;
    if (!address.setAddress(iface))
        return false;
    auto *manager = qobject_cast<MvQtTcpConnectionManager *>(connectionManager);
    if (!manager) {
        qCWarning(lcMorvaneService, "MorvanePlugin::listen: cannot listen with non-MvQtTcpConnectionManager");
        return false;
    }
    return manager->listen(address, port);
}

void MorvanePlugin::stopListening()
{
    auto *manager = qobject_cast<MvQtTcpConnectionManager *>(d->connectionManager);
    if (!manager) {
        qCWarning(lcMorvaneService, "MorvanePlugin::listen: cannot stop listening with non-MvQtTcpConnectionManager");
        return;
    }
    manager->stopListening();
    if (d->hooks)
        d->hooks->listeningStopped();
}

QList<quint64> MorvanePlugin::clients() const
{
    if (!d->isServer()) {
        qCWarning(lcMorvaneService, "MorvanePlugin::clients: not a server");
        return {};
    }
    return d->connectionManager->clientIDs();
}

void MorvanePlugin::disconnectClient(qulonglong id)
{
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
    if (!d->serverSocket) {
        if (d->hooks && d->hooks->clientRoleStopped())
            return;
        qCWarning(lcMorvaneService, "MorvanePlugin::disconnectServer: not connected to a server");
        return;
    }
    d->detachServerSocket()->deleteLater();
    if (d->hooks)
        d->hooks->serverSocketDetached(d->droppingServer);
}

void MorvanePlugin::disconnectAll()
{
    MvQtDeliveryGuard guard(this); // a handler may destroy the element
    if (d->serverSocket)
        disconnectServer();
    else if (d->hooks)
        d->hooks->clientRoleStopped();
    if (!guard.isAlive() || !d->isServer())
        return;
    const QList<quint64> ids = clients();
    for (quint64 id : ids) {
        if (!guard.isAlive())
            return;
        disconnectClient(id);
    }
}
