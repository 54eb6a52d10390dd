// SPDX-License-Identifier: BSD-3-Clause
// Four relays against one server process: the same clients (raw loopback
// connections, several client processes holding many each) on a server
// application that listens itself, and on one reached through NATS with the
// clients spread over four morvane-relay processes. For each client count it
// measures the property-change fan-out (deliveries per second of a burst of
// changes, until every client has them all), the server application's CPU
// per published change, a late joiner's catch-up time, and the end-to-end
// latency from a change on the server application to its arrival at a client.
//
// Usage: bench_scaleout [client counts, comma-separated (default 1000,5000,20000)] [burst (default 100)]
// The program runs its own roles as subprocesses: "server" and "clients".

#include "serialization/mvqtdatastreamsignalserializer.h"
#include "service/morvaneendpoint.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QtEndian>
#include <QtNetwork/QTcpSocket>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// Starts servers, relays and clients as child processes, loads them with changes and prints a
// table of figures. main picks the role from the first argument: the program is its own server and
// client, and otherwise the driver. runMain starts nats-server and calls runCase for each client
// count, direct and then relayed. runCase steers its children through Child, with command lines on
// their stdin and answers on their stdout. The steps build on each other: join, reset, burst
// between two CPU readings, late joiners, reset again, then paced ticks for the latency. Stamps
// can be compared across processes because they share one steady clock.
constexpr int Relays = 4;
// runCase splits the client count over these processes, so 20000 clients make 2500 sockets in
// each.
constexpr int ClientProcesses = 8;
// Connections opened at once: the listen backlog is small.
constexpr int ConnectBatch = 100;
// One connection in this many decodes its frames for the latency.
constexpr int LatencySampleEvery = 20;
// Bounds a wait for one answer by default, and also the whole counting loop after a burst.
constexpr int PhaseTimeoutMs = 120000;

// The server process writes this value into the stamp and a client process subtracts it from its
// own reading, which works because the steady clock on Linux counts from the same origin in every
// process. A double holds microseconds exactly up to 2^53, about 285 years.
qint64 nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// User and system time of the whole process, so one reading means little and callers take a
// difference of two. With 1.25 s user and 0.5 s system it gives 1 * 1000000 + 250000 + 500000 =
// 1750000.
qint64 cpuUs()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 + usage.ru_utime.tv_usec +
        usage.ru_stime.tv_usec;
}

// Must run before children are started, since they inherit the limit. A direct server with 20000
// clients needs a descriptor for each of them in one process, far above the usual soft limit.
void raiseFileLimit()
{
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Root may raise the hard limit too; otherwise the soft one goes to it.
    rlimit wanted {1 << 17, 1 << 17};
    if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
        // Raising the soft limit up to the hard one needs no privilege, so this is what is left
        // after the larger request was refused.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Lines from stdin, for the roles that the main program drives.
void onStdinLine(QObject *context, const std::function<void(const QByteArray &)> &handle)
{
    auto *notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, context);
    // Shared with the handler below, which outlives this call. It keeps the start of a line whose
    // end has not been read yet.
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(notifier, &QSocketNotifier::activated, context, [notifier, buffer, handle] {
        char chunk[4096];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {
            // A pipe at its end stays readable, so an enabled notifier would fire again and again.
            // Leaving the event loop here also ends a child whose parent has closed the pipe.
            notifier->setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        buffer->append(chunk, int(got));
        int end = 0;
        // One read can bring several lines or part of one: from "reset\nrep" this handles "reset"
        // and keeps "rep" for the next read.
        while ((end = buffer->indexOf('\n')) >= 0) {
            const QByteArray line = buffer->left(end);
            buffer->remove(0, end + 1);
            handle(line);
        }
    });
}

// The flush matters because stdout is a pipe here and would be buffered in full, leaving the
// driver to wait for an answer that is still in this process.
void say(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

class State : public QObject
{
    Q_OBJECT
    Q_PROPERTY(double stamp READ stamp WRITE setStamp NOTIFY stampChanged)

public:
    double stamp() const { return m_stamp; }
    // Emits without comparing with the old value, so two changes within the same microsecond still
    // count as two. The expected number of deliveries depends on that.
    void setStamp(double stamp)
    {
        m_stamp = stamp;
        Q_EMIT stampChanged();
    }

Q_SIGNALS:
    void stampChanged();

private:
    double m_stamp = 0;
};

namespace {

// The server application: one watched property, changed on command.
int runServer(const QString &broker)
{
    // Declared before the endpoint and so destroyed after it, which keeps the object alive as long
    // as the endpoint that has it in its list.
    State state;
    MorvaneEndpoint endpoint;
    // The endpoint is set up as a QML engine would do it: fill the list property, then classBegin,
    // the properties and componentComplete.
    QQmlListProperty<QObject> objects = endpoint.objects();
    objects.append(&objects, &state);
    endpoint.classBegin();
    if (!broker.isEmpty())
        endpoint.setBroker(broker);
    else
        endpoint.setSyncOnConnect(true);
    endpoint.componentComplete();
    // Port 0 lets the system choose a free port; the driver learns it with the "port" command.
    // With a broker the server does not listen here, and clients connect to the relays.
    if (broker.isEmpty() && !endpoint.listen(QStringLiteral("127.0.0.1"), 0))
        return 1;
    QTimer ticker;
    int ticksLeft = 0;
    QObject::connect(&ticker, &QTimer::timeout, &state, [&] {
        state.setStamp(double(nowUs()));
        // Counts down to end the series by itself: "tick 20 40" makes 40 changes, 1000 / 20 = 50
        // ms apart, over two seconds.
        if (--ticksLeft <= 0)
            ticker.stop();
    });
    onStdinLine(&endpoint, [&](const QByteArray &line) {
        const QList<QByteArray> words = line.split(' ');
        if (words.at(0) == "port") {
            say("port " + QByteArray::number(endpoint.port()));
        } else if (words.at(0) == "count") {
            say("count " + QByteArray::number(endpoint.clientCount()));
        } else if (words.at(0) == "cpu") {
            say("cpu " + QByteArray::number(cpuUs()));
        } else if (words.at(0) == "burst") {
            // A missing number reads as 0, which makes no change but still gets the answer below.
            const int changes = words.value(1).toInt();
            for (int i = 0; i < changes; ++i) {
                state.setStamp(double(nowUs()));
                // Gives the event loop a turn after each change, so that network work goes on
                // during the burst instead of piling up behind it.
                QCoreApplication::processEvents();
            }
            // Says that the changes are made, not that they have arrived; the driver counts
            // arrivals at the clients.
            say("burst");
        } else if (words.at(0) == "tick") {
            ticksLeft = words.value(2).toInt();
            // The lower bound of 1 keeps a missing or zero rate from dividing by zero.
            ticker.start(1000 / std::max(1, words.value(1).toInt()));
        }
    });
    return QCoreApplication::exec();
}

struct Connection
{
    QTcpSocket *socket = nullptr;
    // Bytes received but not yet consumed, at most the start of an incomplete frame once a read
    // has been handled.
    QByteArray pending;
    bool sampled = false;
};

// Many raw connections: they count whole frames, and some decode the
// stamps for the latency.
int runClients(const QStringList &ports, int count)
{
    MvQtDataStreamSignalSerializer serializer;
    std::vector<std::unique_ptr<Connection>> connections;
    quint64 frames = 0;
    std::vector<qint64> latencies;
    int connected = 0;
    int opened = 0;
    // Kept in a std::function and captured by reference because the connected handler calls it
    // again for the next batch.
    std::function<void()> openBatch = [&] {
        const int until = std::min(count, opened + ConnectBatch);
        for (; opened < until; ++opened) {
            auto connection = std::make_unique<Connection>();
            Connection *c = connection.get();
            // In a process with 125 connections, numbers 0, 20, 40 and so on up to 120 are
            // sampled, seven in all. Decoding in every connection would load the clients and
            // distort the figures.
            c->sampled = opened % LatencySampleEvery == 0;
            c->socket = new QTcpSocket;
            // The limit is captured by value since it is a local of this batch, while the counters
            // are shared by all batches.
            QObject::connect(c->socket, &QTcpSocket::connected, c->socket, [&, until] {
                // The last connection of a batch opens the next one. With a count of 250 that
                // happens at 100 and 200, and at 250 the "connected" line goes out instead.
                if (++connected == until && until < count)
                    openBatch();
                if (connected == count)
                    say("connected " + QByteArray::number(connected));
            });
            QObject::connect(c->socket, &QTcpSocket::readyRead, c->socket, [&, c] {
                c->pending += c->socket->readAll();
                int offset = 0;
                while (c->pending.size() - offset >= 4) {
                    // A frame is a four-byte little-endian length and that many bytes of body.
                    // With 30 bytes pending and a length of 18, one frame takes 22 and the other 8
                    // wait for more data.
                    const qint32 body = qFromLittleEndian<qint32>(c->pending.constData() + offset);
                    if (c->pending.size() - offset - 4 < body)
                        break;
                    if (c->sampled) {
                        int at = offset;
                        // Decodes with a copy of the offset, so the step to the next frame rests
                        // on the length prefix alone, the same for sampled and unsampled
                        // connections.
                        const MvQtMessage message = serializer.deserializeAt(c->pending, &at);
                        if (message.first == QLatin1String("stamp") && !message.second.isEmpty())
                            latencies.push_back(nowUs() - qint64(message.second.at(0).toDouble()));
                    }
                    offset += 4 + body;
                    ++frames;
                }
                // Removes the consumed frames in one go after the loop, which saves moving the
                // rest of the buffer once per frame.
                c->pending.remove(0, offset);
            });
            c->socket->connectToHost(QStringLiteral("127.0.0.1"), quint16(ports.at(opened % ports.size()).toUInt()));
            // Moving the pointer leaves the Connection where it is, so the address captured by the
            // handlers stays valid when the vector grows.
            connections.push_back(std::move(connection));
        }
    };
    openBatch();
    QObject context;
    onStdinLine(&context, [&](const QByteArray &line) {
        if (line == "reset") {
            frames = 0;
            latencies.clear();
        } else if (line == "report") {
            // Word 1 is the frame count, word 2 the connections made, and the latencies start at
            // word 3, where reportAll picks them up.
            QByteArray text = "report " + QByteArray::number(frames) + ' ' + QByteArray::number(connected);
            for (qint64 latency : latencies)
                text += ' ' + QByteArray::number(latency);
            say(text);
        }
    });
    const int status = QCoreApplication::exec();
    // The sockets have no parent and are deleted by hand, while the counters that their handlers
    // refer to still exist.
    for (auto &connection : connections)
        delete connection->socket;
    return status;
}

// A child process driven by lines on its stdin.
class Child
{
public:
    QProcess process;

    bool start(const QString &program, const QStringList &arguments)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(program, arguments);
        return process.waitForStarted(5000);
    }
    void send(const QByteArray &line)
    {
        process.write(line + '\n');
        // The driver runs no event loop, so the write has to be pushed out here.
        process.waitForBytesWritten(1000);
    }
    // The next line that starts with the word, or empty after the timeout.
    QByteArray await(const QByteArray &word, int timeoutMs = PhaseTimeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            // Lines that do not start with the word are dropped, so answers must be awaited in the
            // order in which they come.
            while (process.canReadLine()) {
                const QByteArray line = process.readLine().trimmed();
                if (line.startsWith(word))
                    return line;
            }
            if (process.state() == QProcess::NotRunning)
                return QByteArray();
            // Waits in short slices, so that the timeout and the end of the process are noticed
            // soon.
            process.waitForReadyRead(50);
        }
        return QByteArray();
    }
    QByteArray ask(const QByteArray &line, const QByteArray &word)
    {
        send(line);
        return await(word);
    }
    // Ends the process on every way out of runCase, early returns included: a polite request
    // first, then a kill after five seconds.
    ~Child()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(2000);
        }
    }
};

// A missing word reads as 0, and so does the empty line of an answer that timed out. From "port
// 41234" index 1 gives 41234.
qint64 number(const QByteArray &line, int index)
{
    return line.split(' ').value(index).toLongLong();
}

// From connecting to holding the stamp, in microseconds; -1 when it did not come.
qint64 lateJoiner(quint16 port)
{
    MvQtDataStreamSignalSerializer serializer;
    QTcpSocket socket;
    // Taken before connecting, so the figure includes the TCP handshake as well as the wait for
    // the value.
    const qint64 start = nowUs();
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    QByteArray pending;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 5000 && socket.waitForReadyRead(5000)) {
        pending += socket.readAll();
        int offset = 0;
        // Decodes once a whole frame is there; deserializeAt moves the offset on to the next one.
        // Messages with other names are passed over.
        while (pending.size() - offset >= 4 &&
               pending.size() - offset - 4 >= qFromLittleEndian<qint32>(pending.constData() + offset)) {
            const MvQtMessage message = serializer.deserializeAt(pending, &offset);
            if (message.first == QLatin1String("stamp"))
                return nowUs() - start;
        }
        pending.remove(0, offset);
    }
    return -1;
}

struct Figures
{
    double deliveriesPerSecond = 0;
    double serverCpuPerChangeUs = 0;
    qint64 catchUpUs = -1;
    qint64 p50 = -1;
    qint64 p99 = -1;
    quint64 delivered = 0;
    quint64 expected = 0;
};

// Asks all processes before reading an answer, so they work at the same time. It also serves as a
// barrier: commands are handled in order, so an answer proves that an earlier "reset" has taken
// effect.
quint64 reportAll(std::vector<std::unique_ptr<Child>> &clients, std::vector<qint64> *latencies)
{
    for (auto &client : clients)
        client->send("report");
    quint64 total = 0;
    for (auto &client : clients) {
        const QList<QByteArray> words = client->await("report").split(' ');
        total += words.value(1).toULongLong();
        if (latencies) {
            for (int i = 3; i < words.size(); ++i)
                latencies->push_back(words.at(i).toLongLong());
        }
    }
    return total;
}

bool runCase(const QString &self, const QString &natsUrl, bool relayed, int clientCount, int burst, Figures *figures)
{
    const QString binDir = QStringLiteral(MORVANE_BIN_DIR);
    std::vector<std::unique_ptr<Child>> relays;
    QStringList ports;
    // Gives each client count its own name on the shared broker: process 4000 with 1000 clients
    // uses /bench5000.
    const QString space = QStringLiteral("/bench%1").arg(QCoreApplication::applicationPid() + clientCount);
    if (relayed) {
        for (int id = 1; id <= Relays; ++id) {
            auto relay = std::make_unique<Child>();
            if (!relay->start(binDir + QStringLiteral("/morvane-relay"),
                              {QStringLiteral("--broker"), natsUrl + space, QStringLiteral("--listen"),
                               QStringLiteral("127.0.0.1:0"), QStringLiteral("--id"), QString::number(id)}))
                return false;
            const QByteArray line = relay->await("morvane-relay", 10000);
            if (line.isEmpty()) {
                std::fprintf(stderr, "bench_scaleout: relay %d does not start\n", id);
                return false;
            }
            // The relay listens on a port that the system chose and names it in the sixth word of
            // its first line.
            ports << QString::number(number(line, 5));
            relays.push_back(std::move(relay));
        }
    }
    Child server;
    if (!server.start(self,
                      relayed ? QStringList {QStringLiteral("server"), natsUrl + space}
                              : QStringList {QStringLiteral("server")}))
        return false;
    if (!relayed)
        ports << QString::number(number(server.ask("port", "port"), 1));

    std::vector<std::unique_ptr<Child>> clients;
    for (int i = 0; i < ClientProcesses; ++i) {
        auto client = std::make_unique<Child>();
        QStringList rotated;
        // Starts each process at another port, so the remainders even out. With 125 connections on
        // four ports the first gets 32 and the others 31; over eight processes each port ends up
        // with 250.
        for (int p = 0; p < ports.size(); ++p)
            rotated << ports.at((p + i) % ports.size());
        // The first processes take the remainder: 1003 clients make three shares of 126 and five
        // of 125.
        const int share = clientCount / ClientProcesses + (i < clientCount % ClientProcesses ? 1 : 0);
        if (!client->start(self, {QStringLiteral("clients"), rotated.join(QLatin1Char(',')), QString::number(share)})) {
            std::fprintf(stderr, "bench_scaleout: a client process does not start\n");
            return false;
        }
        clients.push_back(std::move(client));
    }
    for (auto &client : clients) {
        if (client->await("connected", 30000).isEmpty()) {
            std::fprintf(stderr, "bench_scaleout: the clients did not all connect to %s\n",
                         qPrintable(ports.join(QLatin1Char(','))));
            return false;
        }
    }
    QElapsedTimer clock;
    clock.start();
    // A finished TCP connect does not mean that the server application knows the client yet, so
    // its own count is polled, for at most 30 seconds.
    while (number(server.ask("count", "count"), 1) < clientCount && clock.elapsed() < 30000)
        QThread::msleep(100);
    if (qEnvironmentVariableIsSet("MORVANE_BENCH_DEBUG"))
        std::fprintf(stderr, "all %d joined after %lld ms\n", clientCount, static_cast<long long>(clock.elapsed()));
    // Catch-up and greetings settle before counting.
    QThread::msleep(500);
    for (auto &client : clients)
        client->send("reset");
    // The result is thrown away; the call waits until the resets are done, before the burst can
    // add frames.
    reportAll(clients, nullptr);

    const qint64 cpuBefore = number(server.ask("cpu", "cpu"), 1);
    const qint64 start = nowUs();
    server.ask("burst " + QByteArray::number(burst), "burst");
    figures->expected = quint64(burst) * quint64(clientCount);
    quint64 delivered = 0;
    // Moves forward whenever the total grows, so it marks the last progress seen. The rate uses
    // it, which keeps the wait for a stall out of the figure.
    qint64 end = nowUs();
    clock.restart();
    // Until all arrived, or nothing more for StallMs: at-most-once may lose some.
    constexpr qint64 StallMs = 2000;
    while (clock.elapsed() < PhaseTimeoutMs && nowUs() - end < StallMs * 1000) {
        const quint64 now = reportAll(clients, nullptr);
        if (now > delivered) {
            delivered = now;
            end = nowUs();
        }
        if (delivered >= figures->expected)
            break;
        if (qEnvironmentVariableIsSet("MORVANE_BENCH_DEBUG"))
            std::fprintf(stderr, "delivered %llu\n", static_cast<unsigned long long>(delivered));
        QThread::msleep(20);
    }
    const qint64 cpuAfter = number(server.ask("cpu", "cpu"), 1);
    figures->delivered = delivered;
    // 100 changes to 1000 clients in half a second are 100000 deliveries, or 200000 per second.
    // The lower bound of 1 avoids a division by zero.
    figures->deliveriesPerSecond = double(delivered) * 1e6 / double(std::max<qint64>(1, end - start));
    figures->serverCpuPerChangeUs = double(cpuAfter - cpuBefore) / burst;

    std::vector<qint64> catchUps;
    for (int i = 0; i < 5; ++i)
        catchUps.push_back(lateJoiner(quint16(ports.at(i % ports.size()).toUInt())));
    std::sort(catchUps.begin(), catchUps.end());
    // The third of five sorted times. A joiner that failed gives -1 and sorts first, so up to two
    // failures still leave a real time here.
    figures->catchUpUs = catchUps[catchUps.size() / 2];

    QThread::msleep(300);
    for (auto &client : clients)
        client->send("reset");
    reportAll(clients, nullptr);
    constexpr int TickRate = 20;
    constexpr int Ticks = 40;
    server.send("tick " + QByteArray::number(TickRate) + ' ' + QByteArray::number(Ticks));
    // 40 ticks at 20 per second take 2000 ms, and another second lets the last ones arrive. A wait
    // is needed because "tick" has no answer.
    QThread::msleep(Ticks * 1000 / TickRate + 1000);
    std::vector<qint64> latencies;
    reportAll(clients, &latencies);
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        figures->p50 = latencies[latencies.size() / 2];
        // With 200 samples this is index 198. Without samples both percentiles keep their -1.
        figures->p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    return true;
}

int runMain(const QString &self, const QList<int> &counts, int burst)
{
    QProcess nats;
    nats.setProcessChannelMode(QProcess::MergedChannels);
    // Port -1 makes nats-server pick a random free port, so the address has to be read from its
    // log.
    nats.start(QStringLiteral("nats-server"),
               {QStringLiteral("-a"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QStringLiteral("-1")});
    if (!nats.waitForStarted(5000)) {
        std::fprintf(stderr, "bench_scaleout: nats-server does not start\n");
        return 1;
    }
    QByteArray log;
    QElapsedTimer clock;
    clock.start();
    while (!log.contains("Server is ready") && clock.elapsed() < 5000) {
        nats.waitForReadyRead(100);
        log += nats.readAll();
    }
    const int at = log.indexOf("client connections on ");
    // The 22 is the length of the text searched for; what follows it up to the end of the line is
    // the host and port.
    const QByteArray hostPort = log.mid(at + 22, log.indexOf('\n', at) - at - 22).trimmed();
    const QString natsUrl = QStringLiteral("nats://") + QString::fromLatin1(hostPort);
    QObject::connect(&nats, &QProcess::readyRead, &nats, [&nats] { nats.readAll(); });

    std::printf("%-8s %-9s %14s %16s %12s %10s %10s %s\n", "clients", "server", "deliveries/s", "server CPU/chg",
                "catch-up", "p50", "p99", "delivered");
    for (int count : counts) {
        for (bool relayed : {false, true}) {
            Figures figures;
            const bool ok = runCase(self, natsUrl, relayed, count, burst, &figures);
            // A case that could not be set up still gets its row, with default figures and a note,
            // and the next case goes on.
            std::printf("%-8d %-9s %14.0f %13.1f us %9.2f ms %7.2f ms %7.2f ms %llu/%llu%s\n", count,
                        relayed ? "4 relays" : "direct", figures.deliveriesPerSecond, figures.serverCpuPerChangeUs,
                        figures.catchUpUs / 1000.0, figures.p50 / 1000.0, figures.p99 / 1000.0,
                        static_cast<unsigned long long>(figures.delivered),
                        static_cast<unsigned long long>(figures.expected), ok ? "" : " (FAILED to set up)");
            std::fflush(stdout);
        }
    }
    nats.terminate();
    nats.waitForFinished(5000);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Set before the application object exists and inherited by the child processes, as is the
    // file limit below.
    qputenv("QT_LOGGING_RULES", "morvane.*=false");
    raiseFileLimit();
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const QString role = arguments.value(1);
    if (role == QLatin1String("server"))
        return runServer(arguments.value(2));
    if (role == QLatin1String("clients"))
        return runClients(arguments.value(2).split(QLatin1Char(',')), arguments.value(3).toInt());
    QList<int> counts {1000, 5000, 20000};
    // In the driver the first argument is the list of counts instead of a role: "1000,5000" gives
    // two.
    if (!role.isEmpty()) {
        counts.clear();
        for (const QString &count : role.split(QLatin1Char(',')))
            counts << count.toInt();
    }
    const int burst = arguments.size() > 2 ? arguments.value(2).toInt() : 100;
    return runMain(QCoreApplication::applicationFilePath(), counts, burst);
}

#include "bench_scaleout.moc"
