// SPDX-License-Identifier: BSD-3-Clause
#ifndef SERVICEFIXTURE_H
#define SERVICEFIXTURE_H

#include "common/logrecorder.h"
#include "common/loopback.h"
#include "serialization/mvqtdatastreamsignalserializer.h"
#include "serialization/mvqtframebuffer.h"
#include "service/morvaneplugin.h"
#include "transport/mvqttcpconnectionmanager.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QVariant>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <memory>

// Test fixtures shared by the element's tests: objects to bind, a raw peer
// that speaks the wire format by hand, and an element in either role with raw
// peers attached.
//
// Absence is shown with markers, never with a pause: TCP keeps the order of
// one connection, so once a marker sent behind an action has arrived, all that
// the action sent on that connection has arrived too.

constexpr int FixtureTimeoutMs = 5000;

// The message name of the markers; nothing a test binds uses it.
inline QString markerName()
{
    return QStringLiteral("marker");
}

inline int nextMarkerSerial()
{
    static int serial = 0;
    return ++serial;
}

// What the tests of the element leave behind, which must be nothing: raw
// peers and fixtures still open, messages that a peer received and the test
// never read, and what fixtures found as they went. Every service test calls
// take() from init() and cleanup().
class Leftovers
{
public:
    static void opened(const void *thing) { s_open.insert(thing); }
    static void closed(const void *thing) { s_open.remove(thing); }
    // A test that has failed already is not failed again for its debris.
    static void note(const QString &what)
    {
        if (!QTest::currentTestFailed())
            s_notes.append(what);
    }

    // Empty when nothing was left over. Delivers what is still posted first:
    // sockets that the element let go are deleted late, and whatever they log
    // on the way belongs to the test that dropped them.
    static QString take()
    {
        if (QTest::currentTestFailed()) {
            forget();
            return QString();
        }
        QStringList found;
        {
            LogRecorder log;
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (!log.isEmpty())
                found.append(QStringLiteral("lines logged after the test:\n") + log.describe());
        }
        if (!s_open.isEmpty())
            found.append(QStringLiteral("%1 fixture(s) or raw peer(s) still open").arg(s_open.size()));
        found += s_notes;
        forget();
        return found.join(QLatin1Char('\n'));
    }

private:
    static void forget()
    {
        s_open.clear();
        s_notes.clear();
    }

    static inline QSet<const void *> s_open;
    static inline QStringList s_notes;
};

// In init() and cleanup(): fails the test when an earlier one left a socket,
// an element or a log line behind.
#define MVQT_VERIFY_NO_LEFTOVERS()                                                                                     \
    do {                                                                                                               \
        const QString leftovers = Leftovers::take();                                                                   \
        QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers));                                                          \
    } while (false)

// An object with members of every kind that binding cares about. Slots take
// QVariant, as JavaScript functions do.
class Probe : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariant level READ level WRITE setLevel NOTIFY levelChanged)
    Q_PROPERTY(int plain READ plain WRITE setPlain)

public:
    explicit Probe(QObject *parent = nullptr)
        : QObject(parent)
    { }

    QVariant level() const { return m_level; }
    void setLevel(const QVariant &level)
    {
        if (m_level == level)
            return;
        m_level = level;
        Q_EMIT levelChanged();
    }
    int plain() const { return m_plain; }
    void setPlain(int plain) { m_plain = plain; }

    Q_INVOKABLE void invokableOnly(const QVariant &) { ++invokableCalls; }

    QList<QVariantList> calls;
    int invokableCalls = 0;

Q_SIGNALS:
    void started(const QVariant &a, const QVariant &b);
    void levelChanged();
    void somethingchanged(int value);
    void noArguments();

public Q_SLOTS:
    void start(const QVariant &a, const QVariant &b) { calls.append({a, b}); }
    void one(const QVariant &a) { calls.append({a}); }
    void typed(int value) { calls.append({value}); }

private:
    QVariant m_level;
    int m_plain = 0;
};

// A peer on a plain QTcpSocket: writes hand-made frames and decodes what the
// element sends with the same serializer. Markers and protocol frames (the
// endpoint's greeting) are kept apart from the messages, which the test takes as it checks them; a peer that goes with
// messages nobody took reports them as left over.
class RawPeer : public QObject
{
    Q_OBJECT

public:
    // With a socket of its own, for connectTo().
    RawPeer()
        : m_socket(new QTcpSocket(this))
    {
        start();
    }
    // Takes over the accepted end of a connection.
    explicit RawPeer(QTcpSocket *accepted)
        : m_socket(accepted)
    {
        m_socket->setParent(this);
        start();
        if (m_socket->bytesAvailable() > 0)
            read();
    }
    ~RawPeer() override
    {
        if (!messages.isEmpty())
            Leftovers::note(QStringLiteral("a raw peer received messages that its test never took: ") +
                            names().join(QStringLiteral(", ")));
        Leftovers::closed(this);
    }

    QTcpSocket *socket() const { return m_socket; }
    bool isConnected() const { return m_socket->state() == QAbstractSocket::ConnectedState; }

    bool connectTo(quint16 port, const QHostAddress &address = QHostAddress::LocalHost)
    {
        m_socket->connectToHost(address, port);
        return m_socket->waitForConnected(FixtureTimeoutMs);
    }

    void send(const QByteArray &bytes)
    {
        m_socket->write(bytes);
        m_socket->flush();
    }

    void sendMessage(const QString &name, const QVariant &a0 = QVariant(), const QVariant &a1 = QVariant(),
                     const QVariant &a2 = QVariant())
    {
        send(m_serializer.serialize(name, a0, a1, a2));
    }

    void sendMarker(int serial) { sendMessage(markerName(), serial); }

    bool waitForMessages(int count, int timeout = FixtureTimeoutMs)
    {
        return QTest::qWaitFor([&] { return messages.size() >= count; }, timeout);
    }

    bool waitForMarker(int serial, int timeout = FixtureTimeoutMs)
    {
        return QTest::qWaitFor([&] { return m_markers.contains(serial); }, timeout);
    }

    bool waitForDisconnected(int timeout = FixtureTimeoutMs)
    {
        return QTest::qWaitFor([&] { return m_socket->state() == QAbstractSocket::UnconnectedState; }, timeout);
    }

    QStringList names() const
    {
        QStringList names;
        for (const MvQtMessage &message : messages)
            names.append(message.first);
        return names;
    }

    QList<MvQtMessage> takeMessages() { return std::exchange(messages, {}); }
    MvQtMessage takeFirst() { return messages.isEmpty() ? MvQtMessage() : messages.takeFirst(); }
    QStringList takeNames()
    {
        const QStringList taken = names();
        messages.clear();
        return taken;
    }

    QByteArray received; // every byte, markers included
    QList<MvQtMessage> messages; // decoded and not taken yet, without the markers
    QList<MvQtMessage> protocolFrames; // names that start with '@': the endpoints' own

private Q_SLOTS:
    void read()
    {
        const QByteArray bytes = m_socket->readAll();
        received += bytes;
        m_buffer.append(bytes);
        while (m_buffer.status(m_serializer) == MvQtAbstractSignalSerializer::CompleteFrame) {
            const MvQtMessage message = m_buffer.takeFrame(m_serializer);
            if (message.first == markerName())
                m_markers.append(message.second.value(0).toInt());
            else if (message.first.startsWith(QLatin1Char('@')))
                protocolFrames.append(message);
            else
                messages.append(message);
        }
        m_buffer.compact();
    }

private:
    void start()
    {
        Leftovers::opened(this);
        QObject::connect(m_socket, &QIODevice::readyRead, this, &RawPeer::read);
    }

    QTcpSocket *m_socket;
    MvQtDataStreamSignalSerializer m_serializer;
    MvQtFrameBuffer m_buffer;
    QList<int> m_markers;
};

// Bound to an element under the marker name; keeps the serials that the
// element dispatched.
class MarkerSink : public QObject
{
    Q_OBJECT

public:
    bool bindTo(MorvanePlugin &service)
    {
        if (m_bound.contains(&service))
            return true;
        if (!service.connectSlot(markerName(), this, "marker(QVariant)", Qt::AutoConnection))
            return false;
        m_bound.append(&service);
        return true;
    }
    bool waitFor(int serial, int timeout = FixtureTimeoutMs)
    {
        return QTest::qWaitFor([&] { return m_serials.contains(serial); }, timeout);
    }

public Q_SLOTS:
    void marker(const QVariant &serial) { m_serials.append(serial.toInt()); }

private:
    QList<QPointer<MorvanePlugin>> m_bound;
    QList<int> m_serials;
};

inline quint16 serverPort(const MorvanePlugin &service)
{
    auto *manager = qobject_cast<MvQtTcpConnectionManager *>(service.connectionManager());
    return manager ? manager->serverPort() : 0;
}

// Listens on a free loopback port and returns it, 0 on failure.
inline quint16 listenOnFreePort(MorvanePlugin &service, const QString &address = QStringLiteral("127.0.0.1"))
{
    return service.listen(address, 0) ? serverPort(service) : 0;
}

// Notes the warnings of a fixture's own teardown: they follow from the test.
inline void noteWarnings(const LogRecorder &log, const char *where)
{
    for (const LogRecorder::Line &line : log.lines()) {
        if (line.type != QtDebugMsg)
            Leftovers::note(QStringLiteral("%1 logged: %2").arg(QLatin1String(where), line.text));
    }
}

// An element listening on 127.0.0.1, on a port of the system's choice, with
// raw clients attached, each one announced by the element before it is handed
// out. The element is the fixture's own or one the test made.
class ServerFixture
{
private:
    std::unique_ptr<MorvanePlugin> m_ownElement; // before service, which may refer to it

public:
    explicit ServerFixture(int peerCount = 1)
        : m_ownElement(new MorvanePlugin)
        , service(*m_ownElement)
    {
        start(peerCount);
    }
    explicit ServerFixture(MorvanePlugin &element, int peerCount = 1)
        : service(element)
    {
        start(peerCount);
    }
    ~ServerFixture()
    {
        flushAtTeardown();
        qDeleteAll(m_peers);
        Leftovers::closed(this);
    }

    MorvanePlugin &service;
    quint16 port = 0;

    bool isReady() const { return m_ready; }
    RawPeer *peer(int index = 0) const { return m_peers.value(index); }
    quint64 id(int index = 0) const { return m_ids.value(index); }

    // Connects one more raw client and waits until the element announced it;
    // null on failure.
    RawPeer *addPeer()
    {
        QSignalSpy announced(&service, &MorvanePlugin::clientConnected);
        auto *peer = new RawPeer;
        m_peers.append(peer);
        m_ids.append(0);
        if (!port || !peer->connectTo(port) || !(announced.size() > 0 || announced.wait(FixtureTimeoutMs)))
            return nullptr;
        m_ids.last() = announced.first().first().toULongLong();
        return peer;
    }

    // Returns once all that the element sent the peer before has arrived.
    bool flushToPeer(RawPeer *peer)
    {
        const int index = m_peers.indexOf(peer);
        if (index < 0)
            return false;
        const int serial = nextMarkerSerial();
        service.call(QList<quint64> {m_ids.at(index)}, markerName(), serial);
        return peer->waitForMarker(serial);
    }

    // Returns once the element has dispatched all that the peer sent before.
    bool flushFromPeer(RawPeer *peer)
    {
        if (!m_sink.bindTo(service))
            return false;
        const int serial = nextMarkerSerial();
        peer->sendMarker(serial);
        return m_sink.waitFor(serial);
    }

private:
    void start(int peerCount)
    {
        Leftovers::opened(this);
        m_element = &service;
        port = listenOnFreePort(service);
        m_ready = port != 0;
        for (int i = 0; i < peerCount && m_ready; ++i)
            m_ready = addPeer() != nullptr;
    }

    // Brings in what the element still had on the way to each peer that it
    // still serves, so that the peer can report it as unread.
    void flushAtTeardown()
    {
        if (QTest::currentTestFailed() || !m_element || !m_element->isServer())
            return;
        LogRecorder log; // the element's debug lines, if they are on
        const QList<quint64> served = m_element->clients();
        for (int i = 0; i < m_peers.size(); ++i) {
            if (served.contains(m_ids.at(i)) && m_peers.at(i)->isConnected() && !flushToPeer(m_peers.at(i)))
                Leftovers::note(QStringLiteral("a marker did not reach peer %1").arg(i));
        }
        noteWarnings(log, "the server fixture's teardown");
    }

    QPointer<MorvanePlugin> m_element; // the test may destroy it
    QList<RawPeer *> m_peers;
    QList<quint64> m_ids;
    MarkerSink m_sink;
    bool m_ready = false;
};

// An element in the client role of a plain QTcpServer on 127.0.0.1; the
// accepted end of the connection is a raw peer. The spies watch the role
// signals from before the connection is made.
class ClientFixture
{
private:
    std::unique_ptr<MorvanePlugin> m_ownElement; // before service, which may refer to it

public:
    ClientFixture()
        : m_ownElement(new MorvanePlugin)
        , service(*m_ownElement)
    {
        start();
    }
    explicit ClientFixture(MorvanePlugin &element)
        : service(element)
    {
        start();
    }
    ~ClientFixture()
    {
        flushAtTeardown();
        delete peer;
        Leftovers::closed(this);
    }

    MorvanePlugin &service;
    QTcpServer server;
    QSignalSpy connected {&service, &MorvanePlugin::connectedToServer};
    QSignalSpy disconnected {&service, &MorvanePlugin::disconnectedFromServer};
    QSignalSpy errors {&service, &MorvanePlugin::serverError};
    RawPeer *peer = nullptr;

    bool isReady() const { return m_ready; }

    // Returns once all that the element sent the server before has arrived.
    // In the server role as well, the element sends the marker to its
    // clients too, whose peers set it aside.
    bool flushToPeer()
    {
        const int serial = nextMarkerSerial();
        service.call(markerName(), serial);
        return peer && peer->waitForMarker(serial);
    }

    // Returns once the element has dispatched all that the server sent before.
    bool flushFromPeer()
    {
        if (!peer || !m_sink.bindTo(service))
            return false;
        const int serial = nextMarkerSerial();
        peer->sendMarker(serial);
        return m_sink.waitFor(serial);
    }

private:
    void start()
    {
        Leftovers::opened(this);
        m_element = &service;
        if (!server.listen(QHostAddress::LocalHost, 0))
            return;
        service.connect(QStringLiteral("127.0.0.1"), server.serverPort());
        if (!service.isClient()) // at once, before the connection is made
            return;
        if (!(server.hasPendingConnections() || server.waitForNewConnection(FixtureTimeoutMs)))
            return;
        peer = new RawPeer(server.nextPendingConnection());
        m_ready = connected.size() > 0 || connected.wait(FixtureTimeoutMs);
    }

    void flushAtTeardown()
    {
        if (QTest::currentTestFailed() || !m_element || !m_element->isClient() || !peer || !peer->isConnected())
            return;
        LogRecorder log; // the element's debug lines, if they are on
        if (!flushToPeer())
            Leftovers::note(QStringLiteral("a marker did not reach the server's end"));
        noteWarnings(log, "the client fixture's teardown");
    }

    QPointer<MorvanePlugin> m_element; // the test may destroy it
    MarkerSink m_sink;
    bool m_ready = false;
};

// The log of one client drop: the manager's two count lines and, when the
// element dropped a client that was still connected, the socket's own report
// that follows at once and finds the id already gone.
inline void expectClientDropLog(bool droppedByElement = true)
{
    for (int pass = 0; pass < (droppedByElement ? 2 : 1); ++pass) {
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^client count is:  \\d+$")));
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^list of client ids:  \\(")));
    }
    if (droppedByElement)
        QTest::ignoreMessage(QtWarningMsg, "MvQtAbstractConnectionManager::disconnect: client ID not in use");
}

inline QByteArray frameOf(const QByteArray &body)
{
    const quint32 length = quint32(body.size());
    QByteArray frame;
    for (int i = 0; i < 4; ++i)
        frame.append(char((length >> (8 * i)) & 0xff));
    return frame + body;
}

#endif // SERVICEFIXTURE_H
