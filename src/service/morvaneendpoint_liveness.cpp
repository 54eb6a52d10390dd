// SPDX-License-Identifier: BSD-3-Clause
#include "service/morvaneendpoint.h"
#include "service/morvaneendpoint_p.h"
#include "service/mvqtbackoff.h"

#include "logging/mvqtlogging.h"
#include "metaobject/mvqtdeliveryguard.h"
#include "transport/mvqttcpconnectionmanager.h"

#include <QtCore/QDebug>
#include <QtCore/QRandomGenerator>
#include <QtNetwork/QTcpSocket>

// Liveness: keep-alives both ways and the drop of a peer that fell silent,
// reconnection after an outage, and the time a connection may take.

void MorvaneEndpointPrivate::updateKeepAlive()
{
    const bool wasOn = connectionShared.keepsClocks;
    connectionShared.keepsClocks = keepAlive > 0;
    if (keepAlive <= 0) {
        keepAliveTimer.stop();
        return;
    }
    // The clocks stood still while they were off.
    if (!wasOn) {
        if (serverConnection)
            serverConnection->restartClocks();
        for (MvQtPeerConnection *connection : connectionManager->connections())
            connection->restartClocks();
    }
    // Fine enough that a keep-alive goes out within a quarter interval late.
    keepAliveTimer.start(qMax(1, keepAlive / 4));
}

void MorvaneEndpointPrivate::keepAliveTick()
{
    QList<QPointer<MvQtPeerConnection>> silent;
    QList<MvQtPeerConnection *> connections = connectionManager->connections().values();
    if (serverConnection)
        connections.prepend(serverConnection);
    for (MvQtPeerConnection *connection : qAsConst(connections)) {
        // The slower of both sides' intervals: a peer that said it sends
        // less often is not judged by this endpoint's own.
        const qint64 silenceAllowed =
            qMax<qint64>(keepAlive, connection->peerKeepAliveMs()) * MorvaneEndpoint::KeepAliveMissesAllowed;
        if (connection->sendsKeepAlives() && connection->msSinceReceived() >= silenceAllowed)
            silent.append(connection);
        else
            connection->keepAlive(keepAlive);
    }
    MvQtDeliveryGuard guard(this);
    for (const QPointer<MvQtPeerConnection> &connection : qAsConst(silent)) {
        if (connection && connection->isOpen())
            dropSilentPeer(connection);
        if (!guard.isAlive())
            return;
    }
}

void MorvaneEndpointPrivate::dropSilentPeer(MvQtPeerConnection *connection)
{
    Q_Q(MorvaneEndpoint);
    const qint64 silence = connection->msSinceReceived();
    const QString message = connection->peerKeepAliveMs() > 0 ? connection->displayName() +
            QStringLiteral(" dropped: silent for %1 ms, though it said it sends keep-alives every %2 ms")
                .arg(silence)
                .arg(connection->peerKeepAliveMs())
                                                              : connection->displayName() +
            QStringLiteral(" dropped: silent for %1 ms after sending keep-alives").arg(silence);
    qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint:" << message;
    if (connection == serverConnection) {
        // A server that talked without greeting is of an older version, and
        // what the target said before no longer holds.
        if (!serverGreeted && connection->hasReceived())
            greetedTarget.clear();
        failServerConnection(QAbstractSocket::SocketTimeoutError, message);
        return;
    }
    const quint64 clientId = connection->clientId();
    // Not dropped again by a later tick while the handlers run.
    connection->close();
    MvQtDeliveryGuard guard(this);
    emitError(QAbstractSocket::SocketTimeoutError, message);
    if (guard.isAlive() && connectionManager->connection(clientId))
        q->disconnectClient(clientId);
}

void MorvaneEndpointPrivate::scheduleReconnect()
{
    if (reconnectDelay <= 0 || !haveTarget)
        return;
    // A connection that was lost soon after it was made is one more failure
    // of the same outage: the wait goes on doubling.
    if (inOutage && serverUpSince.isValid() && serverUpSince.elapsed() >= HealthyConnectionMs)
        inOutage = false;
    serverUpSince.invalidate();
    if (!inOutage) {
        inOutage = true;
        nextReconnectDelay = reconnectDelay;
        qCWarning(lcMorvaneService).noquote()
            << "MorvaneEndpoint: no connection to" << targetText() << QStringLiteral("(%1);").arg(lastServerError)
            << "trying again after" << nextReconnectDelay << "ms, doubling the wait up to"
            << MorvaneEndpoint::MaximumReconnectDelayMs << "ms";
    }
    reconnectTimer.start(MvQtBackoff::jittered(nextReconnectDelay, *QRandomGenerator::global()));
    nextReconnectDelay = qMin(nextReconnectDelay * 2, MorvaneEndpoint::MaximumReconnectDelayMs);
}

bool MorvaneEndpointPrivate::stopReconnecting()
{
    const bool wasReconnecting = reconnectTimer.isActive() || inOutage;
    reconnectTimer.stop();
    inOutage = false;
    return wasReconnecting;
}

void MorvaneEndpointPrivate::reconnect()
{
    Q_Q(MorvaneEndpoint);
    reconnecting = true;
    MvQtDeliveryGuard guard(this);
    q->connect(targetAddress, targetPort);
    if (guard.isAlive())
        reconnecting = false;
}

int MorvaneEndpoint::reconnectDelay() const
{
    Q_D(const MorvaneEndpoint);
    return d->reconnectDelay;
}

void MorvaneEndpoint::setReconnectDelay(int ms)
{
    Q_D(MorvaneEndpoint);
    if (ms < 0) {
        qCWarning(lcMorvaneService) << "MorvaneEndpoint::reconnectDelay: refusing" << ms << "ms (0 turns it off)";
        return;
    }
    if (d->reconnectDelay == ms)
        return;
    d->reconnectDelay = ms;
    if (ms == 0)
        d->stopReconnecting();
    Q_EMIT reconnectDelayChanged();
}

int MorvaneEndpoint::connectTimeout() const
{
    Q_D(const MorvaneEndpoint);
    return d->connectTimeout;
}

void MorvaneEndpoint::setConnectTimeout(int ms)
{
    Q_D(MorvaneEndpoint);
    if (ms < 0) {
        qCWarning(lcMorvaneService) << "MorvaneEndpoint::connectTimeout: refusing" << ms
                                    << "ms (0 leaves it to the system)";
        return;
    }
    if (d->connectTimeout == ms)
        return;
    d->connectTimeout = ms;
    Q_EMIT connectTimeoutChanged();
}

int MorvaneEndpoint::keepAlive() const
{
    Q_D(const MorvaneEndpoint);
    return d->keepAlive;
}

void MorvaneEndpoint::setKeepAlive(int ms)
{
    Q_D(MorvaneEndpoint);
    if (ms < 0) {
        qCWarning(lcMorvaneService) << "MorvaneEndpoint::keepAlive: refusing" << ms << "ms (0 turns it off)";
        return;
    }
    if (d->keepAlive == ms)
        return;
    d->keepAlive = ms;
    d->updateKeepAlive();
    Q_EMIT keepAliveChanged();
}
