// SPDX-License-Identifier: BSD-3-Clause
#include "service/morvaneendpoint.h"
#include "service/morvaneendpoint_p.h"

#include "logging/mvqtlogging.h"
#include "serialization/mvqtabstractsignalserializer.h"
#include "transport/mvqtpeerconnection.h"
#include "transport/mvqtsslsocket.h"
#include "transport/mvqttcpconnectionmanager.h"
#include "transport/mvqtwebsocketclient.h"
#include "transport/mvqtwebsocketgate.h"

#include <QtCore/QDebug>
#include <QtCore/QUrl>
#include <QtNetwork/QSslConfiguration>

// WebSocket clients on the listening port: the gate that sorts them from
// TCP clients and its Origin list.

void MorvaneEndpointPrivate::useWebSockets()
{
    if (isServer()) {
        // Running: the gate in use keeps its clients; only the list changes.
        if (MvQtWebSocketGate *gate = connectionManager->webSocketGate())
            gate->setAllowedOrigins(allowedOrigins);
        return;
    }
    if (!webSockets) {
        connectionManager->setWebSocketGate(nullptr);
        return;
    }
    MvQtWebSocketGate *gate = connectionManager->webSocketGate();
    if (!gate) {
        gate = new MvQtWebSocketGate;
        // The gate warned already; QML hears of it once.
        QObject::connect(gate, &MvQtWebSocketGate::refused, this,
                         [this](const QHostAddress &address, quint16 port, QAbstractSocket::SocketError error,
                                const QString &reason) {
                             emitError(error,
                                       QStringLiteral("refused the WebSocket connection of peer at %1: %2")
                                           .arg(mvqtHostAndPort(address, port), reason));
                         });
        connectionManager->setWebSocketGate(gate);
    }
    gate->setAllowedOrigins(allowedOrigins);
    // A message carries whole frames, so the largest is one frame with its prefix.
    gate->setMaximumMessageSize(MvQtAbstractSignalSerializer::MaximumFrameSize +
                                MvQtAbstractSignalSerializer::LengthPrefixSize);
    gate->setHandshakeTimeout(MvQtSslSocket::DefaultHandshakeTimeoutMs);
}

QTcpSocket *MorvaneEndpointPrivate::createWebSocketClient(const QString &url)
{
    Q_Q(MorvaneEndpoint);
    auto *socket = new MvQtWebSocketClient(q);
    socket->setMaximumMessageSize(MvQtAbstractSignalSerializer::MaximumFrameSize +
                                  MvQtAbstractSignalSerializer::LengthPrefixSize);
    const QUrl parsed(url);
    if (parsed.scheme().compare(QLatin1String("wss"), Qt::CaseInsensitive) != 0)
        return socket;
    QString error;
    QSslConfiguration configuration;
    // QWebSocket has no hook for the fingerprint check that forgives a pinned
    // certificate its missing chain.
    if (!tls.peerFingerprints.isEmpty())
        error = QStringLiteral("peerFingerprints are not checked over wss; trust a CA with caCertificates");
    else
        configuration = tlsSettings().configuration(MvQtTlsSettings::ClientRole, &error);
    if (error.isEmpty()) {
        socket->setSslConfiguration(configuration);
        return socket;
    }
    delete socket;
    // Not an outage: trying again would find the same files.
    stopReconnecting();
    const QString message = QStringLiteral("cannot connect securely to %1: %2").arg(parsed.toString(), error);
    qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint::connect:" << message;
    QMetaObject::invokeMethod(
        this, [this, message] { emitError(QAbstractSocket::SslInvalidUserDataError, message); }, Qt::QueuedConnection);
    return nullptr;
}

QString MorvaneEndpointPrivate::targetText() const
{
    if (MvQtWebSocketClient::isWebSocketUrl(targetAddress))
        return targetAddress;
    return targetAddress + QLatin1Char(':') + QString::number(targetPort);
}

bool MorvaneEndpoint::webSockets() const
{
    Q_D(const MorvaneEndpoint);
    return d->webSockets;
}

void MorvaneEndpoint::setWebSockets(bool enabled)
{
    Q_D(MorvaneEndpoint);
    if (d->webSockets == enabled)
        return;
    d->webSockets = enabled;
    Q_EMIT webSocketsChanged();
}

QStringList MorvaneEndpoint::allowedOrigins() const
{
    Q_D(const MorvaneEndpoint);
    return d->allowedOrigins;
}

void MorvaneEndpoint::setAllowedOrigins(const QStringList &origins)
{
    Q_D(MorvaneEndpoint);
    if (d->allowedOrigins == origins)
        return;
    d->allowedOrigins = origins;
    if (MvQtWebSocketGate *gate = d->connectionManager ? d->connectionManager->webSocketGate() : nullptr)
        gate->setAllowedOrigins(origins);
    Q_EMIT allowedOriginsChanged();
}
