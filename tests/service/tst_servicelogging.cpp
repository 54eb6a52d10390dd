// SPDX-License-Identifier: BSD-3-Clause
#include "service/morvaneplugin.h"
#include "transport/mvqttcpconnectionmanager.h"

#include <QtCore/QLoggingCategory>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

// Morvane's output is filtered by the logging rules, as every Qt module's is,
// while MVQT_RPCSERVICE_DEBUG keeps gating the lines it always gated.

namespace {

// Checks which log lines reach the message handler under different logging rules and values of
// MVQT_RPCSERVICE_DEBUG. For each data row, init() installs a handler that collects messages in a
// shared list, and the test then drives one TCP client through connect, message and disconnect. It
// scans the list afterwards for two kinds of line and compares what it saw with the row's flags.
// cleanup() puts the handler, rules and environment back, so that no row affects the next.
struct Line
{
    QtMsgType type;
    QByteArray category;
    QString text;
};

QList<Line> recorded;

void record(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // Category rules apply before the handler is called, so a line they filter out never gets
    // here. The category is copied because the context holds only a raw pointer.
    recorded.append({type, QByteArray(context.category), text});
}

} // namespace

class Marker : public QObject
{
    Q_OBJECT

public:
    int calls = 0;

public Q_SLOTS:
    void hi() { ++calls; }
};

class tst_ServiceLogging : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void rulesAndSwitch_data();
    void rulesAndSwitch();

private:
    QtMessageHandler previous = nullptr;
};

void tst_ServiceLogging::init()
{
    recorded.clear();
    previous = qInstallMessageHandler(record);
}

void tst_ServiceLogging::cleanup()
{
    // QtTest runs cleanup() after a failed row too, so an early return from a check still restores
    // this state.
    qInstallMessageHandler(previous);
    QLoggingCategory::setFilterRules(QString());
    qunsetenv("MVQT_RPCSERVICE_DEBUG");
}

void tst_ServiceLogging::rulesAndSwitch_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<QByteArray>("debugSwitch");
    QTest::addColumn<bool>("countLines");
    QTest::addColumn<bool>("gatedLines");

    QTest::newRow("defaults") << QString() << QByteArray("0") << true << false;
    QTest::newRow("switch on") << QString() << QByteArray("1") << true << true;
    // The wildcard covers both categories, so even with the switch at 1 neither kind of line
    // appears.
    QTest::newRow("all of morvane off") << "morvane.*.debug=false" << QByteArray("1") << false << false;
    QTest::newRow("transport off") << "morvane.transport.debug=false" << QByteArray("1") << false << true;
    QTest::newRow("service off") << "morvane.service.debug=false" << QByteArray("1") << true << false;
}

// One client connects, sends a message and is dropped by the element.
void tst_ServiceLogging::rulesAndSwitch()
{
    QFETCH(QString, rules);
    QFETCH(QByteArray, debugSwitch);
    QFETCH(bool, countLines);
    QFETCH(bool, gatedLines);

    QLoggingCategory::setFilterRules(rules);
    qputenv("MVQT_RPCSERVICE_DEBUG", debugSwitch);
    MorvanePlugin service;
    Marker marker;
    QVERIFY(service.connectSlot(QStringLiteral("hi"), &marker, "hi()", Qt::AutoConnection));
    QVERIFY(service.listen(QStringLiteral("127.0.0.1"), 0));
    const quint16 port = qobject_cast<MvQtTcpConnectionManager *>(service.connectionManager())->serverPort();
    QSignalSpy connected(&service, &MorvanePlugin::clientConnected);
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(peer.waitForConnected(5000));
    // The element accepts in the event loop that runs here, so the spy must already exist.
    QVERIFY(connected.wait(5000));
    // "hi" with no values; dispatch traces it when the switch is on.
    peer.write(QByteArray::fromHex("07000000"
                                   "00000002"
                                   "6869"
                                   "00"));
    // The frame's length prefix, low byte first, is 7: 4 bytes of name length, 2 of name and 1
    // zero byte. Waiting for the slot ensures dispatch has run before the client is dropped.
    QTRY_COMPARE_WITH_TIMEOUT(marker.calls, 1, 5000);
    QSignalSpy disconnected(&service, &MorvanePlugin::clientDisconnected);
    service.disconnectAll();
    // No wait here: the signal has to arrive during disconnectAll() itself.
    QCOMPARE(disconnected.size(), 1);

    bool sawCount = false;
    bool sawGated = false;
    for (const Line &line : qAsConst(recorded)) {
        if (line.text.startsWith(QLatin1String("client count is: "))) {
            sawCount = true;
            QCOMPARE(line.type, QtDebugMsg);
            QCOMPARE(line.category, QByteArray("morvane.transport"));
        } else if (line.text.startsWith(QLatin1String("MorvanePlugin::dispatch"))) {
            sawGated = true;
            QCOMPARE(line.type, QtDebugMsg);
            QCOMPARE(line.category, QByteArray("morvane.service"));
        }
    }
    // Absence counts too: with "transport off", sawCount must stay false while sawGated becomes
    // true.
    QCOMPARE(sawCount, countLines);
    QCOMPARE(sawGated, gatedLines);
}

QTEST_GUILESS_MAIN(tst_ServiceLogging)
#include "tst_servicelogging.moc"
