// SPDX-License-Identifier: BSD-3-Clause
#include "common/processlimits.h"
#include "common/testcertificates.h"
#include "service/morvaneendpoint.h"
#include "servicefixture.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtNetwork/QSslSocket>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// An element whose limits a test may lower, as a subclass may.
class LimitedElement : public MorvanePlugin
{
public:
    using MorvanePlugin::limits;
    using MorvanePlugin::setLimits;
};

// Answers every "ask" with an "answer" to every peer, from inside the dispatch.
class Answerer : public QObject
{
    Q_OBJECT
public:
    explicit Answerer(MorvanePlugin *service)
        : service(service)
    { }
    MorvanePlugin *service;
public Q_SLOTS:
    void ask(const QVariant &value) { service->call(QStringLiteral("answer"), value); }
};

namespace {

const QByteArray bigValue(1 << 20, 'x');

// The start of a frame that announces bodyLength bytes and carries count of them.
QByteArray unfinishedFrame(quint32 bodyLength, int count)
{
    QByteArray frame;
    for (int i = 0; i < 4; ++i)
        frame.append(char((bodyLength >> (8 * i)) & 0xff));
    return frame + QByteArray(count, '\0');
}

// A frame of a message "fill" with one byte array value, bodySize bytes long in all.
QByteArray fillFrame(int bodySize)
{
    MvQtDataStreamSignalSerializer serializer;
    const QByteArray empty = serializer.serialize(QStringLiteral("fill"), QByteArray());
    return serializer.serialize(QStringLiteral("fill"), QByteArray(bodySize - (empty.size() - 4), 'f'));
}

QRegularExpression dropWarning(const QString &peer, const QString &reason)
{
    return QRegularExpression(
        QStringLiteral("^MorvanePlugin: %1 at 127\\.0\\.0\\.1:\\d+ dropped: %2$").arg(peer, reason));
}

// The peer stops taking bytes: the kernel's buffers fill, then the sender's.
void stopReading(RawPeer *peer)
{
    QObject::disconnect(peer->socket(), &QIODevice::readyRead, peer, nullptr);
    peer->socket()->setReadBufferSize(1);
}

} // namespace

class tst_ServiceLimits : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void defaults();
    void clientThatDoesNotReadIsDropped();
    void serverThatDoesNotReadIsDropped();
    void tlsClientThatDoesNotReadIsDropped();
    void receiveBuffersAreBoundedTogether();
    void unfinishedFrameMeetsDeadline_data();
    void unfinishedFrameMeetsDeadline();
    void answerReachesPeerThatHalfClosed_data();
    void answerReachesPeerThatHalfClosed();
    void burstOfConnectionsWaitsInBacklog();
    void acceptingPausesWithoutDescriptors();
};

void tst_ServiceLimits::init()
{
    qunsetenv("MVQT_RPCSERVICE_DEBUG");
    MVQT_VERIFY_NO_LEFTOVERS();
}

void tst_ServiceLimits::cleanup()
{
    MVQT_VERIFY_NO_LEFTOVERS();
}

void tst_ServiceLimits::defaults()
{
    const MvQtLimits limits = LimitedElement().limits();
    QCOMPARE(limits.sendBufferLimit, qint64(64) << 20);
    QCOMPARE(limits.receiveBufferLimit, qint64(256) << 20);
    QCOMPARE(limits.frameDeadlineMs, 30000);
}

// With the default limit: the silent client costs at most 64 MiB and goes;
// the client that reads gets every message, in order.
void tst_ServiceLimits::clientThatDoesNotReadIsDropped()
{
    ServerFixture fixture(2);
    QVERIFY(fixture.isReady());
    RawPeer *silent = fixture.peer(0);
    RawPeer *reader = fixture.peer(1);
    stopReading(silent);
    QSignalSpy dropped(&fixture.service, &MorvanePlugin::clientDisconnected);

    QTest::ignoreMessage(
        QtWarningMsg,
        dropWarning(QStringLiteral("client %1").arg(fixture.id(0)),
                    QStringLiteral("\\d+ bytes would wait to be sent, over the limit of 67108864 bytes")));
    expectClientDropLog(false);
    // The kernel's buffers take some megabytes first.
    int sent = 0;
    for (; sent < 256 && dropped.isEmpty(); ++sent) {
        fixture.service.call(QStringLiteral("chunk"), sent, bigValue);
        QCoreApplication::processEvents();
    }

    QVERIFY(!dropped.isEmpty() || dropped.wait(FixtureTimeoutMs));
    QCOMPARE(dropped.size(), 1);
    QCOMPARE(dropped.first().first().toULongLong(), fixture.id(0));
    QCOMPARE(fixture.service.clients(), QList<quint64> {fixture.id(1)});

    QVERIFY(fixture.flushToPeer(reader));
    const QList<MvQtMessage> received = reader->takeMessages();
    QCOMPARE(received.size(), sent);
    for (int i = 0; i < sent; ++i)
        QCOMPARE(received.at(i).second.value(0).toInt(), i);
}

void tst_ServiceLimits::serverThatDoesNotReadIsDropped()
{
    ClientFixture fixture;
    QVERIFY(fixture.isReady());
    stopReading(fixture.peer);

    QTest::ignoreMessage(
        QtWarningMsg,
        dropWarning(QStringLiteral("server"),
                    QStringLiteral("\\d+ bytes would wait to be sent, over the limit of 67108864 bytes")));
    for (int i = 0; i < 70; ++i)
        fixture.service.call(QStringLiteral("chunk"), i, bigValue);

    QVERIFY(fixture.disconnected.wait(FixtureTimeoutMs));
    QVERIFY(!fixture.service.isClient());
    QCOMPARE(fixture.errors.size(), 0);
}

// Three peers start frames of 500 KiB; 400 KiB of each would be 1.2 MB
// between them, over a limit of 1 MiB: the one whose bytes come last goes.
// What the others hold counts until their frames are finished and handled.
void tst_ServiceLimits::receiveBuffersAreBoundedTogether()
{
    LimitedElement element;
    MvQtLimits limits;
    limits.receiveBufferLimit = 1 << 20;
    element.setLimits(limits);
    ServerFixture fixture(element, 3);
    QVERIFY(fixture.isReady());
    QSignalSpy dropped(&element, &MorvanePlugin::clientDisconnected);
    Probe fills;
    QVERIFY(element.connectSlot(QStringLiteral("fill"), &fills, "one(QVariant)", Qt::AutoConnection));

    const QByteArray frame = fillFrame(500 * 1024);
    const int head = 400 * 1024;
    QTest::ignoreMessage(QtWarningMsg,
                         dropWarning(QStringLiteral("client \\d+"),
                                     QStringLiteral("receive buffers would hold \\d+ bytes, over the limit of "
                                                    "1048576 bytes")));
    expectClientDropLog();
    for (int i = 0; i < 3; ++i)
        fixture.peer(i)->send(frame.left(head));
    QVERIFY(dropped.wait(FixtureTimeoutMs));
    const int droppedIndex = fixture.id(0) == dropped.first().first().toULongLong() ? 0
        : fixture.id(1) == dropped.first().first().toULongLong()                    ? 1
                                                                                    : 2;

    // Finished, handled and let go: room again for a newcomer's frame.
    for (int i = 0; i < 3; ++i) {
        if (i != droppedIndex)
            fixture.peer(i)->send(frame.mid(head));
    }
    QVERIFY(QTest::qWaitFor([&] { return fills.calls.size() == 2; }, FixtureTimeoutMs));
    RawPeer *late = fixture.addPeer();
    QVERIFY(late);
    late->send(frame);
    QVERIFY(QTest::qWaitFor([&] { return fills.calls.size() == 3; }, FixtureTimeoutMs));
    QCOMPARE(dropped.size(), 1);
    QVERIFY(fixture.peer(droppedIndex)->waitForDisconnected());
}

// A peer that stalls in the middle of a frame goes when the deadline passes;
// one that sends whole frames stays.
void tst_ServiceLimits::unfinishedFrameMeetsDeadline_data()
{
    QTest::addColumn<bool>("serverRole");
    QTest::newRow("client of the server role") << true;
    QTest::newRow("server of the client role") << false;
}

void tst_ServiceLimits::unfinishedFrameMeetsDeadline()
{
    QFETCH(bool, serverRole);
    LimitedElement element;
    MvQtLimits limits;
    limits.frameDeadlineMs = 200;
    element.setLimits(limits);
    const QString reason = QStringLiteral("a frame was left unfinished for 200 ms with 1004 bytes received");

    if (serverRole) {
        ServerFixture fixture(element, 2);
        QVERIFY(fixture.isReady());
        QSignalSpy dropped(&element, &MorvanePlugin::clientDisconnected);
        QTest::ignoreMessage(QtWarningMsg, dropWarning(QStringLiteral("client %1").arg(fixture.id(0)), reason));
        expectClientDropLog();
        fixture.peer(0)->send(unfinishedFrame(5000, 1000));
        QVERIFY(dropped.wait(FixtureTimeoutMs));
        QCOMPARE(element.clients(), QList<quint64> {fixture.id(1)});
        QVERIFY(fixture.flushFromPeer(fixture.peer(1)));
        QVERIFY(fixture.peer(0)->waitForDisconnected());
    } else {
        ClientFixture fixture(element);
        QVERIFY(fixture.isReady());
        QTest::ignoreMessage(QtWarningMsg, dropWarning(QStringLiteral("server"), reason));
        fixture.peer->send(unfinishedFrame(5000, 1000));
        QVERIFY(fixture.peer->waitForDisconnected());
        QVERIFY(!element.isClient());
    }
}

// The peer sends its request and shuts down its sending side at once; the
// answer that the application writes while it handles the request arrives
// before the connection ends.
void tst_ServiceLimits::answerReachesPeerThatHalfClosed_data()
{
    QTest::addColumn<bool>("serverRole");
    QTest::newRow("client of the server role") << true;
    QTest::newRow("server of the client role") << false;
}

void tst_ServiceLimits::answerReachesPeerThatHalfClosed()
{
    QFETCH(bool, serverRole);
    MorvanePlugin element;
    Answerer answerer(&element);
    QVERIFY(element.connectSlot(QStringLiteral("ask"), &answerer, "ask(QVariant)", Qt::AutoConnection));
    std::unique_ptr<ServerFixture> server;
    std::unique_ptr<ClientFixture> client;
    RawPeer *peer = nullptr;
    if (serverRole) {
        server = std::make_unique<ServerFixture>(element);
        QVERIFY(server->isReady());
        peer = server->peer();
        expectClientDropLog(false);
    } else {
        client = std::make_unique<ClientFixture>(element);
        QVERIFY(client->isReady());
        peer = client->peer;
    }

    peer->sendMessage(QStringLiteral("ask"), 42);
    QCOMPARE(::shutdown(int(peer->socket()->socketDescriptor()), SHUT_WR), 0);

    QVERIFY(peer->waitForMessages(1));
    QCOMPARE(peer->takeFirst(), MvQtMessage(QStringLiteral("answer"), {42}));
    QVERIFY(peer->waitForDisconnected());
    if (serverRole)
        QVERIFY(QTest::qWaitFor([&] { return element.clients().isEmpty(); }, FixtureTimeoutMs));
    else
        QVERIFY(QTest::qWaitFor([&] { return !element.isClient(); }, FixtureTimeoutMs));
}

// The element is busy while a burst of connections comes in: the kernel
// completes them all and holds them until the element takes them.
void tst_ServiceLimits::burstOfConnectionsWaitsInBacklog()
{
    const int burst = 1000;
    if (kernelListenBacklog() < burst)
        QSKIP("net.core.somaxconn is below the burst size");
    if (!raiseDescriptorLimit(2 * burst + 256))
        QSKIP("the descriptor limit is too low for the burst");
    ServerFixture fixture(0);
    QVERIFY(fixture.isReady());
    QSignalSpy announced(&fixture.service, &MorvanePlugin::clientConnected);

    std::vector<std::unique_ptr<QTcpSocket>> peers;
    for (int i = 0; i < burst; ++i) {
        peers.push_back(std::make_unique<QTcpSocket>());
        peers.back()->connectToHost(QHostAddress::LocalHost, fixture.port);
        // Runs this socket alone: the element takes nothing meanwhile.
        QVERIFY2(peers.back()->waitForConnected(FixtureTimeoutMs), qPrintable(QString::number(i)));
    }
    QVERIFY(QTest::qWaitFor([&] { return announced.size() == burst; }, 4 * FixtureTimeoutMs));

    LogRecorder log; // two count lines per client
    peers.clear();
    QVERIFY(QTest::qWaitFor([&] { return fixture.service.clients().isEmpty(); }, 4 * FixtureTimeoutMs));
    QCOMPARE(log.lines().size(), 2 * burst);
}

// With no descriptor left, the connection waits in the kernel's queue; the
// element says so once and takes it when descriptors are free again.
void tst_ServiceLimits::acceptingPausesWithoutDescriptors()
{
    ServerFixture fixture(0);
    QVERIFY(fixture.isReady());
    QSignalSpy announced(&fixture.service, &MorvanePlugin::clientConnected);
    QTcpSocket peer;

    rlimit saved {};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> filler;
    const auto restore = qScopeGuard([&] {
        for (int fd : filler)
            ::close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
    });
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(openDescriptorCount() + 64);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (int i = 0; i < 256; ++i) {
        const int fd = ::dup(0);
        if (fd < 0)
            break;
        filler.push_back(fd);
    }
    QCOMPARE(errno, EMFILE);
    // Room for the peer's end only.
    ::close(filler.back());
    filler.pop_back();

    {
        LogRecorder log;
        peer.connectToHost(QHostAddress::LocalHost, fixture.port);
        QVERIFY(peer.waitForConnected(FixtureTimeoutMs)); // in the kernel's queue
        QVERIFY(QTest::qWaitFor([&] { return !log.isEmpty(); }, FixtureTimeoutMs));
        QCOMPARE(announced.size(), 0);
        for (int fd : filler)
            ::close(fd);
        filler.clear();
        QVERIFY(announced.wait(3 * MvQtTcpConnectionManager::AcceptRetryMs));
        QVERIFY2(log.texts().size() == 1, qPrintable(log.describe()));
        QVERIFY2(QRegularExpression(QStringLiteral("^MvQtTcpConnectionManager: cannot accept connections \\(.+\\); "
                                                   "trying again every 1000 ms$"))
                     .match(log.texts().first())
                     .hasMatch(),
                 qPrintable(log.describe()));
        QCOMPARE(log.lines().first().type, QtWarningMsg);
    }

    expectClientDropLog(false);
    peer.disconnectFromHost();
    QVERIFY(QTest::qWaitFor([&] { return fixture.service.clients().isEmpty(); }, FixtureTimeoutMs));
}

QTEST_MAIN(tst_ServiceLimits)
// Over TLS the bytes that wait are encrypted ones too, which the socket's own
// count leaves out once it has encrypted them.
void tst_ServiceLimits::tlsClientThatDoesNotReadIsDropped()
{
    TestCertificates certificates;
    QVERIFY2(certificates.create(), qPrintable(certificates.error()));
    MorvaneEndpoint endpoint;
    endpoint.setSecure(true);
    endpoint.setCertificate(certificates.pem(QStringLiteral("server")));
    endpoint.setPrivateKey(certificates.key(QStringLiteral("server")));
    QVERIFY(endpoint.listen(QStringLiteral("127.0.0.1"), 0));
    QSignalSpy connected(&endpoint, &MorvanePlugin::clientConnected);
    QSignalSpy dropped(&endpoint, &MorvanePlugin::clientDisconnected);

    QSslSocket silent;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates({certificates.certificate(QStringLiteral("ca"))});
    silent.setSslConfiguration(configuration);
    silent.connectToHostEncrypted(QStringLiteral("127.0.0.1"), endpoint.port(), QStringLiteral("localhost"));
    QTRY_VERIFY_WITH_TIMEOUT(silent.isEncrypted(), FixtureTimeoutMs);
    QVERIFY(connected.size() == 1 || connected.wait(FixtureTimeoutMs));
    silent.setReadBufferSize(1);

    QTest::ignoreMessage(QtWarningMsg,
                         dropWarning(QStringLiteral("client %1").arg(connected.at(0).at(0).toULongLong()),
                                     QStringLiteral("\\d+ bytes would wait to be sent, over the limit of 67108864 "
                                                    "bytes")));
    expectClientDropLog(false);
    for (int sent = 0; sent < 256 && dropped.isEmpty(); ++sent) {
        endpoint.call(QStringLiteral("chunk"), sent, bigValue);
        QCoreApplication::processEvents();
    }
    QVERIFY(!dropped.isEmpty() || dropped.wait(FixtureTimeoutMs));
    QCOMPARE(dropped.first().first(), connected.first().first());
}

#include "tst_servicelimits.moc"
