// SPDX-License-Identifier: BSD-3-Clause
#include "service/morvaneplugin.h"
#include "service/morvaneplugin_p.h"
#include "service/mvqtendpointhooks.h"

#include "metaobject/mvqtdeliveryguard.h"

#include <QtCore/QPointer>
#include <QtNetwork/QTcpSocket>

// The element's side of the hooks: only a subclass sets them, so the 2.0
// element never comes here.

void MorvanePlugin::setHooks(MvQtEndpointHooks *hooks)
{
    // The old connection goes first, or a second setHooks() would leave two lambdas and report
    // each refused property twice.
    QObject::disconnect(&d->registry, &MvQtBindingRegistry::propertyRefused, d.data(), nullptr);
    d->hooks = hooks;
    if (!hooks)
        return;
    // The private object is the context, so the connection ends with it. The lambda reads d->hooks
    // at each signal instead of capturing the pointer, and so follows a later change.
    QObject::connect(&d->registry, &MvQtBindingRegistry::propertyRefused, d.data(),
                     [this](QObject *object, const QString &name, const QVariant &value) {
                         if (d->hooks)
                             d->hooks->propertyRefused(object, name, value);
                     });
}

QTcpSocket *MorvanePlugin::serverSocket() const
{
    return d->serverSocket.data();
}

void MorvanePlugin::replaceConnectionManager(MvQtAbstractConnectionManager *manager)
{
    // Checked in debug builds only; in release builds the caller alone must see to it that the
    // server role is idle.
    Q_ASSERT(!d->isServer());
    d->setConnectionManager(manager);
}

void MorvanePlugin::failServerConnection(QAbstractSocket::SocketError error, const QString &message)
{
    // A QPointer, since handlers run by serverFailed() may delete the socket. The guard is asked
    // before d is read again, as they may delete the element too.
    const QPointer<QTcpSocket> socket = d->serverSocket.data();
    if (!socket)
        return;
    MvQtDeliveryGuard guard(this);
    d->serverFailed(socket, error, message);
    // Cut off from the element by now; whatever it had not sent goes unsent.
    if (socket && (!guard.isAlive() || socket != d->serverSocket))
        socket->abort();
}

void MorvanePluginPrivate::hookedMessageReceived(MvQtPeerReader *reader, const QString &name, const MvQtValues &values)
{
    // Id 0 stands for the server connection.
    const quint64 clientId = reader == serverReader ? 0 : reader->clientId();
    MvQtDeliveryGuard guard(this);
    // When dispatchBegins() refuses the message, or the element goes during the call, nothing is
    // delivered and dispatchEnds() does not follow.
    if (!hooks->dispatchBegins(clientId, name) || !guard.isAlive())
        return;
    deliver(reader, name, values);
    // The hooks are tested again because a bound slot may have cleared them during deliver().
    if (guard.isAlive() && hooks)
        hooks->dispatchEnds(clientId);
}

bool MorvanePluginPrivate::reportFailure(int failure, MvQtPeerReader *reader, qint64 detail)
{
    const QPointer<MvQtPeerReader> peer(reader);
    const quint64 clientId = reader == serverReader ? 0 : reader->clientId();
    MvQtDeliveryGuard guard(this);
    // The number is cast unchecked, so callers must pass a value of
    // MvQtEndpointHooks::PeerFailure. The result is true only if the element, the reader and its
    // device all outlast the hook, so that there is still a peer to drop.
    hooks->peerFailed(MvQtEndpointHooks::PeerFailure(failure), reader->device(), clientId, detail);
    return guard.isAlive() && peer && peer->device();
}

void MorvanePluginPrivate::emptyFrameReceived(MvQtPeerReader *reader)
{
    if (hooks)
        hooks->emptyFrameReceived(reader == serverReader ? 0 : reader->clientId());
}
