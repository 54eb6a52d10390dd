// SPDX-License-Identifier: BSD-3-Clause
#include "service/morvaneendpoint.h"
#include "service/morvaneendpoint_p.h"
#include "service/mvqtmodelregistry.h"

#include "logging/mvqtlogging.h"
#include "metaobject/mvqtdeliveryguard.h"
#include "transport/mvqtsslsocket.h"
#include "transport/mvqttcpconnectionmanager.h"

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

// How both roles' lives reach the endpoint's properties and its one error
// signal.

// Server role

bool MorvaneEndpointPrivate::prepareListening()
{
    // Tested before useTransport(), so that a refused listen() leaves the connection manager and
    // its gate as they were.
    if (brokerManager) {
        const QString message = QStringLiteral("cannot listen: the server role is reached through the broker");
        qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint::listen:" << message;
        emitError(QAbstractSocket::OperationError, message);
        return false;
    }
    // When this returns false, useTransport() has already logged and emitted the reason.
    return useTransport();
}

void MorvaneEndpointPrivate::listenFinished(const QString &iface, quint16 port, bool listening)
{
    if (!listening) {
        QHostAddress address;
        // Only a literal address parses, and no name is looked up: "localhost" ends here as
        // HostNotFoundError, while a valid address that could not be listened on gets the
        // manager's own error below.
        if (!address.setAddress(iface)) {
            emitError(QAbstractSocket::HostNotFoundError,
                      QStringLiteral("cannot listen: %1 is not an IPv4 or IPv6 address").arg(quoted(iface)));
        } else {
            emitError(connectionManager->serverError(),
                      QStringLiteral("cannot listen on %1 port %2: %3")
                          .arg(iface)
                          .arg(port)
                          .arg(connectionManager->errorString()));
        }
        return;
    }
    // Done before the state is announced, so that handlers of the announcement find the bound
    // objects already forwarded.
    forwardBoundObjects();
    announceServerState();
}

void MorvaneEndpointPrivate::listeningStopped()
{
    announceServerState();
}

void MorvaneEndpointPrivate::clientAccepted(MvQtPeerConnection *connection)
{
    // Stored before anything is announced, so that clientInfo() called from a handler finds the
    // time.
    clientConnectedAt.insert(connection->clientId(), QDateTime::currentDateTimeUtc());
    greet(connection);
    // A relay serves catch-up to its clients from what it has seen.
    if (syncOnConnect && !brokerManager)
        sendState(connection->clientId());
    // Last, so that whatever a handler sends to the new client follows the greeting and the state.
    announceClients();
}

void MorvaneEndpointPrivate::clientGone(quint64 clientId)
{
    clientConnectedAt.remove(clientId);
    if (models)
        models->clientGone(clientId);
    // The endpoint may be destroyed during forgetPeer(). The guard tells, and after that no member
    // may be touched.
    MvQtDeliveryGuard guard(this);
    forgetPeer(clientId);
    if (!guard.isAlive())
        return;
    // An id names a socket and may come back with another client.
    for (Reading &reading : readings) {
        // If client 5 leaves, its readings get 0 in place of 5, so a later client with the id 5 is
        // not taken for the one that was read from.
        if (reading.clientId == clientId)
            reading.clientId = 0;
    }
    // On false the rest is skipped, including the announcement of the clients.
    if (!announceCurrentClient())
        return;
    announceClients();
}

// The meaning of detail depends on the failure: it is a number of bytes for the buffer and
// deadline cases and is not used for InvalidData.
void MorvaneEndpointPrivate::peerFailed(PeerFailure failure, MvQtPeerConnection *connection, qint64 detail)
{
    // The name is taken at the start, and the connection is not touched again once setConnected()
    // has run.
    const QString peer = connection->displayName();
    // InvalidData keeps this code; the other cases replace it.
    int code = QAbstractSocket::UnknownSocketError;
    QString message;
    switch (failure) {
    case InvalidData:
        message = peer + QStringLiteral(" sent invalid data; dropped");
        break;
    case ReceiveBufferFull:
        code = QAbstractSocket::SocketResourceError;
        message = peer + QStringLiteral(" dropped: receive buffers would hold %1 bytes").arg(detail);
        break;
    case FrameDeadline:
        code = QAbstractSocket::SocketTimeoutError;
        message = peer + QStringLiteral(" dropped: a frame was left unfinished with %1 bytes").arg(detail);
        break;
    case SendBufferFull:
        code = QAbstractSocket::SocketResourceError;
        message = peer + QStringLiteral(" dropped: more than %1 bytes waited to be sent").arg(detail);
        break;
    }
    if (connection == serverConnection) {
        // Makes a following serverLost() return early, so that one failure gives one error signal.
        // The flag and the text are set before setConnected(), whose handlers may already read
        // them.
        serverFailureReported = true;
        lastServerError = message;
        if (!setConnected(false))
            return;
    }
    emitError(code, message);
}

// Reported from the event loop: the sender may be in the middle of sending to
// every peer.
void MorvaneEndpointPrivate::frameTooLarge(qint64 bytes)
{
    // The text is made now and captured by value. With this as the context object, the queued call
    // is dropped if the endpoint is destroyed first.
    const QString message = QStringLiteral("a message of %1 bytes is too large to send").arg(bytes);
    QMetaObject::invokeMethod(
        this, [this, message] { emitError(QAbstractSocket::DatagramTooLargeError, message); }, Qt::QueuedConnection);
}

void MorvaneEndpointPrivate::messageRefused(const QString &name, const QString &reason)
{
    // Queued like frameTooLarge(), so that no error handler runs inside the call that tried to
    // send.
    const QString message = QStringLiteral("%1 was not sent: %2").arg(quoted(name), reason);
    QMetaObject::invokeMethod(
        this, [this, message] { emitError(QAbstractSocket::OperationError, message); }, Qt::QueuedConnection);
}

// Client role

// Up: the greeting goes first, and a server that greeted with keep-alives
// before is held to them from now on.
void MorvaneEndpointPrivate::serverUp()
{
    // The times are set even without a connection object; only the clocks, the keep-alive and the
    // greeting need one.
    serverConnectedAt = QDateTime::currentDateTimeUtc();
    serverUpSince.start();
    if (!serverConnection)
        return;
    serverConnection->restartClocks();
    // If the server at host port 4000 greeted with 5000, a reconnect there starts with 5000, while
    // port 4001 waits for its own greeting. A new greeting replaces the value in
    // greetingReceived().
    if (greetedKeepAlive > 0 && greetedTarget == targetKey())
        serverConnection->setPeerKeepAlive(greetedKeepAlive);
    greet(serverConnection);
}

void MorvaneEndpointPrivate::serverSocketAttached(QTcpSocket *socket)
{
    Q_Q(MorvaneEndpoint);
    // These flags belong to the previous socket. Left set, serverFailureReported would make
    // serverLost() swallow the first failure of this one.
    serverFailureReported = false;
    handshakeFailed = false;
    serverGreeted = false;
    // Disconnected with the rest when the socket is let go.
    if (auto *tlsSocket = qobject_cast<MvQtSslSocket *>(socket)) {
        QObject::connect(tlsSocket, &MvQtSslSocket::handshakeFailed, this,
                         [this](QAbstractSocket::SocketError error, const QString &reason) {
                             // Only noted here; serverLost() makes the one error signal of it.
                             handshakeFailed = true;
                             handshakeError = error;
                             handshakeReason = reason;
                         });
    }
    if (mvqtIsEstablished(socket)) {
        // Announced from the event loop: attaching runs no application code.
        connected = true;
        serverUp();
        // The flag was set directly and not through setConnected(), so both notifications are
        // queued here.
        QMetaObject::invokeMethod(q, &MorvaneEndpoint::connectedChanged, Qt::QueuedConnection);
        QMetaObject::invokeMethod(q, &MorvaneEndpoint::serverInfoChanged, Qt::QueuedConnection);
        return;
    }
    // A timeout of 0 or less starts no timer and lets the attempt take as long as the socket does.
    if (connectTimeout > 0)
        connectTimer.start(connectTimeout);
}

void MorvaneEndpointPrivate::serverEstablished()
{
    connectTimer.stop();
    // Before setConnected(), so that the greeting is written ahead of anything a handler of
    // connectedChanged sends.
    serverUp();
    setConnected(true);
}

void MorvaneEndpointPrivate::serverLost(QAbstractSocket::SocketError error, const QString &message)
{
    connectTimer.stop();
    if (serverFailureReported)
        return;
    // Qt's error after a failed handshake, or the disconnection after a
    // handshake that timed out, is one failure: told once, with its reason.
    if (handshakeFailed) {
        // Reset, so that a later loss is not given this handshake's reason.
        handshakeFailed = false;
        error = handshakeError;
        lastServerError = QStringLiteral("TLS handshake with %1:%2 failed: %3")
                              .arg(targetAddress)
                              .arg(targetPort)
                              .arg(handshakeReason);
    } else {
        lastServerError = message;
    }
    // The state changes before the error is emitted, so an error handler already finds the
    // endpoint disconnected.
    if (!setConnected(false))
        return;
    emitError(error, lastServerError);
}

void MorvaneEndpointPrivate::serverSocketDetached(bool lost)
{
    connectTimer.stop();
    MvQtDeliveryGuard guard(this);
    // 0 stands here for the server, in the place of a client's id.
    forgetPeer(0);
    if (!guard.isAlive())
        return;
    // Settled before setConnected(false), so that its handlers find the reconnect already
    // scheduled or stopped. Only a lost connection is tried again; a socket let go on purpose ends
    // the attempts.
    if (lost)
        scheduleReconnect();
    else
        stopReconnecting();
    // The last step, so its result needs no check.
    setConnected(false);
}

bool MorvaneEndpointPrivate::stopClientRole()
{
    return stopReconnecting();
}

void MorvaneEndpointPrivate::connectTimedOut()
{
    // The socket may be gone or established by the time the timeout is handled; neither counts as
    // a failure.
    QTcpSocket *socket = serverSocket.data();
    if (!socket || mvqtIsEstablished(socket))
        return;
    failServerConnection(
        QAbstractSocket::SocketTimeoutError,
        QStringLiteral("connecting to %1 took longer than %2 ms").arg(targetText()).arg(connectTimeout));
}
