// SPDX-License-Identifier: BSD-3-Clause
#include "common/processlimits.h"
#include "servicefixture.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>

#include <memory>
#include <utility>
#include <vector>

namespace {

constexpr qint64 MiB = qint64(1) << 20;

// Counts the frames on one connection and checks that the values of "n"
// come in order; takes bytes as fast as they come.
class CountingPeer : public QObject
{
    Q_OBJECT
public:
    CountingPeer() { QObject::connect(&socket, &QIODevice::readyRead, this, &CountingPeer::read); }
    QTcpSocket socket;
    int received = 0;
    bool inOrder = true;

private Q_SLOTS:
    void read()
    {
        m_buffer.append(socket.readAll());
        while (m_buffer.status(m_serializer) == MvQtAbstractSignalSerializer::CompleteFrame) {
            const MvQtMessage message = m_buffer.takeFrame(m_serializer);
            inOrder = inOrder && message.second.value(0).toInt() == received;
            ++received;
        }
        m_buffer.compact();
    }

private:
    MvQtDataStreamSignalSerializer m_serializer;
    MvQtFrameBuffer m_buffer;
};

// morvane-qml-host running one of this folder's documents as a server.
class HostedServer
{
public:
    bool start(const QString &document)
    {
#ifdef MORVANE_QML_HOST
        port = closedLoopbackPort();
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(MORVANE_QML_HOST),
                      {QStringLiteral("--headless"), QStringLiteral("--port"), QString::number(port),
                       QStringLiteral("--duration"), QStringLiteral("120000"),
                       QStringLiteral(LOAD_QML_DIR "/") + document});
        return process.waitForStarted(FixtureTimeoutMs) && waitForOutput(QStringLiteral("listening"));
#else
        Q_UNUSED(document)
        return false;
#endif
    }
    ~HostedServer()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill(); // ours, by its own handle
            process.waitForFinished(FixtureTimeoutMs);
        }
    }

    bool waitForOutput(const QString &text, int timeout = FixtureTimeoutMs)
    {
        return QTest::qWaitFor(
            [&] {
                output += QString::fromLocal8Bit(process.readAll());
                return output.contains(text);
            },
            timeout);
    }
    int count(const QString &text)
    {
        output += QString::fromLocal8Bit(process.readAll());
        return output.count(text);
    }
    // The warnings that hold text, and those that the summaries of warnings
    // about what they report say were left out.
    int countWarnings(const QString &text, const QString &about)
    {
        int total = count(text);
        const QRegularExpression summary(
            QStringLiteral("(\\d+) more warnings about %1 suppressed").arg(QRegularExpression::escape(about)));
        for (QRegularExpressionMatchIterator it = summary.globalMatch(output); it.hasNext();)
            total += it.next().captured(1).toInt();
        return total;
    }
    // A figure from /proc/<pid>/status in bytes, such as VmHWM (the peak
    // resident size) or VmRSS.
    qint64 memory(const char *field) const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith(field))
                return line.mid(qstrlen(field) + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
        return -1;
    }

    QProcess process;
    quint16 port = 0;
    QString output;
};

} // namespace

class tst_Load : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void fanOutReachesEveryClientInOrder();
    void burstOfConnectionsIsServed();
    void churnLeavesNothingBehind();
    void clientThatDoesNotReadCostsAtMostTheSendLimit();
    void stalledFramesCostAtMostTheReceiveLimit();
};

void tst_Load::initTestCase()
{
    QVERIFY2(raiseDescriptorLimit(12000), "the load suite needs 12,000 descriptors");
}

void tst_Load::init()
{
    MVQT_VERIFY_NO_LEFTOVERS();
}

void tst_Load::cleanup()
{
    QLoggingCategory::setFilterRules(QString());
    MVQT_VERIFY_NO_LEFTOVERS();
}

void tst_Load::fanOutReachesEveryClientInOrder()
{
    const int clients = 1000;
    const int messages = 1000;
    ServerFixture fixture(0);
    QVERIFY(fixture.isReady());
    std::vector<std::unique_ptr<CountingPeer>> peers;
    for (int i = 0; i < clients; ++i) {
        peers.push_back(std::make_unique<CountingPeer>());
        peers.back()->socket.connectToHost(QHostAddress::LocalHost, fixture.port);
    }
    QVERIFY(QTest::qWaitFor([&] { return fixture.service.clients().size() == clients; }, 60000));

    for (int n = 0; n < messages; ++n) {
        fixture.service.call(QStringLiteral("tick"), n);
        if (n % 100 == 99)
            QCoreApplication::processEvents();
    }
    const auto allReceived = [&] {
        for (const auto &peer : peers) {
            if (peer->received < messages)
                return false;
        }
        return true;
    };
    QVERIFY(QTest::qWaitFor(allReceived, 120000));
    for (const auto &peer : peers) {
        QCOMPARE(peer->received, messages);
        QVERIFY(peer->inOrder);
    }

    QLoggingCategory::setFilterRules(QStringLiteral("morvane.transport.debug=false"));
    peers.clear();
    QVERIFY(QTest::qWaitFor([&] { return fixture.service.clients().isEmpty(); }, 60000));
}

// 5,000 connections started at once, more than the kernel's queue holds
// (4,096 on Debian 12): the element takes them as they come, and all are served.
void tst_Load::burstOfConnectionsIsServed()
{
    const int burst = 5000;
    ServerFixture fixture(0);
    QVERIFY(fixture.isReady());
    QSignalSpy announced(&fixture.service, &MorvanePlugin::clientConnected);
    std::vector<std::unique_ptr<QTcpSocket>> peers;
    for (int i = 0; i < burst; ++i) {
        peers.push_back(std::make_unique<QTcpSocket>());
        peers.back()->connectToHost(QHostAddress::LocalHost, fixture.port);
    }
    QVERIFY(QTest::qWaitFor([&] { return announced.size() == burst; }, 120000));
    const auto allConnected = [&] {
        for (const auto &peer : peers) {
            if (peer->state() != QAbstractSocket::ConnectedState)
                return false;
        }
        return true;
    };
    QVERIFY(QTest::qWaitFor(allConnected, 60000));

    QLoggingCategory::setFilterRules(QStringLiteral("morvane.transport.debug=false"));
    peers.clear();
    QVERIFY(QTest::qWaitFor([&] { return fixture.service.clients().isEmpty(); }, 60000));
}

// 20,000 connections in batches; with the client-count lines turned off, as
// a server with many clients would run.
void tst_Load::churnLeavesNothingBehind()
{
    const int batches = 80;
    const int batchSize = 250;
    QLoggingCategory::setFilterRules(QStringLiteral("morvane.transport.debug=false"));
    ServerFixture fixture(0);
    QVERIFY(fixture.isReady());

    int descriptorsBefore = 0;
    qint64 memoryBefore = 0;
    for (int batch = 0; batch < batches; ++batch) {
        if (batch == 5) { // after the first allocations have settled
            descriptorsBefore = openDescriptorCount();
            memoryBefore = residentBytes();
        }
        std::vector<std::unique_ptr<QTcpSocket>> peers;
        for (int i = 0; i < batchSize; ++i) {
            peers.push_back(std::make_unique<QTcpSocket>());
            peers.back()->connectToHost(QHostAddress::LocalHost, fixture.port);
        }
        QVERIFY(QTest::qWaitFor([&] { return fixture.service.clients().size() == batchSize; }, 30000));
        peers.clear();
        QVERIFY(QTest::qWaitFor([&] { return fixture.service.clients().isEmpty(); }, 30000));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(openDescriptorCount(), descriptorsBefore);
    const qint64 growth = residentBytes() - memoryBefore;
    qInfo("resident memory after %d connections: %+lld KiB", batches * batchSize, growth / 1024);
    QVERIFY2(growth < 16 * MiB, qPrintable(QString::number(growth)));
}

// The hosted server sends 1,000 frames a turn to a client that reads and to
// one that does not: the silent one goes once 64 MiB wait for it, the other
// one stays, and the server's peak memory shows it.
void tst_Load::clientThatDoesNotReadCostsAtMostTheSendLimit()
{
    HostedServer server;
    if (!server.start(QStringLiteral("flood.qml")))
        QSKIP("morvane-qml-host did not start");
    const qint64 baseline = server.memory("VmRSS:");

    CountingPeer reader;
    QTcpSocket silent;
    silent.setReadBufferSize(1);
    reader.socket.connectToHost(QHostAddress::LocalHost, server.port);
    silent.connectToHost(QHostAddress::LocalHost, server.port);
    QVERIFY(reader.socket.waitForConnected(FixtureTimeoutMs) && silent.waitForConnected(FixtureTimeoutMs));

    QVERIFY2(
        server.waitForOutput(QStringLiteral("bytes would wait to be sent, over the limit of 67108864 bytes"), 120000),
        qPrintable(server.output));
    const qint64 peak = server.memory("VmHWM:") - baseline;
    qInfo("the server's peak memory above its start: %lld MiB", peak / MiB);
    QCOMPARE(server.count(QStringLiteral("dropped:")), 1);
    const int before = reader.received;
    QVERIFY(QTest::qWaitFor([&] { return reader.received > before + 10000; }, 30000));
    QCOMPARE(reader.socket.state(), QAbstractSocket::ConnectedState);
    QVERIFY(reader.inOrder);
    // The limit counts the bytes of the frames; Qt keeps each small frame in
    // a buffer of its own (about a fifth more here), and the kernel, one turn
    // of the event loop and the QML engine's own growth come on top.
    QVERIFY2(peak < 64 * MiB + 96 * MiB, qPrintable(QString::number(peak)));
}

// 200 peers each start a frame of nearly 16 MiB and send 1.5 MiB of it:
// 300 MiB in all, over the 256 MiB that all peers may hold. Those that would
// push past it go at once, the rest when the 30 s deadline passes.
void tst_Load::stalledFramesCostAtMostTheReceiveLimit()
{
    const int peerCount = 200;
    HostedServer server;
    if (!server.start(QStringLiteral("sink.qml")))
        QSKIP("morvane-qml-host did not start");
    const qint64 baseline = server.memory("VmRSS:");

    const quint32 announced = quint32(MvQtAbstractSignalSerializer::MaximumFrameSize);
    QByteArray head;
    for (int i = 0; i < 4; ++i)
        head.append(char((announced >> (8 * i)) & 0xff));
    head += QByteArray(int(3 * MiB / 2), '\0');

    std::vector<std::unique_ptr<QTcpSocket>> peers;
    for (int i = 0; i < peerCount; ++i) {
        peers.push_back(std::make_unique<QTcpSocket>());
        peers.back()->connectToHost(QHostAddress::LocalHost, server.port);
        QVERIFY(peers.back()->waitForConnected(FixtureTimeoutMs));
        peers.back()->write(head);
    }
    const auto allGone = [&] {
        for (const auto &peer : peers) {
            if (peer->state() != QAbstractSocket::UnconnectedState)
                return false;
        }
        return true;
    };
    QVERIFY(QTest::qWaitFor(allGone, 90000));
    // Beyond a few lines a second, a summary at the end of the second counts
    // the drops of each kind.
    const auto dropped = [&] {
        return std::make_pair(server.countWarnings(QStringLiteral("receive buffers would hold"),
                                                   QStringLiteral("peers dropped over the receive limit")),
                              server.countWarnings(QStringLiteral("a frame was left unfinished for 30000 ms"),
                                                   QStringLiteral("peers dropped at the frame deadline")));
    };
    QTRY_COMPARE_WITH_TIMEOUT(dropped().first + dropped().second, peerCount, 5000);
    const int overBudget = dropped().first;
    const int overDeadline = dropped().second;
    qInfo("dropped over the receive limit: %d, at the deadline: %d", overBudget, overDeadline);
    QVERIFY(overBudget > 0);
    QVERIFY(overDeadline > 0);
    QCOMPARE(overBudget + overDeadline, peerCount);
    const qint64 peak = server.memory("VmHWM:") - baseline;
    qInfo("the server's peak memory above its start: %lld MiB", peak / MiB);
    QVERIFY2(peak < 256 * MiB + 64 * MiB, qPrintable(QString::number(peak)));
}

QTEST_MAIN(tst_Load)
#include "tst_load.moc"
