// SPDX-License-Identifier: BSD-3-Clause
#include "service/morvaneplugin.h"
#include "service/morvaneplugin_p.h"
#include "service/mvqtendpointhooks.h"

#include "logging/mvqtlogging.h"
#include "metaobject/mvqtdeliveryguard.h"
#include "metaobject/mvqtmetaobject.h"
#include "serialization/mvqtabstractsignalserializer.h"
#include "transport/mvqtabstractconnectionmanager.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaProperty>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>
#include <QtQml/QJSValue>

namespace {

// A frame that no receiver accepts would only get this element dropped.
bool fitsOnTheWire(const QByteArray &frame, const QString &name)
{
    if (frame.size() - MvQtAbstractSignalSerializer::LengthPrefixSize <= MvQtAbstractSignalSerializer::MaximumFrameSize)
        return true;
    qCWarning(lcMorvaneService) << "MorvanePlugin::call: message too large to send:" << name;
    return false;
}

// JavaScript arrays and objects reach us wrapped in QJSValue, which only a
// peer that runs a QML engine can read back. As plain lists and maps they
// mean the same to a QML peer and can be read by any peer.
QVariant portable(const QVariant &value)
{
    if (value.userType() == qMetaTypeId<QJSValue>())
        return value.value<QJSValue>().toVariant();
    return value;
}

} // namespace

void MorvanePlugin::call(QString name, const QVariant &a0, const QVariant &a1, const QVariant &a2, const QVariant &a3,
                         const QVariant &a4, const QVariant &a5, const QVariant &a6, const QVariant &a7)
{
    const bool client = isClient();
    if (client) {
        mvqtGatedDebug(lcMorvaneService) << "MorvanePlugin: calling" << name << "on peer with parameters" << a0 << a1
                                         << a2 << a3 << a4 << a5 << a6 << a7;
    }
    const QByteArray latin1Name = name.toLatin1();
    if (MvQtMetaObject::isSignature(latin1Name.constData()))
        name = QString::fromUtf8(MvQtMetaObject::normalizedMethod(latin1Name.constData()));

    if (client) {
        const QByteArray frame = d->serializer->serialize(name, portable(a0), portable(a1), portable(a2), portable(a3),
                                                          portable(a4), portable(a5), portable(a6), portable(a7));
        if (!fitsOnTheWire(frame, name)) {
            if (d->hooks)
                d->hooks->peerFailed(MvQtEndpointHooks::FrameTooLarge, d->serverSocket, 0, frame.size());
        } else if (d->maySend(d->serverSocket, 0, frame.size())) {
            d->serverSocket->write(frame);
        }
    }
    if (d->isServer())
        call(clients(), name, a0, a1, a2, a3, a4, a5, a6, a7);
}

void MorvanePlugin::call(const QList<quint64> &ids, const QString &name, const QVariant &a0, const QVariant &a1,
                         const QVariant &a2, const QVariant &a3, const QVariant &a4, const QVariant &a5,
                         const QVariant &a6, const QVariant &a7)
{
    mvqtGatedDebug(lcMorvaneService) << "MorvanePlugin: calling" << name << "on" << ids << "with parameters" << a0 << a1
                                     << a2 << a3 << a4 << a5 << a6 << a7;
    // Encoded once: every client receives the same bytes.
    const QByteArray frame = d->serializer->serialize(name, portable(a0), portable(a1), portable(a2), portable(a3),
                                                      portable(a4), portable(a5), portable(a6), portable(a7));
    if (!fitsOnTheWire(frame, name)) {
        if (d->hooks)
            d->hooks->peerFailed(MvQtEndpointHooks::FrameTooLarge, nullptr, 0, frame.size());
        return;
    }
    for (quint64 id : qAsConst(ids)) {
        QIODevice *device = d->connectionManager->clientDevice(id);
        if (!device) {
            qCWarning(lcMorvaneService, "MorvanePlugin::call: client ID not connected");
            continue;
        }
        if (d->maySend(device, id, frame.size()))
            device->write(frame);
    }
}

bool MorvanePluginPrivate::maySend(QIODevice *device, quint64 clientId, qint64 size)
{
    qint64 wouldWait = device->bytesToWrite() + size;
    if (wouldWait <= limits.sendBufferLimit && !serverOverSendLimit && clientsOverSendLimit.isEmpty())
        return true;
    const bool alreadyOver = clientId ? clientsOverSendLimit.contains(clientId) : serverOverSendLimit;
    if (alreadyOver)
        return false;
    if (wouldWait <= limits.sendBufferLimit)
        return true;
    // Within one turn of the event loop nothing has gone to the kernel yet;
    // what it takes now does not wait here.
    if (auto *socket = qobject_cast<QAbstractSocket *>(device)) {
        socket->flush();
        wouldWait = socket->bytesToWrite() + size;
        if (wouldWait <= limits.sendBufferLimit)
            return true;
    }

    if (clientId)
        clientsOverSendLimit.insert(clientId);
    else
        serverOverSendLimit = true;
    qCWarning(lcMorvaneService).noquote()
        << "MorvanePlugin:" << peerName(device, clientId) << "dropped:" << wouldWait
        << "bytes would wait to be sent, over the limit of" << limits.sendBufferLimit << "bytes";
    // Not from here: the caller may be in the middle of sending to every
    // client, and a drop runs the application's handlers.
    const QPointer<QIODevice> target(device);
    QMetaObject::invokeMethod(
        this, [this, target, clientId] { dropOverSendLimit(target, clientId); }, Qt::QueuedConnection);
    return false;
}

void MorvanePluginPrivate::dropOverSendLimit(QIODevice *device, quint64 clientId)
{
    const auto isCurrent = [this, device, clientId] {
        return device && (clientId ? connectionManager->clientDevice(clientId) == device : serverSocket == device);
    };
    if (!isCurrent())
        return;
    if (hooks) {
        MvQtDeliveryGuard guard(this);
        hooks->peerFailed(MvQtEndpointHooks::SendBufferFull, device, clientId, limits.sendBufferLimit);
        if (!guard.isAlive() || !isCurrent())
            return;
    }
    // What waits to be sent goes unsent; the loss is then reported as any
    // other by the socket's disconnected().
    if (auto *socket = qobject_cast<QAbstractSocket *>(device)) {
        MvQtDeliveryGuard guard(this);
        socket->abort();
        if (!guard.isAlive() || !isCurrent())
            return;
    }
    if (clientId)
        service->disconnectClient(clientId);
    else
        dropServer();
}

QString MorvanePluginPrivate::peerName(const QIODevice *device, quint64 clientId)
{
    QString name = clientId ? QStringLiteral("client ") + QString::number(clientId) : QStringLiteral("server");
    const auto *socket = qobject_cast<const QAbstractSocket *>(device);
    if (!socket || socket->peerAddress().isNull())
        return name;
    const QHostAddress address = socket->peerAddress();
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
        ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
        : address.toString();
    return name + QStringLiteral(" at ") + host + QLatin1Char(':') + QString::number(socket->peerPort());
}

void MorvanePluginPrivate::propertyValueChanged()
{
    QObject *object = sender();
    const int signalIndex = senderSignalIndex();
    if (!object || signalIndex < 0)
        return;
    const QMetaProperty property = registry.forwardedProperty(object, signalIndex);
    if (!property.isValid())
        return;

    const QString name = QString::fromLatin1(property.name());
    const QVariant value = property.read(object);
    if (MvQtLogging::debugSwitch()) {
        const char *role = isServer() ? "MorvanePlugin::propertyValueChanged: Server sending property: "
                                      : "MorvanePlugin::propertyValueChanged: Client sending property: ";
        qCDebug(lcMorvaneService) << role << property.name() << "on channel " << name << " with value " << value;
    }
    service->call(name, value);
}
