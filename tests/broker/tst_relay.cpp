// SPDX-License-Identifier: BSD-3-Clause
// Relays bridged by NATS, against real nats-server processes and real
// morvane-relay processes: a server application and unchanged clients in
// QML, what reaches whom, catch-up, and the faults of docs/scale-out.md.

#include "natsfixture.h"

#include <QtCore/QRegularExpression>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtTest/QtTest>

#include <csignal>
#include <sys/types.h>

namespace {

const char serverDocument[] = R"(
import QtQml 2.15
import Morvane 2.2
QtObject {
    id: root
    property int joined: 0
    property int left: 0
    property var clientIds: []
    property string lastReport: ""
    property double lastReportFrom: 0
    property string lastError: ""
    property QtObject state: QtObject {
        property int level: %LEVEL%
        property string label: ""
        function report(text) { root.lastReport = text; root.lastReportFrom = root.endpoint.currentClient }
        function add(a, b) { return a + b }
    }
    property var answer
    function tell(id, text) { endpoint.sendTo(id, "note", text) }
    function ask(id, x) {
        endpoint.callTo(id, "twice", x).then(function (result) { root.answer = result },
                                             function (error) { root.lastError = "call: " + error.code })
    }
    property MorvaneEndpoint endpoint: MorvaneEndpoint {
        broker: "%BROKER%"
        objects: [root.state]
        onClientConnected: { root.joined++; var ids = root.clientIds; ids.push(id); root.clientIds = ids }
        onClientDisconnected: root.left++
        onErrorOccurred: root.lastError = message
    }
}
)";

// An ordinary 2.2 client: it knows several relays and moves to the next one
// when its connection ends.
const char clientDocument[] = R"(
import QtQml 2.15
import Morvane 2.2
QtObject {
    id: root
    property var ports: [%PORTS%]
    property int next: 0
    property string lastNote: ""
    property int sum: 0
    property int connections: 0
    property QtObject mirror: QtObject {
        property int level: -1
        property string label: ""
        signal report(string text)
        function note(text) { root.lastNote = text }
        function twice(x) { return 2 * x }
    }
    function connectNext() { endpoint.connect("127.0.0.1", ports[next % ports.length]); next++ }
    function report(text) { mirror.report(text) }
    function callAdd() { endpoint.callServer("add", 2, 3).then(function (result) { root.sum = result }) }
    property Timer retry: Timer { interval: 100; onTriggered: root.connectNext() }
    property MorvaneEndpoint endpoint: MorvaneEndpoint {
        objects: [root.mirror]
        onConnectedChanged: { if (connected) root.connections++; else root.retry.start() }
    }
    Component.onCompleted: connectNext()
}
)";

QVariant valueAt(QObject *object, const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('.'));
    for (int i = 0; object && i < parts.size() - 1; ++i)
        object = object->property(parts.at(i).toUtf8()).value<QObject *>();
    return object ? object->property(parts.last().toUtf8()) : QVariant();
}

} // namespace

class tst_Relay : public QObject
{
    Q_OBJECT

private:
    QQmlEngine *m_engine = nullptr;
    QList<QObject *> m_objects;

    QObject *create(QString text)
    {
        QQmlComponent component(m_engine);
        component.setData(text.toUtf8(), QUrl(QStringLiteral("file:///relaytest.qml")));
        QObject *object = component.create();
        if (!object)
            qWarning() << component.errors();
        m_objects.append(object);
        return object;
    }
    QObject *createServer(const QString &broker, int level)
    {
        return create(QString::fromLatin1(serverDocument)
                          .replace(QLatin1String("%BROKER%"), broker)
                          .replace(QLatin1String("%LEVEL%"), QString::number(level)));
    }
    QObject *createClient(const QList<quint16> &ports)
    {
        QStringList list;
        for (quint16 port : ports)
            list << QString::number(port);
        return create(
            QString::fromLatin1(clientDocument).replace(QLatin1String("%PORTS%"), list.join(QLatin1Char(','))));
    }
    static void setLevel(QObject *server, int level)
    {
        server->property("state").value<QObject *>()->setProperty("level", level);
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!haveNatsServer())
            QSKIP("nats-server is not installed (tools/install-deps installs it)");
    }
    void init()
    {
        m_engine = new QQmlEngine;
        m_engine->addImportPath(QStringLiteral(MORVANE_QML_DIR));
    }
    void cleanup()
    {
        qDeleteAll(m_objects);
        m_objects.clear();
        delete m_engine;
    }

    // Both ways through two relays: property changes and catch-up, a client's
    // message with its id, sendTo one client, and a call.
    void carriesBothWays()
    {
        NatsNode nats;
        QVERIFY(nats.start());
        RelayProcess relayA;
        RelayProcess relayB;
        QVERIFY(relayA.start(nats.url() + QStringLiteral("/t1"), 1));
        QVERIFY(relayB.start(nats.url() + QStringLiteral("/t1"), 2));
        QObject *server = createServer(nats.url() + QStringLiteral("/t1"), 3);
        QVERIFY(server);
        QTRY_VERIFY(valueAt(server, QStringLiteral("endpoint.listening")).toBool());

        QObject *first = createClient({relayA.port});
        QObject *second = createClient({relayB.port});
        // Catch-up: the relays asked the application for its state when they
        // joined, and hand it to clients that come.
        QTRY_COMPARE_WITH_TIMEOUT(valueAt(first, QStringLiteral("mirror.level")).toInt(), 3, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(valueAt(second, QStringLiteral("mirror.level")).toInt(), 3, 10000);
        QTRY_COMPARE(server->property("joined").toInt(), 2);

        setLevel(server, 42);
        QTRY_COMPARE(valueAt(first, QStringLiteral("mirror.level")).toInt(), 42);
        QTRY_COMPARE(valueAt(second, QStringLiteral("mirror.level")).toInt(), 42);

        // A late joiner is served from what the relay has seen.
        QObject *late = createClient({relayA.port});
        QTRY_COMPARE(valueAt(late, QStringLiteral("mirror.level")).toInt(), 42);

        // Ids unique across relays, and currentClient names the sender.
        const QVariantList ids = server->property("clientIds").toList();
        QCOMPARE(ids.size(), 3);
        QMetaObject::invokeMethod(second, "report", Q_ARG(QVariant, QStringLiteral("from B")));
        QTRY_COMPARE(server->property("lastReport").toString(), QStringLiteral("from B"));
        const auto secondId = quint64(server->property("lastReportFrom").toDouble());
        QCOMPARE(secondId >> 32, quint64(2));
        QVERIFY(ids.contains(QVariant(double(secondId))) || ids.contains(QVariant(secondId)));

        QMetaObject::invokeMethod(server, "tell", Q_ARG(QVariant, QVariant(double(secondId))),
                                  Q_ARG(QVariant, QStringLiteral("only you")));
        QTRY_COMPARE(second->property("lastNote").toString(), QStringLiteral("only you"));
        QTest::qWait(200);
        QCOMPARE(first->property("lastNote").toString(), QString());
        QCOMPARE(late->property("lastNote").toString(), QString());

        QMetaObject::invokeMethod(first, "callAdd");
        QTRY_COMPARE(first->property("sum").toInt(), 5);

        // A call from the application to one relayed client comes back with
        // that client's answer.
        QMetaObject::invokeMethod(server, "ask", Q_ARG(QVariant, QVariant(double(secondId))), Q_ARG(QVariant, 21));
        QTRY_COMPARE(server->property("answer").toInt(), 42);
        QCOMPARE(server->property("lastError").toString(), QString());
    }

    void relayLeavesCleanly_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    // A relay ended by a signal tells the application at once that its
    // clients went, well before their missed beats would (3.5 s).
    void relayLeavesCleanly()
    {
        QFETCH(int, signal);
        NatsNode nats;
        QVERIFY(nats.start());
        RelayProcess relay;
        QVERIFY(relay.start(nats.url(), 1));
        QObject *server = createServer(nats.url(), 1);
        QList<QObject *> clients;
        for (int i = 0; i < 3; ++i)
            clients << createClient({relay.port});
        QTRY_COMPARE_WITH_TIMEOUT(server->property("joined").toInt(), 3, 10000);

        QElapsedTimer clock;
        clock.start();
        QCOMPARE(::kill(pid_t(relay.process.processId()), signal), 0);
        QTRY_COMPARE_WITH_TIMEOUT(server->property("left").toInt(), 3, 2000);
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        QTRY_COMPARE_WITH_TIMEOUT(relay.process.state(), QProcess::NotRunning, 5000);
        QCOMPARE(relay.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(relay.process.exitCode(), 0);
    }

    // A frame that does not fit in one NATS message is refused, said so,
    // and the rest goes on.
    void refusesFramesOverMaxPayload()
    {
        QTemporaryDir dir;
        QFile config(dir.filePath(QStringLiteral("nats.conf")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("max_payload: 4096\n");
        config.close();
        NatsNode nats;
        QVERIFY(nats.start(config.fileName()));
        RelayProcess relay;
        QVERIFY(relay.start(nats.url(), 1));
        QObject *server = createServer(nats.url(), 1);
        QObject *client = createClient({relay.port});
        QTRY_COMPARE_WITH_TIMEOUT(valueAt(client, QStringLiteral("mirror.level")).toInt(), 1, 10000);

        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(QStringLiteral("not publishing \"label\": its frame of \\d+ bytes is over the NATS "
                                              "server's max_payload of 4096 bytes")));
        server->property("state").value<QObject *>()->setProperty("label", QString(5000, QLatin1Char('x')));
        QTRY_VERIFY(server->property("lastError").toString().contains(QLatin1String("max_payload of 4096")));
        setLevel(server, 2);
        QTRY_COMPARE(valueAt(client, QStringLiteral("mirror.level")).toInt(), 2);
        QCOMPARE(valueAt(client, QStringLiteral("mirror.label")).toString(), QString());
    }

    // A relay killed: its clients go to the other relay they know, catch up
    // there, and the application hears of the move.
    void relayKilled()
    {
        NatsNode nats;
        QVERIFY(nats.start());
        RelayProcess relayA;
        RelayProcess relayB;
        QVERIFY(relayA.start(nats.url(), 1));
        QVERIFY(relayB.start(nats.url(), 2));
        QObject *server = createServer(nats.url(), 5);
        QList<QObject *> clients;
        for (int i = 0; i < 4; ++i)
            clients << createClient({relayA.port, relayB.port});
        for (QObject *client : qAsConst(clients))
            QTRY_COMPARE_WITH_TIMEOUT(valueAt(client, QStringLiteral("mirror.level")).toInt(), 5, 10000);
        QTRY_COMPARE(server->property("joined").toInt(), 4);

        relayA.kill();
        setLevel(server, 6);
        for (QObject *client : qAsConst(clients)) {
            QTRY_COMPARE_WITH_TIMEOUT(client->property("connections").toInt(), 2, 10000);
            QTRY_COMPARE(valueAt(client, QStringLiteral("mirror.level")).toInt(), 6);
        }
        QTRY_COMPARE(server->property("joined").toInt(), 8);
        // The lost relay's clients are let go once it has been silent.
        QTRY_COMPARE_WITH_TIMEOUT(server->property("left").toInt(), 4, 10000);
        QCOMPARE(valueAt(server, QStringLiteral("endpoint.clientCount")).toInt(), 4);
    }

    // One node of three killed: the relay on it moves to another node and
    // the rest carries on.
    void natsNodeKilled()
    {
        NatsNode nodes[3];
        QVERIFY(nodes[0].start(QString(), true));
        QVERIFY(nodes[1].start(QString(), true, {nodes[0].clusterPort}));
        QVERIFY(nodes[2].start(QString(), true, {nodes[0].clusterPort, nodes[1].clusterPort}));
        const QString all = nodes[0].url() + QLatin1Char(',') + nodes[1].url() + QLatin1Char(',') + nodes[2].url();
        RelayProcess relayA;
        RelayProcess relayB;
        QVERIFY(relayA.start(nodes[1].url() + QLatin1Char(',') + nodes[0].url(), 1));
        QVERIFY(relayB.start(nodes[2].url(), 2));
        QObject *server = createServer(all, 1);
        QObject *onA = createClient({relayA.port});
        QObject *onB = createClient({relayB.port});
        QTRY_COMPARE_WITH_TIMEOUT(valueAt(onA, QStringLiteral("mirror.level")).toInt(), 1, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(valueAt(onB, QStringLiteral("mirror.level")).toInt(), 1, 15000);

        nodes[1].kill();
        // Until the relay is on another node, changes may be lost; the last
        // one, sent again, arrives.
        QElapsedTimer clock;
        clock.start();
        int level = 2;
        while (valueAt(onA, QStringLiteral("mirror.level")).toInt() < 2 && clock.elapsed() < 10000) {
            setLevel(server, level++);
            QTest::qWait(200);
        }
        QVERIFY(valueAt(onA, QStringLiteral("mirror.level")).toInt() >= 2);
        setLevel(server, 100);
        QTRY_COMPARE(valueAt(onA, QStringLiteral("mirror.level")).toInt(), 100);
        QTRY_COMPARE(valueAt(onB, QStringLiteral("mirror.level")).toInt(), 100);
        QCOMPARE(onA->property("connections").toInt(), 1);
        QMetaObject::invokeMethod(onA, "report", Q_ARG(QVariant, QStringLiteral("still here")));
        QTRY_COMPARE(server->property("lastReport").toString(), QStringLiteral("still here"));
    }

    // The application restarted: the relays keep their clients, announce
    // them again and hand them the new application's state.
    void serverRestarted()
    {
        NatsNode nats;
        QVERIFY(nats.start());
        RelayProcess relay;
        QVERIFY(relay.start(nats.url(), 7));
        QObject *server = createServer(nats.url(), 10);
        QObject *client = createClient({relay.port});
        QTRY_COMPARE_WITH_TIMEOUT(valueAt(client, QStringLiteral("mirror.level")).toInt(), 10, 10000);

        m_objects.removeOne(server);
        delete server;
        QTest::qWait(300);
        QObject *restarted = createServer(nats.url(), 20);
        QTRY_COMPARE_WITH_TIMEOUT(valueAt(client, QStringLiteral("mirror.level")).toInt(), 20, 10000);
        QTRY_COMPARE(restarted->property("joined").toInt(), 1);
        QCOMPARE(client->property("connections").toInt(), 1);
        QMetaObject::invokeMethod(client, "callAdd");
        QTRY_COMPARE(client->property("sum").toInt(), 5);
    }

    // A second application in the same subject space gives way to the first.
    void secondServerRefused()
    {
        NatsNode nats;
        QVERIFY(nats.start());
        QObject *first = createServer(nats.url(), 1);
        QTRY_VERIFY(valueAt(first, QStringLiteral("endpoint.listening")).toBool());
        QTest::qWait(50);
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("another server application serves the subject space")));
        QObject *second = createServer(nats.url(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(!valueAt(second, QStringLiteral("endpoint.listening")).toBool(), 5000);
        QVERIFY(second->property("lastError").toString().contains(QLatin1String("another server application")));
        QVERIFY(valueAt(first, QStringLiteral("endpoint.listening")).toBool());
    }
};

QTEST_MAIN(tst_Relay)
#include "tst_relay.moc"
