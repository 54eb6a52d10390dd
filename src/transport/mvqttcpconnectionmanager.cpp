// SPDX-License-Identifier: BSD-3-Clause
#include "transport/mvqttcpconnectionmanager.h"
#include "transport/mvqttcpconnectionmanager_p.h"

#include "logging/mvqtlogging.h"
#include "metaobject/mvqtdeliveryguard.h"
#include "transport/mvqtsocketerror.h"
#include "transport/mvqtwebsocketgate.h"

#include <QtCore/QDebug>
#include <QtCore/QTimer>
#include <QtCore/QTimerEvent>
#include <QtNetwork/QTcpSocket>

#include <atomic>
#include <limits>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

const auto mapSender = static_cast<void (QSignalMapper::*)()>(&QSignalMapper::map);

// One object, so its QObject and QIODevice addresses are the same number.
quint64 clientIDOf(const QObject *device)
{
    return quint64(quintptr(device));
}

// One sequence for the whole process: a client of one manager never gets the
// id that a client of another had.
quint64 nextUniqueId()
{
    static std::atomic<quint64> last {0};
    return ++last;
}

} // namespace

MvQtTcpConnectionManager::MvQtTcpConnectionManager(QObject *parent)
    : MvQtAbstractConnectionManager(parent)
    , server(new MvQtTcpConnectionManagerPrivate(this))
{ }

MvQtTcpConnectionManager::~MvQtTcpConnectionManager()
{
    // First, so that no signal of a remaining device reaches the manager while
    // the table and the devices are torn down. The server object and a client
    // socket may be delivering the signal whose receiver destroys the manager;
    // those go later.
    server->detachFromManager();
    MvQtDeliveryGuard::release(server);
    server = nullptr;
    MvQtDeliveryGuard::releaseDelivering(this);
}

void MvQtTcpConnectionManager::setClientIds(ClientIds ids)
{
    server->clientIds = ids;
}

void MvQtTcpConnectionManager::setReportsDroppedSockets(bool reports)
{
    server->reportsDroppedSockets = reports;
}

void MvQtTcpConnectionManager::setWebSocketGate(MvQtWebSocketGate *gate)
{
    if (server->gate == gate)
        return;
    delete server->gate;
    server->gate = gate;
    if (!gate)
        return;
    gate->setParent(this);
    QObject::connect(gate, &MvQtWebSocketGate::admitted, server, [this](QIODevice *device) {
        device->setParent(this);
        server->enter(device);
    });
}

MvQtWebSocketGate *MvQtTcpConnectionManager::webSocketGate() const
{
    return server->gate;
}

bool MvQtTcpConnectionManager::listen(const QHostAddress &address, quint16 port)
{
    if (!server->listen(address, port))
        return false;
    server->raiseBacklog();
    return true;
}

void MvQtTcpConnectionManager::stopListening()
{
    if (!server->isListening()) {
        qCWarning(lcMorvaneTransport) << "MvQtTcpConnectionManager: Not listening";
        return;
    }
    server->close();
}

bool MvQtTcpConnectionManager::isListening() const
{
    return server->isListening();
}

quint16 MvQtTcpConnectionManager::serverPort() const
{
    return server->serverPort();
}

QAbstractSocket::SocketError MvQtTcpConnectionManager::serverError() const
{
    return server->serverError();
}

QString MvQtTcpConnectionManager::errorString() const
{
    return server->errorString();
}

void MvQtTcpConnectionManager::closeDevice(QIODevice *device, quint64 clientID)
{
    Q_UNUSED(clientID)
    if (!device)
        return;
    if (server && !server->reportsDroppedSockets)
        server->forget(device);
    auto *socket = qobject_cast<QAbstractSocket *>(device);
    if (socket)
        socket->disconnectFromHost();
    device->close();
    if (socket && socket->state() != QAbstractSocket::UnconnectedState) {
        // Still sending what was written before the drop: deleting it now
        // would throw that away, so it goes once it has finished.
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, mvqtSocketErrorSignal(), socket, &QObject::deleteLater);
        // A peer that stops reading must not keep the socket and what it
        // still holds for ever.
        QTimer::singleShot(DrainTimeoutMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        return;
    }
    device->deleteLater();
}

QIODevice *MvQtTcpConnectionManager::createSocket(qintptr socketDescriptor)
{
    auto *socket = new QTcpSocket(this);
    // A socket that did not take the descriptor would stay listed as a client
    // that can never be reached and never reports its loss.
    if (!socket->setSocketDescriptor(socketDescriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        qCWarning(lcMorvaneTransport) << "MvQtTcpConnectionManager::createSocket: cannot take over the connection";
        delete socket;
        return nullptr;
    }
    return socket;
}

void MvQtTcpConnectionManager::connectionAccepted(QIODevice *device)
{
    enterClient(device);
}

void MvQtTcpConnectionManager::enterClient(QIODevice *device)
{
    auto *socket = qobject_cast<QTcpSocket *>(device);
    if (server->gate && socket) {
        server->gate->sort(socket);
        return;
    }
    server->enter(device);
}

MvQtTcpConnectionManagerPrivate::MvQtTcpConnectionManagerPrivate(MvQtTcpConnectionManager *manager)
    : QTcpServer(nullptr)
    , manager(manager)
{
    QObject::connect(&mapper, &QSignalMapper::mappedObject, this, &MvQtTcpConnectionManagerPrivate::socketDisconnected);
    QObject::connect(this, &QTcpServer::acceptError, this, &MvQtTcpConnectionManagerPrivate::acceptFailed);
}

MvQtTcpConnectionManagerPrivate::~MvQtTcpConnectionManagerPrivate() = default;

void MvQtTcpConnectionManagerPrivate::detachFromManager()
{
    close();
    acceptRetry.stop();
    QObject::disconnect(&mapper, nullptr, this, nullptr);
    manager = nullptr;
}

// QTcpServer listens with a backlog of 50. Listening again on the same socket
// only changes the backlog; the kernel cuts the number to its own maximum
// (net.core.somaxconn on Linux).
void MvQtTcpConnectionManagerPrivate::raiseBacklog()
{
#ifdef Q_OS_UNIX
    if (::listen(int(socketDescriptor()), std::numeric_limits<int>::max()) != 0)
        qCWarning(lcMorvaneTransport) << "MvQtTcpConnectionManager: cannot raise the listen backlog:"
                                      << qt_error_string();
#endif
}

// QTcpServer stops accepting for good on any error but a temporary one. A
// connection that was reset before it was taken is no reason to stop, and
// running out of descriptors or memory is a reason to wait, not to spin or
// to give up.
void MvQtTcpConnectionManagerPrivate::acceptFailed(QAbstractSocket::SocketError error)
{
    if (!isListening())
        return;
    if (error == QAbstractSocket::NetworkError && renewListener())
        return;
    if (!acceptShortageReported) {
        acceptShortageReported = true;
        qCWarning(lcMorvaneTransport).nospace().noquote()
            << "MvQtTcpConnectionManager: cannot accept connections (" << errorString() << "); trying again every "
            << MvQtTcpConnectionManager::AcceptRetryMs << " ms";
    }
    acceptRetry.start(MvQtTcpConnectionManager::AcceptRetryMs, this);
}

// Qt's socket engine keeps the first error it met for good and reports it
// again for every later "try again", so after one failure each burst of
// connections would end in another. A new engine on the same listening
// socket starts clean; the connections in the kernel's queue stay, since
// the socket stays open all the while.
bool MvQtTcpConnectionManagerPrivate::renewListener()
{
#ifdef Q_OS_UNIX
    const int descriptor = ::fcntl(int(socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0)
        return false; // still short of descriptors
    close();
    if (setSocketDescriptor(descriptor))
        return true;
    ::close(descriptor);
    qCWarning(lcMorvaneTransport) << "MvQtTcpConnectionManager: cannot listen again:" << errorString();
    return true;
#else
    resumeAccepting();
    return true;
#endif
}

void MvQtTcpConnectionManagerPrivate::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != acceptRetry.timerId()) {
        QTcpServer::timerEvent(event);
        return;
    }
    acceptRetry.stop();
    if (isListening() && !renewListener())
        acceptRetry.start(MvQtTcpConnectionManager::AcceptRetryMs, this);
}

void MvQtTcpConnectionManagerPrivate::incomingConnection(qintptr socketDescriptor)
{
    Q_ASSERT(manager); // closed before it is detached
    acceptShortageReported = false;
    // A subclass may report on the connections it drops to make room, and a
    // receiver may destroy the manager while this object is still accepting.
    MvQtDeliveryGuard accepting(nullptr, this);
    QIODevice *device = manager->createSocket(socketDescriptor);
    if (device)
        manager->connectionAccepted(device);
}

void MvQtTcpConnectionManagerPrivate::enter(QIODevice *device)
{
    Q_ASSERT(manager);
    // A receiver of the announcement may destroy the manager, and the device
    // with it, while this object is still inside QTcpServer's own handler.
    MvQtDeliveryGuard guard(manager, this);
    quint64 id = clientIDOf(device);
    if (clientIds == MvQtTcpConnectionManager::UniqueIds) {
        id = nextUniqueId();
        assignedIds.insert(device, id);
    }
    manager->addClient(device, id);
    if (!guard.isAlive())
        return;
    route(device);
    // A receiver that ran an event loop may have let the peer go before its
    // report could be routed; that report will not come again.
    auto *socket = qobject_cast<QTcpSocket *>(device);
    if (socket && socket->state() != QAbstractSocket::ConnectedState && manager->clientDevice(id) == device)
        socketDisconnected(device);
}

void MvQtTcpConnectionManagerPrivate::socketDisconnected(QObject *client)
{
    if (!manager)
        return;
    // Whichever of error() and disconnected() comes first drops the client.
    if (auto *device = qobject_cast<QIODevice *>(client))
        unroute(device);

    // This object (through its mapper) and the client's socket are both
    // delivering the report.
    MvQtDeliveryGuard guard(manager, this);
    MvQtDeliveryGuard reporting(nullptr, client);
    const quint64 id = idOf(client);
    assignedIds.remove(client);
    manager->disconnect(id);
}

quint64 MvQtTcpConnectionManagerPrivate::idOf(const QObject *device) const
{
    return clientIds == MvQtTcpConnectionManager::UniqueIds ? assignedIds.value(device) : clientIDOf(device);
}

void MvQtTcpConnectionManagerPrivate::forget(QIODevice *device)
{
    unroute(device);
    QObject::disconnect(device, &QObject::destroyed, &mapper, mapSender);
    mapper.removeMappings(device);
    assignedIds.remove(device);
}

void MvQtTcpConnectionManagerPrivate::route(QIODevice *device)
{
    mapper.setMapping(device, device);
    QObject::connect(device, &QObject::destroyed, &mapper, mapSender);
    if (auto *socket = qobject_cast<QTcpSocket *>(device)) {
        QObject::connect(socket, mvqtSocketErrorSignal(), &mapper, mapSender);
        QObject::connect(socket, &QAbstractSocket::disconnected, &mapper, mapSender);
    } else {
        // A device over another transport (a WebSocket) reports its loss so.
        QObject::connect(device, &QIODevice::readChannelFinished, &mapper, mapSender);
    }
}

void MvQtTcpConnectionManagerPrivate::unroute(QIODevice *device)
{
    if (auto *socket = qobject_cast<QTcpSocket *>(device)) {
        QObject::disconnect(socket, mvqtSocketErrorSignal(), &mapper, mapSender);
        QObject::disconnect(socket, &QAbstractSocket::disconnected, &mapper, mapSender);
    } else {
        QObject::disconnect(device, &QIODevice::readChannelFinished, &mapper, mapSender);
    }
}
