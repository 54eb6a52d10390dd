// SPDX-License-Identifier: BSD-3-Clause
#include "servicefixture.h"

#include "common/testcertificates.h"

#include "service/morvaneendpoint.h"
#include "service/morvanependingcall.h"
#include "transport/mvqtwebsocketgate.h"

#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslKey>
#include <QtWebSockets/QWebSocket>

#include <memory>

// WebSocket clients on the endpoint's listening port, beside TCP ones: real
// sockets both, a QWebSocket standing in for a browser.

namespace {

// A WebSocket peer that decodes the frames in the binary messages it gets.
class WsPeer : public QObject
{
    Q_OBJECT

public:
    // The origin goes out in the Origin header of the opening handshake; the empty default stands
    // for a peer that is no web page.
    explicit WsPeer(const QString &origin = QString())
        : socket(origin)
    {
        // One binary message may carry several frames, so the bytes are collected in a buffer and
        // taken out for as long as it holds a complete frame.
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray &message) {
            ++binaryMessages;
            buffer.append(message);
            while (buffer.status(serializer) == MvQtAbstractSignalSerializer::CompleteFrame) {
                const MvQtMessage frame = buffer.takeFrame(serializer);
                // Protocol frames are kept apart, so that waitForMessages(1) is not met by the
                // greeting: "@hello" goes to protocolFrames and "level" to messages.
                if (frame.first.startsWith(QLatin1Char('@')))
                    protocolFrames.append(frame);
                else
                    messages.append(frame);
            }
            buffer.compact();
        });
    }

    // True once connected; false as soon as the attempt has ended otherwise.
    bool open(const QString &url)
    {
        bool ended = false;
        const auto over = [&ended] { ended = true; };
        const QMetaObject::Connection lost = QObject::connect(&socket, &QWebSocket::disconnected, this, over);
        // error names both a getter and a signal in QWebSocket, so the overload has to be chosen
        // by its parameter.
        const QMetaObject::Connection failed =
            QObject::connect(&socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this, over);
        socket.open(QUrl(url));
        // Waits for either outcome, so a refused handshake ends the wait early instead of using up
        // the timeout.
        const bool settled = QTest::qWaitFor([&] { return ended || socket.state() == QAbstractSocket::ConnectedState; },
                                             FixtureTimeoutMs);
        // Both handlers write to a local variable. If they stayed connected, a close after this
        // function returned would write to a variable that no longer exists.
        QObject::disconnect(lost);
        QObject::disconnect(failed);
        return settled && socket.state() == QAbstractSocket::ConnectedState;
    }
    bool waitForClosed()
    {
        // A socket that was never opened is in this state too, so the result means something only
        // after open() has been tried.
        return QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::UnconnectedState; },
                               FixtureTimeoutMs);
    }
    bool waitForMessages(int count)
    {
        // Counts what is in the list now, not what ever arrived. After a takeFirst() on a list of
        // one, the next message is again the first.
        return QTest::qWaitFor([&] { return messages.size() >= count; }, FixtureTimeoutMs);
    }
    bool waitForProtocolFrames(int count)
    {
        return QTest::qWaitFor([&] { return protocolFrames.size() >= count; }, FixtureTimeoutMs);
    }
    // Sends one frame as one binary message. Tests that want several frames in a message join the
    // serialized bytes themselves.
    void send(const QString &name, const QVariant &a0 = QVariant(), const QVariant &a1 = QVariant())
    {
        socket.sendBinaryMessage(serializer.serialize(name, a0, a1));
    }

    QWebSocket socket;
    MvQtDataStreamSignalSerializer serializer;
    MvQtFrameBuffer buffer;
    QList<MvQtMessage> messages;
    QList<MvQtMessage> protocolFrames;
    // Counts messages, not frames, which is what turnIsOneMessage() compares.
    int binaryMessages = 0;
};

QString wsUrl(const MorvaneEndpoint &endpoint, const char *scheme = "ws")
{
    return QStringLiteral("%1://127.0.0.1:%2/").arg(QLatin1String(scheme)).arg(endpoint.port());
}

} // namespace

class tst_WebSocket : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { MVQT_VERIFY_NO_LEFTOVERS(); }
    void cleanup() { MVQT_VERIFY_NO_LEFTOVERS(); }

    void webSocketClientIsAClient();
    void turnIsOneMessage();
    void origins_data();
    void origins();
    void refusals_data();
    void refusals();
    void silentTcpClientIsAClient();
    void stalledHandshakeIsDropped();
    void pendingConnectionsAreCapped_data();
    void pendingConnectionsAreCapped();
    void sendLimitApplies();
    void secureIsWss();
    void offByDefault();
    void clientRoleOverWebSocket();
};

// Beside a TCP client on the same port: the greeting and the catch-up come
// first, messages and calls work both ways, sendTo reaches it by its id.
void tst_WebSocket::webSocketClientIsAClient()
{
    MorvaneEndpoint endpoint;
    endpoint.setWebSockets(true);
    // Makes a new client receive the current property values; the level of 5 set below is what
    // both peers get first.
    endpoint.setSyncOnConnect(true);
    Probe probe;
    probe.setLevel(5);
    QVERIFY(endpoint.autoConnect(&probe));
    MarkerSink markers;
    QVERIFY(markers.bindTo(endpoint));
    QVERIFY(endpoint.listen(QStringLiteral("127.0.0.1"), 0));
    QSignalSpy connected(&endpoint, &MorvanePlugin::clientConnected);

    RawPeer tcp;
    QVERIFY(tcp.connectTo(quint16(endpoint.port())));
    tcp.sendMarker(nextMarkerSerial()); // a TCP peer that speaks is sorted at once
    WsPeer ws;
    QVERIFY(ws.open(wsUrl(endpoint)));
    QVERIFY(ws.waitForMessages(1));
    // value(0) gives an empty frame if none has arrived, so a missing greeting fails the
    // comparison instead of reading past the list.
    QCOMPARE(ws.protocolFrames.value(0).first, QStringLiteral("@hello"));
    QCOMPARE(ws.messages.takeFirst(), MvQtMessage(QStringLiteral("level"), {5}));
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 2, FixtureTimeoutMs);
    QVERIFY(tcp.waitForMessages(1));
    QCOMPARE(tcp.takeFirst(), MvQtMessage(QStringLiteral("level"), {5}));

    // The second signal belongs to the WebSocket peer, because the TCP peer spoke up before this
    // one connected. Without the marker sent above, the order could be the other way round.
    const qulonglong wsId = connected.at(1).at(0).toULongLong();
    const QVariantMap info = endpoint.clientInfo(wsId);
    QCOMPARE(info.value(QStringLiteral("transport")).toString(), QStringLiteral("websocket"));
    QCOMPARE(info.value(QStringLiteral("address")).toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(info.value(QStringLiteral("secure")).toBool(), false);

    // A message in, with currentClient set; a property set by it goes to the TCP peer.
    const int serial = nextMarkerSerial();
    // Three frames in one binary message. The marker goes last, so once it has been seen the call
    // and the property change before it have been handled.
    ws.socket.sendBinaryMessage(ws.serializer.serialize(QStringLiteral("start"), 1, QStringLiteral("two")) +
                                ws.serializer.serialize(QStringLiteral("level"), 7) +
                                ws.serializer.serialize(markerName(), serial));
    QVERIFY(markers.waitFor(serial));
    QCOMPARE(probe.calls.value(0), (QVariantList {1, QStringLiteral("two")}));
    QCOMPARE(probe.level(), QVariant(7));
    // The list was emptied by takeFirst() above, so one message means the new level.
    QVERIFY(tcp.waitForMessages(1));
    QCOMPARE(tcp.takeFirst(), MvQtMessage(QStringLiteral("level"), {7}));

    // One client by its id: the TCP peer does not hear it.
    endpoint.sendTo(wsId, QStringLiteral("only"), 1);
    // The list was empty after the catch-up, so two messages are one ahead of "only": the level 7
    // that this peer set itself comes back to it as well. takeLast() skips that one.
    QVERIFY(ws.waitForMessages(2));
    QCOMPARE(ws.messages.takeLast(), MvQtMessage(QStringLiteral("only"), {1}));
    // Shows that something did not arrive: the marker goes to all clients after "only", so once
    // the TCP peer has it, an "only" sent to that peer would already be in its list.
    const int tcpSerial = nextMarkerSerial();
    endpoint.call(markerName(), tcpSerial);
    QVERIFY(tcp.waitForMarker(tcpSerial));
    QVERIFY(tcp.messages.isEmpty());
    ws.messages.clear();

    // A call, after the client's own greeting.
    QVariantMap features;
    // The peer announces that it takes part in calls before it makes one.
    features.insert(QStringLiteral("calls"), true);
    ws.send(QStringLiteral("@hello"), 1, features);
    // The 1 after the name identifies the call, and the rest are its arguments. The reply checked
    // below carries the same 1.
    ws.send(QStringLiteral("@call:one"), 1, QStringLiteral("x"));
    // The first protocol frame is the endpoint's greeting, so the reply is the second, at index 1.
    QTRY_VERIFY_WITH_TIMEOUT(ws.protocolFrames.size() >= 2, FixtureTimeoutMs);
    QCOMPARE(ws.protocolFrames.at(1), MvQtMessage(QStringLiteral("@reply"), {1}));
    // Index 0 holds the earlier call of start, with 1 and "two".
    QCOMPARE(probe.calls.value(1), QVariantList {QStringLiteral("x")});

    // Its loss is a client's loss.
    QSignalSpy gone(&endpoint, &MorvanePlugin::clientDisconnected);
    ws.socket.close();
    QVERIFY(gone.wait(FixtureTimeoutMs));
    QCOMPARE(gone.at(0).at(0).toULongLong(), wsId);
    // One of two clients has left; the TCP peer stays.
    QCOMPARE(endpoint.clientCount(), 1);
}

// What one turn writes to a WebSocket peer is one binary message.
void tst_WebSocket::turnIsOneMessage()
{
    MorvaneEndpoint endpoint;
    endpoint.setWebSockets(true);
    QVERIFY(endpoint.listen(QStringLiteral("127.0.0.1"), 0));
    QSignalSpy connected(&endpoint, &MorvanePlugin::clientConnected);
    WsPeer ws;
    QVERIFY(ws.open(wsUrl(endpoint)));
    // The greeting is a binary message too, so it has to be in before the count is taken.
    QVERIFY(ws.waitForProtocolFrames(1));
    QVERIFY(connected.size() == 1 || connected.wait(FixtureTimeoutMs));
    const int before = ws.binaryMessages;
    constexpr int Frames = 50;
    // The loop does not return to the event loop, so all 50 calls fall in the same turn.
    for (int i = 0; i < Frames; ++i)
        endpoint.call(QStringLiteral("n"), i);
    QVERIFY(ws.waitForMessages(Frames));
    // 50 frames arrive, yet the count of binary messages grows by 1.
    QCOMPARE(ws.binaryMessages - before, 1);
    // Frames are numbered from 0, so the last carries 49; the order within the message is the
    // order of the calls.
    QCOMPARE(ws.messages.last(), MvQtMessage(QStringLiteral("n"), {Frames - 1}));
    ws.messages.clear();
}

// Who is let in by the Origin a browser sends; a peer without one is no page.
void tst_WebSocket::origins_data()
{
    QTest::addColumn<QStringList>("allowed");
    QTest::addColumn<QString>("origin");
    QTest::addColumn<bool>("admitted");

    // The list is about web pages: a peer that sends no Origin is let in even when nothing is
    // allowed.
    QTest::newRow("no origin, no list") << QStringList() << QString() << true;
    QTest::newRow("a page, no list") << QStringList() << QStringLiteral("http://127.0.0.1:8000") << false;
    QTest::newRow("listed") << QStringList {QStringLiteral("http://127.0.0.1:8000")}
                            << QStringLiteral("http://127.0.0.1:8000") << true;
    QTest::newRow("listed with a slash, in capitals")
        << QStringList {QStringLiteral("HTTP://Example.org/")} << QStringLiteral("http://example.org") << true;
    // The port is part of the origin: 8001 is refused where 8000 is listed.
    QTest::newRow("another port") << QStringList {QStringLiteral("http://127.0.0.1:8000")}
                                  << QStringLiteral("http://127.0.0.1:8001") << false;
    QTest::newRow("any") << QStringList {QStringLiteral("*")} << QStringLiteral("https://anywhere.example") << true;
}

void tst_WebSocket::origins()
{
    QFETCH(QStringList, allowed);
    QFETCH(QString, origin);
    QFETCH(bool, admitted);

    MorvaneEndpoint endpoint;
    endpoint.setWebSockets(true);
    endpoint.setAllowedOrigins(allowed);
    QVERIFY(endpoint.listen(QStringLiteral("127.0.0.1"), 0));
    QSignalSpy errors(&endpoint, &MorvaneEndpoint::errorOccurred);
    WsPeer ws(origin);
    if (!admitted) {
        // Set up before the connection, as the warning is logged while open() waits. The origin is
        // escaped because its dots would otherwise match any character.
        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(QStringLiteral("^MvQtWebSocketGate: refusing the WebSocket connection of peer at "
                                              "127\\.0\\.0\\.1:\\d+: its Origin \"%1\" is not in allowedOrigins$")
                                   .arg(QRegularExpression::escape(origin))));
    }
    QCOMPARE(ws.open(wsUrl(endpoint)), admitted);
    if (admitted) {
        // The greeting shows that the peer was taken in as a client, not just that its handshake
        // was answered.
        QVERIFY(ws.waitForProtocolFrames(1));
        QCOMPARE(endpoint.clientCount(), 1);
        return;
    }
    QVERIFY(ws.waitForClosed());
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, FixtureTimeoutMs);
    // The first argument of errorOccurred is the code: a refused origin is reported as an access
    // error although no client was ever counted.
    QCOMPARE(errors.at(0).at(0).toInt(), int(QAbstractSocket::SocketAccessError));
    QCOMPARE(endpoint.clientCount(), 0);
}

// A peer that breaks the rules goes with one warning and its close code;
// a TCP client and another WebSocket client go on as before.
void tst_WebSocket::refusals_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<int>("closeCode");

    QTest::newRow("text") << QStringLiteral("text")
                          << QStringLiteral("^MvQtWebSocketDevice: WebSocket peer at 127\\.0\\.0\\.1:\\d+ sent a text "
                                            "message; closing the connection with 1003 \\(frames travel in binary "
                                            "messages only\\)$")
                          << int(QWebSocketProtocol::CloseCodeDatatypeNotSupported);
    // The figure in the warning is spelled out, so a change of the frame size limit has to be
    // carried over to this pattern.
    QTest::newRow("over the limit")
        << QStringLiteral("large")
        << QStringLiteral("^MvQtWebSocketDevice: WebSocket peer at 127\\.0\\.0\\.1:\\d+ sent a message over the limit "
                          "of 16777220 bytes; closing the connection with 1009$")
        << int(QWebSocketProtocol::CloseCodeTooMuchData);
    // Valid as a WebSocket message, this one is refused a layer higher by the frame decoding, so
    // the close code is the normal one.
    QTest::newRow("invalid frame") << QStringLiteral("invalid")
                                   << QStringLiteral("^MorvanePlugin: Invalid data received; disconnecting$")
                                   << int(QWebSocketProtocol::CloseCodeNormal);
}

void tst_WebSocket::refusals()
{
    QFETCH(QString, kind);
    QFETCH(QString, warning);
    QFETCH(int, closeCode);

    MorvaneEndpoint endpoint;
    endpoint.setWebSockets(true);
    MarkerSink markers;
    QVERIFY(markers.bindTo(endpoint));
    QVERIFY(endpoint.listen(QStringLiteral("127.0.0.1"), 0));
    RawPeer tcp;
    QVERIFY(tcp.connectTo(quint16(endpoint.port())));
    // Has the TCP peer sorted at once; otherwise it would count as a client only after the sorting
    // had waited for it.
    tcp.sendMarker(nextMarkerSerial());
    WsPeer other;
    QVERIFY(other.open(wsUrl(endpoint)));
    WsPeer bad;
    QVERIFY(bad.open(wsUrl(endpoint)));
    QTRY_COMPARE_WITH_TIMEOUT(endpoint.clientCount(), 3, FixtureTimeoutMs);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    if (kind == QLatin1String("text")) {
        bad.socket.sendTextMessage(QStringLiteral("hello"));
    } else if (kind == QLatin1String("large")) {
        // The size follows from the frame limit and must exceed the 16777220 bytes named in the
        // warning for the row to work.
        QByteArray large(int(MvQtAbstractSignalSerializer::MaximumFrameSize) + 5, '\0');
        bad.socket.sendBinaryMessage(large);
    } else {
        bad.socket.sendBinaryMessage(QByteArray::fromHex("0e000000000000000100000002000000000001"));
    }
    QVERIFY(bad.waitForClosed());
    QCOMPARE(int(bad.socket.closeCode()), closeCode);
    // Three clients were connected, and the one that broke the rules is gone.
    QTRY_COMPARE_WITH_TIMEOUT(endpoint.clientCount(), 2, FixtureTimeoutMs);

    // The others are still heard, and still hear.
    const int serial = nextMarkerSerial();
    other.send(markerName(), serial);
    QVERIFY(markers.waitFor(serial));
    endpoint.call(QStringLiteral("after"), 1);
    QVERIFY(other.waitForMessages(1));
    QVERIFY(tcp.waitForMessages(1));
    // The list has to match exactly, so it also shows that nothing from the refused peer was
    // passed on to the TCP one.
    QCOMPARE(tcp.takeNames(), QStringList {QStringLiteral("after")});
    other.messages.clear();
}

// An older peer may wait for the server to speak first: once the sorting
// has waited long enough, it is a TCP client like any other.
void tst_WebSocket::silentTcpClientIsAClient()
{
    MorvaneEndpoint endpoint;
    endpoint.setWebSockets(true);
    endpoint.setSyncOnConnect(true);
    Probe probe;
    probe.setLevel(3);
    QVERIFY(endpoint.autoConnect(&probe));
    QVERIFY(endpoint.listen(QStringLiteral("127.0.0.1"), 0));
    // This peer sends nothing at all. The catch-up message can reach it only after the sorting has
    // given up waiting, so that time has to be shorter than the timeout of waitForMessages().
    RawPeer tcp;
    QVERIFY(tcp.connectTo(quint16(endpoint.port())));
    QVERIFY(tcp.waitForMessages(1));
    QCOMPARE(tcp.takeFirst(), MvQtMessage(QStringLiteral("level"), {3}));
    QCOMPARE(endpoint.clientCount(), 1);
}

// A peer that starts a request and never finishes it holds a descriptor
// for the handshake timeout at most, and never becomes a client.
void tst_WebSocket::stalledHandshakeIsDropped()
{
    MorvaneEndpoint endpoint;
    endpoint.setWebSockets(true);
    QVERIFY(endpoint.listen(QStringLiteral("127.0.0.1"), 0));
    auto *manager = qobject_cast<MvQtTcpConnectionManager *>(endpoint.connectionManager());
    // The cast gives null for a manager of another type, and the gate has to exist once the
    // endpoint listens with WebSockets on.
    QVERIFY(manager && manager->webSocketGate());
    // Shortened before the peer connects, to keep the test quick; the same 200 appears in the
    // expected warning.
    manager->webSocketGate()->setHandshakeTimeout(200);
    QSignalSpy errors(&endpoint, &MorvaneEndpoint::errorOccurred);
    RawPeer stalled;
    QVERIFY(stalled.connectTo(quint16(endpoint.port())));
    // The empty line that ends an HTTP request header is left out, so the request stays
    // unfinished.
    stalled.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    // While it is pending, the connection is held by the gate and is not yet a client.
    QTRY_COMPARE_WITH_TIMEOUT(manager->webSocketGate()->pendingCount(), 1, FixtureTimeoutMs);
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^MvQtWebSocketGate: refusing the WebSocket connection of "
                                                           "peer at 127\\.0\\.0\\.1:\\d+: no WebSocket handshake "
                                                           "within 200 ms$")));
    QVERIFY(stalled.waitForDisconnected());
    QTRY_COMPARE_WITH_TIMEOUT(manager->webSocketGate()->pendingCount(), 0, FixtureTimeoutMs);
    QCOMPARE(endpoint.clientCount(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, FixtureTimeoutMs);
    // The application hears of the dropped handshake as a timeout, though clientCount() stayed at
    // 0.
    QCOMPARE(errors.at(0).at(0).toInt(), int(QAbstractSocket::SocketTimeoutError));
}

// A flood of connections that say nothing, or start a request and stall,
// holds at most the cap: the oldest silent one is let in as a TCP client at
// once, the oldest stalled handshake is dropped.
void tst_WebSocket::pendingConnectionsAreCapped_data()
{
    QTest::addColumn<QByteArray>("firstBytes");
    QTest::addColumn<int>("clientsAfter");
    // With no bytes the oldest peer may be a TCP client that waits for the server, so it is let
    // in, giving 1. With half a request it can only be a stalled handshake, so it is dropped,
    // giving 0.
    QTest::newRow("silent") << QByteArray() << 1;
    QTest::newRow("stalled handshakes") << QByteArray("GET / HTTP/1.1\r\n") << 0;
}

void tst_WebSocket::pendingConnectionsAreCapped()
{
    QFETCH(QByteArray, firstBytes);
    QFETCH(int, clientsAfter);

    MorvaneEndpoint endpoint;
    endpoint.setWebSockets(true);
    QVERIFY(endpoint.listen(QStringLiteral("127.0.0.1"), 0));
    MvQtWebSocketGate *gate = qobject_cast<MvQtTcpConnectionManager *>(endpoint.connectionManager())->webSocketGate();
    QVERIFY(gate);
    gate->setMaxPending(2);
    // A minute, so that the sorting time does not run out during the test; what lets a silent peer
    // in must then be the cap.
    gate->setSortTimeout(60000);
    QSignalSpy errors(&endpoint, &MorvaneEndpoint::errorOccurred);
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 2; ++i) {
        peers.push_back(std::make_unique<RawPeer>());
        QVERIFY(peers.back()->connectTo(quint16(endpoint.port())));
        if (!firstBytes.isEmpty())
            peers.back()->send(firstBytes);
        // Waiting after each peer fixes the order of arrival, which makes peers.front() the
        // oldest.
        QTRY_COMPARE_WITH_TIMEOUT(gate->pendingCount(), i + 1, FixtureTimeoutMs);
    }
    if (clientsAfter == 0) {
        // The pattern contains the local port of the first peer, so the drop of any other peer
        // would not match.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^MvQtWebSocketGate: refusing the WebSocket connection "
                                                               "of peer at 127\\.0\\.0\\.1:%1: dropped to make "
                                                               "room for a newer connection \\(at most 2 pending at "
                                                               "a time\\)$")
                                                    .arg(peers.front()->socket()->localPort())));
    }
    RawPeer newcomer;
    QVERIFY(newcomer.connectTo(quint16(endpoint.port())));
    if (!firstBytes.isEmpty())
        newcomer.send(firstBytes);
    // With stalled handshakes the count is 0 from the start and this passes at once; the checks in
    // the block below are the ones that wait for the drop.
    QTRY_COMPARE_WITH_TIMEOUT(endpoint.clientCount(), clientsAfter, FixtureTimeoutMs);
    if (clientsAfter == 0) {
        QVERIFY(peers.front()->waitForDisconnected());
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 1, FixtureTimeoutMs);
        QCOMPARE(errors.at(0).at(0).toInt(), int(QAbstractSocket::SocketResourceError));
    }
    // Two were pending, a third arrived and the oldest left, so the gate is back at its cap of 2.
    QTRY_COMPARE_WITH_TIMEOUT(gate->pendingCount(), 2, FixtureTimeoutMs);
    QVERIFY(peers.at(1)->isConnected() && newcomer.isConnected());
}

// A WebSocket peer that stops reading is dropped at the send limit, as a
// TCP one is; the peer here makes its opening handshake by hand.
void tst_WebSocket::sendLimitApplies()
{
    MorvaneEndpoint endpoint;
    endpoint.setWebSockets(true);
    // 256 * 1024 is the 262144 bytes named in the expected warning.
    endpoint.setSendBufferLimit(256 * 1024);
    QVERIFY(endpoint.listen(QStringLiteral("127.0.0.1"), 0));
    QSignalSpy connected(&endpoint, &MorvanePlugin::clientConnected);
    QSignalSpy gone(&endpoint, &MorvanePlugin::clientDisconnected);
    // A plain socket, because its read buffer can be limited below so that it stops taking data
    // in.
    QTcpSocket silent;
    silent.connectToHost(QHostAddress::LocalHost, quint16(endpoint.port()));
    QVERIFY(silent.waitForConnected(FixtureTimeoutMs));
    silent.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // The client counts as connected once its handwritten request has been accepted, so from here
    // on the endpoint sends WebSocket messages to it.
    QVERIFY(connected.wait(FixtureTimeoutMs));
    silent.setReadBufferSize(1); // takes nothing more from the kernel

    QTest::ignoreMessage(
        QtWarningMsg,
        QRegularExpression(QStringLiteral("^MorvanePlugin: client \\d+ at 127\\.0\\.0\\.1:\\d+ dropped: "
                                          "\\d+ bytes would wait to be sent, over the limit of "
                                          "262144 bytes$")));
    // Each call carries 65536 bytes, so about four that cannot be written are enough to reach the
    // limit. The system's own socket buffers take in an unknown amount first.
    const QByteArray chunk(64 * 1024, 'x');
    // The bound of 4096 rounds, 256 MiB in all, ends the test if the limit is not applied.
    for (int i = 0; i < 4096 && gone.isEmpty(); ++i) {
        endpoint.call(QStringLiteral("chunk"), chunk);
        // Lets the endpoint write between the calls, so what piles up is what the peer does not
        // take and not the output of one long turn.
        QCoreApplication::processEvents();
    }
    QVERIFY(gone.size() == 1 || gone.wait(FixtureTimeoutMs));
    QCOMPARE(endpoint.clientCount(), 0);
}

// With secure, the same port serves wss beside TLS.
void tst_WebSocket::secureIsWss()
{
    TestCertificates certificates;
    // On failure the certificate helper's own error text becomes the test's message.
    QVERIFY2(certificates.create(), qPrintable(certificates.error()));
    MorvaneEndpoint endpoint;
    endpoint.setWebSockets(true);
    endpoint.setSecure(true);
    endpoint.setCertificate(certificates.pem(QStringLiteral("server")));
    endpoint.setPrivateKey(certificates.key(QStringLiteral("server")));
    endpoint.setSyncOnConnect(true);
    Probe probe;
    probe.setLevel(9);
    QVERIFY(endpoint.autoConnect(&probe));
    QVERIFY(endpoint.listen(QStringLiteral("127.0.0.1"), 0));
    QSignalSpy connected(&endpoint, &MorvanePlugin::clientConnected);

    WsPeer ws;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // The test's CA has to be known to the socket before open(), as the server's certificate is
    // checked during the handshake.
    configuration.setCaCertificates({certificates.certificate(QStringLiteral("ca"))});
    ws.socket.setSslConfiguration(configuration);
    QVERIFY(ws.open(wsUrl(endpoint, "wss")));
    QVERIFY(ws.waitForMessages(1));
    QCOMPARE(ws.messages.takeFirst(), MvQtMessage(QStringLiteral("level"), {9}));
    // clientConnected may have been emitted while the waits above ran, so the count is checked
    // before waiting for another signal.
    QVERIFY(connected.size() == 1 || connected.wait(FixtureTimeoutMs));
    const QVariantMap info = endpoint.clientInfo(connected.at(0).at(0));
    QCOMPARE(info.value(QStringLiteral("secure")).toBool(), true);
    QCOMPARE(info.value(QStringLiteral("transport")).toString(), QStringLiteral("websocket"));

    // The client role over wss, trusting the test's CA.
    MorvaneEndpoint client;
    Probe clientProbe;
    QVERIFY(client.autoConnect(&clientProbe));
    client.setCaCertificates({certificates.pem(QStringLiteral("ca"))});
    QSignalSpy clientErrors(&client, &MorvaneEndpoint::errorOccurred);
    client.connect(wsUrl(endpoint, "wss"));
    // value() on an empty list gives an empty text, so the message can be built even when no error
    // was reported.
    QTRY_VERIFY2_WITH_TIMEOUT(client.isConnected(), qPrintable(clientErrors.value(0).value(1).toString()),
                              FixtureTimeoutMs);
    QCOMPARE(client.serverInfo().value(QStringLiteral("secure")).toBool(), true);
    QCOMPARE(client.serverInfo().value(QStringLiteral("subject")).toString(), QStringLiteral("CN=localhost"));
    // The WebSocket peer from above is still connected, so this client makes two, and its
    // disconnect below brings the count back to one.
    QTRY_COMPARE_WITH_TIMEOUT(endpoint.clientCount(), 2, FixtureTimeoutMs);
    client.disconnectServer();
    QTRY_COMPARE_WITH_TIMEOUT(endpoint.clientCount(), 1, FixtureTimeoutMs);

    // Plain ws on a TLS port is no client.
    WsPeer plain;
    // The plain HTTP request is no TLS greeting, so it fails in the TLS handshake, before any
    // sorting into WebSocket and TCP.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^MvQtSslConnectionManager: TLS handshake")));
    QVERIFY(!plain.open(wsUrl(endpoint)));
    QCOMPARE(endpoint.clientCount(), 1);
}

// Without webSockets, a WebSocket request is what it reads as: a length far
// above the frame limit.
void tst_WebSocket::offByDefault()
{
    MorvaneEndpoint endpoint;
    QVERIFY(!endpoint.webSockets());
    QVERIFY(endpoint.listen(QStringLiteral("127.0.0.1"), 0));
    // Taken as a four-byte number, the opening "GET " is 1195725856, or 542393671 with the low
    // byte first. Both are far above 16777220.
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin: Invalid data received; disconnecting");
    WsPeer ws;
    // The endpoint drops the connection without answering the handshake, so the attempt ends and
    // open() returns false.
    QVERIFY(!ws.open(wsUrl(endpoint)));
    QTRY_COMPARE_WITH_TIMEOUT(endpoint.clientCount(), 0, FixtureTimeoutMs);
}

// A Qt application reaches the server through a ws:// URL as it would
// over TCP: messages both ways, calls, and the loss of the server.
void tst_WebSocket::clientRoleOverWebSocket()
{
    MorvaneEndpoint server;
    server.setWebSockets(true);
    Probe serverProbe;
    QVERIFY(server.autoConnect(&serverProbe));
    QVERIFY(server.listen(QStringLiteral("127.0.0.1"), 0));
    QSignalSpy accepted(&server, &MorvanePlugin::clientConnected);

    MorvaneEndpoint client;
    Probe clientProbe;
    QVERIFY(client.autoConnect(&clientProbe));
    QSignalSpy connected(&client, &MorvaneEndpoint::connectedChanged);
    client.connect(wsUrl(server));
    QTRY_VERIFY_WITH_TIMEOUT(client.isConnected(), FixtureTimeoutMs);
    QVERIFY(accepted.size() == 1 || accepted.wait(FixtureTimeoutMs));
    // The server sees this client as a WebSocket one, which shows that the scheme of the URL chose
    // the transport.
    QCOMPARE(server.clientInfo(accepted.at(0).at(0)).value(QStringLiteral("transport")).toString(),
             QStringLiteral("websocket"));
    QCOMPARE(client.serverInfo().value(QStringLiteral("address")).toString(), QStringLiteral("127.0.0.1"));

    client.call(QStringLiteral("one"), QStringLiteral("up"));
    QTRY_COMPARE_WITH_TIMEOUT(serverProbe.calls.value(0), QVariantList {QStringLiteral("up")}, FixtureTimeoutMs);
    // The same name in the other direction. Each side has its own probe, so the two calls are
    // recorded apart.
    server.call(QStringLiteral("one"), QStringLiteral("down"));
    QTRY_COMPARE_WITH_TIMEOUT(clientProbe.calls.value(0), QVariantList {QStringLiteral("down")}, FixtureTimeoutMs);

    MorvanePendingCall *call = client.startCall(QStringLiteral("one"), {QStringLiteral("called")});
    // The spy is attached before the event loop runs again, so the reply cannot have been handled
    // yet.
    QSignalSpy finished(call, &MorvanePendingCall::finished);
    QVERIFY(finished.wait(FixtureTimeoutMs));
    // finished tells that the call is over, not that it succeeded, so the error state is checked
    // too.
    QVERIFY(call->isFinished() && !call->isError());
    // Index 0 is the plain message "up" sent before; the call is recorded after it.
    QCOMPARE(serverProbe.calls.value(1), QVariantList {QStringLiteral("called")});

    // Dropped by the server, it comes back by itself to the same URL.
    client.setReconnectDelay(50);
    QSignalSpy lost(&client, &MorvanePlugin::disconnectedFromServer);
    // The URL is escaped for the pattern, and the 50 ms is the reconnect delay set just above.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^MorvaneEndpoint: no connection to %1 \\(the server closed "
                                                           "the connection\\); trying again after 50 ms")
                                                .arg(QRegularExpression::escape(wsUrl(server)))));
    // Drops the connections but keeps listening, which is why the client can return to the same
    // port.
    server.disconnectAll();
    QVERIFY(lost.size() == 1 || lost.wait(FixtureTimeoutMs));
    // The second signal is the returned client; the first one came from the original connection.
    QTRY_COMPARE_WITH_TIMEOUT(accepted.size(), 2, FixtureTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(client.isConnected(), FixtureTimeoutMs);
    client.call(QStringLiteral("one"), QStringLiteral("again"));
    // After "up" and "called" this is the third entry, so the reconnected client is still bound to
    // the same probe on the server.
    QTRY_COMPARE_WITH_TIMEOUT(serverProbe.calls.value(2), QVariantList {QStringLiteral("again")}, FixtureTimeoutMs);

    // A refused connection is a socket error like any other.
    MorvaneEndpoint nowhere;
    QSignalSpy errors(&nowhere, &MorvaneEndpoint::errorOccurred);
    nowhere.connect(QStringLiteral("ws://127.0.0.1:%1/").arg(closedLoopbackPort()));
    QVERIFY(errors.wait(FixtureTimeoutMs));
    // The failure of the underlying TCP connection comes through with its own code, as it does for
    // a plain TCP address.
    QCOMPARE(errors.at(0).at(0).toInt(), int(QAbstractSocket::ConnectionRefusedError));
    QVERIFY(!nowhere.isConnected());
}

QTEST_MAIN(tst_WebSocket)
#include "tst_websocket.moc"
