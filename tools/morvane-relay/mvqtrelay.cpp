// SPDX-License-Identifier: BSD-3-Clause
#include "mvqtrelay.h"

#include "broker/mvqtnatsclient.h"
#include "serialization/mvqtabstractsignalserializer.h"
#include "service/morvaneendpoint_p.h"
#include "service/morvanelistmodel.h"
#include "service/mvqtcallprotocol.h"
#include "service/mvqtmodelprotocol.h"
#include "service/mvqtmodelregistry.h"
#include "transport/mvqttcpconnectionmanager.h"

#include <QtCore/QRandomGenerator>
#include <QtCore/QSet>
#include <QtCore/QtEndian>

namespace {

// Carries frames between the clients connected here and an application behind NATS. A client's
// frame goes through deliver() and forwardUp() to NATS under an id that names relay and client;
// what comes back is sorted in received() by its subscription and goes to all clients, to one, or
// to the relay itself. Property frames are cached for clients that come later, greetings are kept
// to be repeated by rejoin(), and a model is fetched once and shared from a replica. start()
// follows the settings, and leave() comes before the end.
const QByteArray helloName = QByteArrayLiteral("@hello");

// Names of models one relay replicates at most; a client that asks for more
// is told that they are not shared, as by the endpoint.
constexpr int MaximumReplicas = 256;

} // namespace

// Two kinds of client id are in use: local ones from the connection manager, which key the tables
// here, and global ones, which add the relay's id and are used on NATS. Local id 0 stands for the
// relay itself, as the subscriber of the models.
class MvQtRelayPrivate : public MorvaneEndpointPrivate
{
    Q_DECLARE_PUBLIC(MvQtRelay)

public:
    MvQtRelayPrivate(MvQtRelay *relay, quint32 relayId, const MvQtBroker::Address &address);

    // With the space app, the kind ctl.beat gives app.ctl.beat.
    QByteArray subject(const char *kind) const { return address.space + '.' + kind; }
    quint64 globalId(quint64 local) const { return MvQtBroker::globalId(relayId, local); }

    void natsConnected();
    void beat();
    void received(int subscription, const QByteArray &subject, const QByteArray &payload);
    void forwardUp(quint64 local, const QByteArray &utf8Name, const QByteArray &frame);
    void fanOut(const QByteArray &frames);
    void keep(const QByteArray &frames);
    void toClient(const QByteArray &payload);
    void dropClient(const QByteArray &payload);
    void rejoin();

    void clientAccepted(MvQtPeerConnection *connection) override;
    void clientGone(quint64 clientId) override;
    void deliver(MvQtPeerConnection *connection, const QString &name, const MvQtValues &values) override;

    // Models: one replica per name that a client asked for, subscribed
    // upstream once under this relay's own id and shared with its clients
    // by the endpoint, from its first reset on.
    bool hasModelUpstream() const override { return nats->isConnected(); }
    bool sendModelFrameUp(const QByteArray &frame) override;
    void clientModelFrame(MvQtPeerConnection *connection, const QString &frameName, const MvQtValues &values);
    MorvaneListModel *replicaFor(const QString &name);
    void replicaSynced(const QString &name);
    void upstreamModelFrames(const QByteArray &frames);

    const quint32 relayId;
    const MvQtBroker::Address address;
    // Drawn at random for each relay object and sent in each beat beside the relay's id, so that a
    // restart under the same id can be told from the run before.
    const quint64 instance;
    MvQtNatsClient *nats;
    // For the space app and relay 7 this is app.relay.7. with the closing dot; received() cuts it
    // off to get the command.
    QByteArray relayPrefix;
    // The three subscription numbers are set in start(); received() compares them to learn what
    // kind of payload it has.
    int signalSubscription = 0;
    int propertySubscription = 0;
    int relaySubscription = 0;
    // The last frame of each watched property, in the order they first came.
    QHash<QByteArray, int> cacheIndex;
    // cacheIndex holds positions in this vector. They stay right because frames are replaced or
    // appended but not removed.
    QVector<QByteArray> cache;
    // What each client said first, said again when the application
    // rejoins the client.
    QHash<quint64, QByteArray> greetings;
    QTimer beatTimer;
    // Counts successful writes, not frames: one payload of three frames written to two clients
    // adds 2. The catch-up of a new client is not counted.
    quint64 deliveries = 0;
    QHash<QString, MorvaneListModel *> replicas;
    // Clients that asked for a model before its replica had its first reset.
    QHash<QString, QSet<quint64>> parked;
    // Departures were announced all at once; the connections' own ends say
    // nothing more.
    bool leaving = false;
};

// Only wires things up. Nothing is subscribed or sent until start(), which leaves time to give the
// NATS client its credentials and TLS settings.
MvQtRelayPrivate::MvQtRelayPrivate(MvQtRelay *relay, quint32 id, const MvQtBroker::Address &brokerAddress)
    : MorvaneEndpointPrivate(relay)
    , relayId(id)
    , address(brokerAddress)
    , instance(QRandomGenerator::global()->generate64())
    , nats(new MvQtNatsClient(this))
{
    relayPrefix = address.space + ".relay." + QByteArray::number(relayId) + '.';
    beatTimer.setInterval(MvQtBroker::BeatIntervalMs);
    QObject::connect(&beatTimer, &QTimer::timeout, this, &MvQtRelayPrivate::beat);
    QObject::connect(nats, &MvQtNatsClient::connected, this, &MvQtRelayPrivate::natsConnected);
    QObject::connect(nats, &MvQtNatsClient::received, this, &MvQtRelayPrivate::received);
}

void MvQtRelayPrivate::natsConnected()
{
    // The application may have missed what happened meanwhile: it hears
    // every client again and sends its state.
    rejoin();
    // Sent at once, so that the application need not wait a whole interval for the first beat
    // after a connect.
    beat();
}

void MvQtRelayPrivate::beat()
{
    // Left uninitialized because the two big-endian numbers fill it: the relay's id first, the
    // instance after it.
    QByteArray payload(2 * MvQtBroker::IdSize, Qt::Uninitialized);
    qToBigEndian(quint64(relayId), payload.data());
    qToBigEndian(instance, payload.data() + MvQtBroker::IdSize);
    nats->publish(subject("ctl.beat"), payload);
}

// Runs on each connect to NATS and when the application asks for it. Each client is joined before
// its greeting is repeated, and the request for state follows once all clients are known.
void MvQtRelayPrivate::rejoin()
{
    const QList<quint64> ids = connectionManager->clientIDs();
    for (quint64 local : ids) {
        const quint64 id = globalId(local);
        nats->publish(subject("ctl.join"), MvQtBroker::withId(id, QByteArray()));
        // Empty for a client that has not greeted yet; its greeting goes up through deliver() when
        // it comes.
        const QByteArray greeting = greetings.value(local);
        if (!greeting.isEmpty())
            nats->publish(subject("in.") + helloName, MvQtBroker::withId(id, greeting));
    }
    nats->publish(subject("ctl.sync"), MvQtBroker::withId(relayId, QByteArray()));
    // The application may be a new one: each replica asks for a reset, which
    // its clients then get as one reset of their own.
    for (MorvaneListModel *replica : qAsConst(replicas))
        replica->connectionChanged();
}

void MvQtRelayPrivate::received(int subscription, const QByteArray &subject, const QByteArray &payload)
{
    // Properties are both kept and passed on; signals are passed on only, so a client that
    // connects later does not get old ones.
    if (subscription == propertySubscription)
        keep(payload);
    if (subscription == propertySubscription || subscription == signalSubscription) {
        fanOut(payload);
        return;
    }
    if (subscription != relaySubscription)
        return;
    // From app.relay.7.drop this leaves drop. A word that is not known below is ignored.
    const QByteArray what = subject.mid(relayPrefix.size());
    if (what == "to") {
        toClient(payload);
    } else if (what == "state") {
        // State sent to this relay alone is treated like a property: kept for later clients and
        // passed to those already here.
        keep(payload);
        fanOut(payload);
    } else if (what == "drop") {
        dropClient(payload);
    } else if (what == "rejoin") {
        rejoin();
    }
}

// A payload may hold several frames back to back. A size of 0 means that no frame can be read at
// the offset, and the walk stops there with the earlier frames kept.
void MvQtRelayPrivate::keep(const QByteArray &frames)
{
    int offset = 0;
    while (offset < frames.size()) {
        int size = 0;
        const QByteArray name = MvQtBroker::frameNameAt(frames, offset, &size);
        if (size == 0)
            return;
        const QByteArray frame = frames.mid(offset, size);
        const auto it = cacheIndex.constFind(name);
        if (it != cacheIndex.constEnd()) {
            // Replaced in place, so the order stays that of first arrival: after A, B and a newer
            // A the cache holds the new A, then B.
            cache[it.value()] = frame;
        } else {
            cacheIndex.insert(name, cache.size());
            cache.append(frame);
        }
        offset += size;
    }
}

void MvQtRelayPrivate::fanOut(const QByteArray &frames)
{
    if (frames.isEmpty())
        return;
    // As the element sends to all: a copy of the table, current while its
    // generation is.
    const QHash<quint64, MvQtPeerConnection *> clients = connectionManager->connections();
    const quint64 generation = connectionManager->generation();
    for (auto it = clients.constBegin(); it != clients.constEnd(); ++it) {
        // A write may end a connection and so change the table during the loop. From then on each
        // remaining client is looked up again by its id, because the pointer in the copy may be
        // stale; one that is gone gives null and is skipped.
        MvQtPeerConnection *connection =
            generation == connectionManager->generation() ? it.value() : connectionManager->connection(it.key());
        if (connection && connection->write(frames))
            ++deliveries;
    }
}

void MvQtRelayPrivate::toClient(const QByteArray &payload)
{
    quint64 id = 0;
    // A payload too short for an id, or one meant for another relay, is dropped here.
    if (!MvQtBroker::takeId(payload, &id) || MvQtBroker::relayOf(id) != relayId)
        return;
    // The answer to a request that went up under globalId(0): model frames for the replicas, not
    // for a single client.
    if (MvQtBroker::localOf(id) == 0) {
        upstreamModelFrames(payload.mid(MvQtBroker::IdSize));
        return;
    }
    MvQtPeerConnection *connection = connectionManager->connection(MvQtBroker::localOf(id));
    if (!connection)
        return;
    // The relay greeted the client itself; the application's greeting to it
    // would be a second one.
    QByteArray frames;
    // The frames start behind the id. All but greetings are joined into one write, which counts as
    // one delivery. If a frame cannot be read, the ones before it are still sent.
    int offset = MvQtBroker::IdSize;
    while (offset < payload.size()) {
        int size = 0;
        const QByteArray name = MvQtBroker::frameNameAt(payload, offset, &size);
        if (size == 0)
            break;
        if (name != helloName)
            frames += payload.mid(offset, size);
        offset += size;
    }
    if (!frames.isEmpty() && connection->write(frames))
        ++deliveries;
}

void MvQtRelayPrivate::dropClient(const QByteArray &payload)
{
    quint64 id = 0;
    if (!MvQtBroker::takeId(payload, &id) || MvQtBroker::relayOf(id) != relayId)
        return;
    const quint64 local = MvQtBroker::localOf(id);
    // The client may have left while the message was under way, in which case there is nothing to
    // end.
    if (connectionManager->connection(local))
        connectionManager->disconnect(local);
}

void MvQtRelayPrivate::clientAccepted(MvQtPeerConnection *connection)
{
    // Must come first, so that the relay's greeting reaches the client ahead of the cached
    // properties.
    MorvaneEndpointPrivate::clientAccepted(connection);
    // Catch-up from what this relay has seen, after its greeting.
    for (const QByteArray &frame : qAsConst(cache))
        connection->write(frame);
    // A client that is still connected at the next connect to NATS is announced again by rejoin().
    nats->publish(subject("ctl.join"), MvQtBroker::withId(globalId(connection->clientId()), QByteArray()));
}

// Clears the client from the greetings and from the models it waits for, so that neither rejoin()
// nor replicaSynced() acts for it later.
void MvQtRelayPrivate::clientGone(quint64 clientId)
{
    greetings.remove(clientId);
    for (auto it = parked.begin(); it != parked.end(); ++it)
        it->remove(clientId);
    if (!leaving)
        nats->publish(subject("ctl.leave"), MvQtBroker::withId(globalId(clientId), QByteArray()));
    MorvaneEndpointPrivate::clientGone(clientId);
}

// Takes one of three ways: a greeting is kept, sent up and handled here too; a model frame goes to
// the replicas; anything else is sent up under the client's id.
void MvQtRelayPrivate::deliver(MvQtPeerConnection *connection, const QString &name, const MvQtValues &values)
{
    const quint64 local = connection->clientId();
    const QByteArray utf8Name = name.toUtf8();
    if (utf8Name == helloName) {
        // The relay watches the client's keep-alives, not the application.
        MvQtValues up = values;
        // Changed in a copy: a client's keepAlive of 5000 goes up as 0, while the endpoint below
        // gets the values as the client sent them.
        QVariantMap features = up[1].toMap();
        features.insert(QStringLiteral("keepAlive"), 0);
        up[1] = features;
        const QByteArray frame = serializer->serialize(utf8Name, up.data());
        // The changed frame is what is stored, so that rejoin() repeats just what went up the
        // first time. A second greeting replaces the first.
        greetings.insert(local, frame);
        forwardUp(local, utf8Name, frame);
        MorvaneEndpointPrivate::deliver(connection, name, values);
        return;
    }
    // Not forwarded under the client's id, since the relay itself subscribes once for all its
    // clients.
    if (MvQtModelProtocol::isModelFrame(name)) {
        clientModelFrame(connection, name, values);
        return;
    }
    // This way does not pass through the base class's deliver(), so the endpoint's first-frame
    // handling is called here.
    if (peersAwaitingFirstFrame > 0)
        noteFirstFrame(connection, name, values);
    forwardUp(local, utf8Name, serializer->serialize(utf8Name, values.data()));
}

void MvQtRelayPrivate::forwardUp(quint64 local, const QByteArray &utf8Name, const QByteArray &frame)
{
    // The id in front counts towards the server's limit as well. A frame that does not fit is
    // dropped with a warning, and the client stays connected.
    if (frame.size() + MvQtBroker::IdSize > nats->maxPayload()) {
        qCWarning(lcMorvaneBroker).noquote()
            << "morvane-relay: not forwarding" << QString::fromUtf8(utf8Name) << "of client" << local << ":"
            << frame.size() << "bytes are over the NATS server's max_payload of" << nats->maxPayload() << "bytes";
        return;
    }
    // The name goes through subjectToken() because dots, blanks and wildcards have a meaning of
    // their own in a NATS subject.
    nats->publish(subject("in.") + MvQtBroker::subjectToken(utf8Name), MvQtBroker::withId(globalId(local), frame));
}

bool MvQtRelayPrivate::sendModelFrameUp(const QByteArray &frame)
{
    int size = 0;
    const QByteArray name = MvQtBroker::frameNameAt(frame, 0, &size);
    // False if the frame cannot be read or the publish fails; the name is read just to build the
    // subject.
    return size != 0 &&
        nats->publish(subject("in.") + MvQtBroker::subjectToken(name), MvQtBroker::withId(globalId(0), frame));
}

void MvQtRelayPrivate::clientModelFrame(MvQtPeerConnection *connection, const QString &frameName,
                                        const MvQtValues &values)
{
    const QString name = frameName.mid(MvQtModelProtocol::prefix().size());
    qint32 op = 0;
    MvQtModelProtocol::readInt(values[0], &op);
    const quint64 local = connection->clientId();
    // A client that leaves before the first reset must not be served when the rows arrive.
    if (op == MvQtModelProtocol::Leave)
        parked[name].remove(local);
    // Until its replica is complete, an empty reset or "absent" would only
    // blank what the client shows; it is served once the rows are in.
    if (op == MvQtModelProtocol::Request && !modelRegistry()->shared(name)) {
        // Without a replica, which happens at the limit, the request falls through to the endpoint
        // below and is answered there as for a model that is not shared.
        if (replicaFor(name)) {
            parked[name].insert(local);
            return;
        }
    }
    MorvaneEndpointPrivate::deliver(connection, frameName, values);
}

// Returns the replica already there or makes one; null once MaximumReplicas names are in use.
// Names that exist are still served at the limit.
MorvaneListModel *MvQtRelayPrivate::replicaFor(const QString &name)
{
    if (MorvaneListModel *replica = replicas.value(name))
        return replica;
    if (replicas.size() >= MaximumReplicas)
        return nullptr;
    Q_Q(MvQtRelay);
    auto *replica = new MorvaneListModel(this);
    // Entered before the signal is connected and the endpoint set, because replicaSynced() finds
    // the replica through this table.
    replicas.insert(name, replica);
    QObject::connect(replica, &MorvaneListModel::syncedChanged, this, [this, name] { replicaSynced(name); });
    // The name has to be known before the replica is attached, as attaching it sends the request
    // for its rows.
    replica->setName(name);
    // Attached now, it asks the application for the rows.
    replica->setEndpoint(q);
    return replica;
}

void MvQtRelayPrivate::replicaSynced(const QString &name)
{
    Q_Q(MvQtRelay);
    MorvaneListModel *replica = replicas.value(name);
    // The signal also comes when the replica loses its sync, and again on later resets; only a
    // complete replica that is not shared yet goes on.
    if (!replica || !replica->isSynced() || modelRegistry()->shared(name))
        return;
    // Shared before the waiting clients are served, so that their requests find the model.
    q->shareModel(name, replica);
    // take() also empties the list, so each waiting client is served once per time it was parked.
    const QSet<quint64> waiting = parked.take(name);
    for (quint64 local : waiting) {
        if (connectionManager->connection(local))
            modelRegistry()->requestReceived(local, name, MvQtModelProtocol::Request);
    }
}

void MvQtRelayPrivate::upstreamModelFrames(const QByteArray &frames)
{
    Q_Q(MvQtRelay);
    int offset = 0;
    // decodeAt() moves the offset to the next frame. The loop ends at the end of the payload or at
    // a frame cut short.
    while (serializer->frameStatus(frames, offset) == MvQtAbstractSignalSerializer::CompleteFrame) {
        const MvQtDecodedFrame frame = serializer->decodeAt(frames, &offset);
        // Invalid data ends the walk, while a frame of another kind or name is skipped and the
        // next one read.
        if (frame.kind == MvQtDecodedFrame::InvalidData)
            return;
        if (frame.kind != MvQtDecodedFrame::Message || !MvQtModelProtocol::isModelFrame(frame.name))
            continue;
        const QString name = frame.name.mid(MvQtModelProtocol::prefix().size());
        qint32 op = 0;
        // Gone at the application: the clients are told, and wait with the
        // relay until it is shared again.
        if (MvQtModelProtocol::readInt(frame.values[0], &op) && op == MvQtModelProtocol::Absent)
            q->unshareModel(name);
        // The replica gets the frame in the absent case too, after the clients were cut off from
        // it. Its next complete reset shares it again through replicaSynced().
        modelRegistry()->replicaFrameReceived(name, frame.values);
    }
}

MvQtRelay::MvQtRelay(quint32 relayId, const MvQtBroker::Address &address, QObject *parent)
    : MorvaneEndpoint(*new MvQtRelayPrivate(this, relayId, address), parent)
{ }

MvQtRelay::~MvQtRelay()
{
    Q_D(MvQtRelay);
    // While the registry they tell of their end is still there.
    const QList<MorvaneListModel *> replicas = d->replicas.values();
    // Emptied before the deletion, so that a signal sent meanwhile finds no replica in
    // replicaSynced() and returns there.
    d->replicas.clear();
    qDeleteAll(replicas);
}

void MvQtRelay::start()
{
    Q_D(MvQtRelay);
    d->nats->setServers(d->address.servers);
    d->signalSubscription = d->nats->subscribe(d->address.space + ".out.>");
    d->propertySubscription = d->nats->subscribe(d->address.space + ".prop.>");
    d->relaySubscription = d->nats->subscribe(d->relayPrefix + '>');
    d->nats->open();
    d->beatTimer.start();
}

void MvQtRelay::leave(int timeoutMs)
{
    Q_D(MvQtRelay);
    if (d->leaving)
        return;
    // Set before anything is sent: connections that end from here on do not announce their
    // departure a second time, and a repeated call returns above.
    d->leaving = true;
    d->beatTimer.stop();
    const QList<quint64> ids = d->connectionManager->clientIDs();
    for (quint64 local : ids)
        d->nats->publish(d->subject("ctl.leave"), MvQtBroker::withId(d->globalId(local), QByteArray()));
    // Must come before close(), so that the departures are handed to NATS before the connection
    // ends; timeoutMs bounds the wait.
    d->nats->flush(timeoutMs);
    d->nats->close();
}

// Given out so that credentials and TLS settings can be set before start().
MvQtNatsClient *MvQtRelay::natsClient() const
{
    Q_D(const MvQtRelay);
    return d->nats;
}

quint64 MvQtRelay::deliveries() const
{
    Q_D(const MvQtRelay);
    return d->deliveries;
}
