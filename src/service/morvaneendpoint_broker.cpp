// SPDX-License-Identifier: BSD-3-Clause
// The server role reached through NATS: the relays' clients are the
// endpoint's clients, and what goes to all of them is published once.
#include "service/morvaneendpoint.h"
#include "service/morvaneendpoint_p.h"

#include "broker/mvqtbrokerconnectionmanager.h"
#include "broker/mvqtbrokerprotocol.h"
#include "broker/mvqtnatsclient.h"
#include "logging/mvqtlogging.h"
#include "serialization/mvqtabstractsignalserializer.h"
#include "service/mvqtapplicationmembers.h"
#include "service/mvqtmodelprotocol.h"
#include "service/mvqtmodelregistry.h"
#include "transport/mvqtpeerconnection.h"

#include <QtCore/QMetaProperty>
#include <QtQml/QJSValue>

// Gives the endpoint its server role over a NATS connection in place of a listening socket. A new
// address leads, once the QML document is complete, to joinBroker(), which checks it, prepares
// credentials and TLS, installs the broker's connection manager, wires its callbacks and only then
// joins. From that point brokerManager is set, and both address and credentials are fixed. The
// manager calls back for the names and the serialized values of bound properties, while model
// frames from a relay pass through a link made at its first request and removed when the relay
// goes.
QString MorvaneEndpoint::broker() const
{
    Q_D(const MorvaneEndpoint);
    return d->brokerAddress;
}

void MorvaneEndpoint::setBroker(const QString &address)
{
    Q_D(MorvaneEndpoint);
    if (d->brokerAddress == address)
        return;
    // Tested after the comparison, so assigning the same address again stays silent even once
    // joined.
    if (d->brokerManager) {
        qCWarning(lcMorvaneService, "MorvaneEndpoint::broker: the endpoint has joined its broker already; it stays");
        return;
    }
    d->brokerAddress = address;
    Q_EMIT brokerChanged();
    // Before completion the address is only kept, as the credentials and TLS properties may not be
    // set yet. An empty address joins nothing.
    if (d->complete && !address.isEmpty())
        d->joinBroker();
}

QString MorvaneEndpoint::brokerCredentials() const
{
    Q_D(const MorvaneEndpoint);
    return d->brokerCredentials;
}

void MorvaneEndpoint::setBrokerCredentials(const QString &fileName)
{
    Q_D(MorvaneEndpoint);
    if (d->brokerCredentials == fileName)
        return;
    if (d->brokerManager) {
        qCWarning(lcMorvaneService,
                  "MorvaneEndpoint::brokerCredentials: the endpoint has joined its broker already; they stay");
        return;
    }
    // Only the file's name is stored; secureBrokerLink() reads the contents when the endpoint
    // joins, so a missing file shows up there and not here.
    d->brokerCredentials = fileName;
    Q_EMIT brokerCredentialsChanged();
}

// The credentials file and the TLS files for the NATS link; false, after a
// warning and errorOccurred, when one cannot be read: the same files would
// fail at every attempt.
bool MorvaneEndpointPrivate::secureBrokerLink(MvQtNatsClient *nats)
{
    QString error;
    // Preset for a failure of the TLS settings; only unreadable credentials replace it. Both
    // failures then share the report at the end.
    QAbstractSocket::SocketError code = QAbstractSocket::SslInvalidUserDataError;
    MvQtNatsClient::Credentials credentials;
    if (!brokerCredentials.isEmpty() &&
        !MvQtNatsClient::readCredentials(resolvedFile(brokerCredentials), &credentials, &error)) {
        code = QAbstractSocket::SocketAccessError;
    } else if (nats->setTlsSettings(tlsSettings(), &error)) {
        // Reached with empty credentials too, when no file is named; the link then has only its
        // TLS settings.
        nats->setCredentials(credentials);
        return true;
    }
    const QString message = QStringLiteral("cannot join the broker: ") + error;
    qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint:" << message;
    emitError(code, message);
    return false;
}

// Everything that can fail is checked before the endpoint's own state changes. A failed attempt
// therefore leaves the present connection manager in place and brokerManager null, so that a later
// attempt can start afresh.
void MorvaneEndpointPrivate::joinBroker()
{
    if (brokerManager)
        return;
    MvQtBroker::Address address;
    if (!MvQtBroker::parseAddress(brokerAddress, &address)) {
        // The address can carry a password or token, so it goes through redacted() before it
        // reaches the log and the signal.
        const QString message = QStringLiteral("cannot join the broker %1: expected nats://host:port entries")
                                    .arg(quoted(MvQtNatsClient::redacted(brokerAddress)));
        qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint:" << message;
        emitError(QAbstractSocket::HostNotFoundError, message);
        return;
    }
    if (isServer()) {
        const QString message = QStringLiteral("cannot join the broker while listening; stop listening first");
        qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint:" << message;
        emitError(QAbstractSocket::OperationError, message);
        return;
    }
    // Held by a local pointer until the link is set up, so a failure needs no more than this
    // delete to undo it.
    auto *manager = new MvQtBrokerConnectionManager(address);
    if (!secureBrokerLink(manager->natsClient())) {
        delete manager;
        return;
    }
    brokerManager = manager;
    setConnectionManager(brokerManager);
    tlsManager = nullptr;
    // The callbacks and connections are made before join(), so that nothing raised while joining
    // is missed. Both callbacks capture this, so the manager must not call them once this object
    // is gone.
    brokerManager->setPropertyTest([this](const QByteArray &name) { return isBrokerPropertyName(name); });
    brokerManager->setStateSource([this] { return brokerState(); });
    QObject::connect(brokerManager, &MvQtBrokerConnectionManager::refused, this,
                     [this](const QString &why) { emitError(QAbstractSocket::OperationError, why); });
    // Refused credentials and failed handshakes, warned about already.
    QObject::connect(brokerManager->natsClient(), &MvQtNatsClient::errorOccurred, this,
                     [this](QAbstractSocket::SocketError error, const QString &why) { emitError(error, why); });
    QObject::connect(brokerManager, &MvQtBrokerConnectionManager::displaced, this, [this] {
        emitError(QAbstractSocket::OperationError,
                  QStringLiteral("another server application serves the broker's subject space; this one stopped"));
        announceServerState();
    });
    QObject::connect(brokerManager, &MvQtBrokerConnectionManager::relayFrames, this,
                     &MorvaneEndpointPrivate::brokerModelFrames);
    QObject::connect(brokerManager, &MvQtBrokerConnectionManager::relayGone, this,
                     &MorvaneEndpointPrivate::brokerRelayGone);
    brokerManager->join();
    // Objects bound before the endpoint had a server role have no forwarding yet; those that have
    // it are skipped.
    forwardBoundObjects();
    // Last, because the handlers of its signals may destroy the endpoint.
    announceServerState();
}

// Tells whether a message name is that of a forwarded property: readable and with a notify signal.
// brokerState() and sendState() select by the same test, and the three must change together, or
// relays would keep other properties than those that new clients are sent.
bool MorvaneEndpointPrivate::isBrokerPropertyName(const QByteArray &name)
{
    if (brokerPropertyObjects != bound.size()) {
        brokerPropertyObjects = bound.size();
        brokerPropertyNames.clear();
        for (const QObject *object : qAsConst(bound)) {
            const QMetaObject *meta = object->metaObject();
            for (int i = MvQtApplicationMembers::firstProperty(meta); i < meta->propertyCount(); ++i) {
                const QMetaProperty property = meta->property(i);
                if (property.isReadable() && property.hasNotifySignal())
                    brokerPropertyNames.insert(QByteArray(property.name()));
            }
        }
    }
    return brokerPropertyNames.contains(name);
}

// The frames that catch-up would send, for a relay to keep.
QList<QByteArray> MorvaneEndpointPrivate::brokerState() const
{
    // The frames follow binding order. If two bound objects both have a property "title", there
    // are two frames, the later bound object's last.
    QList<QByteArray> frames;
    const int jsValueType = qMetaTypeId<QJSValue>();
    for (const QObject *object : qAsConst(bound)) {
        const QMetaObject *meta = object->metaObject();
        for (int i = MvQtApplicationMembers::firstProperty(meta); i < meta->propertyCount(); ++i) {
            const QMetaProperty property = meta->property(i);
            if (!property.isReadable() || !property.hasNotifySignal())
                continue;
            // The serializer takes a full array of arguments; the value fills the first place and
            // the others stay invalid.
            QVariant values[MvQtAbstractSignalSerializer::MaximumArguments];
            values[0] = property.read(object);
            // A QML var property can read as a QJSValue, so it is unwrapped into plain data before
            // serializing.
            if (values[0].userType() == jsValueType)
                values[0] = values[0].value<QJSValue>().toVariant();
            const QByteArray frame = serializer->serialize(QByteArray(property.name()), values);
            // A value whose frame is not accepted is left out alone; the remaining properties are
            // still collected.
            if (serializer->isAccepted(frame, "MorvaneEndpoint: not keeping a property's value for the relays:"))
                frames.append(frame);
        }
    }
    return frames;
}

// A relay subscribes to a model once for all its clients, under its own id:
// the shared model writes to it as to a client, through a connection that
// no client table holds, so the application never hears of it as a client.
void MorvaneEndpointPrivate::brokerModelFrames(quint64 linkId, const QByteArray &frames)
{
    // The buffer may hold several frames back to back, and decodeAt() moves offset past each one.
    // Nothing is kept between calls, so an incomplete frame at the end is dropped and frames must
    // arrive whole.
    int offset = 0;
    while (serializer->frameStatus(frames, offset) == MvQtAbstractSignalSerializer::CompleteFrame) {
        const MvQtDecodedFrame frame = serializer->decodeAt(frames, &offset);
        qint32 op = 0;
        // Undecodable data ends the whole batch, whereas a frame that is merely of another kind,
        // or has no readable operation, is skipped and the next one is tried.
        if (frame.kind == MvQtDecodedFrame::InvalidData)
            return;
        if (frame.kind != MvQtDecodedFrame::Message || !MvQtModelProtocol::isModelFrame(frame.name) ||
            !MvQtModelProtocol::readInt(frame.values[0], &op))
            continue;
        // Only a request creates a link, and only once per relay; other operations from an unknown
        // relay are passed on without one. The link must exist before requestReceived(), as the
        // model's answer is written to it.
        if (op == MvQtModelProtocol::Request && !brokerModelLinks.contains(linkId)) {
            auto *device = new MvQtBrokerDevice(brokerManager, linkId);
            brokerModelLinks.insert(linkId, new MvQtPeerConnection(device, linkId, &connectionShared, device));
        }
        // What follows the prefix is the model's name: were the prefix "m:", then "m:people" would
        // give "people".
        const QString name = frame.name.mid(MvQtModelProtocol::prefix().size());
        modelRegistry()->requestReceived(linkId, name, op);
    }
}

// Links are filed under the relay's own id, which is globalId() with client number 0. A relay that
// never requested a model has no entry, and take() then returns null.
void MorvaneEndpointPrivate::brokerRelayGone(quint32 relay)
{
    MvQtPeerConnection *link = brokerModelLinks.take(MvQtBroker::globalId(relay, 0));
    if (!link)
        return;
    // The registry drops the id first, while the link still exists. It may be null, as clearing up
    // does not create one.
    if (models)
        models->clientGone(link->clientId());
    link->close();
    // Deferred to the event loop, so that code still on the stack can finish with the device.
    link->device()->deleteLater();
}
