// SPDX-License-Identifier: BSD-3-Clause
#include "broker/mvqtbrokerconnectionmanager.h"

#include "broker/mvqtnatsclient.h"

#include <QtCore/QDateTime>
#include <QtCore/QRandomGenerator>
#include <QtCore/QtEndian>

// Carries the clients of remote relays over NATS as if each had a connection of its own. Payloads
// on the "in" subject start with a client id, which picks the device that is fed the rest; what is
// written to a device goes back through the manager to the subject of that client's relay. Control
// messages add and remove clients and answer relays that ask for the state. A timer announces this
// server and times out silent relays. join() must come first: until then nothing is subscribed and
// broadcast() refuses.
MvQtBrokerDevice::MvQtBrokerDevice(MvQtBrokerConnectionManager *manager, quint64 clientId)
    : QIODevice(manager)
    , m_manager(manager)
    , m_clientId(clientId)
{
    // Unbuffered leaves the bytes in m_in until a reader asks for them, rather than having
    // QIODevice read ahead into a buffer of its own.
    open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

void MvQtBrokerDevice::feed(const QByteArray &bytes)
{
    // The bytes are appended before readyRead(), so a slot that reads at once finds them; what it
    // leaves unread stays in front of the next feed.
    m_in += bytes;
    Q_EMIT readyRead();
}

// Hands out at most what is there and removes it. With 10 bytes held and maxSize 4, it returns 4
// and keeps 6; with none held it returns 0, which on a sequential device means nothing yet, not
// the end.
qint64 MvQtBrokerDevice::readData(char *data, qint64 maxSize)
{
    const qint64 size = qMin<qint64>(maxSize, m_in.size());
    memcpy(data, m_in.constData(), size_t(size));
    m_in.remove(0, int(size));
    return size;
}

qint64 MvQtBrokerDevice::writeData(const char *data, qint64 size)
{
    // fromRawData() does not copy, so the array is valid only during this call.
    m_manager->sendToClient(m_clientId, QByteArray::fromRawData(data, int(size)));
    // The full size is reported even when frames were refused for their size; sendToClient() has
    // told of that by its own signal.
    return size;
}

// The random instance number and the wall-clock start time identify this server in its beats,
// where other processes compare them. Silence is measured with the monotonic m_clock instead, so
// setting the system time cannot make relays look lost.
MvQtBrokerConnectionManager::MvQtBrokerConnectionManager(const MvQtBroker::Address &address, QObject *parent)
    : MvQtTcpConnectionManager(parent)
    , m_address(address)
    , m_nats(new MvQtNatsClient(this))
    , m_instance(QRandomGenerator::global()->generate64())
    , m_startedAt(QDateTime::currentMSecsSinceEpoch())
{
    m_inPrefix = m_address.space + ".in.";
    m_controlPrefix = m_address.space + ".ctl.";
    m_clock.start();
    m_beatTimer.setInterval(MvQtBroker::BeatIntervalMs);
    QObject::connect(&m_beatTimer, &QTimer::timeout, this, &MvQtBrokerConnectionManager::checkLiveness);
    QObject::connect(m_nats, &MvQtNatsClient::received, this, &MvQtBrokerConnectionManager::received);
}

MvQtBrokerConnectionManager::~MvQtBrokerConnectionManager() = default;

void MvQtBrokerConnectionManager::join()
{
    if (m_joined)
        return;
    m_nats->setServers(m_address.servers);
    // The NATS wildcard '>' matches one or more further tokens, so one subscription takes
    // everything below the prefix.
    m_inSubscription = m_nats->subscribe(m_inPrefix + '>');
    m_controlSubscription = m_nats->subscribe(m_controlPrefix + '>');
    m_nats->open();
    m_joined = true;
    m_beatTimer.start();
}

QByteArray MvQtBrokerConnectionManager::relaySubject(quint32 relay, const char *what) const
{
    // With the space "app", relay 7 and "to", this gives "app.relay.7.to".
    return m_address.space + ".relay." + QByteArray::number(relay) + '.' + what;
}

// Returns false only when not joined. A frame too large to publish is reported through refused()
// and still returns true.
bool MvQtBrokerConnectionManager::broadcast(const QByteArray &head, const QByteArray &tail)
{
    if (!m_joined)
        return false;
    // One NATS message holds one whole frame.
    const QByteArray frame = tail.isEmpty() ? head : head + tail;
    int size = 0;
    const QByteArray name = MvQtBroker::frameNameAt(frame, 0, &size);
    // Without a property test set, every message goes out under ".out.".
    const bool property = m_isProperty && m_isProperty(name);
    const QByteArray subject = m_address.space + (property ? ".prop." : ".out.") + MvQtBroker::subjectToken(name);
    if (frame.size() > m_nats->maxPayload()) {
        const QString why = QStringLiteral("not publishing \"%1\": its frame of %2 bytes is over the NATS server's "
                                           "max_payload of %3 bytes")
                                .arg(QString::fromUtf8(name))
                                .arg(frame.size())
                                .arg(m_nats->maxPayload());
        qCWarning(lcMorvaneBroker).noquote() << "MvQtBrokerConnectionManager:" << why;
        Q_EMIT refused(why);
        return true;
    }
    m_nats->publish(subject, frame);
    return true;
}

void MvQtBrokerConnectionManager::sendToClient(quint64 clientId, const QByteArray &bytes)
{
    int refusedFrames = 0;
    // The limit is lowered by IdSize because withId() puts the client's id in front of every
    // piece, and the two together must fit one NATS message.
    const QList<QByteArray> pieces =
        MvQtBroker::splitFrames(bytes, int(m_nats->maxPayload()) - MvQtBroker::IdSize, &refusedFrames);
    const QByteArray subject = relaySubject(MvQtBroker::relayOf(clientId), "to");
    for (const QByteArray &piece : pieces)
        m_nats->publish(subject, MvQtBroker::withId(clientId, piece));
    if (refusedFrames > 0) {
        const QString why = QStringLiteral("not sending %1 frames to client %2: each is over the NATS server's "
                                           "max_payload of %3 bytes")
                                .arg(refusedFrames)
                                .arg(clientId)
                                .arg(m_nats->maxPayload());
        qCWarning(lcMorvaneBroker).noquote() << "MvQtBrokerConnectionManager:" << why;
        Q_EMIT refused(why);
    }
}

void MvQtBrokerConnectionManager::closeDevice(QIODevice *device, quint64 clientID)
{
    // The relay let it go already; otherwise the element drops it.
    if (m_leaving != clientID)
        m_nats->publish(relaySubject(MvQtBroker::relayOf(clientID), "drop"), MvQtBroker::withId(clientID, {}));
    device->deleteLater();
}

void MvQtBrokerConnectionManager::received(int subscription, const QByteArray &subject, const QByteArray &payload)
{
    if (subscription == m_inSubscription) {
        clientSent(payload);
        return;
    }
    if (subscription != m_controlSubscription)
        return;
    // What follows the prefix names the kind: "app.ctl.beat" leaves "beat". Unknown kinds, and
    // payloads too short for an id, are ignored.
    const QByteArray what = subject.mid(m_controlPrefix.size());
    quint64 id = 0;
    if (what == "beat") {
        relayBeat(payload);
    } else if (what == "join" && MvQtBroker::takeId(payload, &id)) {
        clientJoined(id);
    } else if (what == "leave" && MvQtBroker::takeId(payload, &id)) {
        clientLeft(id);
    } else if (what == "sync" && MvQtBroker::takeId(payload, &id)) {
        sendState(quint32(id));
    } else if (what == "server") {
        serverBeat(payload);
    }
}

void MvQtBrokerConnectionManager::clientJoined(quint64 id)
{
    const quint32 relay = MvQtBroker::relayOf(id);
    // Refuses relay numbers out of range, the local part 0 that stands for the relay itself, and
    // ids already connected, so a repeated announcement changes nothing.
    if (relay == 0 || relay > MvQtBroker::MaximumRelayId || MvQtBroker::localOf(id) == 0 || connection(id))
        return;
    // Its silence counts from now, also when it goes before its first beat
    // reaches this server; that beat, whose instance is new here, still asks
    // it for all its clients and the state.
    if (!m_relayHeard.contains(relay))
        m_relayHeard.insert(relay, m_clock.elapsed());
    addClient(new MvQtBrokerDevice(this, id), id);
}

void MvQtBrokerConnectionManager::clientLeft(quint64 id)
{
    if (!connection(id))
        return;
    // Set around disconnect() so that closeDevice() sends no "drop" for a client that its relay
    // has already let go.
    m_leaving = id;
    disconnect(id);
    m_leaving = 0;
}

void MvQtBrokerConnectionManager::clientSent(const QByteArray &payload)
{
    quint64 id = 0;
    if (!MvQtBroker::takeId(payload, &id))
        return;
    if (MvQtBroker::localOf(id) == 0) {
        const quint32 relay = MvQtBroker::relayOf(id);
        if (relay != 0 && relay <= MvQtBroker::MaximumRelayId)
            Q_EMIT relayFrames(id, payload.mid(MvQtBroker::IdSize));
        return;
    }
    auto *device = qobject_cast<MvQtBrokerDevice *>(clientDevice(id));
    if (!device) {
        // The relay takes the client for known: it missed this server's
        // start, or this server dropped its clients while it was silent.
        const quint32 relay = MvQtBroker::relayOf(id);
        // Asked once per relay, however many payloads arrive from unknown clients; sendState()
        // clears the mark when the relay asks to sync. The payload itself is dropped.
        if (!m_askedToRejoin.contains(relay)) {
            m_askedToRejoin.insert(relay);
            m_nats->publish(relaySubject(relay, "rejoin"), QByteArray());
        }
        return;
    }
    device->feed(payload.mid(MvQtBroker::IdSize));
}

void MvQtBrokerConnectionManager::relayBeat(const QByteArray &payload)
{
    quint64 relayId = 0;
    if (!MvQtBroker::takeId(payload, &relayId) || payload.size() < 2 * MvQtBroker::IdSize)
        return;
    const auto relay = quint32(relayId);
    const quint64 instance = qFromBigEndian<quint64>(payload.constData() + MvQtBroker::IdSize);
    const bool known = m_relayInstance.contains(relay);
    // An unknown relay gets its own instance as the previous one, so the comparisons below see no
    // change and a first beat gives no warning.
    const quint64 previous = m_relayInstance.value(relay, instance);
    if (previous != instance && m_clock.elapsed() - m_relayHeard.value(relay) < MvQtBroker::RelayLostMs &&
        !m_reportedTwins.contains(relay)) {
        m_reportedTwins.insert(relay);
        qCWarning(lcMorvaneBroker).noquote() << "MvQtBrokerConnectionManager: two relays beat with the number" << relay
                                             << "; each relay of a subject space needs a number of its own";
    }
    m_relayInstance.insert(relay, instance);
    m_relayHeard.insert(relay, m_clock.elapsed());
    // A relay that is new, or whose instance changed, is asked to announce its clients.
    // relayGone() goes out first for a changed one, so that what the former instance asked for is
    // void before the new one asks.
    if (!known || previous != instance) {
        if (known)
            Q_EMIT relayGone(relay);
        m_askedToRejoin.insert(relay);
        m_nats->publish(relaySubject(relay, "rejoin"), QByteArray());
    }
}

void MvQtBrokerConnectionManager::sendState(quint32 relay)
{
    // From here on, a payload of an unknown client may ask this relay to rejoin again.
    m_askedToRejoin.remove(relay);
    if (!m_state)
        return;
    QByteArray frames;
    const QList<QByteArray> state = m_state();
    for (const QByteArray &frame : state)
        frames += frame;
    int refusedFrames = 0;
    // No id is put in front of these pieces, so they may use the whole payload limit.
    const QList<QByteArray> pieces = MvQtBroker::splitFrames(frames, int(m_nats->maxPayload()), &refusedFrames);
    const QByteArray subject = relaySubject(relay, "state");
    for (const QByteArray &piece : pieces)
        m_nats->publish(subject, piece);
    // An empty state still tells the relay that the server answered.
    if (pieces.isEmpty())
        m_nats->publish(subject, QByteArray());
    if (refusedFrames > 0)
        qCWarning(lcMorvaneBroker).noquote()
            << "MvQtBrokerConnectionManager: the state for relay" << relay << "left out" << refusedFrames
            << "values over the NATS server's max_payload";
}

void MvQtBrokerConnectionManager::serverBeat(const QByteArray &payload)
{
    if (payload.size() < 2 * MvQtBroker::IdSize)
        return;
    const quint64 instance = qFromBigEndian<quint64>(payload.constData());
    const auto startedAt = qFromBigEndian<qint64>(payload.constData() + MvQtBroker::IdSize);
    // This server also subscribes to the subject it beats on, so its own beat can come back and
    // must not count as a rival.
    if (instance == m_instance)
        return;
    // The earlier start wins: a server started at 1000 stays and one started at 2000 stops. For
    // equal times the smaller instance number wins, so both sides reach the same verdict and just
    // one gives way.
    const bool otherIsOlder = startedAt < m_startedAt || (startedAt == m_startedAt && instance < m_instance);
    if (!otherIsOlder)
        return;
    qCWarning(lcMorvaneBroker).noquote()
        << "MvQtBrokerConnectionManager: another server application serves the subject space"
        << QString::fromUtf8(m_address.space) << "since before this one started; this one stops";
    m_joined = false;
    m_beatTimer.stop();
    m_nats->close();
    const QList<quint64> ids = clientIDs();
    for (quint64 id : ids) {
        // NATS is closed by now; marking each client as leaving keeps closeDevice() from
        // publishing to it.
        m_leaving = id;
        disconnect(id);
    }
    m_leaving = 0;
    Q_EMIT displaced();
}

void MvQtBrokerConnectionManager::checkLiveness()
{
    // The instance comes first and the start time second, the layout that serverBeat() reads.
    QByteArray beat(2 * MvQtBroker::IdSize, Qt::Uninitialized);
    qToBigEndian(m_instance, beat.data());
    qToBigEndian(m_startedAt, beat.data() + MvQtBroker::IdSize);
    m_nats->publish(m_controlPrefix + "server", beat);

    const qint64 now = m_clock.elapsed();
    QSet<quint32> lost;
    for (auto it = m_relayHeard.begin(); it != m_relayHeard.end();) {
        if (now - it.value() > MvQtBroker::RelayLostMs) {
            lost.insert(it.key());
            // With its instance forgotten, a relay that beats again counts as new and is asked to
            // rejoin.
            m_relayInstance.remove(it.key());
            it = m_relayHeard.erase(it);
        } else {
            ++it;
        }
    }
    if (lost.isEmpty())
        return;
    // The signals wait until the loop over m_relayHeard is done, so a slot cannot disturb the
    // iteration.
    for (quint32 relay : qAsConst(lost))
        Q_EMIT relayGone(relay);
    const QList<quint64> ids = clientIDs();
    for (quint64 id : ids) {
        // The connection is looked up again because dropping one client may have led to the
        // removal of another in the copied list.
        if (lost.contains(MvQtBroker::relayOf(id)) && connection(id))
            clientLeft(id);
    }
}
