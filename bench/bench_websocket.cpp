// SPDX-License-Identifier: BSD-3-Clause
// WebSocket against TCP between two processes over 127.0.0.1: a
// MorvaneEndpoint that listens with webSockets, and a MorvaneEndpoint that
// connects to it either by host and port (TCP) or by a ws:// URL (the
// project's own Qt WebSocket client). Both are this program, started by
// itself as a driver, steered by arguments and ended by their own pids.
//
// Rows: messages per second one way (22-byte frames, written 100 a turn so
// that each turn's frames leave as one write, or one WebSocket message),
// and the median round trip of a ping-pong, each the median of three runs.
// MORVANE_BENCH_CALLGRIND=1 adds
// the user-space instructions per message of both processes under
// callgrind, as (Ir(55,000) - Ir(5,000)) / 50,000.

#include "service/morvaneendpoint.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int OneWayMessages = 1000000;
constexpr int PerTurn = 100;
constexpr int RoundTrips = 20000;
constexpr int RoundTripWarmup = 1000;
constexpr int CallgrindShort = 5000;
constexpr int CallgrindLong = 55000;
constexpr int PeerTimeoutMs = 600000;

// The listening side: counts ticks, answers pings, says "finished" once the
// client says "done".
class Server : public QObject
{
    Q_OBJECT

public:
    MorvaneEndpoint endpoint;
    qint64 ticks = 0;

public Q_SLOTS:
    void tick(const QVariant &) { ++ticks; }
    void ping(const QVariant &value) { endpoint.call(QStringLiteral("pong"), value); }
    void done(const QVariant &)
    {
        endpoint.call(QStringLiteral("finished"), ticks);
        std::printf("received %lld\n", ticks);
        std::fflush(stdout);
    }
};

class Client : public QObject
{
    Q_OBJECT

public:
    MorvaneEndpoint endpoint;
    int messages = 0;
    bool pingPong = false;
    QElapsedTimer clock;
    std::vector<qint64> roundTrips;
    qint64 sentAt = 0;
    int sent = 0;

    void start()
    {
        clock.start();
        if (pingPong) {
            sendPing();
            return;
        }
        QTimer::singleShot(0, this, &Client::sendTurn);
    }

public Q_SLOTS:
    void pong(const QVariant &)
    {
        if (sent > RoundTripWarmup)
            roundTrips.push_back(clock.nsecsElapsed() - sentAt);
        if (sent < messages + RoundTripWarmup) {
            sendPing();
            return;
        }
        std::sort(roundTrips.begin(), roundTrips.end());
        std::printf("p50 %.1f\n", roundTrips[roundTrips.size() / 2] / 1000.0);
        endpoint.call(QStringLiteral("done"), 0);
    }
    void finished(const QVariant &count)
    {
        if (!pingPong)
            std::printf("rate %.0f received %lld\n", messages / (clock.nsecsElapsed() / 1e9), count.toLongLong());
        std::fflush(stdout);
        QCoreApplication::quit();
    }

private:
    void sendPing()
    {
        ++sent;
        sentAt = clock.nsecsElapsed();
        endpoint.call(QStringLiteral("ping"), sent);
    }
    void sendTurn()
    {
        for (int i = 0; i < PerTurn && sent < messages; ++i)
            endpoint.call(QStringLiteral("tick"), ++sent);
        if (sent < messages) {
            QTimer::singleShot(0, this, &Client::sendTurn);
            return;
        }
        endpoint.call(QStringLiteral("done"), 0);
    }
};

int serve()
{
    Server server;
    server.endpoint.setWebSockets(true);
    for (const char *name : {"tick", "ping", "done"})
        server.endpoint.connectSlot(QString::fromLatin1(name), &server,
                                    QByteArray(name).append("(QVariant)").constData(), Qt::AutoConnection);
    if (!server.endpoint.listen(QStringLiteral("127.0.0.1"), 0))
        return 1;
    std::printf("port %d\n", server.endpoint.port());
    std::fflush(stdout);
    QObject::connect(&server.endpoint, &MorvanePlugin::clientDisconnected, qApp, &QCoreApplication::quit);
    return QCoreApplication::exec();
}

int connectTo(const QString &target, int port, bool pingPong, int messages)
{
    Client client;
    client.pingPong = pingPong;
    client.messages = messages;
    for (const char *name : {"pong", "finished"})
        client.endpoint.connectSlot(QString::fromLatin1(name), &client,
                                    QByteArray(name).append("(QVariant)").constData(), Qt::AutoConnection);
    QObject::connect(&client.endpoint, &MorvanePlugin::connectedToServer, &client, &Client::start);
    client.endpoint.connect(target, port);
    return QCoreApplication::exec();
}

// One child: this program in another role, optionally under callgrind.
class Child
{
public:
    Child(const QStringList &arguments, const QString &callgrindOut)
    {
        const QString self = QCoreApplication::applicationFilePath();
        if (callgrindOut.isEmpty())
            m_process.start(self, arguments);
        else
            m_process.start(QStringLiteral("valgrind"),
                            QStringList {QStringLiteral("--tool=callgrind"),
                                         QStringLiteral("--callgrind-out-file=") + callgrindOut, self} +
                                arguments);
    }
    ~Child()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    // The value after word on a line of the child's output; -1 when none came.
    double waitFor(const char *word)
    {
        QElapsedTimer waited;
        waited.start();
        const QRegularExpression pattern(QStringLiteral("(^|\\s)%1 ([0-9.]+)").arg(QLatin1String(word)));
        while (waited.elapsed() < PeerTimeoutMs) {
            const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(m_output));
            if (match.hasMatch())
                return match.captured(2).toDouble();
            if (!m_process.waitForReadyRead(1000) && m_process.state() == QProcess::NotRunning)
                break;
            m_output += m_process.readAllStandardOutput();
        }
        return -1;
    }
    bool finish() { return m_process.waitForFinished(PeerTimeoutMs) && m_process.exitCode() == 0; }

private:
    QProcess m_process;
    QByteArray m_output;
};

qint64 instructions(const QString &file)
{
    QFile out(file);
    if (!out.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpression totals(QStringLiteral("^(summary|totals): (\\d+)"), QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = totals.match(QString::fromLatin1(out.readAll()));
    return match.hasMatch() ? match.captured(2).toLongLong() : -1;
}

// One run: a server, a client over transport; the client's figure, and the
// instructions of both when measured.
double run(bool webSocket, bool pingPong, int messages, const QString &callgrindDir, qint64 *ir)
{
    static int serial = 0;
    ++serial;
    const QString serverOut = callgrindDir.isEmpty() ? QString() : callgrindDir + QStringLiteral("/s%1").arg(serial);
    const QString clientOut = callgrindDir.isEmpty() ? QString() : callgrindDir + QStringLiteral("/c%1").arg(serial);
    Child server({QStringLiteral("--serve")}, serverOut);
    const int port = int(server.waitFor("port"));
    if (port <= 0)
        return -1;
    const QString target = webSocket ? QStringLiteral("ws://127.0.0.1:%1/").arg(port) : QStringLiteral("127.0.0.1");
    Child client({QStringLiteral("--connect"), target, QString::number(port),
                  pingPong ? QStringLiteral("--pingpong") : QStringLiteral("--oneway"), QString::number(messages)},
                 clientOut);
    const double figure = client.waitFor(pingPong ? "p50" : "rate");
    const bool ended = client.finish() && server.finish();
    if (ir)
        *ir = ended ? instructions(serverOut) + instructions(clientOut) : -1;
    return ended ? figure : -1;
}

// Timed figures are the median of three runs.
template<typename Measure>
double median(Measure measure)
{
    std::vector<double> figures {measure(), measure(), measure()};
    std::sort(figures.begin(), figures.end());
    return figures[1];
}

int drive()
{
    const bool callgrind = qEnvironmentVariableIntValue("MORVANE_BENCH_CALLGRIND") == 1;
    std::printf("%-10s %16s %12s %22s %26s\n", "Transport", "messages/s", "p50 (us)", "Ir/message (both)",
                "Ir/round trip (both)");
    for (const bool webSocket : {false, true}) {
        const double rate = median([&] { return run(webSocket, false, OneWayMessages, QString(), nullptr); });
        const double p50 = median([&] { return run(webSocket, true, RoundTrips, QString(), nullptr); });
        QString perMessage = QStringLiteral("-");
        QString perRoundTrip = QStringLiteral("-");
        if (callgrind) {
            QTemporaryDir dir;
            qint64 shortIr = 0;
            qint64 longIr = 0;
            run(webSocket, false, CallgrindShort, dir.path(), &shortIr);
            run(webSocket, false, CallgrindLong, dir.path(), &longIr);
            if (shortIr > 0 && longIr > 0)
                perMessage = QString::number(double(longIr - shortIr) / (CallgrindLong - CallgrindShort), 'f', 0);
            run(webSocket, true, CallgrindShort / 5, dir.path(), &shortIr);
            run(webSocket, true, CallgrindLong / 10, dir.path(), &longIr);
            if (shortIr > 0 && longIr > 0)
                perRoundTrip =
                    QString::number(double(longIr - shortIr) / (CallgrindLong / 10 - CallgrindShort / 5), 'f', 0);
        }
        std::printf("%-10s %16.0f %12.1f %22s %26s\n", webSocket ? "WebSocket" : "TCP", rate, p50,
                    qPrintable(perMessage), qPrintable(perRoundTrip));
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // The per-client count lines are not what is measured.
    qputenv("QT_LOGGING_RULES", "morvane.*.debug=false");
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.value(0) == QLatin1String("--serve"))
        return serve();
    if (arguments.value(0) == QLatin1String("--connect") && arguments.size() == 5)
        return connectTo(arguments.at(1), arguments.at(2).toInt(), arguments.at(3) == QLatin1String("--pingpong"),
                         arguments.at(4).toInt());
    return drive();
}

#include "bench_websocket.moc"
