#include "servicefixture.h"

#include <QtCore/QDataStream>
#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>

// Talks on one side, listens on the other: the same member names.
class Speaker : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void ping(const QVariant &a, const QVariant &b);
};

class Listener : public QObject
{
    Q_OBJECT
public:
    QList<QVariantList> pings;
    std::function<void()> onPing;
public Q_SLOTS:
    void ping(const QVariant &a, const QVariant &b)
    {
        pings.append({a, b});
        if (onPing)
            onPing();
    }
};

// A property whose setter runs a hook, as a QML binding or handler might.
class Gauge : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariant level READ level WRITE setLevel)
public:
    QVariant level() const { return m_level; }
    void setLevel(const QVariant &level)
    {
        m_level = level;
        ++sets;
        if (onSet)
            onSet();
    }
    int sets = 0;
    std::function<void()> onSet;

private:
    QVariant m_level;
};

// Counts what reaches Qt's message log while it exists.
class LogCounter
{
public:
    LogCounter()
    {
        lines().clear();
        previous = qInstallMessageHandler(&LogCounter::handle);
    }
    ~LogCounter() { qInstallMessageHandler(previous); }
    static QStringList &lines()
    {
        static QStringList all;
        return all;
    }

private:
    static void handle(QtMsgType, const QMessageLogContext &, const QString &message) { lines().append(message); }
    QtMessageHandler previous;
};

// An element in the server role with raw clients attached.
class Server
{
public:
    MorvanePlugin service;
    QList<quint64> ids;
    QList<RawPeer *> peers;

    ~Server() { qDeleteAll(peers); }

    RawPeer *addPeer()
    {
        if (!serverPort(service) && !listenOnFreePort(service))
            return nullptr;
        QSignalSpy connected(&service, &MorvanePlugin::clientConnected);
        auto *peer = new RawPeer;
        peers.append(peer);
        if (!peer->connectTo(serverPort(service)) || !connected.wait(5000))
            return nullptr;
        ids.append(connected.first().first().toULongLong());
        return peer;
    }
};

// A server with one raw client and a bound Probe.
class ProbedServer : public Server
{
public:
    Probe probe;
    RawPeer *peer = nullptr;
    quint16 port = 0;

    // Listening with the probe bound, and no client yet.
    bool listenAndBind()
    {
        port = listenOnFreePort(service);
        return port && service.autoConnect(&probe);
    }
    bool start()
    {
        peer = listenAndBind() ? addPeer() : nullptr;
        return peer;
    }
};

// An element in the client role of a plain QTcpServer.
class Upstream
{
public:
    QTcpServer server;
    QTcpSocket *socket = nullptr;
    RawPeer reader; // decodes what arrives on socket

    bool accept(MorvanePlugin &service)
    {
        if (!server.listen(QHostAddress::LocalHost, 0))
            return false;
        service.connect(QStringLiteral("127.0.0.1"), server.serverPort());
        if (!(server.hasPendingConnections() || server.waitForNewConnection(5000)))
            return false;
        socket = server.nextPendingConnection();
        QObject::connect(socket, &QIODevice::readyRead, &reader, [this] {
            reader.buffer.append(socket->readAll());
            while (reader.buffer.status(reader.serializer) == MvQtAbstractSignalSerializer::CompleteFrame)
                reader.messages.append(reader.buffer.takeFrame(reader.serializer));
            reader.buffer.compact();
        });
        return service.isClient();
    }
    void send(const QByteArray &bytes)
    {
        socket->write(bytes);
        socket->flush();
    }
};

class tst_ServiceMessages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { qunsetenv("MVQT_RPCSERVICE_DEBUG"); }

    void twoElementsTalkBothWays();
    void propertyEchoesBack();
    void everyClientGetsTheSameBytes();
    void javaScriptValuesTravelAsPlainData();
    void bothRolesAndNoRole();
    void callToListedClients();
    void outgoingDebugLines();

    void incomingFrames_data();
    void incomingFrames();
    void oversizedOrNegativeLengthDropsClient_data();
    void oversizedOrNegativeLengthDropsClient();
    void invalidDataFromServerDropsIt();
    void slotArgumentsAndFailures();
    void largeBurstInOneRead();
    void slotDropsItsOwnClient();
    void connectFromSlotInvokedByServer();
    void bytesWaitingWhenSocketIsSet();
    void elementDestroyedByDispatch_data();
    void elementDestroyedByDispatch();
    void clientConnectedHandlerRunsEventLoop();
    void clientConnectedHandlerDropsClient();
    void dataSentRightAfterConnecting();
    void incomingDebugLines();
};

void tst_ServiceMessages::twoElementsTalkBothWays()
{
    MorvanePlugin server;
    const quint16 port = listenOnFreePort(server);
    QVERIFY(port);
    MorvanePlugin client;
    QSignalSpy connected(&client, &MorvanePlugin::connectedToServer);
    QSignalSpy accepted(&server, &MorvanePlugin::clientConnected);
    client.connect(QStringLiteral("127.0.0.1"), port);
    QVERIFY(connected.wait(5000));
    QTRY_COMPARE_WITH_TIMEOUT(accepted.size(), 1, 5000);

    Speaker serverSpeaker, clientSpeaker;
    Listener serverListener, clientListener;
    Probe serverProbe, clientProbe;
    QVERIFY(server.autoConnect(QList<QObject *> {&serverSpeaker}) == false); // no children, still bound
    QVERIFY(server.autoConnect(&serverListener));
    QVERIFY(server.autoConnect(&serverProbe));
    QVERIFY(client.autoConnect(&clientSpeaker));
    QVERIFY(client.autoConnect(&clientListener));
    QVERIFY(client.autoConnect(&clientProbe));

    const QVariantMap map {{QStringLiteral("k"), 1.5}};
    Q_EMIT clientSpeaker.ping(QStringLiteral("héllo"), QVariantList {1, QStringLiteral("two")});
    QTRY_COMPARE_WITH_TIMEOUT(serverListener.pings.size(), 1, 5000);
    QCOMPARE(serverListener.pings.first(),
             QVariantList({QStringLiteral("héllo"), QVariantList {1, QStringLiteral("two")}}));
    Q_EMIT serverSpeaker.ping(map, QVariant());
    QTRY_COMPARE_WITH_TIMEOUT(clientListener.pings.size(), 1, 5000);
    QCOMPARE(clientListener.pings.first(), QVariantList({map, QVariant()}));

    // The server forwards its property; the client follows.
    serverProbe.setLevel(QStringLiteral("high"));
    QTRY_COMPARE_WITH_TIMEOUT(clientProbe.level(), QVariant(QStringLiteral("high")), 5000);
}

void tst_ServiceMessages::propertyEchoesBack()
{
    Server fixture;
    RawPeer *sender = fixture.addPeer();
    RawPeer *other = fixture.addPeer();
    QVERIFY(sender && other);
    Probe probe;
    QVERIFY(fixture.service.autoConnect(&probe));
    sender->sendMessage(QStringLiteral("level"), 5);
    QTRY_COMPARE_WITH_TIMEOUT(probe.level(), QVariant(5), 5000);
    // No echo suppression: the sender hears its own value back.
    QVERIFY(sender->waitForMessages(1));
    QVERIFY(other->waitForMessages(1));
    QCOMPARE(sender->messages.first(), MvQtMessage(QStringLiteral("level"), {5}));
    QCOMPARE(other->messages.first(), MvQtMessage(QStringLiteral("level"), {5}));
}

void tst_ServiceMessages::everyClientGetsTheSameBytes()
{
    Server fixture;
    RawPeer *a = fixture.addPeer();
    RawPeer *b = fixture.addPeer();
    QVERIFY(a && b);
    fixture.service.call(QStringLiteral("abc"), 1);
    QVERIFY(a->waitForMessages(1));
    QVERIFY(b->waitForMessages(1));
    QCOMPARE(a->received,
             QByteArray::fromHex("11000000"
                                 "00000003"
                                 "616263"
                                 "01"
                                 "00000002"
                                 "00"
                                 "00000001"));
    QCOMPARE(b->received, a->received);
}

void tst_ServiceMessages::javaScriptValuesTravelAsPlainData()
{
    Server fixture;
    RawPeer *peer = fixture.addPeer();
    QVERIFY(peer);
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQml 2.12\n"
                      "QtObject {\n"
                      "    signal sent(var list, var object, var number)\n"
                      "    function go() { sent([1, 'two', [3]], {k: 'v'}, 4) }\n"
                      "}\n",
                      QUrl());
    QScopedPointer<QObject> object(component.create());
    QVERIFY2(object, qPrintable(component.errorString()));
    QVERIFY(fixture.service.autoConnect(object.data()));
    QVERIFY(QMetaObject::invokeMethod(object.data(), "go"));
    QVERIFY(peer->waitForMessages(1));
    const QVariantList values = peer->messages.first().second;
    QCOMPARE(values.size(), 3);
    // Readable by a peer without a QML engine: no QJSValue on the wire.
    QCOMPARE(values.at(0).userType(), int(QMetaType::QVariantList));
    QCOMPARE(values.at(0), QVariant(QVariantList {1, QStringLiteral("two"), QVariantList {3}}));
    QCOMPARE(values.at(1), QVariant(QVariantMap {{QStringLiteral("k"), QStringLiteral("v")}}));
    QCOMPARE(values.at(2), QVariant(4));
}

void tst_ServiceMessages::bothRolesAndNoRole()
{
    {
        qputenv("MVQT_RPCSERVICE_DEBUG", "1");
        MorvanePlugin idle;
        qunsetenv("MVQT_RPCSERVICE_DEBUG");
        LogCounter log;
        idle.call(QStringLiteral("nowhere"), 1);
        QVERIFY(LogCounter::lines().isEmpty()); // not even a debug line
    }
    Server fixture;
    RawPeer *client = fixture.addPeer();
    QVERIFY(client);
    Upstream upstream;
    QVERIFY(upstream.accept(fixture.service));
    fixture.service.call(QStringLiteral("both"), 2);
    QVERIFY(client->waitForMessages(1));
    QVERIFY(upstream.reader.waitForMessages(1));
    QCOMPARE(upstream.reader.messages.first(), client->messages.first());
}

void tst_ServiceMessages::callToListedClients()
{
    Server fixture;
    RawPeer *a = fixture.addPeer();
    RawPeer *b = fixture.addPeer();
    QVERIFY(a && b);
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin::call: client ID not connected");
    fixture.service.call(QList<quint64> {5, fixture.ids.at(1)}, QStringLiteral("only"), 1);
    QVERIFY(b->waitForMessages(1));
    QTest::qWait(50);
    QVERIFY(a->messages.isEmpty());

    // A message no receiver would accept is not sent at all.
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin::call: message too large to send: \"huge\"");
    fixture.service.call(QStringLiteral("huge"), QByteArray(int(MvQtAbstractSignalSerializer::MaximumFrameSize), 'x'));
    fixture.service.call(QStringLiteral("after"));
    QVERIFY(a->waitForMessages(1));
    QCOMPARE(a->messages.first().first, QStringLiteral("after"));
}

void tst_ServiceMessages::outgoingDebugLines()
{
    qputenv("MVQT_RPCSERVICE_DEBUG", "1");
    Server fixture;
    qunsetenv("MVQT_RPCSERVICE_DEBUG");
    QVERIFY(fixture.addPeer() && fixture.addPeer());
    QTest::ignoreMessage(QtDebugMsg,
                         QRegularExpression(QStringLiteral("^MorvanePlugin: calling \"x\" on \\(\\d+, \\d+\\) with "
                                                           "parameters QVariant\\(int, 1\\) QVariant\\(Invalid\\)")));
    fixture.service.call(QStringLiteral("x"), 1);

    Probe probe;
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^MorvanePlugin::autoConnect: found ")));
    for (int i = 0; i < 9; ++i) // the other members' found-lines and the two connecting-lines
        QTest::ignoreMessage(QtDebugMsg,
                             QRegularExpression(QStringLiteral("^MorvanePlugin::(autoConnect|connectProperty)")));
    fixture.service.autoConnect(&probe);
    QTest::ignoreMessage(QtDebugMsg,
                         "MorvanePlugin::propertyValueChanged: Server sending property:  level on channel  "
                         "\"level\"  with value  QVariant(int, 4)");
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^MorvanePlugin: calling \"level\" on ")));
    probe.setLevel(4);
}

void tst_ServiceMessages::incomingFrames_data()
{
    MvQtDataStreamSignalSerializer s;
    const QByteArray first = s.serialize(QStringLiteral("one"), 1);
    const QByteArray second = s.serialize(QStringLiteral("one"), 2);
    const QByteArray emptyNameWithValue = s.serialize(QString(), 9);

    QTest::addColumn<QList<QByteArray>>("writes");
    QTest::addColumn<QVariantList>("dispatched");
    QTest::addColumn<bool>("dropped");

    QTest::newRow("two frames in one read") << QList<QByteArray> {first + second} << QVariantList {1, 2} << false;
    QList<QByteArray> bytewise;
    for (char c : first + second)
        bytewise.append(QByteArray(1, c));
    QTest::newRow("split byte by byte") << bytewise << QVariantList {1, 2} << false;
    QTest::newRow("empty frame skipped") << QList<QByteArray> {QByteArray::fromHex("00000000") + first}
                                         << QVariantList {1} << false;
    QTest::newRow("name without values skipped")
        << QList<QByteArray> {s.serialize(QString()) + first} << QVariantList {1} << false;
    QTest::newRow("body of one zero byte")
        << QList<QByteArray> {first + frameOf(QByteArray(1, '\0')) + second} << QVariantList {1} << true;
    QTest::newRow("empty name with values")
        << QList<QByteArray> {first + emptyNameWithValue + second} << QVariantList {1} << true;
    QTest::newRow("unfinished frame waits") << QList<QByteArray> {first + second.left(7)} << QVariantList {1} << false;
}

void tst_ServiceMessages::incomingFrames()
{
    QFETCH(QList<QByteArray>, writes);
    QFETCH(QVariantList, dispatched);
    QFETCH(bool, dropped);
    ProbedServer fixture;
    QVERIFY(fixture.start());
    RawPeer *peer = fixture.peer;
    Probe &probe = fixture.probe;
    QSignalSpy gone(&fixture.service, &MorvanePlugin::clientDisconnected);
    if (dropped) {
        QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin: Invalid data received; disconnecting");
        expectClientDropLog();
    }
    for (const QByteArray &bytes : qAsConst(writes)) {
        peer->send(bytes);
        if (writes.size() > 1)
            QTest::qWait(1);
    }
    QTRY_COMPARE_WITH_TIMEOUT(probe.calls.size(), dispatched.size(), 5000);
    if (dropped) {
        QTRY_COMPARE_WITH_TIMEOUT(gone.size(), 1, 5000);
        QVERIFY(peer->waitForDisconnected());
    }
    QTest::qWait(50);
    QVariantList values;
    for (const QVariantList &call : qAsConst(probe.calls))
        values.append(call.first());
    QCOMPARE(values, dispatched);
    QCOMPARE(gone.size(), dropped ? 1 : 0);
}

void tst_ServiceMessages::oversizedOrNegativeLengthDropsClient_data()
{
    QTest::addColumn<QByteArray>("prefix");
    QTest::newRow("negative") << QByteArray::fromHex("ffffffff");
    QTest::newRow("above the maximum") << QByteArray::fromHex("01000001"); // 16 MiB + 1, little-endian
}

void tst_ServiceMessages::oversizedOrNegativeLengthDropsClient()
{
    QFETCH(QByteArray, prefix);
    Server fixture;
    RawPeer *peer = fixture.addPeer();
    QVERIFY(peer);
    QSignalSpy gone(&fixture.service, &MorvanePlugin::clientDisconnected);
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin: Invalid data received; disconnecting");
    expectClientDropLog();
    peer->send(prefix + QByteArray(64, 'x'));
    QVERIFY(gone.wait(5000));
    QVERIFY(peer->waitForDisconnected());
}

void tst_ServiceMessages::invalidDataFromServerDropsIt()
{
    MorvanePlugin service;
    Probe probe;
    service.autoConnect(&probe);
    Upstream upstream;
    QVERIFY(upstream.accept(service));
    QSignalSpy disconnected(&service, &MorvanePlugin::disconnectedFromServer);
    QTest::ignoreMessage(QtWarningMsg, "MorvanePlugin: Invalid data received; disconnecting");
    MvQtDataStreamSignalSerializer s;
    upstream.send(s.serialize(QStringLiteral("one"), 1) + frameOf(QByteArray(1, '\0')) +
                  s.serialize(QStringLiteral("one"), 2));
    QTRY_VERIFY_WITH_TIMEOUT(!service.isClient(), 5000);
    QCOMPARE(probe.calls, QList<QVariantList> {{1}});
    QTRY_COMPARE_WITH_TIMEOUT(upstream.socket->state(), QAbstractSocket::UnconnectedState, 5000);
    QCOMPARE(disconnected.size(), 0); // dropped by us, not lost
}

void tst_ServiceMessages::slotArgumentsAndFailures()
{
    ProbedServer fixture;
    QVERIFY(fixture.start());
    RawPeer *peer = fixture.peer;
    Probe &probe = fixture.probe;
    MvQtDataStreamSignalSerializer s;
    QVariant ten[10];
    for (int i = 0; i < 10; ++i)
        ten[i] = i;
    // Ten values: the frame writer stops at eight, so write it by hand.
    QByteArray body;
    QDataStream stream(&body, QIODevice::WriteOnly);
    stream << QByteArray("start") << qint8(10);
    for (const QVariant &value : ten)
        stream << value;
    peer->send(frameOf(body));
    peer->sendMessage(QStringLiteral("start"), 1, 2, 3);
    peer->sendMessage(QStringLiteral("start"), 1);
    QTRY_COMPARE_WITH_TIMEOUT(probe.calls.size(), 3, 5000);
    QCOMPARE(probe.calls.at(0), QVariantList({0, 1}));
    QCOMPARE(probe.calls.at(1), QVariantList({1, 2}));
    QCOMPARE(probe.calls.at(2), QVariantList({1, QVariant()}));

    // A slot with other parameter types than QVariant cannot be reached.
    QTest::ignoreMessage(QtWarningMsg,
                         "QMetaObject::invokeMethod: No such method Probe::typed(QVariant)\n"
                         "Candidates are:\n    typed(int)");
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^MorvanePlugin: invokeMethod for  Probe\\(0x[0-9a-f]+\\) "
                                                           ":: \"typed\"  failed$")));
    peer->sendMessage(QStringLiteral("typed"), 1);
    peer->sendMessage(QStringLiteral("one"), QStringLiteral("marker"));
    QTRY_COMPARE_WITH_TIMEOUT(probe.calls.size(), 4, 5000);
    QCOMPARE(probe.calls.last(), QVariantList {QStringLiteral("marker")});
}

void tst_ServiceMessages::largeBurstInOneRead()
{
    ProbedServer fixture;
    QVERIFY(fixture.start());
    RawPeer *peer = fixture.peer;
    Probe &probe = fixture.probe;
    MvQtDataStreamSignalSerializer s;
    const int count = 20000;
    QByteArray burst;
    for (int i = 0; i < count; ++i)
        burst += s.serialize(QStringLiteral("one"), i);
    peer->send(burst);
    QTRY_COMPARE_WITH_TIMEOUT(probe.calls.size(), count, 20000);
    for (int i = 0; i < count; ++i)
        QCOMPARE(probe.calls.at(i).first().toInt(), i);
}

void tst_ServiceMessages::slotDropsItsOwnClient()
{
    Server fixture;
    RawPeer *peer = fixture.addPeer();
    QVERIFY(peer);
    Listener listener;
    QVERIFY(fixture.service.autoConnect(&listener));
    const quint64 id = fixture.ids.first();
    listener.onPing = [&] { fixture.service.disconnectClient(id); };
    QSignalSpy gone(&fixture.service, &MorvanePlugin::clientDisconnected);
    MvQtDataStreamSignalSerializer s;
    expectClientDropLog();
    peer->send(s.serialize(QStringLiteral("ping"), 1) + s.serialize(QStringLiteral("ping"), 2));
    QVERIFY(gone.wait(5000));
    QVERIFY(peer->waitForDisconnected());
    QTest::qWait(50);
    QCOMPARE(listener.pings.size(), 1); // the second frame went with the client
}

void tst_ServiceMessages::connectFromSlotInvokedByServer()
{
    MorvanePlugin service;
    Listener listener;
    QVERIFY(service.autoConnect(&listener));
    Upstream first;
    QVERIFY(first.accept(service));
    QTcpServer second;
    QVERIFY(second.listen(QHostAddress::LocalHost, 0));
    listener.onPing = [&] { service.connect(QStringLiteral("127.0.0.1"), second.serverPort()); };
    MvQtDataStreamSignalSerializer s;
    // The rest of the read belongs to the old server and is not dispatched.
    first.send(s.serialize(QStringLiteral("ping"), 1) + s.serialize(QStringLiteral("ping"), 2));
    QTRY_COMPARE_WITH_TIMEOUT(listener.pings.size(), 1, 5000);
    QVERIFY((second.hasPendingConnections() || second.waitForNewConnection(5000)));
    QTcpSocket *peer = second.nextPendingConnection();
    listener.onPing = nullptr;
    peer->write(s.serialize(QStringLiteral("ping"), 3));
    QTRY_COMPARE_WITH_TIMEOUT(listener.pings.size(), 2, 5000);
    QCOMPARE(listener.pings.last().first(), QVariant(3));
    QVERIFY(service.isClient());
}

void tst_ServiceMessages::bytesWaitingWhenSocketIsSet()
{
    QTcpServer upstream;
    QVERIFY(upstream.listen(QHostAddress::LocalHost, 0));
    QTcpServer second;
    QVERIFY(second.listen(QHostAddress::LocalHost, 0));
    QPointer<QTcpSocket> socket = new QTcpSocket;
    socket->connectToHost(QHostAddress::LocalHost, upstream.serverPort());
    QVERIFY(socket->waitForConnected(5000));
    QVERIFY(upstream.hasPendingConnections() || upstream.waitForNewConnection(5000));
    MvQtDataStreamSignalSerializer s;
    QTcpSocket *sender = upstream.nextPendingConnection();
    sender->write(s.serialize(QStringLiteral("ping"), 1));
    QVERIFY(sender->waitForBytesWritten(5000));
    QVERIFY(socket->waitForReadyRead(5000));

    MorvanePlugin service;
    Listener listener;
    QVERIFY(service.autoConnect(&listener));
    // The waiting message replaces the socket that is being set.
    listener.onPing = [&] { service.connect(QStringLiteral("127.0.0.1"), second.serverPort()); };
    service.setServerSocket(socket);
    QCOMPARE(listener.pings.size(), 1);
    QVERIFY(socket); // released later, not under its own delivery
    QTRY_VERIFY_WITH_TIMEOUT(socket.isNull(), 5000);
    QVERIFY(service.isClient());
}

void tst_ServiceMessages::elementDestroyedByDispatch_data()
{
    QTest::addColumn<bool>("fromServer");
    QTest::addColumn<bool>("bySetter");
    QTest::newRow("slot, message from a client") << false << false;
    QTest::newRow("setter, message from a client") << false << true;
    QTest::newRow("slot, message from the server") << true << false;
    QTest::newRow("setter, message from the server") << true << true;
}

// Application code that a message runs may destroy the element itself; the
// rest of the read must then not be touched.
void tst_ServiceMessages::elementDestroyedByDispatch()
{
    QFETCH(bool, fromServer);
    QFETCH(bool, bySetter);
    auto *service = new MorvanePlugin;
    QPointer<MorvanePlugin> alive(service);
    Listener listener;
    Listener second; // bound under the same name after the first
    Gauge gauge;
    Gauge secondGauge;
    listener.onPing = [&] { delete service; };
    gauge.onSet = [&] { delete service; };
    QVERIFY(service->connectSlot(QStringLiteral("ping"), &listener, "ping(QVariant,QVariant)", Qt::AutoConnection));
    QVERIFY(service->connectSlot(QStringLiteral("ping"), &second, "ping(QVariant,QVariant)", Qt::AutoConnection));
    QVERIFY(service->connectProperty(&gauge, "level", Qt::AutoConnection));
    QVERIFY(service->connectProperty(&secondGauge, "level", Qt::AutoConnection));

    MvQtDataStreamSignalSerializer s;
    const QString name = bySetter ? QStringLiteral("level") : QStringLiteral("ping");
    const QByteArray frames = s.serialize(name, 1) + s.serialize(name, 2);
    QScopedPointer<Upstream> upstream;
    QScopedPointer<RawPeer> peer;
    if (fromServer) {
        upstream.reset(new Upstream);
        QVERIFY(upstream->accept(*service));
        upstream->send(frames);
    } else {
        const quint16 port = listenOnFreePort(*service);
        QVERIFY(port);
        peer.reset(new RawPeer);
        QSignalSpy connected(service, &MorvanePlugin::clientConnected);
        QVERIFY(peer->connectTo(port));
        QVERIFY(connected.wait(5000));
        peer->send(frames);
    }
    QTRY_VERIFY_WITH_TIMEOUT(alive.isNull(), 5000);
    QTest::qWait(50);
    QCOMPARE(bySetter ? gauge.sets : listener.pings.size(), 1);
    QCOMPARE(bySetter ? secondGauge.sets : second.pings.size(), 0);
    if (peer)
        QVERIFY(peer->waitForDisconnected());
    else
        QTRY_COMPARE_WITH_TIMEOUT(upstream->socket->state(), QAbstractSocket::UnconnectedState, 5000);
}

void tst_ServiceMessages::clientConnectedHandlerRunsEventLoop()
{
    ProbedServer fixture;
    QVERIFY(fixture.listenAndBind());
    MorvanePlugin &service = fixture.service;
    Probe &probe = fixture.probe;
    const quint16 port = fixture.port;
    MvQtDataStreamSignalSerializer s;
    const QByteArray frames = s.serialize(QStringLiteral("one"), 1) + s.serialize(QStringLiteral("one"), 2);
    RawPeer peer;
    // The handler waits, as a dialog would; the client's first bytes come
    // in meanwhile and must not be lost when the handler returns.
    QObject::connect(&service, &MorvanePlugin::clientConnected, &service, [&] {
        peer.send(frames.left(7));
        QTest::qWait(200);
    });
    QVERIFY(peer.connectTo(port));
    QTRY_VERIFY_WITH_TIMEOUT(!service.clients().isEmpty(), 5000);
    QTest::qWait(250);
    peer.send(frames.mid(7));
    QTRY_COMPARE_WITH_TIMEOUT(probe.calls.size(), 2, 5000);
    QCOMPARE(probe.calls, QList<QVariantList>({{1}, {2}}));
    QCOMPARE(service.clients().size(), 1);
}

void tst_ServiceMessages::clientConnectedHandlerDropsClient()
{
    ProbedServer fixture;
    QVERIFY(fixture.listenAndBind());
    MorvanePlugin &service = fixture.service;
    Probe &probe = fixture.probe;
    const quint16 port = fixture.port;
    QSignalSpy gone(&service, &MorvanePlugin::clientDisconnected);
    QObject::connect(&service, &MorvanePlugin::clientConnected, &service,
                     [&](qulonglong id) { service.disconnectClient(id); });
    // The socket's own report is not routed yet while it is being announced,
    // so the drop is logged once.
    expectClientDropLog(false);
    MvQtDataStreamSignalSerializer s;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(socket.waitForConnected(5000));
    socket.write(s.serialize(QStringLiteral("one"), 1));
    QVERIFY(gone.wait(5000));
    QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 5000);
    QTest::qWait(50);
    QCOMPARE(gone.size(), 1);
    QVERIFY(probe.calls.isEmpty());
    QVERIFY(!service.isServer() || service.clients().isEmpty());
}

void tst_ServiceMessages::dataSentRightAfterConnecting()
{
    ProbedServer fixture;
    QVERIFY(fixture.listenAndBind());
    MorvanePlugin &service = fixture.service;
    Probe &probe = fixture.probe;
    const quint16 port = fixture.port;
    MvQtDataStreamSignalSerializer s;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(socket.waitForConnected(5000));
    socket.write(s.serialize(QStringLiteral("one"), 1));
    QVERIFY(socket.waitForBytesWritten(5000));
    QTRY_COMPARE_WITH_TIMEOUT(probe.calls.size(), 1, 5000);
}

void tst_ServiceMessages::incomingDebugLines()
{
    qputenv("MVQT_RPCSERVICE_DEBUG", "1");
    Server fixture;
    qunsetenv("MVQT_RPCSERVICE_DEBUG");
    RawPeer *peer = fixture.addPeer();
    QVERIFY(peer);
    Listener listener;
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^MorvanePlugin::autoConnect: found slot")));
    fixture.service.autoConnect(&listener);
    const QString id = QString::number(fixture.ids.first());
    QTest::ignoreMessage(QtDebugMsg,
                         qPrintable(QStringLiteral("MorvanePlugin::dispatching from:  %1   \"ping\"").arg(id)));
    QTest::ignoreMessage(QtDebugMsg,
                         qPrintable(QStringLiteral("MorvanePlugin::dispatch from client  %1  with name  "
                                                   "\"ping\"  and value  QVariant(int, 1)")
                                        .arg(id)));
    QTest::ignoreMessage(QtDebugMsg, "MorvanePlugin::property:  \"ping\"  not found ");
    QTest::ignoreMessage(QtDebugMsg,
                         QRegularExpression(QStringLiteral("^MorvanePlugin: received \"ping\" - invoking "
                                                           "Listener\\(0x[0-9a-f]+\\) ping Qt::AutoConnection %1 "
                                                           "QVariant\\(int, 1\\) QVariant\\(Invalid\\)")
                                                .arg(id)));
    peer->sendMessage(QStringLiteral("ping"), 1);
    QTRY_COMPARE_WITH_TIMEOUT(listener.pings.size(), 1, 5000);
}

QTEST_GUILESS_MAIN(tst_ServiceMessages)
#include "tst_servicemessages.moc"
