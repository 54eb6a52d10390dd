// SPDX-License-Identifier: BSD-3-Clause
#include "transport/mvqttcpconnectionmanager.h"
#include "transport/mvqttcpconnectionmanager_p.h"

#include "logging/mvqtlogging.h"
#include "metaobject/mvqtdeliveryguard.h"

#include <QtCore/QDebug>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpSocket>

namespace {

// 5.12 has only these overloaded forms; 5.15 deprecates them.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
const auto socketError = QOverload<QAbstractSocket::SocketError>::of(&QAbstractSocket::error);
const auto objectMapped = QOverload<QObject *>::of(&QSignalMapper::mapped);
QT_WARNING_POP

const auto mapSender = static_cast<void (QSignalMapper::*)()>(&QSignalMapper::map);

// One object, so its QObject and QIODevice addresses are the same number.
quint64 clientIDOf(const QObject *device)
{
    return quint64(quintptr(device));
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

bool MvQtTcpConnectionManager::listen(const QHostAddress &address, quint16 port)
{
    return server->listen(address, port);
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

void MvQtTcpConnectionManager::closeDevice(QIODevice *device, quint64 clientID)
{
    Q_UNUSED(clientID)
    if (!device)
        return;
    auto *socket = qobject_cast<QAbstractSocket *>(device);
    if (socket)
        socket->disconnectFromHost();
    device->close();
    if (socket && socket->state() != QAbstractSocket::UnconnectedState) {
        // Still sending what was written before the drop: deleting it now
        // would throw that away, so it goes once it has finished.
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, socketError, socket, &QObject::deleteLater);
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

MvQtTcpConnectionManagerPrivate::MvQtTcpConnectionManagerPrivate(MvQtTcpConnectionManager *manager)
    : QTcpServer(nullptr)
    , manager(manager)
{
    QObject::connect(&mapper, objectMapped, this, &MvQtTcpConnectionManagerPrivate::socketDisconnected);
}

MvQtTcpConnectionManagerPrivate::~MvQtTcpConnectionManagerPrivate() = default;

void MvQtTcpConnectionManagerPrivate::detachFromManager()
{
    close();
    QObject::disconnect(&mapper, nullptr, this, nullptr);
    manager = nullptr;
}

void MvQtTcpConnectionManagerPrivate::incomingConnection(qintptr socketDescriptor)
{
    Q_ASSERT(manager); // closed before it is detached
    QIODevice *device = manager->createSocket(socketDescriptor);
    if (!device)
        return;

    // A receiver of the announcement may destroy the manager, and the device
    // with it, while this object is still inside QTcpServer's own handler.
    MvQtDeliveryGuard guard(manager, this);
    const quint64 id = clientIDOf(device);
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
    if (auto *socket = qobject_cast<QTcpSocket *>(client))
        unroute(socket);

    // This object (through its mapper) and the client's socket are both
    // delivering the report.
    MvQtDeliveryGuard guard(manager, this);
    MvQtDeliveryGuard reporting(nullptr, client);
    manager->disconnect(clientIDOf(client));
}

void MvQtTcpConnectionManagerPrivate::route(QIODevice *device)
{
    mapper.setMapping(device, device);
    QObject::connect(device, &QObject::destroyed, &mapper, mapSender);
    if (auto *socket = qobject_cast<QTcpSocket *>(device)) {
        QObject::connect(socket, socketError, &mapper, mapSender);
        QObject::connect(socket, &QAbstractSocket::disconnected, &mapper, mapSender);
    }
}

void MvQtTcpConnectionManagerPrivate::unroute(QTcpSocket *socket)
{
    QObject::disconnect(socket, socketError, &mapper, mapSender);
    QObject::disconnect(socket, &QAbstractSocket::disconnected, &mapper, mapSender);
}
