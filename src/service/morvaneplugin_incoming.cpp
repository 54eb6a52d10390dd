// SPDX-License-Identifier: BSD-3-Clause
#include "service/morvaneplugin.h"
#include "service/morvaneplugin_p.h"

#include "logging/mvqtlogging.h"
#include "logging/mvqtwarningthrottle.h"
#include "metaobject/mvqtdeliveryguard.h"
#include "transport/mvqttcpconnectionmanager.h"

#include <QtCore/QDebug>
#include <QtNetwork/QTcpSocket>

void MorvanePluginPrivate::clientConnected(QIODevice *dev, qulonglong id)
{
    Q_Q(MorvanePlugin);
    // The id must still lead to this very device; otherwise the client has gone or its id belongs
    // to another connection, and nothing is wired or announced.
    MvQtPeerConnection *connection = connectionManager->connection(id);
    if (!connection || connection->device() != dev)
        return;
    // Connected first: a clientConnected() handler may run an event loop in
    // which data arrives, or drop the client. The connection is the context,
    // so the wiring goes with it.
    QObject::connect(dev, &QIODevice::readyRead, connection, [this, connection] { readFrom(connection); });

    // Each step that may run handlers is followed by the same two questions: does the element
    // live, and is this connection still the one under id? The manager is asked and the pointers
    // compared, so a deleted connection is not dereferenced.
    MvQtDeliveryGuard guard(this);
    clientAccepted(connection);
    if (!guard.isAlive() || connectionManager->connection(id) != connection)
        return;
    Q_EMIT q->clientConnected(id);
    if (!guard.isAlive() || connectionManager->connection(id) != connection)
        return;
    // Bytes that arrived before the connection was wired.
    if (dev->bytesAvailable() > 0)
        readFrom(connection);
}

void MorvanePluginPrivate::clientDisconnected(QIODevice *dev, qulonglong id)
{
    Q_Q(MorvanePlugin);
    // Nothing else connects a client's device to the element or its parts;
    // the manager has closed the client's connection already.
    QObject::disconnect(dev, nullptr, this, nullptr);
    MvQtDeliveryGuard guard(this);
    // Told before the signal, so a subclass has finished with the id when the application's
    // handlers run. If the element goes in here, q is gone as well and nothing may be emitted.
    clientGone(id);
    if (!guard.isAlive())
        return;
    Q_EMIT q->clientDisconnected(id);
}

void MorvanePluginPrivate::readFrom(MvQtPeerConnection *connection)
{
    MvQtDeliveryGuard guard(this);
    readingBegins(connection);
    // One call may deliver several messages, and a slot run by one of them may drop the peer. So
    // connection is not used after this line, and only the element's survival is checked.
    connection->readAvailable();
    if (guard.isAlive())
        readingEnds();
}

void MorvanePluginPrivate::messageReceived(MvQtPeerConnection *connection, const QString &name,
                                           const MvQtValues &values)
{
    // Passes through the virtual deliver(), which lets a subclass act around each message of
    // either role.
    deliver(connection, name, values);
}

void MorvanePluginPrivate::deliver(MvQtPeerConnection *connection, const QString &name, const MvQtValues &values)
{
    // The role is told by comparing pointers. A message from client 7 reaches the registry as
    // {true, 7}, one from the server as {false, 0}.
    if (connection == serverConnection) {
        dispatch(name, values);
        return;
    }
    mvqtGatedDebug(lcMorvaneService) << "MorvanePlugin::dispatching from: " << connection->clientId() << " " << name;
    dispatch(connection->clientId(), name, values);
}

void MorvanePluginPrivate::invalidDataReceived(MvQtPeerConnection *connection)
{
    // The throttle holds back only the log line; the peer is failed each time, logged or not.
    if (MvQtWarningThrottle::admit(MvQtWarningThrottle::InvalidData))
        qCWarning(lcMorvaneService, "MorvanePlugin: Invalid data received; disconnecting");
    failPeer(InvalidData, connection, 0);
}

void MorvanePluginPrivate::receiveLimitExceeded(MvQtPeerConnection *connection, bool deadline, qint64 bytes)
{
    const QString peer = connection->displayName();
    // Both cases end in the same drop and differ in what bytes means: what had arrived of an
    // unfinished frame, or the total the buffers would have reached, so the figure logged for a
    // full buffer is more than was stored.
    if (deadline) {
        if (MvQtWarningThrottle::admit(MvQtWarningThrottle::FrameDeadline))
            qCWarning(lcMorvaneService).noquote()
                << "MorvanePlugin:" << peer << "dropped: a frame was left unfinished for" << limits.frameDeadlineMs
                << "ms with" << bytes << "bytes received";
    } else if (MvQtWarningThrottle::admit(MvQtWarningThrottle::ReceiveBufferLimit)) {
        qCWarning(lcMorvaneService).noquote()
            << "MorvanePlugin:" << peer << "dropped: receive buffers would hold" << bytes << "bytes, over the limit of"
            << limits.receiveBufferLimit << "bytes";
    }
    failPeer(deadline ? FrameDeadline : ReceiveBufferFull, connection, bytes);
}

void MorvanePluginPrivate::failPeer(PeerFailure failure, MvQtPeerConnection *connection, qint64 detail)
{
    // Handlers run by peerFailed() may delete the element, delete the connection or close it. In
    // each case the drop has been overtaken, and going on would use a dead object or drop the peer
    // twice.
    const QPointer<MvQtPeerConnection> peer(connection);
    MvQtDeliveryGuard guard(this);
    peerFailed(failure, connection, detail);
    if (!guard.isAlive() || !peer || !peer->isOpen())
        return;
    dropPeer(connection);
}

void MorvanePluginPrivate::dropPeer(MvQtPeerConnection *connection)
{
    Q_Q(MorvanePlugin);
    // Id and role are read before close(), so the choice below does not depend on what closing
    // leaves of the connection.
    const quint64 clientId = connection->clientId();
    const bool server = connection == serverConnection;
    // What it sent last is thrown away with its buffer.
    connection->close();
    // A client leaves by the same public slot the application uses, whereas the server goes
    // through dropServer(), which marks a loss and not a wish of the application.
    if (server)
        dropServer();
    else
        q->disconnectClient(clientId);
}

void MorvanePluginPrivate::dispatch(quint64 id, const QString &name, const MvQtValues &values)
{
    // The flag, not the number, marks a client as the origin; the 0 in the overload below is
    // therefore no client's id.
    registry.deliver({true, id}, name, values);
}

void MorvanePluginPrivate::dispatch(const QString &name, const MvQtValues &values)
{
    registry.deliver({false, 0}, name, values);
}
