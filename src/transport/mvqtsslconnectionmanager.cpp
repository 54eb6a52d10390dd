// SPDX-License-Identifier: BSD-3-Clause
#include "transport/mvqtsslconnectionmanager.h"
#include "transport/mvqtsslconnectionmanager_p.h"

#include "logging/mvqtlogging.h"
#include "metaobject/mvqtdeliveryguard.h"
#include "transport/mvqtsslsocket.h"
#include "transport/mvqttlssettings.h"

#include <QtCore/QDebug>
#include <QtNetwork/QSslKey>

bool MvQtSslConnectionManagerPrivate::hasIdentity() const
{
    return !configuration.localCertificate().isNull() && !configuration.privateKey().isNull();
}

QString MvQtSslConnectionManagerPrivate::describe(const Peer &peer)
{
    const QString host = peer.address.protocol() == QAbstractSocket::IPv6Protocol
        ? QLatin1Char('[') + peer.address.toString() + QLatin1Char(']')
        : peer.address.toString();
    return QStringLiteral("peer at ") + host + QLatin1Char(':') + QString::number(peer.port);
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
        qCWarning(lcMorvaneTransport) << "MvQtSslConnectionManager: refusing a connection without TLS";
        device->deleteLater();
        return;
    }
    d->pending.insert(socket, {socket->peerAddress(), socket->peerPort()});
    QObject::connect(socket, &QSslSocket::encrypted, this, [this, socket] { handshakeSucceeded(socket); });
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
    d->pending.remove(socket);
    QObject::disconnect(socket, nullptr, this, nullptr);
    // The socket is delivering encrypted(); a receiver of the announcement
    // may destroy the manager and its children with it.
    MvQtDeliveryGuard delivering(nullptr, socket);
    enterClient(socket);
}

void MvQtSslConnectionManager::refuse(MvQtSslSocket *socket, QAbstractSocket::SocketError error, const QString &reason)
{
    const MvQtSslConnectionManagerPrivate::Peer peer = d->pending.take(socket);
    QObject::disconnect(socket, nullptr, this, nullptr);
    qCWarning(lcMorvaneTransport).noquote() << "MvQtSslConnectionManager: TLS handshake with"
                                            << MvQtSslConnectionManagerPrivate::describe(peer) << "failed:" << reason;
    // Aborting inside the socket's own report would pull the TLS state from
    // under Qt's handshake code; the socket goes once that report is over.
    socket->deleteLater();
    MvQtDeliveryGuard delivering(nullptr, socket);
    Q_EMIT handshakeFailed(peer.address, peer.port, error, reason);
}
