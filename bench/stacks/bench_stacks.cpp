// SPDX-License-Identifier: BSD-3-Clause
// Morvane against Qt Remote Objects and against raw sockets, in one run and
// one table. Every workload runs between two processes over 127.0.0.1: the
// peer programs beside this one (morvane-bench-peer, qro-bench-peer,
// raw-bench-peer), which this driver starts, steers through their standard
// streams and ends, each by its own process id, within a bounded time.
//
// Stacks: Morvane binding C++ objects (the library's cost), Morvane binding
// QML objects with JavaScript functions (a QML user's cost), Qt Remote
// Objects (repc-generated source and replica), raw QTcpSocket with one reused
// QDataStream a side writing Morvane's frames (the floor).
//
// Environment: MORVANE_BENCH_CALLGRIND=1 adds the user-space instructions per
// message of both processes under callgrind, as (Ir(55,000) - Ir(5,000)) /
// 50,000 so that start-up and shutdown cancel. MORVANE_BENCH_SCALE=N (1-100,
// default 100) runs every workload at N percent of its length, for a quick
// look. Arguments name the workloads to run (oneway, pingpong, call, fanout,
// fanout-wide, stream, property, burst, idle), all when there are none; with
// callgrind, pingpong or call adds the instructions per round trip of both.
// MORVANE_BENCH_STACKS=cpp,qml,qro,raw (any
// of them) runs only those stacks; the others' cells stay empty.

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QLocale>
#include <QtCore/QProcess>
#include <QtCore/QStringList>
#include <QtCore/QSysInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QVector>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace {

// Runs each chosen workload between peer processes and turns what they report into a table of
// costs and rates. main reads the settings into a Driver and calls the workload functions in a
// fixed order, each adding rows to the shared Table. For a stack they build a Plan, and
// Driver::run starts the Peers, steps them through ready, connected and done, and returns an
// Outcome with their reported figures. Repeated runs are reduced to a median in a Row, where -1
// means that no figure came. The table and then the goals are printed at the end, from the
// finished rows.
constexpr int OneWayMessages = 1000000;
// Every timed workload runs this often; the table gives the median.
constexpr int Runs = 3;
// Scaled like the other workload lengths, while the warm-up below keeps its length at every scale.
constexpr int RoundTrips = 20000;
constexpr int RoundTripWarmup = 1000;
constexpr int FanOutClients = 200;
constexpr int FanOutMessages = 10000;
// Receivers spread over processes, so that the sender is what is measured.
constexpr std::pair<int, int> WideFanOuts[] = {{1000, 4000}, {4000, 1000}};
// Both wide client counts divide evenly by it: 1000 / 8 = 125 and 4000 / 8 = 500 connections in
// each process.
constexpr int WideFanOutProcesses = 8;
constexpr int SmallBurst = 100;
constexpr int LargeBurst = 100000;
// The total for either burst size, so at full scale both move the same number of frames: 3000
// bursts of 100 or 3 of 100000.
constexpr int BurstFrames = 300000;
constexpr int IdleClients = 500;
constexpr int PropertyChangeCount = 100000;
// Passed to the raw sink as frame=, since it counts bytes and does not decode what it receives.
constexpr int FrameSize = 22;
// The two lengths differ by 50,000 messages, and the instructions that do not depend on the length
// drop out of the difference.
constexpr int CallgrindShort = 5000;
constexpr int CallgrindLong = 55000;
// Round trips wait for each other, which callgrind makes slow.
constexpr int RoundTripCallgrindShort = 1000;
// Leaves a difference of 5,000 round trips to divide by.
constexpr int RoundTripCallgrindLong = 6000;

// The values index the arrays with one entry per stack and follow the order of the table's
// columns, so a new stack needs an entry in each of them. StackCount must stay last because it
// gives their size.
enum Stack { MorvaneCpp, MorvaneQml, RemoteObjects, Raw, StackCount };

const char *const StackNames[StackCount] = {"Morvane C++", "Morvane QML", "Qt RO", "raw"};

// One peer process and what it said.
class Peer
{
public:
    Peer(const QString &program, const QStringList &arguments, const QString &callgrindOut,
         const QStringList &extraEnvironment = QStringList())
    {
        m_name = QFileInfo(program).fileName() + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("MVQT_RPCSERVICE_DEBUG"));
        // The per-client count lines would flood the fan-out and memory runs.
        environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("morvane.*.debug=false"));
        // Splits at the first equals sign, so a value may hold others: "A=b=c" sets A to "b=c".
        // Coming last, these settings win over inherited ones.
        for (const QString &setting : extraEnvironment)
            environment.insert(setting.section(QLatin1Char('='), 0, 0), setting.section(QLatin1Char('='), 1));
        m_process.setProcessEnvironment(environment);
        // Both handlers are connected before the process starts. They run while waitUntil
        // processes events, so lines and figures appear during a wait and not between waits.
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { readLines(); });
        QObject::connect(&m_process, &QProcess::readyReadStandardError,
                         [this] { m_errors += m_process.readAllStandardError(); });
        if (callgrindOut.isEmpty()) {
            m_process.start(program, arguments);
        } else {
            // Valgrind becomes the process and the peer its argument. The smc-check option makes
            // it notice code that is rewritten at run time, which a JavaScript engine with a JIT
            // compiler does.
            m_process.start(QStringLiteral("valgrind"),
                            QStringList {QStringLiteral("--tool=callgrind"), QStringLiteral("--smc-check=all-non-file"),
                                         QStringLiteral("--callgrind-out-file=") + callgrindOut, program} +
                                arguments);
        }
    }

    // Lets an Outcome be dropped at any point, also after a failed step, without leaving its
    // processes behind.
    ~Peer() { end(); }

    // A line that is the word, or starts with it and a blank.
    bool said(const QByteArray &word) const
    {
        // The blank keeps words apart: "connected 5" counts as "connected", but "connectedness"
        // does not.
        return std::any_of(m_lines.begin(), m_lines.end(),
                           [&](const QByteArray &line) { return line == word || line.startsWith(word + ' '); });
    }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    // -1 stands for a figure that was not reported; has() tells it from a reported one.
    qint64 value(const char *key) const { return m_results.value(QByteArray(key), -1); }

    // Whether the peer reported every figure that a row needs.
    bool reported(std::initializer_list<const char *> keys) const
    {
        bool all = true;
        // Goes through all keys even after a miss, so one failed run names everything that it
        // lacks.
        for (const char *key : keys) {
            if (!has(key)) {
                std::fprintf(stderr, "bench_stacks: %s reported no %s\n", qPrintable(m_name), key);
                all = false;
            }
        }
        return all;
    }

    bool has(const char *key) const { return m_results.contains(QByteArray(key)); }

    void tell(const QByteArray &command)
    {
        // A peer leaves at its first quit; nothing is written to it after that.
        if (m_quitSent || !running())
            return;
        // Set before the write, so that the later tell("quit") from end() is dropped and the peer
        // gets a single quit.
        m_quitSent = command == "quit";
        // The bytes go out once events are processed, which the next waitUntil does.
        m_process.write(command + '\n');
    }

    // Asks the peer to leave; ends it by its process id when it does not.
    void end()
    {
        // Makes a second call harmless: run() ends its peers itself, and the destructor calls this
        // again.
        if (!running())
            return;
        tell("quit");
        // Half a minute to leave by itself matters under callgrind, which writes its output file
        // when the process exits; a killed peer leaves no figures there.
        if (!waitUntil([this] { return !running(); }, 30000)) {
            std::fprintf(stderr, "bench_stacks: ending %s (pid %lld)\n", qPrintable(m_name),
                         qlonglong(m_process.processId()));
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    void explain() const
    {
        // Prints the lines that were read and the last 2000 bytes of the error stream, where the
        // reason for a failure is likely to be.
        std::fprintf(stderr, "bench_stacks: %s said: %s\n%s\n", qPrintable(m_name), m_lines.join(" | ").constData(),
                     m_errors.right(2000).constData());
    }

    // Processes events between tests of the condition. Without that, no output would be read and
    // no exit noticed, and the conditions used here could not change. A condition that already
    // holds returns true at once.
    static bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            if (timer.elapsed() > timeoutMs)
                return false;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        return true;
    }

private:
    void readLines()
    {
        m_pending += m_process.readAllStandardOutput();
        int newline;
        // Takes out whole lines and leaves an unfinished one in the buffer for the next output.
        while ((newline = m_pending.indexOf('\n')) >= 0) {
            const QByteArray line = m_pending.left(newline).trimmed();
            m_pending.remove(0, newline + 1);
            // "result cpu_ns=1200" loses its first seven characters and is split into the key
            // cpu_ns and the number 1200. A later line with the same key replaces the figure.
            if (line.startsWith("result ")) {
                const QList<QByteArray> pair = line.mid(7).split('=');
                if (pair.size() == 2)
                    m_results.insert(pair.at(0), pair.at(1).toLongLong());
            }
            // Result lines are kept here too, so that explain() shows them with the rest.
            m_lines.append(line);
        }
    }

    QString m_name;
    QProcess m_process;
    QByteArray m_pending;
    QByteArray m_errors;
    QList<QByteArray> m_lines;
    QHash<QByteArray, qint64> m_results;
    bool m_quitSent = false;
};

// Which peer plays which end of a workload.
struct Plan
{
    QString serverProgram;
    QStringList serverArguments;
    QString clientProgram;
    QStringList clientArguments;
    // Who gets the command and who says "done" are set apart, because in a one-way run the sender
    // starts and the receiver knows when the last message is in. By default the client does both.
    bool goToServer = false;
    bool doneFromServer = false;
    QByteArray command = "go";
    // Processes of the client program, each with the same arguments.
    int clientProcesses = 1;
    // NAME=value settings for the server's process alone.
    QStringList serverEnvironment;
};

struct Outcome
{
    // True once the peers have gone through all steps. When it is false the client may be null, so
    // callers test it before they touch either peer.
    bool ok = false;
    std::unique_ptr<Peer> server;
    std::unique_ptr<Peer> client;
    // The client processes after the first.
    std::vector<std::unique_ptr<Peer>> moreClients;

    // The latest of a figure over every client process.
    qint64 latestOfClients(const char *key) const
    {
        // A fan-out is over when the slowest process has its last message, so the maximum is what
        // counts. Without a client the result is -1.
        qint64 latest = client ? client->value(key) : -1;
        for (const auto &peer : moreClients)
            latest = qMax(latest, peer->value(key));
        return latest;
    }
};

// Asks the system for a port by listening on port 0. The probe closes on return, which frees the
// port for the server peer that is about to start. A failed listen gives 0.
quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

class Driver
{
public:
    Driver()
    {
        m_dir = QCoreApplication::applicationDirPath();
        m_callgrind = qEnvironmentVariableIntValue("MORVANE_BENCH_CALLGRIND") != 0;
        const int scale = qEnvironmentVariableIntValue("MORVANE_BENCH_SCALE");
        // An unset variable reads as 0, so that and values outside 1 to 100 mean full length.
        m_scale = scale > 0 && scale <= 100 ? scale : 100;
        // Applies to each wait for a line, not to the whole run. Programs run many times slower
        // under callgrind, hence ten minutes in place of two.
        m_timeoutMs = m_callgrind ? 600000 : 120000;
        const QStringList stacks =
            qEnvironmentVariable("MORVANE_BENCH_STACKS").split(QLatin1Char(','), Qt::SkipEmptyParts);
        const char *const keys[StackCount] = {"cpp", "qml", "qro", "raw"};
        // Without a list each stack runs; with "cpp,raw" the entries for qml and qro become false.
        for (int s = 0; s < StackCount; ++s)
            m_runs[s] = stacks.isEmpty() || stacks.contains(QLatin1String(keys[s]));
    }

    bool runs(int stack) const { return m_runs[stack]; }

    bool callgrind() const { return m_callgrind; }
    // At scale 1, 20000 round trips become 200. The lower bound of 1 keeps a count usable as a
    // divisor in the figures per message. Multiplying in 64 bits leaves room for large counts.
    int scaled(int count) const { return qMax(1, int(qint64(count) * m_scale / 100)); }
    QTemporaryDir &scratch() { return m_scratch; }

    // The two Morvane stacks share one program; the row= argument from stackArguments tells it
    // which kind of object to bind.
    QString program(Stack stack) const
    {
        switch (stack) {
        case MorvaneCpp:
        case MorvaneQml:
            return m_dir + QStringLiteral("/morvane-bench-peer");
        case RemoteObjects:
            return m_dir + QStringLiteral("/qro-bench-peer");
        default:
            return m_dir + QStringLiteral("/raw-bench-peer");
        }
    }

    QString rawProgram() const { return program(Raw); }

    static QStringList stackArguments(Stack stack)
    {
        if (stack == MorvaneCpp)
            return {QStringLiteral("row=cpp")};
        if (stack == MorvaneQml)
            return {QStringLiteral("row=qml")};
        return {};
    }

    // Starts the server, then the client, starts the workload and waits for
    // its end; both peers have left when this returns.
    Outcome run(Plan plan, const QString &callgrindTag = QString())
    {
        Outcome outcome;
        // A new port for every run, passed to both sides, so a run does not depend on the port of
        // the one before being free again.
        const quint16 port = freePort();
        const QString portArgument = QStringLiteral("port=%1").arg(port);
        plan.serverArguments << portArgument;
        plan.clientArguments << portArgument;
        // An empty name makes Peer start the program without valgrind. The functions that read the
        // instruction counts build the same name from tag and side, so the pattern must change in
        // both places.
        const auto outFile = [&](const char *side) {
            return callgrindTag.isEmpty()
                ? QString()
                : m_scratch.filePath(QStringLiteral("callgrind.%1.%2").arg(callgrindTag, side));
        };
        outcome.server.reset(
            new Peer(plan.serverProgram, plan.serverArguments, outFile("server"), plan.serverEnvironment));
        Peer &server = *outcome.server;
        // The client starts after the server has said that it is ready, since it would otherwise
        // find nobody listening. waitFor has already explained the failure, so this returns
        // directly.
        if (!waitFor(server, "ready"))
            return outcome;
        outcome.client.reset(new Peer(plan.clientProgram, plan.clientArguments, outFile("client")));
        Peer &client = *outcome.client;
        if (!waitFor(client, "connected"))
            return fail(std::move(outcome));
        // One after the other: thousands of connections at once overflow the
        // server's backlog, and not every stack retries.
        for (int i = 1; i < plan.clientProcesses; ++i) {
            // These run without callgrind even when a tag is given: the output files are named for
            // one server and one client.
            outcome.moreClients.emplace_back(new Peer(plan.clientProgram, plan.clientArguments, QString()));
            if (!waitFor(*outcome.moreClients.back(), "connected"))
                return fail(std::move(outcome));
        }
        (plan.goToServer ? server : client).tell(plan.command);
        Peer &finisher = plan.doneFromServer ? server : client;
        if (!waitFor(finisher, "done"))
            return fail(std::move(outcome));
        // When clients finish the workload, each process has its own share to receive, so all of
        // them must say "done" before the peers are told to quit.
        if (!plan.doneFromServer) {
            for (const auto &more : outcome.moreClients) {
                if (!waitFor(*more, "done"))
                    return fail(std::move(outcome));
            }
        }
        // Everyone is told first and waited for afterwards, so the peers shut down side by side
        // instead of one after another.
        server.tell("quit");
        client.tell("quit");
        for (const auto &more : outcome.moreClients)
            more->tell("quit");
        client.end();
        for (const auto &more : outcome.moreClients)
            more->end();
        // The server is waited for last. After this the reported figures are complete, and so are
        // the callgrind files, which appear when a process exits.
        server.end();
        outcome.ok = true;
        return outcome;
    }

private:
    bool waitFor(Peer &peer, const QByteArray &line)
    {
        // Also stops when the peer ends, so a crash does not cost the whole timeout. The second
        // test below accepts a peer that said the line and then left.
        const bool seen = Peer::waitUntil([&] { return peer.said(line) || !peer.running(); }, m_timeoutMs);
        if (seen && peer.said(line))
            return true;
        std::fprintf(stderr, "bench_stacks: no \"%s\" in time\n", line.constData());
        peer.explain();
        return false;
    }

    // Called from the steps after the server's start, so the server exists, while the client is
    // tested. The Outcome is handed back with ok still false, and its peers end when the caller
    // drops it.
    static Outcome fail(Outcome outcome)
    {
        if (outcome.client)
            outcome.client->explain();
        outcome.server->explain();
        return outcome;
    }

    QString m_dir;
    QTemporaryDir m_scratch;
    bool m_callgrind = false;
    bool m_runs[StackCount] = {true, true, true, true};
    int m_scale = 100;
    int m_timeoutMs = 120000;
};

// Declared here because streamInstructions uses it ahead of its definition.
qint64 instructions(const QString &file);

// One row of the table: a figure per stack, and which way is better.
struct Row
{
    // A name for printGoals to look up. Several rows may share one, and then find() returns the
    // first.
    QByteArray key;
    QString label;
    // -1 until a figure is set, which prints as "failed". An entry in texts replaces the number in
    // the cell, but ratios and goals still use the number.
    double values[StackCount] = {-1, -1, -1, -1};
    QString texts[StackCount];
    bool higherIsBetter = false;
    int decimals = 1;
    // A stack that this workload does not run: a dash, not a failure.
    bool absent[StackCount] = {false, false, false, false};

    // The median of the runs that worked, and with `spread` their range.
    void set(int stack, QVector<double> samples, bool spread = false);
};

QString counted(int count)
{
    return QLocale(QLocale::English).toString(count);
}

// From 100,000 up the number is given in millions: 1234567 becomes "1.23 M", while 99999 stays
// "99,999". Negative values are the mark for a missing figure.
QString formatted(double value, int decimals)
{
    if (value < 0)
        return QStringLiteral("failed");
    if (value >= 1e5)
        return QString::number(value / 1e6, 'f', 2) + QStringLiteral(" M");
    return QLocale(QLocale::English).toString(value, 'f', decimals);
}

// Takes a copy and sorts it, so the caller's order is kept. An even number of samples gives the
// upper of the two middle ones: 1, 2, 3, 4 gives 3. No samples give -1, which the table shows as
// failed.
double median(QVector<double> values)
{
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

void Row::set(int stack, QVector<double> samples, bool spread)
{
    values[stack] = median(samples);
    // A range needs two samples; with fewer the cell falls back to the plain number.
    if (!spread || samples.size() < 2)
        return;
    const auto range = std::minmax_element(samples.begin(), samples.end());
    // The median decides the unit for the whole cell. With a median of 120,000 and a lowest value
    // of 90,000 the text starts "0.12 M (0.09", not with two different units.
    const bool millions = values[stack] >= 1e5;
    const auto bare = [&](double value) {
        return millions ? QString::number(value / 1e6, 'f', 2) : formatted(value, decimals);
    };
    texts[stack] =
        QStringLiteral("%1 (%2–%3)").arg(formatted(values[stack], decimals), bare(*range.first), bare(*range.second));
}

class Table
{
public:
    // key names the row for the goals below the table.
    Row &add(const char *key, const QString &label, bool higherIsBetter, int decimals = 1)
    {
        // Built in place and returned by reference, so a workload can add its rows first and fill
        // them stack by stack.
        m_rows.emplace_back();
        Row &row = m_rows.back();
        row.key = key;
        row.label = label;
        row.higherIsBetter = higherIsBetter;
        row.decimals = decimals;
        return row;
    }

    // False when a figure is missing because its run failed.
    bool print() const
    {
        bool complete = true;
        std::printf("\n| workload | Morvane C++ | Morvane QML | Qt Remote Objects | raw | C++ / QtRO | C++ / raw | "
                    "QML / QtRO | QML / raw |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|\n");
        for (const Row &row : m_rows) {
            QStringList cells {row.label + (row.higherIsBetter ? QStringLiteral(" ↑") : QStringLiteral(" ↓"))};
            for (int s = 0; s < StackCount; ++s) {
                // An absent cell has no figure by design, so it is passed over before the test for
                // completeness.
                if (row.absent[s]) {
                    cells << QStringLiteral("–");
                    continue;
                }
                cells << (row.texts[s].isEmpty() ? formatted(row.values[s], row.decimals) : row.texts[s]);
                // "none": the stack has nothing that this row measures.
                complete = complete && (row.values[s] >= 0 || row.texts[s] == QLatin1String("none"));
            }
            // Four ratios in the order of the last four headings. Both figures must be above zero,
            // which keeps the -1 of a missing one out of the division. In a row where lower is
            // better, 0.50× means half the peer's cost.
            for (int mine : {MorvaneCpp, MorvaneQml}) {
                for (int peer : {RemoteObjects, Raw}) {
                    const double a = row.values[mine];
                    const double b = row.values[peer];
                    cells << (a > 0 && b > 0 ? QString::number(a / b, 'f', 2) + QStringLiteral("×")
                                             : QStringLiteral("-"));
                }
            }
            std::printf("| %s |\n", qPrintable(cells.join(QStringLiteral(" | "))));
        }
        std::printf("\n↑ higher is better, ↓ lower is better; a ratio is Morvane's figure over the peer's.\n");
        std::fflush(stdout);
        return complete;
    }

private:
public:
    // Null when the workload that adds the row was not run. The goals use this to skip what has no
    // figure.
    const Row *find(const char *key) const
    {
        for (const Row &row : m_rows) {
            if (row.key == key)
                return &row;
        }
        return nullptr;
    }

private:
    // Rows stay where they are while more are added.
    std::deque<Row> m_rows;
};

// The table comes at the end; until then a line on the error stream says
// what runs.
void progress(const QString &workload, int stack)
{
    // Goes to stderr, so that redirecting stdout gives the table alone.
    std::fprintf(stderr, "bench_stacks: %s, %s\n", qPrintable(workload), StackNames[stack]);
}

QStringList args(std::initializer_list<const char *> list)
{
    QStringList result;
    for (const char *item : list)
        result << QString::fromLatin1(item);
    return result;
}

QString numberArgument(const char *key, int value)
{
    return QStringLiteral("%1=%2").arg(QLatin1String(key)).arg(value);
}

// Both processes of one stack, one way, count messages.
Plan oneWayPlan(const Driver &driver, Stack stack, bool toServer, int count)
{
    Plan plan;
    // The arguments that both sides share; the role is what sets server and client apart.
    const QStringList common = Driver::stackArguments(stack)
        << QStringLiteral("work=oneway") << (toServer ? QStringLiteral("dir=c2s") : QStringLiteral("dir=s2c"))
        << numberArgument("count", count);
    plan.serverProgram = plan.clientProgram = driver.program(stack);
    plan.serverArguments = common + args({"role=server"});
    plan.clientArguments = common + args({"role=client"});
    // The sender gets the command and the receiver says "done". Towards the server, that is the
    // client and then the server; the other way round they swap.
    plan.goToServer = !toServer;
    plan.doneFromServer = toServer;
    return plan;
}

// The one-way workload in one direction: median rate, CPU and bytes per message.
void oneWay(Driver &driver, Table &table, bool toServer)
{
    const QString dir = toServer ? QStringLiteral("client→server") : QStringLiteral("server→client");
    const int count = driver.scaled(OneWayMessages);
    Row &rate = table.add(toServer ? "oneway-c2s" : "oneway-s2c",
                          QStringLiteral("one-way %1, messages/s (%2 messages, 1,000 per turn, median of %3; range)")
                              .arg(dir, counted(count))
                              .arg(Runs),
                          true, 0);
    Row &cpu =
        table.add("oneway-cpu", QStringLiteral("one-way %1, CPU µs per message, both processes").arg(dir), false, 2);
    Row &bytes = table.add("bytes", QStringLiteral("bytes on the wire per message, %1").arg(dir), false, 1);
    for (int s = 0; s < StackCount; ++s) {
        if (!driver.runs(s))
            continue;
        progress(QStringLiteral("one-way ") + dir, s);
        const Stack stack = Stack(s);
        QVector<double> rates;
        QVector<double> cpus;
        // Bytes are taken from the last run that worked and not as a median, unlike the rate and
        // the CPU.
        double written = -1;
        for (int run = 0; run < Runs; ++run) {
            const Plan plan = oneWayPlan(driver, stack, toServer, count);
            Outcome outcome = driver.run(plan);
            // A failed run leaves out its sample, and the median is formed from the others. The
            // cell shows as failed when no run worked.
            if (!outcome.ok)
                continue;
            // The roles follow the direction, so the code below reads the start from the sender
            // and the end from the receiver in both cases.
            Peer &sender = toServer ? *outcome.client : *outcome.server;
            Peer &receiver = toServer ? *outcome.server : *outcome.client;
            if (!sender.reported({"send_start_ns", "cpu_ns"}) || !receiver.reported({"recv_last_ns", "cpu_ns", "read"}))
                continue;
            // Subtracts a time taken in one process from a time taken in another, so both peers
            // must report readings of the same clock.
            const double ns = double(receiver.value("recv_last_ns") - sender.value("send_start_ns"));
            // 1,000,000 messages in 2,000,000,000 ns give 500,000 per second.
            rates << count / ns * 1e9;
            // Nanoseconds of both processes per message, then as microseconds: 3,000,000,000 ns
            // over 1,000,000 messages are 3000 ns, or 3 µs.
            cpus << double(sender.value("cpu_ns") + receiver.value("cpu_ns")) / count / 1000.0;
            // What the receiver read: a sender may hand bytes to the kernel
            // with send(), which the sender's counters leave out.
            written = double(receiver.value("read")) / count;
        }
        rate.set(s, rates, true);
        cpu.set(s, cpus);
        bytes.values[s] = written;
    }
}

// The round trips of a workload that one side answers: "pingpong" (a signal
// answered by a signal) or "call" (a call answered with its result).
struct RoundTripRows
{
    // The peers' work= value, which also goes into the callgrind tag and the row key of the
    // instruction counts. The last three fields are the keys of the rows for this workload.
    const char *work;
    const char *what;
    const char *p50;
    const char *p99;
    const char *cpu;
};

const RoundTripRows PingPongRows {"pingpong", "ping-pong", "p50", "p99", "pingpong-cpu"};
const RoundTripRows CallRows {"call", "call with result", "call-p50", "call-p99", "call-cpu"};

// Leaves the plan's defaults alone: the client gets the command and says "done", because it is the
// side that measures round trips. The warm-up is the same for every count, so it cancels when two
// callgrind runs are subtracted.
Plan roundTripPlan(Driver &driver, Stack stack, const char *work, int count)
{
    Plan plan;
    const QStringList common = Driver::stackArguments(stack)
        << QStringLiteral("work=%1").arg(QLatin1String(work)) << numberArgument("count", count)
        << numberArgument("warmup", RoundTripWarmup);
    plan.serverProgram = plan.clientProgram = driver.program(stack);
    plan.serverArguments = common + args({"role=server"});
    plan.clientArguments = common + args({"role=client"});
    return plan;
}

// Raw sockets have nothing that answers a call.
bool hasRoundTrip(Stack stack, const RoundTripRows &rows)
{
    return stack != Raw || QLatin1String(rows.work) != QLatin1String("call");
}

void roundTrips(Driver &driver, Table &table, const RoundTripRows &rows)
{
    const int count = driver.scaled(RoundTrips);
    const QString what = QString::fromUtf8(rows.what);
    Row &p50 = table.add(rows.p50,
                         QStringLiteral("%1 round trip p50, µs (%2 round trips, one in flight, median of %3; range)")
                             .arg(what, counted(count))
                             .arg(Runs),
                         false);
    Row &p99 = table.add(rows.p99, QStringLiteral("%1 round trip p99, µs").arg(what), false);
    Row &cpu = table.add(rows.cpu, QStringLiteral("%1 CPU µs per round trip, both processes").arg(what), false);
    for (int s = 0; s < StackCount; ++s) {
        // Filled in before the test for a chosen stack, so a call over raw sockets reads "none"
        // and does not make the table incomplete, whatever stacks are run.
        if (!hasRoundTrip(Stack(s), rows))
            p50.texts[s] = p99.texts[s] = cpu.texts[s] = QStringLiteral("none");
        if (!driver.runs(s) || !hasRoundTrip(Stack(s), rows))
            continue;
        progress(what, s);
        QVector<double> p50s;
        QVector<double> p99s;
        QVector<double> cpus;
        for (int run = 0; run < Runs; ++run) {
            Outcome outcome = driver.run(roundTripPlan(driver, Stack(s), rows.work, count));
            if (!outcome.ok || !outcome.client->reported({"rtt_p50_ns", "rtt_p99_ns", "cpu_ns"}) ||
                !outcome.server->reported({"cpu_ns"}))
                continue;
            // The client has already reduced its round trips to percentiles. What goes into the
            // table is the median of these over the runs, not a percentile over the pooled round
            // trips.
            p50s << outcome.client->value("rtt_p50_ns") / 1000.0;
            p99s << outcome.client->value("rtt_p99_ns") / 1000.0;
            cpus << double(outcome.client->value("cpu_ns") + outcome.server->value("cpu_ns")) / count / 1000.0;
        }
        p50.set(s, p50s, true);
        p99.set(s, p99s);
        cpu.set(s, cpus);
    }
}

// Morvane and raw write the same bytes, so one byte-counting sink serves
// both; Qt Remote Objects needs its replicas at the other end.
void receivingEnd(Driver &driver, Stack stack, Plan &plan, const QStringList &sinkArguments)
{
    if (stack == RemoteObjects) {
        plan.clientProgram = driver.program(stack);
        plan.clientArguments = args({"role=client"}) + sinkArguments;
    } else {
        plan.clientProgram = driver.rawProgram();
        // The plus binds tighter than the shift, so the two lists are joined first and the frame
        // size is added at the end.
        plan.clientArguments = args({"role=sink"}) + sinkArguments << numberArgument("frame", FrameSize);
    }
}

// clients connections to one server, their receiving ends spread over
// `processes` processes (clients a multiple of processes).
void fanOut(Driver &driver, Table &table, int clients, int messages, int processes,
            const QStringList &serverEnvironment = QStringList())
{
    // Scales the messages and leaves the clients as they are, since the number of receivers is
    // what this workload is about.
    const int count = driver.scaled(messages);
    QString where = processes > 1 ? QStringLiteral(" in %1 processes").arg(processes) : QString();
    if (!serverEnvironment.isEmpty())
        where += QStringLiteral(", sender with ") + serverEnvironment.join(QLatin1Char(' '));
    // All wide fan-outs share one key, so find() would return the first of them. The goal for
    // 4,000 clients therefore looks up the CPU row, whose key is distinct.
    Row &rate = table.add(clients == FanOutClients ? "fanout" : "fanout-wide",
                          QStringLiteral("fan-out to %1 clients%2, messages/s (%3 messages, each to every client, "
                                         "median of %4; range)")
                              .arg(counted(clients), where, counted(count))
                              .arg(Runs),
                          true, 0);
    // Keyed by the clients and the dispatcher, for the goals below the table.
    const QByteArray cpuKey = "fanout-cpu-" + QByteArray::number(clients) + (serverEnvironment.isEmpty() ? "" : "-env");
    // The row copies the key into its own byte array, so the local one may go out of scope.
    Row &cpu =
        table.add(cpuKey.constData(),
                  QStringLiteral("fan-out, sender's CPU µs per message (to all %1)").arg(counted(clients)), false);
    for (int s = 0; s < StackCount; ++s) {
        if (!driver.runs(s))
            continue;
        progress(QStringLiteral("fan-out to %1").arg(clients), s);
        const Stack stack = Stack(s);
        QVector<double> rates;
        QVector<double> cpus;
        for (int run = 0; run < Runs; ++run) {
            Plan plan;
            const QStringList common = QStringList {QStringLiteral("work=fanout"), numberArgument("count", count)};
            plan.serverProgram = driver.program(stack);
            plan.serverArguments = Driver::stackArguments(stack) + args({"role=server"}) + common
                << numberArgument("clients", clients);
            // A process is told its share of the connections and the full message count, since
            // each connection gets every message. The server above is told the total number of
            // clients.
            receivingEnd(driver, stack, plan, common + QStringList {numberArgument("clients", clients / processes)});
            plan.clientProcesses = processes;
            plan.serverEnvironment = serverEnvironment;
            plan.goToServer = true;
            Outcome outcome = driver.run(plan);
            if (!outcome.ok || !outcome.client->reported({"recv_last_ns"}) ||
                !outcome.server->reported({"send_start_ns", "cpu_ns"}))
                continue;
            // From the first send to the last arrival in the slowest client process.
            const double ns = double(outcome.latestOfClients("recv_last_ns") - outcome.server->value("send_start_ns"));
            // Counts a message once however many clients it reaches: 10,000 messages in 4 seconds
            // are 2,500 per second, although 200 clients have then received 2,000,000 copies.
            rates << count / ns * 1e9;
            // The server alone, because the cost of sending is the question here. The receivers
            // sit in other processes and stay out of it.
            cpus << double(outcome.server->value("cpu_ns")) / count / 1000.0;
        }
        rate.set(s, rates, true);
        cpu.set(s, cpus);
    }
}

// The shapes of the stream workload: payloads of four sizes and the eight
// mixed arguments, each with enough messages to move a few hundred MB, in
// windows of at most about 2 MiB.
struct StreamShape
{
    const char *key;
    const char *label;
    // The peers' shape=: blob is counted in bytes, the others in messages.
    const char *shape;
    // Bytes of payload for a blob. The other shapes have 0 here, and their figures are per
    // message.
    int size;
    int count;
    // In messages, so it shrinks as the payload grows: 32 of 64 KiB and 2 of 1 MiB are both 2 MiB.
    int window;
    // Few messages are enough for large payloads: 1120 - 96 = 1024 of 64 KiB and 72 - 8 = 64 of 1
    // MiB both leave 64 MiB to divide by. The lengths are whole multiples of the window.
    int callgrindShort;
    int callgrindLong;
};

const StreamShape StreamShapes[] = {
    {"payload-16", "one QByteArray of 16 B per message", "blob", 16, 1000000, 1000, 5000, 55000},
    {"payload-1k", "one QByteArray of 1 KiB per message", "blob", 1024, 200000, 1000, 5000, 55000},
    {"payload-64k", "one QByteArray of 64 KiB per message", "blob", 65536, 4000, 32, 96, 1120},
    {"payload-1m", "one QByteArray of 1 MiB per message", "blob", 1048576, 256, 2, 8, 72},
    {"mixed", "8 mixed arguments (int, double, QString, list of 10 ints, map of 3, int, double, QString)", "mixed", 0,
     200000, 1000, 5000, 55000},
    // One argument alone, so that a container's cost shows beside a scalar's.
    {"single-int", "one int per message", "scalar", 0, 1000000, 1000, 5000, 55000},
    {"single-list", "one list of 10 ints per message", "list", 0, 500000, 1000, 5000, 55000},
    {"single-map", "one map of 3 entries (int, double, QString) per message", "map", 0, 500000, 1000, 5000, 55000},
};

// Decides the unit everywhere in this workload: messages per second and instructions per message,
// or MB per second and instructions per byte of payload for blobs.
bool countsMessages(const StreamShape &shape)
{
    return QLatin1String(shape.shape) != QLatin1String("blob");
}

Plan streamPlan(const Driver &driver, Stack stack, const StreamShape &shape, int count)
{
    Plan plan;
    const QStringList common = Driver::stackArguments(stack)
        << QStringLiteral("work=stream") << QStringLiteral("shape=%1").arg(QLatin1String(shape.shape))
        << numberArgument("size", shape.size) << numberArgument("count", count)
        << numberArgument("window", qMin(shape.window, count));
    plan.serverProgram = plan.clientProgram = driver.program(stack);
    plan.serverArguments = common + args({"role=server"});
    plan.clientArguments = common + args({"role=client"});
    // The server sends and the client, as the default has it, says when the stream is complete.
    plan.goToServer = true;
    return plan;
}

// Instructions of the server and of the client for one stream run.
std::pair<qint64, qint64> streamInstructions(Driver &driver, Stack stack, const StreamShape &shape, int count)
{
    // Stack, shape and count together make the file names distinct, so the short and the long run
    // do not overwrite each other.
    const QString tag = QStringLiteral("stream.%1.%2.%3").arg(int(stack)).arg(QLatin1String(shape.key)).arg(count);
    if (!driver.run(streamPlan(driver, stack, shape, count), tag).ok)
        return {-1, -1};
    // Server first, then client. The caller relies on this order when it takes the second value as
    // the receiver's.
    return {instructions(driver.scratch().filePath(QStringLiteral("callgrind.%1.server").arg(tag))),
            instructions(driver.scratch().filePath(QStringLiteral("callgrind.%1.client").arg(tag)))};
}

// Server to client, the QML row left out: what differs here is the values'
// way through the library, which the C++ row shows.
void streams(Driver &driver, Table &table)
{
    for (const StreamShape &shape : StreamShapes) {
        const int count = driver.scaled(shape.count);
        const QString what = QStringLiteral("%1, server→client, %2 (%3 messages, windows of %4, median of %5; range)")
                                 .arg(QLatin1String(shape.label),
                                      countsMessages(shape) ? QStringLiteral("messages/s") : QStringLiteral("MB/s"))
                                 .arg(counted(count))
                                 .arg(counted(qMin(shape.window, count)))
                                 .arg(Runs);
        Row &rate = table.add(shape.key, what, true, 0);
        Row &cpu = table.add("stream-cpu", QStringLiteral("the same, CPU µs per message, both processes"), false, 2);
        rate.absent[MorvaneQml] = cpu.absent[MorvaneQml] = true;
        // Stay null without callgrind, and irReceiver also for blobs. They point into the table,
        // whose rows keep their place while more are added.
        Row *irBoth = nullptr;
        Row *irReceiver = nullptr;
        if (driver.callgrind()) {
            irBoth = &table.add((QByteArray(shape.key) + "-ir").constData(),
                                countsMessages(shape)
                                    ? QStringLiteral("the same, instructions per message, both processes "
                                                     "(callgrind, difference of %1 and %2 messages)")
                                          .arg(counted(shape.callgrindLong), counted(shape.callgrindShort))
                                    : QStringLiteral("the same, instructions per byte of payload, both "
                                                     "processes (callgrind, difference of %1 and %2 "
                                                     "messages)")
                                          .arg(counted(shape.callgrindLong), counted(shape.callgrindShort)),
                                false, countsMessages(shape) ? 0 : 2);
            irBoth->absent[MorvaneQml] = true;
            if (countsMessages(shape)) {
                irReceiver = &table.add(QLatin1String(shape.shape) == QLatin1String("mixed") ? "mixed-ir-receiver"
                                                                                             : "stream-ir-receiver",
                                        QStringLiteral("the same, receiver's instructions per message"), false, 0);
                irReceiver->absent[MorvaneQml] = true;
            }
        }
        for (int s = 0; s < StackCount; ++s) {
            if (!driver.runs(s) || s == MorvaneQml)
                continue;
            progress(QString::fromLatin1(shape.key), s);
            const Stack stack = Stack(s);
            QVector<double> rates;
            QVector<double> cpus;
            for (int run = 0; run < Runs; ++run) {
                Outcome outcome = driver.run(streamPlan(driver, stack, shape, count));
                if (!outcome.ok || !outcome.client->reported({"recv_last_ns", "cpu_ns"}) ||
                    !outcome.server->reported({"send_start_ns", "cpu_ns"}))
                    continue;
                const double ns =
                    double(outcome.client->value("recv_last_ns") - outcome.server->value("send_start_ns"));
                // Bytes per nanosecond times 1000 are MB per second. 200,000 payloads of 1024
                // bytes in 0.4 s are 204,800,000 / 400,000,000 * 1000 = 512 MB/s.
                rates << (countsMessages(shape) ? count / ns * 1e9 : double(count) * shape.size / ns * 1e3);
                cpus << double(outcome.client->value("cpu_ns") + outcome.server->value("cpu_ns")) / count / 1000.0;
            }
            rate.set(s, rates, true);
            cpu.set(s, cpus);
            if (!irBoth)
                continue;
            const auto shortRun = streamInstructions(driver, stack, shape, shape.callgrindShort);
            const auto longRun = streamInstructions(driver, stack, shape, shape.callgrindLong);
            // One missing count would make the difference meaningless, so the cell keeps its -1.
            if (shortRun.first < 0 || shortRun.second < 0 || longRun.first < 0 || longRun.second < 0)
                continue;
            const double messages = shape.callgrindLong - shape.callgrindShort;
            const double both = double(longRun.first + longRun.second - shortRun.first - shortRun.second);
            // The difference covers 50,000 messages for most shapes. For the 16-byte payload that
            // makes 800,000 bytes, by which the instructions of both processes are divided.
            irBoth->values[s] = countsMessages(shape) ? both / messages : both / (messages * shape.size);
            if (irReceiver)
                irReceiver->values[s] = double(longRun.second - shortRun.second) / messages;
        }
    }
}

// The receiver's CPU per frame when frames come in bursts of `burst`, each
// written at once and answered by one acknowledgement.
double burstCost(Driver &driver, Stack stack, int burst)
{
    // At full scale this gives 3000 small bursts or 3 large ones. At 10 percent the large size
    // would come to 30,000 / 100,000 = 0, so one burst is the least and it keeps its full size.
    const int bursts = qMax(1, driver.scaled(BurstFrames) / burst);
    const QStringList common =
        QStringList {QStringLiteral("work=burst"), numberArgument("burst", burst), numberArgument("bursts", bursts)};
    Plan plan;
    if (stack == RemoteObjects) {
        // The source emits each burst within one turn; the replica receives.
        plan.serverProgram = plan.clientProgram = driver.program(stack);
        plan.serverArguments = args({"role=server"}) + common;
        plan.clientArguments = args({"role=client"}) + common;
        // The source gets the command and also reports the end. In the other branch the raw
        // writer, being the client, does both by default.
        plan.goToServer = plan.doneFromServer = true;
    } else {
        // A raw writer sends Morvane's frames; the stack's server receives.
        plan.serverProgram = driver.program(stack);
        plan.serverArguments = Driver::stackArguments(stack) + args({"role=server"}) + common;
        plan.clientProgram = driver.rawProgram();
        plan.clientArguments = args({"role=writer"}) + common;
    }
    Outcome outcome = driver.run(plan);
    if (!outcome.ok)
        return -1;
    // The receiving side changes with the stack, and its CPU is the figure wanted, so the writer's
    // cost stays out of it.
    Peer &receiver = stack == RemoteObjects ? *outcome.client : *outcome.server;
    if (!receiver.reported({"cpu_ns"}))
        return -1;
    // Divides by the frames really sent, which can be more than the scaled total when the burst is
    // larger than that. Using double keeps the product from overflowing an int.
    return double(receiver.value("cpu_ns")) / (double(burst) * bursts) / 1000.0;
}

void bursts(Driver &driver, Table &table)
{
    // A pattern used for two rows; arg() returns a new string and leaves this one unchanged.
    const QString label = QStringLiteral("burst of %1 frames in one write, receiver's CPU µs per frame (median of %2)");
    Row &small = table.add("burst-small", label.arg(counted(SmallBurst)).arg(Runs), false, 2);
    Row &large = table.add("burst-large", label.arg(counted(LargeBurst)).arg(Runs), false, 2);
    Row &ratio = table.add(
        "burst-ratio",
        QStringLiteral("cost per frame, %1-frame burst / %2-frame burst").arg(counted(LargeBurst), counted(SmallBurst)),
        false, 2);
    for (int s = 0; s < StackCount; ++s) {
        if (!driver.runs(s))
            continue;
        progress(QStringLiteral("bursts"), s);
        for (auto [row, burst] : {std::make_pair(&small, SmallBurst), std::make_pair(&large, LargeBurst)}) {
            QVector<double> costs;
            for (int run = 0; run < Runs; ++run) {
                const double cost = burstCost(driver, Stack(s), burst);
                // Leaves out the -1 of a failed run, which would otherwise sort to the front and
                // shift the median.
                if (cost >= 0)
                    costs << cost;
            }
            row->set(s, costs);
        }
        // Made from the two medians once both exist. Costs of 2.4 µs in large bursts and 2.0 in
        // small ones give 1.20, and a value near 1 means that the cost of a frame does not grow
        // with the backlog.
        if (small.values[s] > 0 && large.values[s] > 0)
            ratio.values[s] = large.values[s] / small.values[s];
    }
}

// A QML property changed on the server and watched by the client, paced
// (one change per turn of the server's event loop) and flooded (every
// change in one loop): latency from the change to its arrival, and CPU per
// change. The C++ row has no QML property to change.
void propertyChanges(Driver &driver, Table &table)
{
    const int count = driver.scaled(PropertyChangeCount);
    // The first of each pair is the pace= value for the peers, the second is the wording for the
    // table.
    const std::pair<const char *, const char *> paces[] = {
        {"turn", "paced, one change per turn of the server's event loop"},
        {"flood", "flooded, every change in one loop"}};
    for (const auto &[pace, how] : paces) {
        Row &p50 = table.add(
            "property-p50",
            QStringLiteral("a QML property changed %1 times on the server, watched by the client, %2: latency from "
                           "the change to its arrival p50, µs (median of %3; range)")
                .arg(counted(count), QLatin1String(how))
                .arg(Runs),
            false);
        Row &p99 = table.add("property-p99", QStringLiteral("the same, latency p99, µs"), false);
        Row &cpu = table.add("property-cpu", QStringLiteral("the same, CPU µs per change, both processes"), false, 2);
        // Marks the cells as not applicable, so that they print a dash and do not count as
        // failures.
        p50.absent[MorvaneCpp] = p99.absent[MorvaneCpp] = cpu.absent[MorvaneCpp] = true;
        for (int s = 0; s < StackCount; ++s) {
            if (!driver.runs(s) || s == MorvaneCpp)
                continue;
            progress(QStringLiteral("property, ") + QLatin1String(pace), s);
            QVector<double> p50s;
            QVector<double> p99s;
            QVector<double> cpus;
            for (int run = 0; run < Runs; ++run) {
                Plan plan;
                const QStringList common = Driver::stackArguments(Stack(s))
                    << QStringLiteral("work=property") << QStringLiteral("pace=%1").arg(QLatin1String(pace))
                    << numberArgument("count", count);
                plan.serverProgram = plan.clientProgram = driver.program(Stack(s));
                plan.serverArguments = common + args({"role=server"});
                plan.clientArguments = common + args({"role=client"});
                plan.goToServer = true;
                Outcome outcome = driver.run(plan);
                if (!outcome.ok || !outcome.client->reported({"latency_p50_ns", "latency_p99_ns", "cpu_ns"}) ||
                    !outcome.server->reported({"cpu_ns"}))
                    continue;
                // A difference is reported but the run is kept, so the latencies then describe the
                // changes that arrived. The CPU below is still divided by the changes made.
                if (outcome.client->value("changes_seen") != count)
                    std::fprintf(stderr, "bench_stacks: %s saw %lld of %d changes\n", StackNames[s],
                                 outcome.client->value("changes_seen"), count);
                p50s << outcome.client->value("latency_p50_ns") / 1000.0;
                p99s << outcome.client->value("latency_p99_ns") / 1000.0;
                cpus << double(outcome.client->value("cpu_ns") + outcome.server->value("cpu_ns")) / count / 1000.0;
            }
            p50.set(s, p50s, true);
            p99.set(s, p99s);
            cpu.set(s, cpus);
        }
    }
}

void idleMemory(Driver &driver, Table &table)
{
    // Not scaled and run once per stack. The number of clients spreads the server's growth over
    // many connections.
    Row &memory = table.add(
        "memory", QStringLiteral("memory per idle connected client, server's RSS, KiB (%1 clients)").arg(IdleClients),
        false);
    for (int s = 0; s < StackCount; ++s) {
        if (!driver.runs(s))
            continue;
        progress(QStringLiteral("idle clients"), s);
        const Stack stack = Stack(s);
        // A count of 0 goes with the idle workload: the clients connect and are sent no messages.
        const QStringList common = QStringList {QStringLiteral("work=idle"), numberArgument("clients", IdleClients),
                                                numberArgument("count", 0)};
        Plan plan;
        plan.serverProgram = driver.program(stack);
        plan.serverArguments = Driver::stackArguments(stack) + args({"role=server"}) + common;
        receivingEnd(driver, stack, plan, common);
        // The server is the process whose memory is wanted, so it gets the command and says when
        // the figure is ready.
        plan.goToServer = plan.doneFromServer = true;
        plan.command = "measure";
        Outcome outcome = driver.run(plan);
        // Reported in bytes and shown in KiB, so 20480 becomes 20. A failed run leaves the -1 in
        // place.
        if (outcome.ok && outcome.server->reported({"rss_per_client_b"}))
            memory.values[s] = outcome.server->value("rss_per_client_b") / 1024.0;
    }
}

// Reads the total from a callgrind output file. The line can hold several event counts, and the
// first is the number of instructions: "totals: 123456" gives 123456. A file that is missing or
// has no such line gives -1, which callers take as a failed run.
qint64 instructions(const QString &file)
{
    QFile out(file);
    if (!out.open(QIODevice::ReadOnly))
        return -1;
    while (!out.atEnd()) {
        const QByteArray line = out.readLine().trimmed();
        if (line.startsWith("summary:") || line.startsWith("totals:"))
            return line.mid(line.indexOf(':') + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Instructions of both processes for a one-way run of `count` messages.
qint64 oneWayInstructions(Driver &driver, Stack stack, bool toServer, int count)
{
    // The direction is part of the tag as 1 or 0, so the files of the two directions stay apart in
    // the scratch directory.
    const QString tag = QStringLiteral("%1.%2.%3").arg(int(stack)).arg(toServer ? 1 : 0).arg(count);
    const Plan plan = oneWayPlan(driver, stack, toServer, count);
    if (!driver.run(plan, tag).ok)
        return -1;
    const qint64 server = instructions(driver.scratch().filePath(QStringLiteral("callgrind.%1.server").arg(tag)));
    const qint64 client = instructions(driver.scratch().filePath(QStringLiteral("callgrind.%1.client").arg(tag)));
    // Half a sum would look like a low cost, so one missing side makes the whole result -1.
    return server < 0 || client < 0 ? -1 : server + client;
}

void callgrindRows(Driver &driver, Table &table)
{
    for (bool toServer : {true, false}) {
        Row &row = table.add(
            toServer ? "ir-c2s" : "ir-s2c",
            QStringLiteral("user-space instructions per message, %1, both processes (callgrind, "
                           "(Ir(%2) − Ir(%3)) / %4)")
                .arg(toServer ? QStringLiteral("client→server") : QStringLiteral("server→client"))
                .arg(counted(CallgrindLong), counted(CallgrindShort), counted(CallgrindLong - CallgrindShort)),
            false, 0);
        for (int s = 0; s < StackCount; ++s) {
            if (!driver.runs(s))
                continue;
            progress(QStringLiteral("callgrind, one-way ") +
                         (toServer ? QStringLiteral("client→server") : QStringLiteral("server→client")),
                     s);
            // Two runs that differ in nothing but their length. If they took 30 and 120 million
            // instructions, the 90 million between them over 50,000 messages would be 1800 each,
            // with start-up gone from the figure. The lengths are not scaled.
            const qint64 shortRun = oneWayInstructions(driver, Stack(s), toServer, CallgrindShort);
            const qint64 longRun = oneWayInstructions(driver, Stack(s), toServer, CallgrindLong);
            if (shortRun > 0 && longRun > 0)
                row.values[s] = double(longRun - shortRun) / (CallgrindLong - CallgrindShort);
        }
    }
}

// Instructions of both processes for `count` round trips.
qint64 roundTripInstructions(Driver &driver, Stack stack, const RoundTripRows &rows, int count)
{
    // The workload's name sits where the one-way tag has its direction, so the two kinds of file
    // cannot collide.
    const QString tag = QStringLiteral("%1.%2.%3").arg(int(stack)).arg(QLatin1String(rows.work)).arg(count);
    if (!driver.run(roundTripPlan(driver, stack, rows.work, count), tag).ok)
        return -1;
    const qint64 server = instructions(driver.scratch().filePath(QStringLiteral("callgrind.%1.server").arg(tag)));
    const qint64 client = instructions(driver.scratch().filePath(QStringLiteral("callgrind.%1.client").arg(tag)));
    return server < 0 || client < 0 ? -1 : server + client;
}

void roundTripCallgrindRows(Driver &driver, Table &table)
{
    for (const RoundTripRows *rows : {&PingPongRows, &CallRows}) {
        // Gives "ir-pingpong" and "ir-call", the two keys that printGoals compares.
        const QByteArray key = QByteArray("ir-") + rows->work;
        Row &row = table.add(key.constData(),
                             QStringLiteral("user-space instructions per %1 round trip, both processes (callgrind, "
                                            "(Ir(%2) − Ir(%3)) / %4)")
                                 .arg(QString::fromUtf8(rows->what), counted(RoundTripCallgrindLong),
                                      counted(RoundTripCallgrindShort),
                                      counted(RoundTripCallgrindLong - RoundTripCallgrindShort)),
                             false, 0);
        for (int s = 0; s < StackCount; ++s) {
            // Set even for a stack that is not run, as in roundTrips, so that the cell does not
            // count as a failure.
            if (!hasRoundTrip(Stack(s), *rows))
                row.texts[s] = QStringLiteral("none");
            if (!driver.runs(s) || !hasRoundTrip(Stack(s), *rows))
                continue;
            progress(QStringLiteral("callgrind, ") + QString::fromUtf8(rows->what), s);
            const qint64 shortRun = roundTripInstructions(driver, Stack(s), *rows, RoundTripCallgrindShort);
            const qint64 longRun = roundTripInstructions(driver, Stack(s), *rows, RoundTripCallgrindLong);
            if (shortRun > 0 && longRun > 0)
                row.values[s] = double(longRun - shortRun) / (RoundTripCallgrindLong - RoundTripCallgrindShort);
        }
    }
}

// Where Morvane C++ stands against the goals that the hot path is measured by.
void printGoals(const Table &table)
{
    std::printf("\nGoals (Morvane C++ in this run):\n");
    // Prints nothing for a row that was not added or has no figure for Morvane C++, so the list
    // covers the workloads of this run.
    const auto line = [&](const char *key, const char *goal, const std::function<QString(const Row &)> &state) {
        const Row *row = table.find(key);
        if (row && row->values[MorvaneCpp] > 0)
            std::printf("- %s: %s\n", goal, qPrintable(state(*row)));
    };
    // Morvane's figure over the peer's, as in the table. A goal for a rate asks for a ratio of at
    // least some value, and one for a latency for at most some value.
    const auto ratio = [](const Row &row, int peer) { return row.values[MorvaneCpp] / row.values[peer]; };
    const auto verdict = [](bool met) { return met ? QStringLiteral("met") : QStringLiteral("not met"); };
    const std::pair<const char *, const char *> instructions[] = {
        {"ir-c2s", "at most 2,000 instructions per message client→server, both processes"},
        {"ir-s2c", "at most 2,000 instructions per message server→client, both processes"}};
    for (const auto &[key, goal] : instructions) {
        line(key, goal, [&](const Row &row) {
            return QStringLiteral("%1 (%2)").arg(formatted(row.values[MorvaneCpp], 0),
                                                 verdict(row.values[MorvaneCpp] <= 2000));
        });
    }
    // Messages per sender CPU-second is the inverse of CPU per message.
    line("fanout-cpu-4000",
         "fan-out to 4,000 clients with glib's dispatcher at 1.5x Qt Remote Objects' sender efficiency",
         [&](const Row &row) {
             // The peer's cost over Morvane's, the other way round from ratio(), because lower CPU
             // means more messages per CPU-second. With 300 µs against 150 µs this is 2.00x, which
             // meets the goal.
             const double efficiency = row.values[RemoteObjects] / row.values[MorvaneCpp];
             return QStringLiteral("%1x (%2)").arg(efficiency, 0, 'f', 2).arg(verdict(efficiency >= 1.5));
         });
    const std::pair<const char *, const char *> rates[] = {
        {"oneway-c2s", "one-way rate client→server at least 1.5x Qt Remote Objects'"},
        {"oneway-s2c", "one-way rate server→client at least 1.5x Qt Remote Objects'"}};
    for (const auto &[key, goal] : rates) {
        line(key, goal, [&](const Row &row) {
            return QStringLiteral("%1x (%2)")
                .arg(ratio(row, RemoteObjects), 0, 'f', 2)
                .arg(verdict(ratio(row, RemoteObjects) >= 1.5));
        });
    }
    line("call-p50", "call round-trip p50 no higher than Qt Remote Objects' pending reply", [&](const Row &row) {
        return QStringLiteral("%1x (%2)")
            .arg(ratio(row, RemoteObjects), 0, 'f', 2)
            .arg(verdict(ratio(row, RemoteObjects) <= 1.0));
    });
    // This goal compares two rows of the same stack, which the helper above cannot do, so both are
    // looked up and tested here.
    const Row *callIr = table.find("ir-call");
    const Row *pingIr = table.find("ir-pingpong");
    if (callIr && pingIr && callIr->values[MorvaneCpp] > 0 && pingIr->values[MorvaneCpp] > 0) {
        const double costs = callIr->values[MorvaneCpp] / pingIr->values[MorvaneCpp];
        std::printf("- a call at most 1.3x the signal ping-pong in instructions: %.2fx (%s)\n", costs,
                    qPrintable(verdict(costs <= 1.3)));
    }
    line("p50", "round-trip p50 no higher than Qt Remote Objects'", [&](const Row &row) {
        return QStringLiteral("%1x (%2)")
            .arg(ratio(row, RemoteObjects), 0, 'f', 2)
            .arg(verdict(ratio(row, RemoteObjects) <= 1.0));
    });
    line("fanout", "fan-out rate at least 0.8x raw sockets'", [&](const Row &row) {
        return QStringLiteral("%1x (%2)").arg(ratio(row, Raw), 0, 'f', 2).arg(verdict(ratio(row, Raw) >= 0.8));
    });
    // The message with one int is the baseline that the two containers are measured against.
    // Without it, or without the container's own row, the goal is left out.
    const Row *scalarIr = table.find("single-int-ir");
    for (const char *key : {"single-list-ir", "single-map-ir"}) {
        const Row *row = table.find(key);
        if (!scalarIr || !row || scalarIr->values[MorvaneCpp] <= 0 || row->values[MorvaneCpp] <= 0)
            continue;
        const double costs = row->values[MorvaneCpp] / scalarIr->values[MorvaneCpp];
        std::printf("- %s at most 2x a scalar message in instructions: %.2fx (%s)\n",
                    QByteArray(key) == "single-list-ir" ? "a list of 10 ints" : "a map of 3 entries", costs,
                    qPrintable(verdict(costs <= 2.0)));
    }
    line("burst-ratio", "cost per frame of a 100,000-frame burst within 20 % of a 100-frame burst's",
         [&](const Row &row) {
             return QStringLiteral("%1 (%2)")
                 .arg(row.values[MorvaneCpp], 0, 'f', 2)
                 .arg(verdict(row.values[MorvaneCpp] <= 1.2));
         });
    // States the figures without a verdict, since no limit is set for them.
    line("memory", "memory per idle connected client", [&](const Row &row) {
        return QStringLiteral("%1 KiB (QML row %2 KiB)")
            .arg(row.values[MorvaneCpp], 0, 'f', 1)
            .arg(row.values[MorvaneQml], 0, 'f', 1);
    });
    std::fflush(stdout);
}

QString cpuModel()
{
    QFile info(QStringLiteral("/proc/cpuinfo"));
    // Takes the first "model name" line, one processor standing for the machine. Where the file or
    // the line does not exist, the text below is used.
    if (info.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : info.readAll().split('\n')) {
            if (line.startsWith("model name"))
                return QString::fromLatin1(line.mid(line.indexOf(':') + 1).trimmed());
        }
    }
    return QStringLiteral("unknown CPU");
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Driver driver;
    // Checked even when callgrind is off, before the first workload, so that a long run cannot end
    // without a place for its files.
    if (!driver.scratch().isValid()) {
        std::fprintf(stderr, "bench_stacks: no scratch directory\n");
        return 1;
    }
    QStringList workloads = app.arguments().mid(1);
    // No arguments select everything. A name that matches no workload selects nothing and is not
    // reported.
    const auto wanted = [&](const char *name) {
        return workloads.isEmpty() || workloads.contains(QLatin1String(name));
    };
    std::printf("Morvane, Qt Remote Objects and raw sockets, two processes over 127.0.0.1\n");
    std::printf("%s, %d cores (%s), Qt %s, %s\n", qPrintable(QDateTime::currentDateTimeUtc().toString(Qt::ISODate)),
                QThread::idealThreadCount(), qPrintable(cpuModel()), qVersion(),
                qPrintable(QSysInfo::prettyProductName()));
    // Puts the heading out before the long measurements, so that it shows at once when stdout goes
    // to a file or a pipe.
    std::fflush(stdout);

    Table table;
    if (wanted("oneway")) {
        oneWay(driver, table, true);
        oneWay(driver, table, false);
    }
    if (wanted("pingpong"))
        roundTrips(driver, table, PingPongRows);
    if (wanted("call"))
        roundTrips(driver, table, CallRows);
    if (wanted("fanout"))
        fanOut(driver, table, FanOutClients, FanOutMessages, 1);
    if (wanted("fanout-wide")) {
        // Runs the same client counts twice, first with the default dispatcher and then with the
        // variable set for the server. The two sets of rows can then be compared.
        for (const auto &[clients, messages] : WideFanOuts)
            fanOut(driver, table, clients, messages, WideFanOutProcesses);
        // Qt's own event dispatcher in place of glib's, which looks for each
        // socket notifier it drops in a list of all of them.
        for (const auto &[clients, messages] : WideFanOuts)
            fanOut(driver, table, clients, messages, WideFanOutProcesses, {QStringLiteral("QT_NO_GLIB=1")});
    }
    if (wanted("stream"))
        streams(driver, table);
    if (wanted("property"))
        propertyChanges(driver, table);
    if (wanted("burst"))
        bursts(driver, table);
    if (wanted("idle"))
        idleMemory(driver, table);
    if (driver.callgrind()) {
        // The one-way counts are made whenever callgrind is on, whatever workloads were named. The
        // round trips below need one of their two names, and either adds both.
        callgrindRows(driver, table);
        if (wanted("pingpong") || wanted("call"))
            roundTripCallgrindRows(driver, table);
    }
    // The table comes before the goals, which refer to its rows. A missing figure makes the exit
    // status 1, so a script can tell a partial run from a full one; goals that are not met do not
    // change it.
    const bool complete = table.print();
    printGoals(table);
    return complete ? 0 : 1;
}
