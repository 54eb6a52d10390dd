// SPDX-License-Identifier: BSD-3-Clause
#include "service/morvaneplugin.h"
#include "service/morvaneplugin_p.h"

#include "logging/mvqtlogging.h"
#include "logging/mvqtwarningthrottle.h"
#include "metaobject/mvqtdeliveryguard.h"
#include "metaobject/mvqtmetaobject.h"
#include "serialization/mvqtabstractsignalserializer.h"
#include "serialization/mvqtoutgoingcheck.h"
#include "transport/mvqttcpconnectionmanager.h"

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
// Every message asks, so the type is read from the variant's data, and the
// arguments end at the first invalid one, as the serializer counts them.
bool isPortable(const QVariant *values)
{
    const uint jsValueType = uint(qMetaTypeId<QJSValue>());
    for (int i = 0; i < MvQtAbstractSignalSerializer::MaximumArguments; ++i) {
        const uint type = values[i].data_ptr().type;
        if (type == QMetaType::UnknownType)
            return true;
        if (type == jsValueType)
            return false;
    }
    return true;
}

void makePortable(const QVariant *values, QVariant *portable)
{
    const int jsValueType = qMetaTypeId<QJSValue>();
    for (int i = 0; i < MvQtAbstractSignalSerializer::MaximumArguments; ++i)
        portable[i] = values[i].userType() == jsValueType ? values[i].value<QJSValue>().toVariant() : values[i];
}

} // namespace

void MorvanePlugin::call(QString name, const QVariant &a0, const QVariant &a1, const QVariant &a2, const QVariant &a3,
                         const QVariant &a4, const QVariant &a5, const QVariant &a6, const QVariant &a7)
{
    Q_D(MorvanePlugin);
    name = MvQtMetaObject::messageName(name);
    const QVariant values[MvQtAbstractSignalSerializer::MaximumArguments] = {a0, a1, a2, a3, a4, a5, a6, a7};
    d->sendMessage(name, name.toUtf8(), values);
}

void MorvanePlugin::call(const QList<quint64> &ids, const QString &name, const QVariant &a0, const QVariant &a1,
                         const QVariant &a2, const QVariant &a3, const QVariant &a4, const QVariant &a5,
                         const QVariant &a6, const QVariant &a7)
{
    Q_D(MorvanePlugin);
    const QVariant values[MvQtAbstractSignalSerializer::MaximumArguments] = {a0, a1, a2, a3, a4, a5, a6, a7};
    d->sendToClients(ids, name, name.toUtf8(), values);
}

void MorvanePluginPrivate::sendMessage(const QString &name, const QByteArray &utf8Name, const QVariant *values)
{
    const bool client = isClient();
    const bool server = isServer();
    if (!client && !server)
        return;
    if (client) {
        mvqtGatedDebug(lcMorvaneService) << "MorvanePlugin: calling" << name << "on peer with parameters" << values[0]
                                         << values[1] << values[2] << values[3] << values[4] << values[5] << values[6]
                                         << values[7];
    }
    if (server) {
        mvqtGatedDebug(lcMorvaneService) << "MorvanePlugin: calling" << name << "on" << q_ptr->clients()
                                         << "with parameters" << values[0] << values[1] << values[2] << values[3]
                                         << values[4] << values[5] << values[6] << values[7];
    }
    // Encoded once: the server and every client receive the same bytes.
    // Nothing below reads name or utf8Name again, as a write may run the
    // application's handlers (see MvQtRPCServiceIntrospector::Sender).
    const QByteArray frame = encode(name, utf8Name, values);
    if (frame.isEmpty())
        return;
    if (client)
        serverConnection->write(frame);
    if (!server)
        return;
    // A copy, since a write that meets the send limit may run handlers that
    // drop clients: while the manager's table is of the same generation, the
    // copy's connections are current; once it changed, each is looked up
    // again.
    const QVector<MvQtAbstractConnectionManager::Client> clients = connectionManager->clientList();
    const quint64 generation = connectionManager->generation();
    for (const MvQtAbstractConnectionManager::Client &client : clients) {
        const bool current = generation == connectionManager->generation();
        writeToClient(current ? client.connection : connectionManager->connection(client.id), frame);
    }
}

void MorvanePluginPrivate::sendToClients(const QList<quint64> &ids, const QString &name, const QByteArray &utf8Name,
                                         const QVariant *values)
{
    mvqtGatedDebug(lcMorvaneService) << "MorvanePlugin: calling" << name << "on" << ids << "with parameters"
                                     << values[0] << values[1] << values[2] << values[3] << values[4] << values[5]
                                     << values[6] << values[7];
    const QByteArray frame = encode(name, utf8Name, values);
    if (frame.isEmpty())
        return;
    for (quint64 id : qAsConst(ids))
        writeToClient(connectionManager->connection(id), frame);
}

QByteArray MorvanePluginPrivate::encode(const QString &name, const QByteArray &utf8Name, const QVariant *values)
{
    if (isPortable(values))
        return encodePortable(name, utf8Name, values);
    QVariant portable[MvQtAbstractSignalSerializer::MaximumArguments];
    makePortable(values, portable);
    return encodePortable(name, utf8Name, portable);
}

QByteArray MorvanePluginPrivate::encodePortable(const QString &name, const QByteArray &utf8Name, const QVariant *sent)
{
    QString reason;
    const MvQtOutgoingCheck::Verdict verdict = MvQtOutgoingCheck::inspect(sent, &reason);
    if (verdict == MvQtOutgoingCheck::Refused) {
        qCWarning(lcMorvaneService).noquote()
            << "MorvanePlugin::call: not sending"
            << MvQtLogging::quoted(name, MaximumQuotedNameLength) + QLatin1Char(':') << reason;
        // A copy: name may be a binding's, which the handlers may remove.
        messageRefused(QString(name), reason);
        return QByteArray();
    }
    QByteArray frame = serializer->serialize(utf8Name, sent);
    if (!fitsOnTheWire(frame, name)) {
        frameTooLarge(frame.size());
        return QByteArray();
    }
    // A frame no receiver takes is corrupted data to each of them: the
    // loader that reads it back says once what it refuses.
    if (verdict == MvQtOutgoingCheck::Uncommon) {
        const QByteArray operation = "MorvanePlugin::call: not sending " +
            MvQtLogging::quoted(name, MaximumQuotedNameLength).toUtf8() + ", which every receiver would refuse:";
        if (!serializer->isAccepted(frame, operation.constData())) {
            messageRefused(QString(name), QStringLiteral("a receiver would refuse a value in it"));
            return QByteArray();
        }
    }
    return frame;
}

void MorvanePluginPrivate::writeToClient(MvQtPeerConnection *connection, const QByteArray &frame)
{
    if (!connection) {
        qCWarning(lcMorvaneService, "MorvanePlugin::call: client ID not connected");
        return;
    }
    connection->write(frame);
}

void MorvanePluginPrivate::sendLimitExceeded(MvQtPeerConnection *connection, qint64 wouldWait)
{
    if (MvQtWarningThrottle::admit(MvQtWarningThrottle::SendBufferLimit))
        qCWarning(lcMorvaneService).noquote()
            << "MorvanePlugin:" << connection->displayName() << "dropped:" << wouldWait
            << "bytes would wait to be sent, over the limit of" << limits.sendBufferLimit << "bytes";
    // Not from here: the caller may be in the middle of sending to every
    // client, and a drop runs the application's handlers.
    const QPointer<MvQtPeerConnection> target(connection);
    QMetaObject::invokeMethod(
        this, [this, target] { dropOverSendLimit(target); }, Qt::QueuedConnection);
}

void MorvanePluginPrivate::dropOverSendLimit(const QPointer<MvQtPeerConnection> &connection)
{
    if (!connection || !connection->isOpen())
        return;
    MvQtDeliveryGuard guard(this);
    peerFailed(SendBufferFull, connection, limits.sendBufferLimit);
    if (!guard.isAlive() || !connection || !connection->isOpen())
        return;
    // What waits to be sent goes unsent; the loss is then reported as any
    // other by the socket's disconnected().
    if (auto *socket = qobject_cast<QAbstractSocket *>(connection->device())) {
        socket->abort();
        if (!guard.isAlive() || !connection || !connection->isOpen())
            return;
    }
    dropPeer(connection);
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
    q_ptr->call(name, value);
}
