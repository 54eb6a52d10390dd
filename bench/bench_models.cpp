// SPDX-License-Identifier: BSD-3-Clause
// A shared list model of 10,000 rows with two roles, replicated to many
// clients held by a second process of this program:
//   - one-cell edits per second that every replica has applied, the bytes
//     the server writes per edit and its CPU time per edit;
//   - a late joiner's time from connecting to a complete replica;
//   - what a client that stops reading for 10 s costs the server while
//     edits go on (its socket's send buffer at most, and the model's reset).
//
// Usage: bench_models [clients] [edits]      (default 1000 and 2000)
// The second process is this program with --clients PORT COUNT.

#include "serialization/mvqtdatastreamsignalserializer.h"
#include "service/morvaneendpoint.h"
#include "service/morvaneendpoint_p.h"
#include "service/morvanelistmodel.h"
#include "service/mvqtmodelprotocol.h"
#include "service/mvqtmodelregistry.h"
#include "transport/mvqttcpconnectionmanager.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QLoggingCategory>
#include <QtCore/QProcess>
#include <QtNetwork/QTcpSocket>

#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace {

constexpr int Rows = 10000;
constexpr int StallMs = 10000;
const QString FinalText = QStringLiteral("final");

class Table : public QAbstractListModel
{
public:
    enum { NumberRole = Qt::UserRole + 1, TextRole };
    Table()
    {
        for (int i = 0; i < Rows; ++i)
            rows.append({i, QStringLiteral("row %1").arg(i)});
    }
    int rowCount(const QModelIndex &parent = QModelIndex()) const override { return parent.isValid() ? 0 : Rows; }
    QVariant data(const QModelIndex &index, int role) const override
    {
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

template<typename Done>
bool spin(Done done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// The client process: COUNT endpoints with a replica each. Prints "synced"
// once every replica holds the model, and "applied" once every one shows
// the final edit of row 0.
int runClients(quint16 port, int count)
{
    std::vector<std::unique_ptr<MorvaneEndpoint>> endpoints;
    std::vector<std::unique_ptr<MorvaneListModel>> replicas;
    int synced = 0;
    int applied = 0;
    for (int i = 0; i < count; ++i) {
        endpoints.push_back(std::make_unique<MorvaneEndpoint>());
        auto replica = std::make_unique<MorvaneListModel>();
        MorvaneListModel *model = replica.get();
        QObject::connect(model, &MorvaneListModel::syncedChanged, model, [&synced, model, count] {
            if (model->isSynced() && ++synced == count)
                std::printf("synced\n"), std::fflush(stdout);
        });
        QObject::connect(model, &QAbstractItemModel::dataChanged, model,
                         [&applied, model, count](const QModelIndex &topLeft) {
                             if (topLeft.row() == 0 && model->get(0).value(QStringLiteral("text")) == FinalText &&
                                 ++applied == count)
                                 std::printf("applied\n"), std::fflush(stdout);
                         });
        model->setEndpoint(endpoints.back().get());
        model->setName(QStringLiteral("table"));
        replicas.push_back(std::move(replica));
        endpoints.back()->connect(QStringLiteral("127.0.0.1"), port);
        if (i % 50 == 49)
            QCoreApplication::processEvents();
    }
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("morvane.transport.debug=false"));
    const QStringList args = app.arguments();
    if (args.size() == 4 && args.at(1) == QLatin1String("--clients"))
        return runClients(quint16(args.at(2).toUInt()), args.at(3).toInt());
    const int clients = args.size() > 1 ? args.at(1).toInt() : 1000;
    const int edits = args.size() > 2 ? args.at(2).toInt() : 2000;

    Table table;
    MorvaneEndpoint server;
    if (!server.listen(QStringLiteral("127.0.0.1"), 0))
        return 1;
    server.shareModel(QStringLiteral("table"), &table);
    auto *manager = qobject_cast<MvQtTcpConnectionManager *>(server.connectionManager());

    QProcess process;
    QByteArray said;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [&] { said += process.readAllStandardOutput(); });
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(args.at(0),
                  {QStringLiteral("--clients"), QString::number(manager->serverPort()), QString::number(clients)});
    QElapsedTimer clock;
    clock.start();
    if (!spin([&] { return said.contains("synced\n"); }, 120000)) {
        std::fprintf(stderr, "bench_models: the replicas did not sync\n");
        return 1;
    }
    const double syncMs = double(clock.nsecsElapsed()) / 1e6;

    // What the server writes, counted where it leaves for the kernel.
    qint64 written = 0;
    const auto connections = manager->connections();
    for (MvQtPeerConnection *connection : connections)
        QObject::connect(connection->device(), &QIODevice::bytesWritten,
                         [&written](qint64 bytes) { written += bytes; });

    const double cpuBefore = cpuSeconds();
    clock.restart();
    for (int i = 0; i < edits; ++i) {
        table.setText(1 + i % (Rows - 1), QStringLiteral("edit %1").arg(i));
        QCoreApplication::processEvents();
    }
    table.setText(0, FinalText);
    if (!spin([&] { return said.contains("applied\n"); }, 300000)) {
        std::fprintf(stderr, "bench_models: the replicas did not apply every edit\n");
        return 1;
    }
    const double editSeconds = double(clock.nsecsElapsed()) / 1e9;
    const double cpu = cpuSeconds() - cpuBefore;
    spin([] { return false; }, 200); // the last bytes to the kernel
    const qint64 editBytes = written;
    const int total = edits + 1;

    // A late joiner in this process: from connect() to a complete replica.
    MorvaneEndpoint lateEndpoint;
    MorvaneListModel late;
    late.setEndpoint(&lateEndpoint);
    late.setName(QStringLiteral("table"));
    clock.restart();
    lateEndpoint.connect(QStringLiteral("127.0.0.1"), manager->serverPort());
    spin([&] { return late.isSynced() && late.count() == Rows; }, 30000);
    const double lateMs = double(clock.nsecsElapsed()) / 1e6;

    // The many clients go first: the stalled client alone, edits come as
    // fast as one server turns them out.
    process.kill();
    process.waitForFinished(5000);
    spin([&] { return server.clientCount() == 1; }, 30000);

    // A raw client that asks for the model and then reads nothing.
    MvQtSharedModel *shared = static_cast<MorvaneEndpointPrivate *>(MorvanePluginPrivate::get(&server))
                                  ->modelRegistry()
                                  ->shared(QStringLiteral("table"));
    const qint64 resetBytes = [&] {
        qint64 bytes = 0;
        for (const QByteArray &frame : shared->snapshot())
            bytes += frame.size();
        return bytes;
    }();
    QTcpSocket stalled;
    stalled.setReadBufferSize(4096);
    stalled.connectToHost(QStringLiteral("127.0.0.1"), manager->serverPort());
    stalled.waitForConnected(5000);
    const QVariant request[MvQtAbstractSignalSerializer::MaximumArguments] = {int(MvQtModelProtocol::Request), -1};
    stalled.write(MvQtDataStreamSignalSerializer().serialize(QByteArrayLiteral("@model:table"), request));
    spin([&] { return shared->subscribers().size() == 2; }, 5000);
    quint64 stalledId = 0;
    for (quint64 id : shared->subscribers()) {
        if (manager->connection(id) &&
            qobject_cast<QTcpSocket *>(manager->connection(id)->device())->peerPort() == stalled.localPort())
            stalledId = id;
    }
    qint64 mostHeld = 0;
    int stallEdits = 0;
    clock.restart();
    while (clock.elapsed() < StallMs && stalledId) {
        table.setText(1 + stallEdits % (Rows - 1),
                      QStringLiteral("late edit %1 %2").arg(stallEdits).arg(QString(64, QLatin1Char('x'))));
        ++stallEdits;
        QCoreApplication::processEvents();
        if (MvQtPeerConnection *connection = manager->connection(stalledId))
            mostHeld = qMax(mostHeld, connection->device()->bytesToWrite());
    }

    std::printf("| %d rows, 2 roles, %d clients | Morvane |\n|---|---|\n", Rows, clients);
    std::printf("| all %d replicas synced after start | %.0f ms |\n", clients, syncMs);
    std::printf("| one-cell edits per second, applied by every replica | %.0f |\n", total / editSeconds);
    std::printf("| bytes the server wrote per edit (all clients) | %.0f |\n", double(editBytes) / total);
    std::printf("| server CPU per edit (all clients) | %.1f us |\n", cpu / total * 1e6);
    std::printf("| late joiner, connect to complete replica of %d rows | %.1f ms |\n", Rows, lateMs);
    std::printf("| client that stops reading for %d s (%d edits): most bytes held for it by the server | %lld (the "
                "model's reset: %lld bytes; stalled: %s) |\n",
                StallMs / 1000, stallEdits, static_cast<long long>(mostHeld), static_cast<long long>(resetBytes),
                stalledId && shared->isStalled(stalledId) ? "yes" : "no");
    return 0;
}
