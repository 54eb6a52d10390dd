#include "service/morvaneplugin.h"
#include "service/morvaneplugin_p.h"

#include "metaobject/mvqtboundfunction.h"
#include "metaobject/mvqtmetaobject.h"
#include "serialization/mvqtabstractsignalserializer.h"
#include "transport/mvqtabstractconnectionmanager.h"

#include <QtCore/QDebug>
#include <QtCore/QPointer>
#include <QtNetwork/QTcpSocket>

namespace {

constexpr int MessageValues = 8;

// A peer may wrap a value in a variant of type QVariant; a slot, and above all
// a JavaScript function, wants the value inside.
QVariant unwrapped(QVariant value)
{
    for (int depth = 0; depth < 8 && value.userType() == QMetaType::QVariant; ++depth)
        value = qvariant_cast<QVariant>(value);
    return value;
}

} // namespace

void MorvanePluginPrivate::clientConnected(QIODevice *dev, qulonglong id)
{
    quint64 clientId = id;
    MvQtBoundFunction *reader = MvQtMetaObject::bind(this, "1clientData(quint64)", Q_ARG(quint64, clientId));
    delete clientReaders.value(id);
    clientReaders.insert(id, reader);
    if (reader)
        MvQtMetaObject::connect(dev, "2readyRead()", reader, Qt::AutoConnection);
    // The buffer comes first: a clientConnected() handler may run an event
    // loop in which the reader already fills it, or drop the client.
    clientBuffers.insert(id, MvQtFrameBuffer());
    QPointer<MorvanePluginPrivate> self(this);
    Q_EMIT service->clientConnected(id);
    if (!self || connectionManager->clientDevice(id) != dev)
        return;
    if (dev->bytesAvailable() > 0)
        clientData(id);
}

void MorvanePluginPrivate::clientDisconnected(QIODevice *dev, qulonglong id)
{
    QObject::disconnect(dev, nullptr, this, nullptr);
    QObject::disconnect(dev, nullptr, service, nullptr);
    // At once, even when the reader is the caller: it touches nothing of
    // itself once the call it made has returned.
    delete clientReaders.take(id);
    clientBuffers.remove(id);
    Q_EMIT service->clientDisconnected(id);
}

void MorvanePluginPrivate::clientData(qulonglong id)
{
    QIODevice *device = connectionManager->clientDevice(id);
    if (!device)
        return;
    clientBuffers[id].append(device->readAll());
    deliver(device, [this, id, device] { readFrames(Peer::Client, id, device); });
}

void MorvanePluginPrivate::serverData()
{
    QTcpSocket *socket = serverSocket.data();
    if (!socket)
        return;
    serverBuffer.append(socket->readAll());
    readFrames(Peer::Server, 0, socket);
}

MvQtFrameBuffer *MorvanePluginPrivate::bufferOf(Peer peer, quint64 id)
{
    if (peer == Peer::Server)
        return &serverBuffer;
    const auto it = clientBuffers.find(id);
    return it == clientBuffers.end() ? nullptr : &*it;
}

bool MorvanePluginPrivate::isCurrent(Peer peer, quint64 id, const QObject *connection) const
{
    if (peer == Peer::Server)
        return serverSocket.data() == connection;
    return clientBuffers.contains(id) && connectionManager->clientDevice(id) == connection;
}

void MorvanePluginPrivate::dropPeer(Peer peer, quint64 id)
{
    qWarning("MorvanePlugin: Invalid data received; disconnecting");
    if (peer == Peer::Server)
        service->disconnectServer();
    else
        service->disconnectClient(id);
}

void MorvanePluginPrivate::readFrames(Peer peer, quint64 id, const QObject *connection)
{
    // Dispatch runs application code, which may drop this peer, replace the
    // server socket, read more from the same connection or destroy the
    // element. So the buffer is looked up again for every frame, and the read
    // position lives in it.
    QPointer<MorvanePluginPrivate> self(this);
    for (;;) {
        if (!isCurrent(peer, id, connection))
            return;
        MvQtFrameBuffer *buffer = bufferOf(peer, id);
        switch (buffer->status(*serializer)) {
        case MvQtAbstractSignalSerializer::IncompleteFrame:
            buffer->compact();
            return;
        case MvQtAbstractSignalSerializer::OversizedFrame:
            // Can never be accepted: waiting for it would only pin memory.
            dropPeer(peer, id);
            return;
        case MvQtAbstractSignalSerializer::CompleteFrame:
            break;
        }

        MvQtMessage message = buffer->takeFrame(*serializer);
        if (message.first.isEmpty()) {
            if (message.second.isEmpty())
                continue;
            dropPeer(peer, id);
            return;
        }
        QVariant values[MessageValues];
        const int count = qMin(message.second.size(), MessageValues);
        for (int i = 0; i < count; ++i)
            values[i] = unwrapped(message.second.at(i));
        if (peer == Peer::Server) {
            dispatch(message.first, values[0], values[1], values[2], values[3], values[4], values[5], values[6],
                     values[7]);
        } else {
            if (mvqtDebugEnabled)
                qDebug() << "MorvanePlugin::dispatching from: " << id << " " << message.first;
            dispatch(id, message.first, values[0], values[1], values[2], values[3], values[4], values[5], values[6],
                     values[7]);
        }
        if (!self)
            return;
    }
}

void MorvanePluginPrivate::dispatch(quint64 id, const QString &name, const QVariant &a0, const QVariant &a1,
                                    const QVariant &a2, const QVariant &a3, const QVariant &a4, const QVariant &a5,
                                    const QVariant &a6, const QVariant &a7)
{
    const QVariant values[MessageValues] = {a0, a1, a2, a3, a4, a5, a6, a7};
    dispatchMessage(Peer::Client, id, name, values);
}

void MorvanePluginPrivate::dispatch(const QString &name, const QVariant &a0, const QVariant &a1, const QVariant &a2,
                                    const QVariant &a3, const QVariant &a4, const QVariant &a5, const QVariant &a6,
                                    const QVariant &a7)
{
    const QVariant values[MessageValues] = {a0, a1, a2, a3, a4, a5, a6, a7};
    dispatchMessage(Peer::Server, 0, name, values);
}

void MorvanePluginPrivate::dispatchMessage(Peer peer, quint64 id, const QString &name, const QVariant *values)
{
    QPointer<MorvanePluginPrivate> self(this);
    const bool fromClient = peer == Peer::Client;
    if (fromClient && mvqtDebugEnabled)
        qDebug() << "MorvanePlugin::dispatch from client " << id << " with name " << name << " and value " << values[0];

    // Copies: a slot or a property setter may bind or unbind meanwhile; that
    // takes effect from the next message. An object destroyed meanwhile has
    // left watchedObjects and is skipped.
    const auto properties = propertyBindings.constFind(name);
    if (properties != propertyBindings.constEnd()) {
        const QList<PropertyBinding> bindings = *properties;
        const QByteArray propertyName = name.toUtf8();
        for (const PropertyBinding &binding : bindings) {
            if (!watchedObjects.contains(binding.object))
                continue;
            if (mvqtDebugEnabled)
                qDebug() << "MorvanePlugin::setProperty for " << name << " with value " << values[0];
            binding.object->setProperty(propertyName.constData(), values[0]);
            if (!self)
                return;
        }
        return;
    }

    if (fromClient && mvqtDebugEnabled)
        qDebug() << "MorvanePlugin::property: " << name << " not found ";
    const auto slotList = slotBindings.constFind(name);
    if (slotList == slotBindings.constEnd())
        return;
    const QList<SlotBinding> bindings = *slotList;
    for (const SlotBinding &binding : bindings) {
        if (!watchedObjects.contains(binding.object))
            continue;
        const int parameters = qMin(
            slotParameterTypes.value(qMakePair(binding.object->metaObject(), binding.method)).size(), MessageValues);
        if (mvqtDebugEnabled) {
            QDebug line = qDebug();
            line << "MorvanePlugin: received" << name << "- invoking" << binding.object << binding.method.constData()
                 << Qt::ConnectionType(binding.connectionType);
            if (fromClient)
                line << id;
            for (int i = 0; i < MessageValues; ++i)
                line << values[i];
        }
        QGenericArgument arguments[MessageValues];
        for (int i = 0; i < parameters; ++i)
            arguments[i] = Q_ARG(QVariant, values[i]);
        const bool invoked = QMetaObject::invokeMethod(
            binding.object, binding.method.constData(), Qt::ConnectionType(binding.connectionType),
            QGenericReturnArgument(), arguments[0], arguments[1], arguments[2], arguments[3], arguments[4],
            arguments[5], arguments[6], arguments[7]);
        if (!self)
            return;
        if (!invoked)
            qWarning() << "MorvanePlugin: invokeMethod for " << binding.object << "::" << binding.method << " failed";
    }
}
