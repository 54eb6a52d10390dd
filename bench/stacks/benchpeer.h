// SPDX-License-Identifier: BSD-3-Clause
// What every peer program of the stack comparison shares: its options, the
// clocks and counters it reports, and the line protocol with the driver.
//
// A peer talks to the driver through its standard streams only. It writes
// lines: "ready port=N" once it listens, "connected" once its connections are
// up, "result key=value..." with figures, "done" when its side of the
// workload is complete. It reads lines: "go" starts the workload, "measure"
// asks a server for its memory figures, "quit" (or the end of the input)
// makes it print its counters and leave. A watchdog ends a peer that the
// driver forgot.
#ifndef BENCHPEER_H
#define BENCHPEER_H

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QSocketNotifier>
#include <QtCore/QStringList>
#include <QtCore/QTimer>
#include <QtCore/QVariant>
#include <QtCore/QVector>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace BenchPeer {

constexpr int WatchdogMs = 15 * 60 * 1000;
constexpr int BurstPerTurn = 1000;

inline qint64 nsOf(clockid_t clock)
{
    timespec now {};
    clock_gettime(clock, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Comparable between the processes of one machine.
inline qint64 wallNs()
{
    return nsOf(CLOCK_MONOTONIC);
}

// User and system time of the whole process, all threads.
inline qint64 cpuNs()
{
    return nsOf(CLOCK_PROCESS_CPUTIME_ID);
}

inline qint64 procField(const char *file, const QByteArray &key)
{
    QFile f(QString::fromLatin1(file));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

inline qint64 rssKiB()
{
    return procField("/proc/self/status", "VmRSS:");
}

// Bytes this process handed to write-like system calls, sockets included
// (send() is not counted: Morvane hands a batch to the kernel that way).
inline qint64 writtenBytes()
{
    return procField("/proc/self/io", "wchar:");
}

// Bytes this process took with read-like system calls, sockets included.
inline qint64 readBytes()
{
    return procField("/proc/self/io", "rchar:");
}

// The clients of the memory and fan-out workloads need more descriptors than
// the usual soft limit.
inline void raiseFileLimit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A loopback port that nothing listens on at the moment of asking.
inline quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// key=value arguments, as the driver passes them.
class Options
{
public:
    explicit Options(const QStringList &arguments)
    {
        for (const QString &argument : arguments) {
            const int eq = argument.indexOf(QLatin1Char('='));
            if (eq > 0)
                m_values.insert(argument.left(eq), argument.mid(eq + 1));
        }
    }

    QString text(const char *key, const QString &fallback = QString()) const
    {
        return m_values.value(QLatin1String(key), fallback);
    }

    int number(const char *key, int fallback = 0) const
    {
        bool ok = false;
        const int value = m_values.value(QLatin1String(key)).toInt(&ok);
        return ok ? value : fallback;
    }

private:
    QHash<QString, QString> m_values;
};

// The driver's side of the conversation, and the counters that every peer
// reports when it leaves: CPU time and bytes written since markStart().
class Channel : public QObject
{
public:
    explicit Channel(QObject *parent = nullptr)
        : QObject(parent)
        , m_input(STDIN_FILENO, QSocketNotifier::Read)
    {
        QObject::connect(&m_input, &QSocketNotifier::activated, this, [this] { readInput(); });
        QTimer::singleShot(WatchdogMs, this, [] {
            std::fprintf(stderr, "peer: no quit from the driver in time; leaving\n");
            QCoreApplication::exit(3);
        });
    }

    std::function<void()> onGo;
    std::function<void()> onMeasure;

    void say(const QByteArray &line)
    {
        const QByteArray text = line + '\n';
        m_said += text.size();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        std::fflush(stdout);
    }

    void result(const char *key, qint64 value) { say(QByteArray("result ") + key + '=' + QByteArray::number(value)); }

    void markStart()
    {
        if (m_started)
            return;
        m_started = true;
        m_cpuStart = cpuNs();
        m_writtenStart = writtenBytes() - m_said;
        m_readStart = readBytes();
    }

    bool started() const { return m_started; }

private:
    void readInput()
    {
        char chunk[256];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) {
            leave();
            return;
        }
        m_pending.append(chunk, int(got));
        int newline;
        while ((newline = m_pending.indexOf('\n')) >= 0) {
            const QByteArray command = m_pending.left(newline).trimmed();
            m_pending.remove(0, newline + 1);
            if (command == "go" && onGo)
                onGo();
            else if (command == "measure" && onMeasure)
                onMeasure();
            else if (command == "quit")
                leave();
        }
    }

    void leave()
    {
        m_input.setEnabled(false);
        if (m_started) {
            // Lines said to the driver are not traffic.
            const qint64 written = writtenBytes() - m_said - m_writtenStart;
            result("cpu_ns", cpuNs() - m_cpuStart);
            result("written", written);
            result("read", readBytes() - m_readStart);
        }
        say("bye");
        QCoreApplication::exit(0);
    }

    QSocketNotifier m_input;
    QByteArray m_pending;
    qint64 m_said = 0;
    qint64 m_cpuStart = 0;
    qint64 m_writtenStart = 0;
    qint64 m_readStart = 0;
    bool m_started = false;
};

// Runs step(first, count) once per event-loop turn, BurstPerTurn messages at
// a time, until total messages have gone; then done().
class BurstLoop : public QObject
{
public:
    BurstLoop(int total, std::function<void(int, int)> step, std::function<void()> done, QObject *parent = nullptr)
        : QObject(parent)
        , m_total(total)
        , m_step(std::move(step))
        , m_done(std::move(done))
    {
        m_timer.setInterval(0);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { turn(); });
    }

    void start() { m_timer.start(); }

private:
    void turn()
    {
        const int count = qMin(BurstPerTurn, m_total - m_sent);
        m_step(m_sent, count);
        m_sent += count;
        if (m_sent >= m_total) {
            m_timer.stop();
            if (m_done)
                m_done();
        }
    }

    QTimer m_timer;
    int m_total;
    int m_sent = 0;
    std::function<void(int, int)> m_step;
    std::function<void()> m_done;
};

// The stream workload: messages of one shape (a payload of `size` bytes, or
// the eight mixed arguments) go server to client in windows of `window`
// messages; the receiver acknowledges each window, and the sender keeps two
// windows in flight, so that no stack queues more than two windows.
struct Stream
{
    // shape=blob (a payload), mixed (eight arguments), or one argument
    // alone: scalar (an int), list (the list of 10 ints), map (the map of 3).
    enum Shape { Blob, Mixed, Scalar, List, Map };

    explicit Stream(const Options &options)
        : shape(shapeOf(options.text("shape")))
        , mixed(shape == Mixed)
        , size(options.number("size", 16))
        , count(options.number("count"))
        , window(qMax(1, options.number("window", 1000)))
    { }

    Shape shape;
    bool mixed;
    int size;
    int count;
    int window;

    static Shape shapeOf(const QString &name)
    {
        const char *const names[] = {"blob", "mixed", "scalar", "list", "map"};
        for (int i = 0; i < 5; ++i) {
            if (name == QLatin1String(names[i]))
                return Shape(i);
        }
        return Blob;
    }

    // The name of the signal that carries this shape, on every stack.
    const char *signalName() const
    {
        const char *const names[] = {"blob", "mixed", "scalar", "list", "map"};
        return names[shape];
    }

    QByteArray payload() const { return QByteArray(size, 'x'); }

    // The one argument of the scalar, list and map shapes.
    QVariant single() const
    {
        const QVariantList values = mixedValues();
        return shape == List ? values.at(3) : shape == Map ? values.at(4) : QVariant(42);
    }

    // int, double, QString, a list of 10 ints, a map of 3, int, double, QString.
    static QVariantList mixedValues()
    {
        QVariantList list;
        for (int i = 0; i < 10; ++i)
            list << i;
        const QVariantMap map {
            {QStringLiteral("x"), 1}, {QStringLiteral("y"), 2.5}, {QStringLiteral("name"), QStringLiteral("three")}};
        return {42, 3.25, QStringLiteral("mixed arguments"), list, map, 7, -1.5, QStringLiteral("last")};
    }
};

// The sender's side of a stream: send(first, n) writes n messages at once.
class StreamSender
{
public:
    StreamSender(const Stream &stream, Channel &channel, std::function<void(int, int)> send)
        : m_stream(stream)
        , m_channel(channel)
        , m_send(std::move(send))
    { }

    void go()
    {
        m_channel.markStart();
        m_channel.result("send_start_ns", wallNs());
        next();
        next();
    }

    void acknowledged() { next(); }

private:
    void next()
    {
        const int n = qMin(m_stream.window, m_stream.count - m_sent);
        if (n <= 0)
            return;
        m_send(m_sent, n);
        m_sent += n;
    }

    const Stream &m_stream;
    Channel &m_channel;
    std::function<void(int, int)> m_send;
    int m_sent = 0;
};

// The receiver's side: true when message n (from 1) completes a window that
// is to be acknowledged.
inline bool streamReceived(const Stream &stream, Channel &channel, int n)
{
    if (n == 1) {
        channel.markStart();
        channel.result("recv_first_ns", wallNs());
    }
    if (n == stream.count) {
        channel.result("recv_last_ns", wallNs());
        channel.say("done");
        return false;
    }
    return n % stream.window == 0;
}

// The property workload: the server changes one property `count` times, and
// the client watches it. pace=turn makes one change per turn of the server's
// event loop, from a timer of interval 0, so that each change leaves in a
// write of its own; pace=flood makes every change in one loop. A change's
// value is the server's CLOCK_MONOTONIC in ns, which the client's clock
// shares; the last one is negated, which ends the run even on a stack that
// would merge changes.
class PropertyChanges : public QObject
{
public:
    PropertyChanges(const Options &options, Channel &channel, std::function<void(double)> set)
        : m_channel(channel)
        , m_count(options.number("count"))
        , m_flood(options.text("pace") == QLatin1String("flood"))
        , m_set(std::move(set))
    {
        m_timer.setInterval(0);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { change(); });
    }

    void go()
    {
        m_channel.markStart();
        m_channel.result("send_start_ns", wallNs());
        if (!m_flood) {
            m_timer.start();
            return;
        }
        while (m_changed < m_count)
            change();
    }

private:
    void change()
    {
        const double now = double(wallNs());
        m_set(++m_changed == m_count ? -now : now);
        if (m_changed >= m_count)
            m_timer.stop();
    }

    Channel &m_channel;
    const int m_count;
    const bool m_flood;
    std::function<void(double)> m_set;
    QTimer m_timer;
    int m_changed = 0;
};

// The client's side: the latency of every change that arrives.
class PropertyWatch
{
public:
    explicit PropertyWatch(Channel &channel)
        : m_channel(channel)
    { }

    void arrived(double stamp)
    {
        // The property's first value, before any change.
        if (stamp == 0 || m_done)
            return;
        if (m_latencies.isEmpty())
            m_channel.markStart();
        m_latencies.append(wallNs() - qint64(qAbs(stamp)));
        if (stamp > 0)
            return;
        m_done = true;
        m_channel.result("changes_seen", m_latencies.size());
        std::sort(m_latencies.begin(), m_latencies.end());
        const auto at = [this](double q) {
            return m_latencies.at(qMin(m_latencies.size() - 1, int(q * m_latencies.size())));
        };
        m_channel.result("latency_p50_ns", at(0.50));
        m_channel.result("latency_p99_ns", at(0.99));
        m_channel.say("done");
    }

private:
    Channel &m_channel;
    QVector<qint64> m_latencies;
    bool m_done = false;
};

// The round trips of the ping-pong workload, measured by the side that pings.
class RoundTrips
{
public:
    RoundTrips(int warmup, int measured)
        : m_warmup(warmup)
        , m_measured(measured)
    {
        m_samples.reserve(measured);
    }

    // Called as ping number n leaves; false once every round trip is done.
    bool sending(int n)
    {
        if (n >= m_warmup + m_measured)
            return false;
        m_sentAt = wallNs();
        return true;
    }

    // Called as the answer to ping n arrives.
    void answered(int n)
    {
        if (n >= m_warmup)
            m_samples.append(wallNs() - m_sentAt);
    }

    bool measuring(int n) const { return n >= m_warmup; }
    bool complete() const { return m_samples.size() >= m_measured; }

    void report(Channel &channel)
    {
        std::sort(m_samples.begin(), m_samples.end());
        const auto at = [this](double q) {
            return m_samples.at(qMin(m_samples.size() - 1, int(q * m_samples.size())));
        };
        channel.result("rtt_p50_ns", at(0.50));
        channel.result("rtt_p99_ns", at(0.99));
        channel.result("round_trips", m_samples.size());
    }

private:
    int m_warmup;
    int m_measured;
    qint64 m_sentAt = 0;
    QVector<qint64> m_samples;
};

} // namespace BenchPeer

#endif // BENCHPEER_H
