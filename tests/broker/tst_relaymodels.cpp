// SPDX-License-Identifier: BSD-3-Clause
// What relays carry besides signals and properties, against real nats-server
// and morvane-relay processes: shared list models (one replica per relay,
// late joiners served by it, a restarted application, random edits),
// WebSocket clients, and a large byte array.

#include "natsfixture.h"

#include "broker/mvqtbrokerprotocol.h"
#include "broker/mvqtnatsclient.h"

#include <QtQml/QQmlComponent>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtTest/QtTest>

#include <csignal>
#include <sys/types.h>

namespace {

const char serverDocument[] = R"(
import QtQml 2.15
import QtQml.Models 2.15
import Morvane 2.2
QtObject {
    id: root
    property ListModel rows: ListModel {}
    property QtObject state: QtObject { property int level: 7 }
    property int seed: 1
    function random(n) { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n }
    function append(text, n) { rows.append({ text: text, n: n }) }
    // count random operations in this one turn of the event loop.
    function edit(count) {
        for (var i = 0; i < count; ++i) {
            var size = rows.count
            var what = size === 0 ? 0 : random(5)
            if (what === 0)
                rows.insert(random(size + 1), { text: "r" + random(1000), n: random(100) })
            else if (what === 1) {
                var at = random(size)
                rows.remove(at, Math.min(1 + random(3), size - at))
            }
            else if (what === 2)
                rows.setProperty(random(size), "n", random(1000))
            else if (what === 3)
                rows.move(random(size), random(size), 1)
            else
                rows.set(random(size), { text: "s" + random(1000), n: -random(100) })
        }
    }
    function sendBlob(id) { endpoint.sendTo(id, "blob", blobs.bytes(65536, 3)) }
    property var clientIds: []
    property MorvaneEndpoint endpoint: MorvaneEndpoint {
        broker: "%BROKER%"
        objects: [root.state, blobs]
        onClientConnected: { var ids = root.clientIds; ids.push(id); root.clientIds = ids }
    }
    Component.onCompleted: {
        for (var i = 0; i < %ROWS%; ++i)
            append("row " + i, i)
        endpoint.shareModel("rows", rows)
    }
}
)";

const char clientDocument[] = R"(
import QtQml 2.15
import Morvane 2.2
QtObject {
    id: root
    property int connections: 0
    property QtObject mirror: QtObject { property int level: -1 }
    property MorvaneListModel rows: MorvaneListModel { endpoint: root.endpoint; name: "rows" }
    property MorvaneEndpoint endpoint: MorvaneEndpoint {
        objects: [root.mirror, blobs]
        onConnectedChanged: if (connected) root.connections++
    }
    Component.onCompleted: endpoint.connect(%ADDRESS%)
}
)";

} // namespace

// The large byte arrays: the server application's source of them, bound
// with its signal, and each client's sink, bound with its slot.
class BlobSource : public QObject
{
    Q_OBJECT

public:
    static QByteArray make(int size, int salt)
    {
        QByteArray bytes(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            bytes[i] = char((i * 31 + salt) & 0xff);
        return bytes;
    }
    Q_INVOKABLE QByteArray bytes(int size, int salt) const { return make(size, salt); }

Q_SIGNALS:
    void blob(const QByteArray &data);
};

class BlobSink : public QObject
{
    Q_OBJECT

public:
    QByteArray received;
    int count = 0;

public Q_SLOTS:
    void blob(const QVariant &data)
    {
        received = data.toByteArray();
        ++count;
    }
};

class tst_RelayModels : public QObject
{
    Q_OBJECT

private:
    QQmlEngine *m_engine = nullptr;
    QList<QObject *> m_objects;

    QObject *create(const QString &text, QObject *blobs)
    {
        auto *context = new QQmlContext(m_engine, m_engine);
        context->setContextProperty(QStringLiteral("blobs"), blobs);
        QQmlComponent component(m_engine);
        component.setData(text.toUtf8(), QUrl(QStringLiteral("file:///relaymodels.qml")));
        QObject *object = component.create(context);
        if (!object)
            qWarning() << component.errors();
        m_objects.append(object);
        return object;
    }
    QObject *createServer(const QString &broker, int rows, BlobSource *blobs = nullptr)
    {
        return create(QString::fromLatin1(serverDocument)
                          .replace(QLatin1String("%BROKER%"), broker)
                          .replace(QLatin1String("%ROWS%"), QString::number(rows)),
                      blobs ? blobs : &m_spareSource);
    }
    QObject *createClient(quint16 port, BlobSink *blobs = nullptr, bool webSocket = false)
    {
        const QString address = webSocket ? QStringLiteral("\"ws://127.0.0.1:%1/\"").arg(port)
                                          : QStringLiteral("\"127.0.0.1\", %1").arg(port);
        return create(QString::fromLatin1(clientDocument).replace(QLatin1String("%ADDRESS%"), address),
                      blobs ? blobs : &m_spareSink);
    }
    void destroy(QObject *object)
    {
        m_objects.removeOne(object);
        delete object;
    }
    static QAbstractItemModel *modelOf(QObject *document)
    {
        return document->property("rows").value<QAbstractItemModel *>();
    }
    // Every row and role of both, as text, to compare and to print.
    static QStringList rowsOf(QAbstractItemModel *model)
    {
        QStringList rows;
        if (!model)
            return rows;
        const QHash<int, QByteArray> roles = model->roleNames();
        QList<QByteArray> names = roles.values();
        std::sort(names.begin(), names.end());
        for (int row = 0; row < model->rowCount(); ++row) {
            QStringList cells;
            for (const QByteArray &name : qAsConst(names))
                cells << QString::fromUtf8(name) + QLatin1Char('=') +
                        model->data(model->index(row, 0), roles.key(name)).toString();
            rows << cells.join(QLatin1Char(' '));
        }
        return rows;
    }
    static bool sameRows(QObject *server, QObject *client)
    {
        return client->property("rows").value<QObject *>()->property("synced").toBool() &&
            rowsOf(modelOf(server)) == rowsOf(modelOf(client));
    }

    BlobSource m_spareSource;
    BlobSink m_spareSink;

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

    // Two relays, clients on each: the same rows everywhere; each change goes
    // down once per relay however many clients it has; a late joiner is
    // served by its relay without a word to the application.
    void modelThroughRelays()
    {
        NatsNode nats;
        QVERIFY(nats.start());
        const QString broker = nats.url() + QStringLiteral("/m1");
        RelayProcess relayA;
        RelayProcess relayB;
        QVERIFY(relayA.start(broker, 1));
        QVERIFY(relayB.start(broker, 2));
        QObject *server = createServer(broker, 50);
        QVERIFY(server);

        MvQtNatsClient watcher;
        watcher.setServers({nats.url()});
        int requests = 0;
        QSet<quint64> requesters;
        int toRelayA = 0;
        const int requestSubscription = watcher.subscribe("m1.in.@model:rows");
        const int toSubscription = watcher.subscribe("m1.relay.1.to");
        // What goes down to relay 1 for itself (local id 0), not for one client.
        connect(&watcher, &MvQtNatsClient::received, this,
                [&](int subscription, const QByteArray &, const QByteArray &payload) {
                    quint64 id = 1;
                    if (subscription == requestSubscription && MvQtBroker::takeId(payload, &id)) {
                        ++requests;
                        requesters.insert(id);
                    }
                    toRelayA += subscription == toSubscription && MvQtBroker::takeId(payload, &id) &&
                        MvQtBroker::localOf(id) == 0;
                });
        QSignalSpy watching(&watcher, &MvQtNatsClient::connected);
        watcher.open();
        QVERIFY(watching.wait(5000));

        QList<QObject *> clients {createClient(relayA.port), createClient(relayA.port), createClient(relayB.port)};
        for (QObject *client : qAsConst(clients))
            QTRY_VERIFY_WITH_TIMEOUT(sameRows(server, client), 10000);
        // The application heard of the model from each relay, under the
        // relay's own id, and of no client. (A relay asks again when the
        // application first hears its beat, as after a restart: wait for it.)
        QTest::qWait(1500);
        QCOMPARE(requesters, (QSet<quint64> {MvQtBroker::globalId(1, 0), MvQtBroker::globalId(2, 0)}));
        const int requestsBefore = requests;

        toRelayA = 0;
        QMetaObject::invokeMethod(server, "append", Q_ARG(QVariant, QStringLiteral("new")), Q_ARG(QVariant, 99));
        for (QObject *client : qAsConst(clients))
            QTRY_VERIFY(sameRows(server, client));
        QTest::qWait(200);
        QCOMPARE(toRelayA, 1);

        QObject *late = createClient(relayA.port);
        QTRY_VERIFY_WITH_TIMEOUT(sameRows(server, late), 10000);
        QTest::qWait(300);
        QCOMPARE(requests, requestsBefore);
        QCOMPARE(toRelayA, 1);

        // A relay that holds replicas still ends cleanly on SIGTERM.
        QCOMPARE(::kill(pid_t(relayA.process.processId()), SIGTERM), 0);
        QTRY_COMPARE_WITH_TIMEOUT(relayA.process.state(), QProcess::NotRunning, 5000);
        QCOMPARE(relayA.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(relayA.process.exitCode(), 0);
    }

    // The application restarted with other rows: the relay's replica takes
    // the new ones and its clients follow with a reset, still connected.
    void serverRestarted()
    {
        NatsNode nats;
        QVERIFY(nats.start());
        RelayProcess relay;
        QVERIFY(relay.start(nats.url(), 3));
        QObject *server = createServer(nats.url(), 20);
        QObject *client = createClient(relay.port);
        QTRY_VERIFY_WITH_TIMEOUT(sameRows(server, client), 10000);

        destroy(server);
        QTest::qWait(300);
        QObject *restarted = createServer(nats.url(), 5);
        QMetaObject::invokeMethod(restarted, "append", Q_ARG(QVariant, QStringLiteral("after")), Q_ARG(QVariant, 1));
        QTRY_VERIFY_WITH_TIMEOUT(sameRows(restarted, client), 10000);
        QCOMPARE(modelOf(client)->rowCount(), 6);
        QCOMPARE(client->property("connections").toInt(), 1);
        // A client that comes now is served the new rows by the relay.
        QObject *late = createClient(relay.port);
        QTRY_VERIFY_WITH_TIMEOUT(sameRows(restarted, late), 10000);
    }

    void randomEdits_data()
    {
        QTest::addColumn<int>("seed");
        QTest::addColumn<int>("perTurn");
        QTest::newRow("single edits") << 11 << 1;
        QTest::newRow("bursts") << 12345 << 40;
    }

    // Random inserts, removes, moves and sets, one or many in a turn, with a
    // late joiner halfway: every replica on both relays ends as the source.
    void randomEdits()
    {
        QFETCH(int, seed);
        QFETCH(int, perTurn);
        NatsNode nats;
        QVERIFY(nats.start());
        RelayProcess relayA;
        RelayProcess relayB;
        QVERIFY(relayA.start(nats.url(), 1));
        QVERIFY(relayB.start(nats.url(), 2));
        QObject *server = createServer(nats.url(), 30);
        server->setProperty("seed", seed);
        QList<QObject *> clients {createClient(relayA.port), createClient(relayB.port), createClient(relayB.port)};
        for (QObject *client : qAsConst(clients))
            QTRY_VERIFY_WITH_TIMEOUT(sameRows(server, client), 10000);

        for (int turn = 0; turn < 60; ++turn) {
            QMetaObject::invokeMethod(server, "edit", Q_ARG(QVariant, perTurn));
            QTest::qWait(turn % 7 == 0 ? 20 : 0);
            if (turn == 30)
                clients << createClient(relayA.port);
        }
        for (QObject *client : qAsConst(clients)) {
            QTRY_VERIFY2_WITH_TIMEOUT(sameRows(server, client),
                                      qPrintable(QStringLiteral("seed %1: source %2 rows, replica %3")
                                                     .arg(seed)
                                                     .arg(modelOf(server)->rowCount())
                                                     .arg(modelOf(client)->rowCount())),
                                      10000);
        }
    }

    // A ws:// client of a relay that takes WebSockets: catch-up, a property
    // change, and the model.
    void webSocketClient()
    {
        NatsNode nats;
        QVERIFY(nats.start());
        RelayProcess relay;
        QVERIFY(relay.start(nats.url(), 4, {QStringLiteral("--websockets")}));
        QObject *server = createServer(nats.url(), 3);
        QObject *client = createClient(relay.port, nullptr, true);
        QTRY_COMPARE_WITH_TIMEOUT(client->property("mirror").value<QObject *>()->property("level").toInt(), 7, 10000);
        QCOMPARE(client->property("endpoint")
                     .value<QObject *>()
                     ->property("serverInfo")
                     .toMap()
                     .value(QStringLiteral("transport")),
                 QVariant(QStringLiteral("websocket")));
        server->property("state").value<QObject *>()->setProperty("level", 8);
        QTRY_COMPARE(client->property("mirror").value<QObject *>()->property("level").toInt(), 8);
        QTRY_VERIFY_WITH_TIMEOUT(sameRows(server, client), 10000);
        // A TCP client still comes in on the same port.
        QObject *tcp = createClient(relay.port);
        QTRY_COMPARE_WITH_TIMEOUT(tcp->property("mirror").value<QObject *>()->property("level").toInt(), 8, 10000);
    }

    // A 64 KiB byte array, published to all and sent to one, reaches relayed
    // clients whole: its frame is written as head and trailing array apart.
    void largeByteArray()
    {
        NatsNode nats;
        QVERIFY(nats.start());
        RelayProcess relayA;
        RelayProcess relayB;
        QVERIFY(relayA.start(nats.url(), 1));
        QVERIFY(relayB.start(nats.url(), 2));
        BlobSource serverBlobs;
        BlobSink blobsA;
        BlobSink blobsB;
        QObject *server = createServer(nats.url(), 0, &serverBlobs);
        QObject *onA = createClient(relayA.port, &blobsA);
        QObject *onB = createClient(relayB.port, &blobsB);
        QTRY_COMPARE_WITH_TIMEOUT(onA->property("mirror").value<QObject *>()->property("level").toInt(), 7, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(onB->property("mirror").value<QObject *>()->property("level").toInt(), 7, 10000);
        QTRY_COMPARE(server->property("clientIds").toList().size(), 2);

        const QByteArray published = BlobSource::make(65536, 1);
        Q_EMIT serverBlobs.blob(published);
        QTRY_COMPARE(blobsA.count, 1);
        QTRY_COMPARE(blobsB.count, 1);
        QVERIFY(blobsA.received == published);
        QVERIFY(blobsB.received == published);

        QVariant idOfB;
        const QVariantList ids = server->property("clientIds").toList();
        for (const QVariant &id : ids) {
            if (MvQtBroker::relayOf(id.toULongLong()) == 2)
                idOfB = id;
        }
        QMetaObject::invokeMethod(server, "sendBlob", Q_ARG(QVariant, idOfB));
        QTRY_COMPARE(blobsB.count, 2);
        QVERIFY(blobsB.received == BlobSource::make(65536, 3));
        QTest::qWait(200);
        QCOMPARE(blobsA.count, 1);
        // Before the objects they bind.
        qDeleteAll(m_objects);
        m_objects.clear();
    }
};

QTEST_MAIN(tst_RelayModels)
#include "tst_relaymodels.moc"
