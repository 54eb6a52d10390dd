// SPDX-License-Identifier: BSD-3-Clause
// A shared list model of 10,000 rows with two roles, replicated to many
// clients held by a second process of this program, with Morvane
// (shareModel / MorvaneListModel) and with Qt Remote Objects
// (enableRemoting / QAbstractItemModelReplica), side by side in one run:
//   - all replicas ready after the start (a Morvane replica holds every row;
//     a Qt Remote Objects replica the first 20, which a view would show);
//   - one-cell edits of those rows per second until every replica shows the last one,
//     the bytes the server writes per edit (its write calls, from
//     /proc/self/io) and its CPU time per edit;
//   - a late joiner's time from connecting to a complete replica;
//   - what a client that stops (SIGSTOP) for 10 s costs the server while
//     edits go on: the growth of its resident memory.
//
// Usage: bench_models [clients] [edits]      (default 1000 and 500)
// The client process is this program with --clients STACK PORT COUNT.

#include "service/morvaneendpoint.h"
#include "service/morvanelistmodel.h"
#include "transport/mvqttcpconnectionmanager.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QLoggingCategory>
#include <QtCore/QProcess>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpServer>
#include <QtRemoteObjects/QAbstractItemModelReplica>
#include <QtRemoteObjects/QRemoteObjectHost>
#include <QtRemoteObjects/QRemoteObjectNode>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int Rows = 10000;
constexpr int StallMs = 10000;
// The rows a view of each client shows, and the rows that the edits change.
constexpr int ShownRows = 20;
constexpr int NumberRole = Qt::UserRole + 1;
constexpr int TextRole = Qt::UserRole + 2;
const QString FinalText = QStringLiteral("final");
const QString ModelName = QStringLiteral("table");

class Table : public QAbstractListModel
{
public:
    Table()
    {
        for (int i = 0; i < Rows; ++i)
            rows.append({i, QStringLiteral("row %1").arg(i)});
    }
    int rowCount(const QModelIndex &parent = QModelIndex()) const override { return parent.isValid() ? 0 : Rows; }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() >= rows.size())
            return QVariant();
        const Row &row = rows.at(index.row());
        return role == NumberRole ? QVariant(row.number) : role == TextRole ? QVariant(row.text) : QVariant();
    }
    QHash<int, QByteArray> roleNames() const override { return {{NumberRole, "number"}, {TextRole, "text"}}; }
    void setText(int row, const QString &text)
    {
        rows[row].text = text;
        emit dataChanged(index(row), index(row), {TextRole});
    }

private:
    struct Row
    {
        int number;
        QString text;
    };
    QVector<Row> rows;
};

double cpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// A field of a /proc/self file ("wchar:", "VmRSS:"), as a number.
qint64 procField(const char *file, const QByteArray &field)
{
    QFile proc(QString::fromLatin1(file));
    if (!proc.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : proc.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}
qint64 bytesWritten()
{
    return procField("/proc/self/io", "wchar:");
}
qint64 rssKiB()
{
    return procField("/proc/self/status", "VmRSS:");
}

// Waits in the event loop, asleep between events, so that waiting costs the
// server's CPU figure nothing.
bool spin(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    QTimer wake;
    wake.start(1);
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QUrl qroUrl(quint16 port)
{
    return QUrl(QStringLiteral("tcp://127.0.0.1:%1").arg(port));
}

void say(const char *word)
{
    std::printf("%s\n", word);
    std::fflush(stdout);
}

// A replica of either stack, for the client process and the late joiner.
class Replica
{
public:
    virtual ~Replica() = default;
    // Holds the first rows of the model, up to rows.
    virtual bool holds(int rows) const = 0;
    bool isComplete() const { return holds(Rows); }
    virtual QVariant text(int row) const = 0;
};

class MorvaneReplica : public Replica
{
public:
    explicit MorvaneReplica(quint16 port)
    {
        model.setEndpoint(&endpoint);
        model.setName(ModelName);
        endpoint.connect(QStringLiteral("127.0.0.1"), port);
    }
    bool holds(int) const override { return model.isSynced() && model.count() == Rows; }
    QVariant text(int row) const override { return model.data(model.index(row), TextRole); }

    MorvaneEndpoint endpoint;
    MorvaneListModel model;
};

class QroReplica : public Replica
{
public:
    // Asks for the first rows once it knows the model's size, as a view
    // that shows them would.
    QroReplica(quint16 port, int rows)
    {
        node.connectToNode(qroUrl(port));
        // Prefetching every row of 10,000 at 1,000 clients took more than
        // 5 minutes; a view's replica fetches the size and what it shows.
        const auto action = rows >= Rows ? QtRemoteObjects::PrefetchData : QtRemoteObjects::FetchRootSize;
        model.reset(node.acquireModel(ModelName, action, {NumberRole, TextRole}));
        model->setRootCacheSize(2 * Rows);
        QObject::connect(model.get(), &QAbstractItemModelReplica::initialized, model.get(), [this, rows] {
            for (int row = 0; row < qMin(rows, model->rowCount()); ++row)
                model->data(model->index(row, 0), TextRole);
        });
    }
    // Rows once there stay there: each check goes on from the first row
    // that was missing.
    bool holds(int rows) const override
    {
        if (!model->isInitialized() || model->rowCount() != Rows)
            return false;
        while (m_present < rows && model->hasData(model->index(m_present, 0), TextRole))
            ++m_present;
        return m_present >= rows;
    }
    QVariant text(int row) const override { return model->data(model->index(row, 0), TextRole); }

    QRemoteObjectNode node;
    std::unique_ptr<QAbstractItemModelReplica> model;

private:
    mutable int m_present = 0;
};

std::unique_ptr<Replica> makeReplica(bool qro, quint16 port, int rows = Rows)
{
    if (qro)
        return std::make_unique<QroReplica>(port, rows);
    return std::make_unique<MorvaneReplica>(port);
}

// The client process: says "synced" once every replica holds the rows a
// view shows, and "applied" once every one shows the final edit of row 0.
int runClients(bool qro, quint16 port, int count)
{
    std::vector<std::unique_ptr<Replica>> replicas;
    for (int i = 0; i < count; ++i) {
        replicas.push_back(makeReplica(qro, port, ShownRows));
        if (i % 50 == 49)
            QCoreApplication::processEvents();
    }
    bool synced = false;
    size_t complete = 0; // replicas before this one are complete
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!synced) {
            while (complete < replicas.size() && replicas.at(complete)->holds(ShownRows))
                ++complete;
            synced = complete == replicas.size();
            if (synced)
                say("synced");
            return;
        }
        if (std::all_of(replicas.begin(), replicas.end(), [](const auto &r) { return r->text(0) == FinalText; })) {
            say("applied");
            poll.stop();
        }
    });
    poll.start(2);
    return QCoreApplication::exec();
}

struct Figures
{
    double syncMs = 0;
    double editsPerSecond = 0;
    double bytesPerEdit = 0;
    double cpuPerEditUs = 0;
    double lateMs = 0;
    qint64 stallRssKiB = 0;
    int stallEdits = 0;
    QString failure;
};

// Starts the client process; what it says goes to *said.
void startClients(QProcess *process, QByteArray *said, bool qro, quint16 port, int count)
{
    QObject::connect(process, &QProcess::readyReadStandardOutput,
                     [process, said] { *said += process->readAllStandardOutput(); });
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--clients"), QLatin1String(qro ? "qro" : "morvane"), QString::number(port),
                    QString::number(count)});
}

void stopProcess(QProcess *process)
{
    // Only the process started here, by its own handle.
    ::kill(pid_t(process->processId()), SIGCONT);
    process->kill();
    process->waitForFinished(5000);
}

Figures run(bool qro, Table &table, quint16 port, int clients, int edits)
{
    Figures figures;
    QElapsedTimer clock;
    {
        QProcess process;
        QByteArray said;
        clock.start();
        startClients(&process, &said, qro, port, clients);
        if (!spin([&] { return said.contains("synced\n"); }, 300000)) {
            figures.failure = QStringLiteral("the replicas did not complete");
            stopProcess(&process);
            return figures;
        }
        figures.syncMs = double(clock.nsecsElapsed()) / 1e6;

        const qint64 bytesBefore = bytesWritten();
        const double cpuBefore = cpuSeconds();
        clock.restart();
        for (int i = 0; i < edits; ++i) {
            table.setText(1 + i % (ShownRows - 1), QStringLiteral("edit %1").arg(i));
            QCoreApplication::processEvents();
        }
        table.setText(0, FinalText);
        if (!spin([&] { return said.contains("applied\n"); }, 300000)) {
            figures.failure = QStringLiteral("the replicas did not show the last edit");
            stopProcess(&process);
            return figures;
        }
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        figures.editsPerSecond = (edits + 1) / seconds;
        figures.cpuPerEditUs = (cpuSeconds() - cpuBefore) / (edits + 1) * 1e6;
        figures.bytesPerEdit = double(bytesWritten() - bytesBefore) / (edits + 1);
        stopProcess(&process);
    }
    spin([] { return false; }, 500); // the clients' connections go

    {
        clock.restart();
        const std::unique_ptr<Replica> late = makeReplica(qro, port);
        spin([&] { return late->isComplete(); }, 60000);
        figures.lateMs = double(clock.nsecsElapsed()) / 1e6;
    }
    spin([] { return false; }, 200);

    {
        QProcess process;
        QByteArray said;
        startClients(&process, &said, qro, port, 1);
        spin([&] { return said.contains("synced\n"); }, 60000);
        ::kill(pid_t(process.processId()), SIGSTOP);
        const qint64 rssBefore = rssKiB();
        qint64 rssMost = rssBefore;
        clock.restart();
        while (clock.elapsed() < StallMs) {
            table.setText(1 + figures.stallEdits % (ShownRows - 1),
                          QStringLiteral("stall %1 %2").arg(figures.stallEdits).arg(QString(64, QLatin1Char('x'))));
            ++figures.stallEdits;
            QCoreApplication::processEvents();
            if (figures.stallEdits % 256 == 0)
                rssMost = qMax(rssMost, rssKiB());
        }
        figures.stallRssKiB = rssMost - rssBefore;
        stopProcess(&process);
    }
    return figures;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("morvane.transport.debug=false\nqt.remoteobjects*=false"));
    const QStringList args = app.arguments();
    if (args.size() == 5 && args.at(1) == QLatin1String("--clients"))
        return runClients(args.at(2) == QLatin1String("qro"), quint16(args.at(3).toUInt()), args.at(4).toInt());
    const int clients = args.size() > 1 ? args.at(1).toInt() : 1000;
    const int edits = args.size() > 2 ? args.at(2).toInt() : 500;

    Figures morvane;
    {
        Table table;
        MorvaneEndpoint server;
        if (!server.listen(QStringLiteral("127.0.0.1"), 0))
            return 1;
        server.shareModel(ModelName, &table);
        std::fprintf(stderr, "bench_models: Morvane, %d clients\n", clients);
        morvane = run(false, table, quint16(server.port()), clients, edits);
    }
    Figures qro;
    {
        Table table;
        const quint16 port = freePort();
        QRemoteObjectHost host(qroUrl(port));
        host.enableRemoting(&table, ModelName, {NumberRole, TextRole});
        std::fprintf(stderr, "bench_models: Qt Remote Objects, %d clients\n", clients);
        qro = run(true, table, port, clients, edits);
    }

    auto cell = [](const Figures &f, double value, const char *format) {
        return f.failure.isEmpty() ? QString::asprintf(format, value) : QStringLiteral("failed: ") + f.failure;
    };
    auto ratio = [](double a, double b) {
        return b > 0 && a > 0 ? QString::asprintf("%.1f", a / b) : QStringLiteral("-");
    };
    std::printf("| %d rows, 2 roles, %d clients | Morvane | Qt Remote Objects | QtRO / Morvane |\n|---|---|---|---|\n",
                Rows, clients);
    std::printf("| all replicas ready after the start (QtRO: the first %d rows) | %s | %s | %s |\n", ShownRows,
                qPrintable(cell(morvane, morvane.syncMs, "%.0f ms")), qPrintable(cell(qro, qro.syncMs, "%.0f ms")),
                qPrintable(ratio(qro.syncMs, morvane.syncMs)));
    std::printf("| one-cell edits of shown rows per second, shown by every replica | %s | %s | %s |\n",
                qPrintable(cell(morvane, morvane.editsPerSecond, "%.0f")),
                qPrintable(cell(qro, qro.editsPerSecond, "%.0f")),
                qPrintable(ratio(morvane.editsPerSecond, qro.editsPerSecond)));
    std::printf("| bytes the server writes per edit | %s | %s | %s |\n",
                qPrintable(cell(morvane, morvane.bytesPerEdit, "%.0f")),
                qPrintable(cell(qro, qro.bytesPerEdit, "%.0f")),
                qPrintable(ratio(qro.bytesPerEdit, morvane.bytesPerEdit)));
    std::printf("| server CPU per edit | %s | %s | %s |\n", qPrintable(cell(morvane, morvane.cpuPerEditUs, "%.0f us")),
                qPrintable(cell(qro, qro.cpuPerEditUs, "%.0f us")),
                qPrintable(ratio(qro.cpuPerEditUs, morvane.cpuPerEditUs)));
    std::printf("| late joiner, connect to a complete replica | %s | %s | %s |\n",
                qPrintable(cell(morvane, morvane.lateMs, "%.1f ms")), qPrintable(cell(qro, qro.lateMs, "%.1f ms")),
                qPrintable(ratio(qro.lateMs, morvane.lateMs)));
    std::printf("| server memory growth, one client stopped for %d s (edits meanwhile: %d / %d) | %s | %s | %s |\n",
                StallMs / 1000, morvane.stallEdits, qro.stallEdits,
                qPrintable(cell(morvane, double(morvane.stallRssKiB), "%.0f KiB")),
                qPrintable(cell(qro, double(qro.stallRssKiB), "%.0f KiB")),
                qPrintable(ratio(double(qro.stallRssKiB), double(morvane.stallRssKiB))));
    return 0;
}
