// SPDX-License-Identifier: BSD-3-Clause
#include "servicefixture.h"

#include "service/morvaneendpoint.h"
#include "service/mvqtbackoff.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QRandomGenerator>
#include <QtCore/QSet>

#include <functional>
#include <memory>

// The endpoint's state where application code destroys it at once, which QML
// cannot do: from a bound slot and from each of its own signals, in both
// roles. Every case ends with the element gone and nothing touched after.
class Listener : public QObject
{
    Q_OBJECT

public:
    std::function<void()> onPing;

public Q_SLOTS:
    void ping(const QVariant &value)
    {
        pings.append(value);
        if (onPing)
            onPing();
    }

public:
    QVariantList pings;
};

class tst_Endpoint : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { MVQT_VERIFY_NO_LEFTOVERS(); }
    void cleanup() { MVQT_VERIFY_NO_LEFTOVERS(); }

    void serverSlotDeletesTheEndpoint();
    void currentClientChangesOncePerSender();
    void serverSignalDeletesTheEndpoint_data();
    void serverSignalDeletesTheEndpoint();
    void clientSlotDeletesTheEndpoint();
    void clientLossDeletesTheEndpoint_data();
    void clientLossDeletesTheEndpoint();
    void reconnectWaitsDouble();
    void reconnectWaitsAreJittered_data();
    void reconnectWaitsAreJittered();

private:
    // An endpoint listening on loopback with listener bound under "ping" and
    // one raw client connected; null on failure.
    MorvaneEndpoint *startServer(Listener *listener, RawPeer *client);
};

MorvaneEndpoint *tst_Endpoint::startServer(Listener *listener, RawPeer *client)
{
    auto *endpoint = new MorvaneEndpoint;
    QSignalSpy accepted(endpoint, &MorvanePlugin::clientConnected);
    if (!endpoint->connectSlot(QStringLiteral("ping"), listener, "ping(QVariant)", Qt::AutoConnection) ||
        !endpoint->listen(QStringLiteral("127.0.0.1"), 0) || !client->connectTo(quint16(endpoint->port())) ||
        !(accepted.size() > 0 || accepted.wait(FixtureTimeoutMs))) {
        delete endpoint;
        return nullptr;
    }
    // The endpoint's first frame on every connection.
    if (!client->waitForMessages(1) || client->takeFirst().first != QLatin1String("@hello")) {
        delete endpoint;
        return nullptr;
    }
    return endpoint;
}

void tst_Endpoint::serverSlotDeletesTheEndpoint()
{
    Listener listener;
    RawPeer client;
    QPointer<MorvaneEndpoint> endpoint = startServer(&listener, &client);
    QVERIFY(endpoint);
    const qulonglong id = endpoint->clientIdList().value(0).toULongLong();
    qulonglong seen = 0;
    listener.onPing = [&] {
        seen = endpoint->currentClient();
        delete endpoint.data();
    };
    QSignalSpy changes(endpoint.data(), &MorvaneEndpoint::currentClientChanged);

    // Two frames in one read: the second must not be dispatched.
    MvQtDataStreamSignalSerializer serializer;
    client.send(serializer.serialize(QStringLiteral("ping"), 1) + serializer.serialize(QStringLiteral("ping"), 2));
    QTRY_VERIFY_WITH_TIMEOUT(!endpoint, FixtureTimeoutMs);
    QCOMPARE(seen, id);
    QCOMPARE(changes.size(), 1);
    QCOMPARE(listener.pings, QVariantList {1});
    QVERIFY(client.waitForDisconnected());
}

// A burst from one client is one change to its id and one back to 0, not two
// per message; every message still sees the sender.
void tst_Endpoint::currentClientChangesOncePerSender()
{
    Listener listener;
    RawPeer client;
    std::unique_ptr<MorvaneEndpoint> endpoint(startServer(&listener, &client));
    QVERIFY(endpoint);
    const qulonglong id = endpoint->clientIdList().value(0).toULongLong();
    QList<qulonglong> seen;
    listener.onPing = [&] { seen.append(endpoint->currentClient()); };
    QList<qulonglong> announced;
    QObject::connect(endpoint.get(), &MorvaneEndpoint::currentClientChanged,
                     [&] { announced.append(endpoint->currentClient()); });

    constexpr int burst = 10;
    MvQtDataStreamSignalSerializer serializer;
    QByteArray frames;
    for (int i = 0; i < burst; ++i)
        frames += serializer.serialize(QStringLiteral("ping"), i);
    // One small write on loopback arrives as one read.
    client.send(frames);
    QTRY_COMPARE_WITH_TIMEOUT(listener.pings.size(), burst, FixtureTimeoutMs);
    QCOMPARE(seen, QVector<qulonglong>(burst, id).toList());
    QCOMPARE(announced, (QList<qulonglong> {id, 0}));
    QCOMPARE(endpoint->currentClient(), qulonglong(0));
}

void tst_Endpoint::serverSignalDeletesTheEndpoint_data()
{
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QByteArray>("frame"); // empty: the client goes
    MvQtDataStreamSignalSerializer serializer;
    QTest::newRow("currentClientChanged")
        << QStringLiteral("currentClientChanged") << serializer.serialize(QStringLiteral("ping"), 1);
    QTest::newRow("errorOccurred on invalid data")
        << QStringLiteral("errorOccurred") << QByteArray::fromHex("0100000000");
    QTest::newRow("clientCountChanged on a loss") << QStringLiteral("clientCountChanged") << QByteArray();
}

void tst_Endpoint::serverSignalDeletesTheEndpoint()
{
    QFETCH(QString, signal);
    QFETCH(QByteArray, frame);
    Listener listener;
    RawPeer client;
    QPointer<MorvaneEndpoint> endpoint = startServer(&listener, &client);
    QVERIFY(endpoint);
    // At once, from inside the element's own loops, which must notice.
    const auto kill = [&] { delete endpoint.data(); };
    if (signal == QLatin1String("currentClientChanged"))
        QObject::connect(endpoint.data(), &MorvaneEndpoint::currentClientChanged, kill);
    else if (signal == QLatin1String("errorOccurred"))
        QObject::connect(endpoint.data(), &MorvaneEndpoint::errorOccurred, kill);
    else
        QObject::connect(endpoint.data(), &MorvaneEndpoint::clientCountChanged, kill);

    if (frame.isEmpty()) {
        client.socket()->abort();
    } else {
        if (signal == QLatin1String("errorOccurred"))
            QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin: Invalid data received; disconnecting");
        client.send(frame);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!endpoint, FixtureTimeoutMs);
    QVERIFY(listener.pings.isEmpty());
}

void tst_Endpoint::clientSlotDeletesTheEndpoint()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    Listener listener;
    QPointer<MorvaneEndpoint> endpoint = new MorvaneEndpoint;
    QVERIFY(endpoint->connectSlot(QStringLiteral("ping"), &listener, "ping(QVariant)", Qt::AutoConnection));
    endpoint->connect(QStringLiteral("127.0.0.1"), server.serverPort());
    QVERIFY(server.waitForNewConnection(FixtureTimeoutMs));
    RawPeer peer(server.nextPendingConnection());
    QTRY_VERIFY_WITH_TIMEOUT(endpoint->isConnected(), FixtureTimeoutMs);
    QVERIFY(peer.waitForMessages(1));
    QCOMPARE(peer.takeFirst().first, QStringLiteral("@hello"));

    qulonglong seen = 1;
    listener.onPing = [&] {
        seen = endpoint->currentClient();
        delete endpoint.data();
    };
    MvQtDataStreamSignalSerializer serializer;
    peer.send(serializer.serialize(QStringLiteral("ping"), 1) + serializer.serialize(QStringLiteral("ping"), 2));
    QTRY_VERIFY_WITH_TIMEOUT(!endpoint, FixtureTimeoutMs);
    QCOMPARE(seen, qulonglong(0)); // from the server, not from a client
    QCOMPARE(listener.pings, QVariantList {1});
}

void tst_Endpoint::clientLossDeletesTheEndpoint_data()
{
    QTest::addColumn<bool>("fromConnectedChanged");
    QTest::addColumn<int>("reconnectDelay");
    QTest::newRow("connectedChanged") << true << 0;
    QTest::newRow("errorOccurred") << false << 0;
    QTest::newRow("connectedChanged, reconnecting") << true << 10;
    QTest::newRow("errorOccurred, reconnecting") << false << 10;
}

void tst_Endpoint::clientLossDeletesTheEndpoint()
{
    QFETCH(bool, fromConnectedChanged);
    QFETCH(int, reconnectDelay);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QPointer<MorvaneEndpoint> endpoint = new MorvaneEndpoint;
    endpoint->setReconnectDelay(reconnectDelay);
    endpoint->connect(QStringLiteral("127.0.0.1"), server.serverPort());
    QVERIFY(server.waitForNewConnection(FixtureTimeoutMs));
    std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());
    QTRY_VERIFY_WITH_TIMEOUT(endpoint->isConnected(), FixtureTimeoutMs);

    const auto kill = [&] { delete endpoint.data(); };
    if (fromConnectedChanged)
        QObject::connect(endpoint.data(), &MorvaneEndpoint::connectedChanged, kill);
    else
        QObject::connect(endpoint.data(), &MorvaneEndpoint::errorOccurred, kill);
    accepted->abort();
    QTRY_VERIFY_WITH_TIMEOUT(!endpoint, FixtureTimeoutMs);
}

// Refused again and again: each wait is twice the one before, less at most
// its jitter, and the outage is told once. Only lower bounds are checked (a
// timer never fires much early); how late the attempts come is the machine's
// business.
void tst_Endpoint::reconnectWaitsDouble()
{
    constexpr int delay = 40;
    MorvaneEndpoint endpoint;
    endpoint.setReconnectDelay(delay);
    QElapsedTimer clock;
    QList<qint64> failures;
    QObject::connect(&endpoint, &MorvaneEndpoint::errorOccurred, [&] { failures.append(clock.elapsed()); });
    LogRecorder log;
    clock.start();
    endpoint.connect(QStringLiteral("127.0.0.1"), closedLoopbackPort());
    QTRY_VERIFY_WITH_TIMEOUT(failures.size() >= 4, FixtureTimeoutMs);
    endpoint.disconnectServer();

    for (int i = 1; i < 4; ++i) {
        const qint64 wait = failures.at(i) - failures.at(i - 1);
        const qint64 planned = qint64(delay) << (i - 1);
        QVERIFY2(wait >= planned * (100 - MvQtBackoff::JitterPercent) / 100 * 9 / 10,
                 qPrintable(QStringLiteral("wait %1: %2 ms, planned %3 ms").arg(i).arg(wait).arg(planned)));
    }
    int outageWarnings = 0;
    for (const LogRecorder::Line &line : log.lines())
        outageWarnings += line.text.startsWith(QLatin1String("MorvaneEndpoint: no connection to")) ? 1 : 0;
    QCOMPARE(outageWarnings, 1);
}

void tst_Endpoint::reconnectWaitsAreJittered_data()
{
    QTest::addColumn<int>("planned");
    QTest::newRow("1 ms, too short to move") << 1;
    QTest::newRow("the default 300 ms") << 300;
    QTest::newRow("the 30 s ceiling") << MorvaneEndpoint::MaximumReconnectDelayMs;
}

// Within the stated spread, never the same wait for everyone, and a spread
// that is used to both sides: the herd of a restart is broken up.
void tst_Endpoint::reconnectWaitsAreJittered()
{
    QFETCH(int, planned);
    QRandomGenerator random(1234);
    const int spread = planned * MvQtBackoff::JitterPercent / 100;
    QSet<int> seen;
    int shorter = 0;
    int longer = 0;
    for (int i = 0; i < 1000; ++i) {
        const int wait = MvQtBackoff::jittered(planned, random);
        QVERIFY2(wait >= qMax(1, planned - spread) && wait <= planned + spread, qPrintable(QString::number(wait)));
        seen.insert(wait);
        shorter += wait < planned ? 1 : 0;
        longer += wait > planned ? 1 : 0;
    }
    if (spread == 0) {
        QCOMPARE(seen, QSet<int> {planned});
        return;
    }
    QVERIFY(seen.size() > 100);
    QVERIFY(shorter > 300 && longer > 300);
}

QTEST_GUILESS_MAIN(tst_Endpoint)

#include "tst_endpoint.moc"
