// SPDX-License-Identifier: BSD-3-Clause
// Relays bridged by NATS, against real nats-server processes and real
// morvane-relay processes: a server application and unchanged clients in
// QML, what reaches whom, catch-up, and the faults of docs/scale-out.md.

#include "natsfixture.h"

#include <QtCore/QRegularExpression>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtTest/QtTest>

#include <QtCore/QMutex>

#include <csignal>
#include <sys/types.h>

// AddressSanitizer keeps freed blocks in quarantine, so a process's peak
// memory holds what it freed too: under it only the drops are checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool memoryIsMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool memoryIsMeasurable = false;
#else
constexpr bool memoryIsMeasurable = true;
#endif
#else
constexpr bool memoryIsMeasurable = true;
#endif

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
        signal blob(int seq, var data)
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
    property int lastBlob: -1
    property QtObject mirror: QtObject {
        property int level: -1
        property string label: ""
        signal report(string text)
        function note(text) { root.lastNote = text }
        function blob(seq, data) { root.lastBlob = seq }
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

// A line of /proc/PID/status in KiB (pid 0: this process).
qint64 statusKiB(qint64 pid, const QByteArray &field)
{
    QFile file(pid == 0 ? QStringLiteral("/proc/self/status") : QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// VmHWM counts from here on: the peak of what follows, not of earlier tests.
bool resetPeak(qint64 pid)
{
    QFile file(pid == 0 ? QStringLiteral("/proc/self/clear_refs") : QStringLiteral("/proc/%1/clear_refs").arg(pid));
    return file.open(QIODevice::WriteOnly) && file.write("5") == 1;
}

// Warnings of this process, kept for an exact check and passed on.
class WarningLog
{
public:
    WarningLog()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(handler);
    }
    ~WarningLog()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    bool contains(const QRegularExpression &pattern) const
    {
        const QMutexLocker locker(&m_mutex);
        for (const QString &line : m_lines) {
            if (pattern.match(line).hasMatch())
                return true;
        }
        return false;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        WarningLog *log = s_current;
        if (type == QtWarningMsg) {
            const QMutexLocker locker(&log->m_mutex);
            log->m_lines.append(text);
        }
        log->m_previous(type, context, text);
    }

    static inline WarningLog *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_lines;
};

void emitBlob(QObject *server, int seq, const QByteArray &data)
{
    QMetaObject::invokeMethod(server->property("state").value<QObject *>(), "blob", Q_ARG(int, seq),
                              Q_ARG(QVariant, QVariant(data)));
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

    void slowBroker_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::addColumn<QString>("warning");
        QTest::newRow("stopped") << false << QStringLiteral("the NATS server does not take them fast enough");
        QTest::newRow("killed") << true << QStringLiteral("while no NATS server is connected");
    }

    // A broker that takes nothing (stopped) or is gone (killed) while the
    // application publishes four times the link's bound: what is over it is
    // dropped with a warning, this process stays well under what was
    // published, and once the broker is back changes are carried again.
    void slowBroker()
    {
        QFETCH(bool, killed);
        QFETCH(QString, warning);
        QTemporaryDir dir;
        QFile config(dir.filePath(QStringLiteral("nats.conf")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("max_payload: 4194304\n");
        config.close();
        NatsNode nats;
        QVERIFY(nats.start(config.fileName()));
        RelayProcess relay;
        QVERIFY(relay.start(nats.url(), 1));
        QObject *server = createServer(nats.url(), 1);
        QObject *client = createClient({relay.port});
        QTRY_COMPARE_WITH_TIMEOUT(valueAt(client, QStringLiteral("mirror.level")).toInt(), 1, 10000);

        WarningLog log;
        const auto natsPid = pid_t(nats.process.processId());
        if (killed) {
            nats.kill();
            QTRY_VERIFY_WITH_TIMEOUT(log.contains(QRegularExpression(QStringLiteral(
                                         "^MvQtNatsClient: lost the NATS server; connecting to the next one$"))),
                                     5000);
        } else {
            QCOMPARE(::kill(natsPid, SIGSTOP), 0);
        }
        // 256 MiB in all against a bound of 64 MiB (8 MiB offline), with
        // turns of the event loop in which the kernel may take its share.
        constexpr int Published = 256;
        const QByteArray blob(1024 * 1024, 'b');
        QVERIFY(resetPeak(0));
        const qint64 before = statusKiB(0, "VmRSS");
        for (int i = 0; i < Published; ++i) {
            emitBlob(server, i, blob);
            if (i % 8 == 7)
                QTest::qWait(1);
        }
        const qint64 growth = statusKiB(0, "VmHWM") - before;
        if (!killed)
            QCOMPARE(::kill(natsPid, SIGCONT), 0);
        if (memoryIsMeasurable)
            QVERIFY2(growth < Published * 1024 / 2, qPrintable(QStringLiteral("%1 KiB").arg(growth)));
        QVERIFY(log.contains(QRegularExpression(QStringLiteral("^MvQtNatsClient: dropped \\d+ publishes: ") +
                                                QRegularExpression::escape(warning) + '$')));

        if (killed)
            QVERIFY(nats.restart());
        // Until both links are back, changes may be lost; the last one, sent
        // again, arrives.
        QElapsedTimer clock;
        clock.start();
        int level = 2;
        while (valueAt(client, QStringLiteral("mirror.level")).toInt() < 2 && clock.elapsed() < 15000) {
            setLevel(server, level++);
            QTest::qWait(200);
        }
        QVERIFY(valueAt(client, QStringLiteral("mirror.level")).toInt() >= 2);
        emitBlob(server, Published, QByteArray(16, 'x'));
        QTRY_COMPARE(client->property("lastBlob").toInt(), Published);
        QCOMPARE(client->property("connections").toInt(), 1);
    }

    // A client of a relay that reads nothing is dropped once it lags by the
    // relay's send limit; the relay stays well under what went through it,
    // and a client that reads gets everything.
    void slowClientDropped()
    {
        NatsNode nats;
        QVERIFY(nats.start());
        RelayProcess relay;
        relay.keepLog = true;
        QVERIFY(relay.start(nats.url(), 1, {QStringLiteral("--send-buffer-limit"), QStringLiteral("1048576")}));
        QObject *server = createServer(nats.url(), 1);
        QObject *reader = createClient({relay.port});
        QTRY_COMPARE_WITH_TIMEOUT(valueAt(reader, QStringLiteral("mirror.level")).toInt(), 1, 10000);

        // Neither this process nor the kernel takes more than a few KiB
        // for it.
        QTcpSocket stalled;
        stalled.setReadBufferSize(4096);
        stalled.connectToHost(QHostAddress::LocalHost, relay.port);
        QVERIFY(stalled.waitForConnected(5000));
        stalled.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        QTRY_COMPARE_WITH_TIMEOUT(server->property("joined").toInt(), 2, 5000);

        // 64 MiB in all, paced so that the reader keeps up.
        constexpr int Published = 256;
        const QByteArray blob(256 * 1024, 's');
        const qint64 relayPid = relay.process.processId();
        QVERIFY(resetPeak(relayPid));
        const qint64 before = statusKiB(relayPid, "VmRSS");
        for (int i = 0; i < Published; ++i) {
            emitBlob(server, i, blob);
            QTest::qWait(2);
        }
        QTRY_COMPARE_WITH_TIMEOUT(reader->property("lastBlob").toInt(), Published - 1, 10000);
        const qint64 growth = statusKiB(relayPid, "VmHWM") - before;
        if (memoryIsMeasurable)
            QVERIFY2(growth < Published * 256 / 2, qPrintable(QStringLiteral("%1 KiB").arg(growth)));
        QTRY_COMPARE_WITH_TIMEOUT(server->property("left").toInt(), 1, 5000);
        QCOMPARE(reader->property("connections").toInt(), 1);

        const QRegularExpression dropped(
            QStringLiteral("MorvanePlugin: client \\d+ at 127\\.0\\.0\\.1:\\d+ dropped: \\d+ bytes would wait to be "
                           "sent, over the limit of 1048576 bytes"));
        QByteArray relayLog;
        QElapsedTimer clock;
        clock.start();
        while (!dropped.match(QString::fromUtf8(relayLog)).hasMatch() && clock.elapsed() < 5000) {
            relay.process.waitForReadyRead(100);
            relayLog += relay.process.readAllStandardError();
        }
        QVERIFY2(dropped.match(QString::fromUtf8(relayLog)).hasMatch(), relayLog.constData());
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
