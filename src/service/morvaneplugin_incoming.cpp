// SPDX-License-Identifier: BSD-3-Clause
#include "service/morvaneplugin.h"
#include "service/morvaneplugin_p.h"
#include "service/mvqtendpointhooks.h"

#include "logging/mvqtlogging.h"
#include "logging/mvqtwarningthrottle.h"
#include "metaobject/mvqtboundfunction.h"
#include "metaobject/mvqtdeliveryguard.h"
#include "metaobject/mvqtmetaobject.h"
#include "transport/mvqtabstractconnectionmanager.h"

#include <QtCore/QDebug>
#include <QtNetwork/QTcpSocket>

void MorvanePluginPrivate::clientConnected(QIODevice *dev, qulonglong id)
{
    quint64 clientId = id;
    MvQtBoundFunction *trigger = MvQtMetaObject::bind(this, "1clientData(quint64)", Q_ARG(quint64, clientId));
    delete clientReaders.value(id);
    clientReaders.insert(id, trigger);
    if (trigger)
        MvQtMetaObject::connect(dev, "2readyRead()", trigger, Qt::AutoConnection);
    // The reader comes first: a clientConnected() handler may run an event
    // loop in which data arrives, or drop the client.
    delete clientPeerReaders.take(id);
    clientPeerReaders.insert(id, new MvQtPeerReader(dev, id, serializer, &receiveBudget, this, this));

    MvQtDeliveryGuard guard(this);
    if (hooks) {
        hooks->clientAccepted(id, dev);
        if (!guard.isAlive() || connectionManager->clientDevice(id) != dev)
            return;
    }
    Q_EMIT service->clientConnected(id);
    if (!guard.isAlive() || connectionManager->clientDevice(id) != dev)
        return;
    // Bytes that arrived before the reader was connected.
    if (dev->bytesAvailable() > 0)
        clientData(id);
}

void MorvanePluginPrivate::clientDisconnected(QIODevice *dev, qulonglong id)
{
    // Nothing else connects a client's device to the element or its parts.
    QObject::disconnect(dev, nullptr, this, nullptr);
    // Both at once, even when they are the callers: the bound function and
    // the frame loop touch nothing of themselves once they are gone.
    delete clientReaders.take(id);
    clientsOverSendLimit.remove(id);
    if (MvQtPeerReader *reader = clientPeerReaders.take(id)) {
        reader->close();
        delete reader;
    }
    if (hooks) {
        MvQtDeliveryGuard guard(this);
        hooks->clientGone(id, dev);
        if (!guard.isAlive())
            return;
    }
    Q_EMIT service->clientDisconnected(id);
}

void MorvanePluginPrivate::clientData(qulonglong id)
{
    QIODevice *device = connectionManager->clientDevice(id);
    MvQtPeerReader *reader = clientPeerReaders.value(id);
    if (!device || !reader)
        return;
    // A client has its reader from its announcement to its loss.
    Q_ASSERT(reader->device() == device);
    reader->readAvailable();
}

void MorvanePluginPrivate::serverData()
{
    if (!serverSocket || !serverReader)
        return;
    Q_ASSERT(serverReader->device() == serverSocket.data());
    serverReader->readAvailable();
}

void MorvanePluginPrivate::messageReceived(MvQtPeerReader *reader, const QString &name, const MvQtValues &values)
{
    if (hooks)
        hookedMessageReceived(reader, name, values);
    else
        deliver(reader, name, values);
}

void MorvanePluginPrivate::deliver(MvQtPeerReader *reader, const QString &name, const MvQtValues &values)
{
    if (reader == serverReader) {
        dispatch(name, values);
        return;
    }
    mvqtGatedDebug(lcMorvaneService) << "MorvanePlugin::dispatching from: " << reader->clientId() << " " << name;
    dispatch(reader->clientId(), name, values);
}

void MorvanePluginPrivate::invalidDataReceived(MvQtPeerReader *reader)
{
    if (MvQtWarningThrottle::admit(MvQtWarningThrottle::InvalidData))
        qCWarning(lcMorvaneService, "MorvanePlugin: Invalid data received; disconnecting");
    if (hooks && !reportFailure(MvQtEndpointHooks::InvalidData, reader, 0))
        return;
    if (reader == serverReader)
        dropServer();
    else
        service->disconnectClient(reader->clientId());
}

void MorvanePluginPrivate::receiveLimitExceeded(MvQtPeerReader *reader, MvQtPeerReader::ReceiveLimit limit,
                                                qint64 bytes)
{
    const QString peer = peerName(reader->device(), reader->clientId());
    switch (limit) {
    case MvQtPeerReader::ReceiveBufferLimit:
        if (MvQtWarningThrottle::admit(MvQtWarningThrottle::ReceiveBufferLimit))
            qCWarning(lcMorvaneService).noquote()
                << "MorvanePlugin:" << peer << "dropped: receive buffers would hold" << bytes
                << "bytes, over the limit of" << receiveBudget.limit << "bytes";
        break;
    case MvQtPeerReader::FrameDeadline:
        if (MvQtWarningThrottle::admit(MvQtWarningThrottle::FrameDeadline))
            qCWarning(lcMorvaneService).noquote()
                << "MorvanePlugin:" << peer << "dropped: a frame was left unfinished for"
                << receiveBudget.frameDeadlineMs << "ms with" << bytes << "bytes received";
        break;
    }
    if (hooks &&
        !reportFailure(limit == MvQtPeerReader::ReceiveBufferLimit ? MvQtEndpointHooks::ReceiveBufferFull
                                                                   : MvQtEndpointHooks::FrameDeadline,
                       reader, bytes))
        return;
    // What it sent last is thrown away with its reader.
    reader->close();
    if (reader == serverReader)
        dropServer();
    else
        service->disconnectClient(reader->clientId());
}

void MorvanePluginPrivate::dispatch(quint64 id, const QString &name, const MvQtValues &values)
{
    registry.deliver({true, id}, name, values);
}

void MorvanePluginPrivate::dispatch(const QString &name, const MvQtValues &values)
{
    registry.deliver({false, 0}, name, values);
}
