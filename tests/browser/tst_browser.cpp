// SPDX-License-Identifier: BSD-3-Clause
// A real browser as a client: headless Chromium loads a page, served here on
// loopback, with the JavaScript client; it connects to a MorvaneEndpoint
// over a WebSocket, receives the caught-up state, sends a signal, calls a
// function and reports back to the server; it answers a call of the server
// and comes back by itself when the server drops it. A page of an origin that
// allowedOrigins does not list is refused. Exit code 77 (skip) only when no
// browser can start.

#include "service/morvaneendpoint.h"
#include "service/morvanependingcall.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <memory>

#include <unistd.h>

namespace {

constexpr int BrowserTimeoutMs = 60000;
constexpr int SkipExitCode = 77;

QString browserProgram()
{
    const QString configured = qEnvironmentVariable("MORVANE_CHROMIUM");
    if (!configured.isEmpty())
        return configured;
    for (const char *name : {"chromium", "chromium-browser", "google-chrome"}) {
        const QString found = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!found.isEmpty())
            return found;
    }
    return QString();
}

QStringList browserArguments(const QString &profile)
{
    QStringList arguments {QStringLiteral("--headless"),
                           QStringLiteral("--disable-gpu"),
                           QStringLiteral("--disable-quic"),
                           QStringLiteral("--no-first-run"),
                           QStringLiteral("--disable-background-networking"),
                           QStringLiteral("--disable-component-update"),
                           QStringLiteral("--disable-sync"),
                           QStringLiteral("--user-data-dir=") + profile};
    // Chromium refuses to run as root inside its sandbox.
    if (::geteuid() == 0)
        arguments.append(QStringLiteral("--no-sandbox"));
    return arguments;
}

// Whether the browser starts at all: it prints the DOM of a trivial page.
bool browserStarts(QString *why)
{
    const QString program = browserProgram();
    if (program.isEmpty()) {
        *why = QStringLiteral("no chromium on PATH (or MORVANE_CHROMIUM)");
        return false;
    }
    QTemporaryDir profile;
    QProcess probe;
    probe.start(program,
                browserArguments(profile.path())
                    << QStringLiteral("--dump-dom") << QStringLiteral("data:text/html,<p>up</p>"));
    if (!probe.waitForFinished(BrowserTimeoutMs) || probe.exitCode() != 0 ||
        !probe.readAllStandardOutput().contains("<p>up</p>")) {
        probe.kill();
        probe.waitForFinished();
        *why = program + QStringLiteral(" does not start: ") + QString::fromLocal8Bit(probe.readAllStandardError());
        return false;
    }
    return true;
}

// The room the page joins: a property it is caught up on, a signal it
// sends, a function it calls and the report it ends with.
class Room : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString greeting READ greeting WRITE setGreeting NOTIFY greetingChanged)

public:
    QString greeting() const { return m_greeting; }
    void setGreeting(const QString &greeting)
    {
        if (greeting == m_greeting)
            return;
        m_greeting = greeting;
        Q_EMIT greetingChanged();
    }

    QVariantList clicks;
    QVariantMap lastReport;

Q_SIGNALS:
    void greetingChanged();
    void reported();

public Q_SLOTS:
    void clicked(const QVariant &text, const QVariant &count) { clicks = {text, count}; }
    int add(int a, int b) { return a + b; }
    void report(const QVariant &what)
    {
        lastReport = what.toMap();
        Q_EMIT reported();
    }

private:
    QString m_greeting;
};

// A web server on loopback for the page and the library; it notes the
// paths it was asked for.
class WebServer : public QTcpServer
{
    Q_OBJECT

public:
    QStringList requested;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            if (!socket->canReadLine())
                return;
            const QList<QByteArray> words = socket->readLine().split(' ');
            const QString path = QString::fromLatin1(words.value(1)).section(QLatin1Char('?'), 0, 0);
            requested.append(path);
            answer(socket, path);
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

private:
    static void answer(QTcpSocket *socket, const QString &path)
    {
        QByteArray body;
        QByteArray type = "text/plain";
        QString file;
        if (path == QLatin1String("/page.html")) {
            file = QStringLiteral(MORVANE_BROWSER_PAGE);
            type = "text/html; charset=utf-8";
        } else if (path == QLatin1String("/morvane.js")) {
            file = QStringLiteral(MORVANE_JS_CLIENT);
            type = "text/javascript";
        }
        QByteArray status = "204 No Content";
        if (!file.isEmpty()) {
            QFile source(file);
            status = source.open(QIODevice::ReadOnly) ? "200 OK" : "404 Not Found";
            body = source.readAll();
        }
        if (socket->state() != QAbstractSocket::ConnectedState)
            return;
        socket->write("HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                      "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
        socket->disconnectFromHost();
    }
};

// One headless browser on one page, ended by its pid when the test is done.
class Browser
{
public:
    Browser() { m_profile.setAutoRemove(false); }
    bool open(const QUrl &url)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(browserProgram(), browserArguments(m_profile.path()) << url.toString());
        return m_process.waitForStarted(BrowserTimeoutMs);
    }
    QString output() { return QString::fromLocal8Bit(m_process.readAll()).right(2000); }
    // Asked to end first, so that it ends its own helper processes too,
    // which may still write to the profile for a moment.
    ~Browser()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(BrowserTimeoutMs / 4)) {
            m_process.kill();
            m_process.waitForFinished(BrowserTimeoutMs);
        }
        for (int attempt = 0; attempt < 50 && !QDir(m_profile.path()).removeRecursively(); ++attempt)
            QThread::msleep(100);
    }

private:
    QTemporaryDir m_profile;
    QProcess m_process;
};

} // namespace

class tst_Browser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void pageIsAClient();
    void foreignPageIsRefused();

private:
    WebServer m_pages;
    WebServer m_foreign;
    MorvaneEndpoint m_endpoint;
    Room m_room;
};

void tst_Browser::initTestCase()
{
    QVERIFY(m_pages.listen(QHostAddress::LocalHost, 0));
    QVERIFY(m_foreign.listen(QHostAddress::LocalHost, 0));
    m_room.setGreeting(QStringLiteral("caught up"));
    m_endpoint.setWebSockets(true);
    m_endpoint.setSyncOnConnect(true);
    m_endpoint.setAllowedOrigins({QStringLiteral("http://127.0.0.1:%1").arg(m_pages.serverPort())});
    QVERIFY(m_endpoint.autoConnect(&m_room));
    QVERIFY(m_endpoint.listen(QStringLiteral("127.0.0.1"), 0));
}

void tst_Browser::pageIsAClient()
{
    QSignalSpy connected(&m_endpoint, &MorvanePlugin::clientConnected);
    QSignalSpy reported(&m_room, &Room::reported);
    Browser browser;
    QVERIFY(browser.open(QUrl(
        QStringLiteral("http://127.0.0.1:%1/page.html?port=%2").arg(m_pages.serverPort()).arg(m_endpoint.port()))));
    QVERIFY2(reported.wait(BrowserTimeoutMs), qPrintable(browser.output()));

    QCOMPARE(m_room.lastReport.value(QStringLiteral("greeting")).toString(), QStringLiteral("caught up"));
    QCOMPARE(m_room.lastReport.value(QStringLiteral("sum")), QVariant(5));
    QVERIFY(m_room.lastReport.value(QStringLiteral("agent")).toString().contains(QLatin1String("Chrom")));
    QCOMPARE(m_room.clicks, (QVariantList {QStringLiteral("from the page"), 7}));
    QCOMPARE(connected.size(), 1);
    const qulonglong id = connected.at(0).at(0).toULongLong();
    const QVariantMap info = m_endpoint.clientInfo(id);
    QCOMPARE(info.value(QStringLiteral("transport")).toString(), QStringLiteral("websocket"));
    QCOMPARE(info.value(QStringLiteral("origin")).toString(),
             QStringLiteral("http://127.0.0.1:%1").arg(m_pages.serverPort()));

    // The server calls the page.
    MorvanePendingCall *call = m_endpoint.startCallTo(id, QStringLiteral("shout"), {QStringLiteral("hi")});
    QSignalSpy answered(call, &MorvanePendingCall::settled);
    QVERIFY(answered.wait(BrowserTimeoutMs));
    QVERIFY(!call->isError());
    QCOMPARE(call->result(), QVariant(QStringLiteral("HI")));

    // Dropped, the page comes back by itself and is caught up again.
    m_endpoint.disconnectClient(id);
    m_room.setGreeting(QStringLiteral("caught up again"));
    QVERIFY2(reported.wait(BrowserTimeoutMs), qPrintable(browser.output()));
    QCOMPARE(m_room.lastReport.value(QStringLiteral("connections")), QVariant(2));
    QCOMPARE(m_room.lastReport.value(QStringLiteral("greeting")).toString(), QStringLiteral("caught up again"));
    QCOMPARE(connected.size(), 2);
}

void tst_Browser::foreignPageIsRefused()
{
    QSignalSpy errors(&m_endpoint, &MorvaneEndpoint::errorOccurred);
    QSignalSpy connected(&m_endpoint, &MorvanePlugin::clientConnected);
    // Another port is another origin.
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(m_foreign.serverPort());
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^MvQtWebSocketGate: refusing the WebSocket connection of "
                                                           "peer at 127\\.0\\.0\\.1:\\d+: its Origin \"%1\" is not "
                                                           "in allowedOrigins$")
                                                .arg(QRegularExpression::escape(origin))));
    Browser browser;
    QVERIFY(browser.open(QUrl(origin + QStringLiteral("/page.html?port=%1").arg(m_endpoint.port()))));
    QVERIFY2(
        QTest::qWaitFor([this] { return m_foreign.requested.contains(QLatin1String("/refused")); }, BrowserTimeoutMs),
        qPrintable(m_foreign.requested.join(QLatin1Char(' ')) + browser.output()));
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).at(0).toInt(), int(QAbstractSocket::SocketAccessError));
    QCOMPARE(connected.size(), 0);
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QString why;
    if (!browserStarts(&why)) {
        fprintf(stderr, "SKIP: %s\n", qPrintable(why));
        return SkipExitCode;
    }
    tst_Browser test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_browser.moc"
