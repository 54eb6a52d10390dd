// SPDX-License-Identifier: BSD-3-Clause
#include "transport/mvqtsslconnectionmanager.h"
#include "transport/mvqtsslconnectionmanager_p.h"

#include "logging/mvqtlogging.h"
#include "logging/mvqtwarningthrottle.h"
#include "metaobject/mvqtdeliveryguard.h"
#include "transport/mvqtpeerconnection.h"
#include "transport/mvqtsslsocket.h"
#include "transport/mvqttlssettings.h"

#include <QtCore/QDebug>
#include <QtNetwork/QSslKey>

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#endif

namespace {

// Bytes the kernel holds for a socket that the event loop has not yet let it
// read; within one burst of accepts that is where a fresh hello waits.
bool hasUnreadBytes(qintptr descriptor)
{
#ifdef Q_OS_UNIX
    char byte = 0;
    return descriptor >= 0 && ::recv(int(descriptor), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
#else
    Q_UNUSED(descriptor)
    return false;
#endif
}

void warnHandshakeFailed(const QString &peer, const QString &reason)
{
    if (MvQtWarningThrottle::admit(MvQtWarningThrottle::TlsHandshakeFailed))
        qCWarning(lcMorvaneTransport).noquote()
            << "MvQtSslConnectionManager: TLS handshake with" << peer << "failed:" << reason;
}

} // namespace

bool MvQtSslConnectionManagerPrivate::hasIdentity() const
{
    return !configuration.localCertificate().isNull() && !configuration.privateKey().isNull();
}

QString MvQtSslConnectionManagerPrivate::describe(const Peer &peer)
{
    return QStringLiteral("peer at ") + mvqtHostAndPort(peer.address, peer.port);
}

void MvQtSslConnectionManagerPrivate::addPending(MvQtSslSocket *socket)
{
    const quint64 arrival = ++lastArrival;
    pending.insert(socket, {socket->peerAddress(), socket->peerPort(), arrival, false});
    arrivals.insert(arrival, socket);
}

MvQtSslConnectionManagerPrivate::Peer MvQtSslConnectionManagerPrivate::takePending(MvQtSslSocket *socket)
{
    Peer peer = pending.take(socket);
    arrivals.remove(peer.arrival);
    return peer;
}

MvQtSslSocket *MvQtSslConnectionManagerPrivate::handshakeToDrop()
{
    Q_ASSERT(!arrivals.isEmpty());
    for (auto it = arrivals.cbegin(); it != arrivals.cend(); ++it) {
        if (!hasBeenHeard(it.value(), pending[it.value()]))
            return it.value();
    }
    return arrivals.first();
}

// Once the handshake has had something to answer, the peer counts as heard
// for good, also while it makes the server wait for its next flight.
bool MvQtSslConnectionManagerPrivate::hasBeenHeard(MvQtSslSocket *socket, Peer &peer)
{
    if (!peer.heard)
        peer.heard = socket->encryptedBytesToWrite() > 0 || hasUnreadBytes(socket->socketDescriptor());
    return peer.heard;
}

MvQtSslConnectionManager::MvQtSslConnectionManager(QObject *parent)
    : MvQtTcpConnectionManager(parent)
    , d(new MvQtSslConnectionManagerPrivate)
{
    // Lets handshakeFailed() cross threads through queued connections.
    qRegisterMetaType<QHostAddress>();
    qRegisterMetaType<QAbstractSocket::SocketError>();
}

MvQtSslConnectionManager::~MvQtSslConnectionManager()
{
    // The sockets still in their handshake go with the manager's children,
    // after this part of it; none may call back into it meanwhile.
    for (auto it = d->pending.cbegin(); it != d->pending.cend(); ++it)
        QObject::disconnect(it.key(), nullptr, this, nullptr);
    delete d;
}

bool MvQtSslConnectionManager::setTlsSettings(const MvQtTlsSettings &settings, QString *errorText)
{
    QString error;
    const QSslConfiguration configuration = settings.configuration(MvQtTlsSettings::ServerRole, &error);
    if (!error.isEmpty()) {
        if (errorText)
            *errorText = error;
        return false;
    }
    setSslConfiguration(configuration, settings.pinnedDigests());
    return true;
}

void MvQtSslConnectionManager::setSslConfiguration(const QSslConfiguration &configuration,
                                                   const QList<QByteArray> &pinnedDigests)
{
    d->configuration = configuration;
    d->pinnedDigests = pinnedDigests;
}

QSslConfiguration MvQtSslConnectionManager::sslConfiguration() const
{
    return d->configuration;
}

void MvQtSslConnectionManager::setHandshakeTimeout(int milliseconds)
{
    d->handshakeTimeoutMs = milliseconds;
}

int MvQtSslConnectionManager::handshakeTimeout() const
{
    return d->handshakeTimeoutMs;
}

int MvQtSslConnectionManager::pendingHandshakeCount() const
{
    return d->pending.size();
}

void MvQtSslConnectionManager::setMaxPendingHandshakes(int count)
{
    d->maxPendingHandshakes = qMax(1, count);
}

int MvQtSslConnectionManager::maxPendingHandshakes() const
{
    return d->maxPendingHandshakes;
}

bool MvQtSslConnectionManager::listen(const QHostAddress &address, quint16 port)
{
    if (!d->hasIdentity()) {
        qCWarning(lcMorvaneTransport)
            << "MvQtSslConnectionManager::listen: no certificate and private key to listen with";
        return false;
    }
    return MvQtTcpConnectionManager::listen(address, port);
}

QIODevice *MvQtSslConnectionManager::createSocket(qintptr socketDescriptor)
{
    auto *socket = new MvQtSslSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        qCWarning(lcMorvaneTransport) << "MvQtSslConnectionManager::createSocket: cannot take over the connection";
        delete socket;
        return nullptr;
    }
    socket->setSslConfiguration(d->configuration);
    socket->setPinnedDigests(d->pinnedDigests);
    socket->setHandshakeTimeout(d->handshakeTimeoutMs);
    return socket;
}

void MvQtSslConnectionManager::connectionAccepted(QIODevice *device)
{
    auto *socket = qobject_cast<MvQtSslSocket *>(device);
    if (!socket) {
        // A subclass's createSocket() made a device without TLS: never a client.
        if (MvQtWarningThrottle::admit(MvQtWarningThrottle::ConnectionWithoutTls))
            qCWarning(lcMorvaneTransport) << "MvQtSslConnectionManager: refusing a connection without TLS";
        device->deleteLater();
        return;
    }
    if (!makeRoomForHandshake())
        return; // the newcomer went with the manager
    d->addPending(socket);
    QObject::connect(socket, &QSslSocket::encrypted, this, [this, socket] { handshakeSucceeded(socket); });
    // The server writes only in answer to the peer.
    QObject::connect(socket, &QSslSocket::encryptedBytesWritten, this, [this, socket] {
        const auto it = d->pending.find(socket);
        if (it != d->pending.end())
            it->heard = true;
    });
    QObject::connect(
        socket, &MvQtSslSocket::handshakeFailed, this,
        [this, socket](QAbstractSocket::SocketError error, const QString &reason) { refuse(socket, error, reason); });
    socket->startServerHandshake();
}

void MvQtSslConnectionManager::handshakeSucceeded(MvQtSslSocket *socket)
{
    // The socket already refused any other; this only guards against a
    // trust store that let an unlisted certificate through without a word.
    if (!d->pinnedDigests.isEmpty() && !socket->isPinned(socket->peerCertificate())) {
        refuse(socket, QAbstractSocket::SslHandshakeFailedError,
               QStringLiteral("the peer's certificate is not pinned"));
        return;
    }
    d->takePending(socket);
    QObject::disconnect(socket, nullptr, this, nullptr);
    // The socket is delivering encrypted(); a receiver of the announcement
    // may destroy the manager and its children with it.
    MvQtDeliveryGuard delivering(nullptr, socket);
    enterClient(socket);
}

void MvQtSslConnectionManager::refuse(MvQtSslSocket *socket, QAbstractSocket::SocketError error, const QString &reason)
{
    const MvQtSslConnectionManagerPrivate::Peer peer = d->takePending(socket);
    QObject::disconnect(socket, nullptr, this, nullptr);
    warnHandshakeFailed(MvQtSslConnectionManagerPrivate::describe(peer), reason);
    // Aborting inside the socket's own report would pull the TLS state from
    // under Qt's handshake code; the socket goes once that report is over.
    socket->deleteLater();
    MvQtDeliveryGuard delivering(nullptr, socket);
    Q_EMIT handshakeFailed(peer.address, peer.port, error, reason);
}

bool MvQtSslConnectionManager::makeRoomForHandshake()
{
    MvQtDeliveryGuard guard(this);
    while (d->pending.size() >= d->maxPendingHandshakes) {
        MvQtSslSocket *socket = d->handshakeToDrop();
        const MvQtSslConnectionManagerPrivate::Peer peer = d->takePending(socket);
        QObject::disconnect(socket, nullptr, this, nullptr);
        const QString reason =
            QStringLiteral("dropped to make room for a newer connection (at most %1 handshakes at a time)")
                .arg(d->maxPendingHandshakes);
        warnHandshakeFailed(MvQtSslConnectionManagerPrivate::describe(peer), reason);
        // Its descriptor and buffers are wanted now: within one burst of
        // accepts the event loop does not come round to delete it.
        socket->abort();
        MvQtDeliveryGuard::release(socket);
        Q_EMIT handshakeFailed(peer.address, peer.port, QAbstractSocket::SocketResourceError, reason);
        if (!guard.isAlive())
            return false;
    }
    return true;
}
