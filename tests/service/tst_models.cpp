// SPDX-License-Identifier: BSD-3-Clause
// Replicated list models over real TCP: a source shared by a server endpoint,
// replicas on client endpoints, and raw peers that play a broken server or a
// client that stops reading.
#include "servicefixture.h"

#include "common/goldenframes.h"

#include "service/morvaneendpoint.h"
#include "service/morvaneendpoint_p.h"
#include "service/morvanelistmodel.h"
#include "service/mvqtmodelprotocol.h"
#include "service/mvqtmodelregistry.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QRandomGenerator>
#include <QtTest/QAbstractItemModelTester>

#include <memory>

namespace {

using Row = QVector<QVariant>;

// A source with two roles, changed through the calls a real model makes.
class Board : public QAbstractListModel
{
public:
    // The values must stay consecutive and in the order of a Row's columns, because data() and
    // set() use role - WhoRole as the column: WhoRole gives 0 and TextRole gives 1.
    enum Roles { WhoRole = Qt::UserRole + 1, TextRole };

    int rowCount(const QModelIndex &parent = QModelIndex()) const override
    {
        // A flat list has no children, so any valid parent reports zero rows.
        return parent.isValid() ? 0 : rows.size();
    }
    QVariant data(const QModelIndex &index, int role) const override
    {
        // A valid index has no negative row, so only the upper end is checked. Every role outside
        // the two, Qt::DisplayRole included, yields an invalid QVariant.
        if (!index.isValid() || index.row() >= rows.size() || role < WhoRole || role > TextRole)
            return QVariant();
        return rows.at(index.row()).at(role - WhoRole);
    }
    QHash<int, QByteArray> roleNames() const override { return {{WhoRole, "who"}, {TextRole, "text"}}; }

    void insert(int at, const QList<Row> &added)
    {
        // The last row is inclusive: two rows inserted at 3 are announced as 3 to 4. added must
        // not be empty, or the range would end before it starts.
        beginInsertRows(QModelIndex(), at, at + added.size() - 1);
        for (int i = 0; i < added.size(); ++i)
            rows.insert(at + i, added.at(i));
        endInsertRows();
    }
    void append(const Row &row) { insert(rows.size(), {row}); }
    void remove(int first, int count)
    {
        beginRemoveRows(QModelIndex(), first, first + count - 1);
        rows.erase(rows.begin() + first, rows.begin() + first + count);
        endRemoveRows();
    }
    void move(int first, int count, int destination)
    {
        // destination is counted in the list as it is before the move. Qt refuses one from first
        // to first + count, as nothing would move, and then neither the rows nor endMoveRows() may
        // be touched.
        if (!beginMoveRows(QModelIndex(), first, first + count - 1, QModelIndex(), destination))
            return;
        const QList<Row> taken = rows.mid(first, count);
        rows.erase(rows.begin() + first, rows.begin() + first + count);
        // Taking the block out shifts everything behind it. With rows a b c d e, moving 2 rows
        // from 1 to 5 leaves a d e, so the block goes in at 5 - 2 = 3 and gives a d e b c. A
        // destination before the block needs no correction.
        const int at = destination > first ? destination - count : destination;
        for (int i = 0; i < count; ++i)
            rows.insert(at + i, taken.at(i));
        endMoveRows();
    }
    // role 0: every role, announced without roles.
    void set(int first, int count, int role, const QVariant &value)
    {
        // With role 0 both columns get the same value, and the signal carries an empty role list,
        // which in Qt means that every role may have changed. Otherwise a single column is written
        // and its role is named.
        for (int i = first; i < first + count; ++i) {
            if (role == 0)
                rows[i] = {value, value};
            else
                rows[i][role - WhoRole] = value;
        }
        emit dataChanged(index(first), index(first + count - 1), role == 0 ? QVector<int>() : QVector<int> {role});
    }
    void replaceAll(const QList<Row> &fresh)
    {
        beginResetModel();
        rows = fresh;
        endResetModel();
    }
    void reverse()
    {
        emit layoutAboutToBeChanged();
        std::reverse(rows.begin(), rows.end());
        emit layoutChanged();
    }

    QList<Row> rows;
};

// A client endpoint with one replica of "board".
struct Replica
{
    explicit Replica(quint16 port, const QString &name = QStringLiteral("board"))
    {
        // The model gets its endpoint and name before the connection starts, so they are in place
        // once the link is up. Nothing here waits; tests wait for isSynced().
        model.setEndpoint(&endpoint);
        model.setName(name);
        endpoint.connect(QStringLiteral("127.0.0.1"), port);
    }
    // The endpoint is declared before the model that points to it, so the model is destroyed
    // first, while its endpoint still exists.
    MorvaneEndpoint endpoint;
    MorvaneListModel model;
};

// Where the replica first differs from the source; empty when it equals it.
QString difference(const Board &source, const MorvaneListModel &replica)
{
    if (replica.roles() != QStringList {QStringLiteral("who"), QStringLiteral("text")})
        return QStringLiteral("roles %1").arg(replica.roles().join(QLatin1Char(',')));
    // Equal row counts are settled before the loop, which then uses the same row number on both
    // sides. The text returned goes straight into the failure messages of the tests.
    if (replica.rowCount() != source.rows.size())
        return QStringLiteral("%1 rows, the source has %2").arg(replica.rowCount()).arg(source.rows.size());
    const QList<int> roles = replica.roleNames().keys();
    for (int row = 0; row < source.rows.size(); ++row) {
        const QVariantMap values = replica.get(row);
        if (values.value(QStringLiteral("who")) != source.rows.at(row).at(0) ||
            values.value(QStringLiteral("text")) != source.rows.at(row).at(1))
            return QStringLiteral("row %1").arg(row);
    }
    Q_UNUSED(roles)
    return QString();
}

MvQtModelRegistry *registryOf(MorvaneEndpoint &endpoint)
{
    // The downcast relies on the argument being a MorvaneEndpoint, whose private part is the
    // derived class. It gives the tests a view of subscribers, stalls and snapshots that the
    // public interface does not show.
    return static_cast<MorvaneEndpointPrivate *>(MorvanePluginPrivate::get(&endpoint))->modelRegistry();
}

QByteArray modelFrame(const QString &name, const QVariantList &values)
{
    // The serializer takes a fixed-size array. Entries past the given values stay invalid
    // QVariants, and values must not hold more than MaximumArguments.
    QVariant array[MvQtAbstractSignalSerializer::MaximumArguments];
    for (int i = 0; i < values.size(); ++i)
        array[i] = values.at(i);
    return MvQtDataStreamSignalSerializer().serialize(MvQtModelProtocol::frameName(name).toUtf8(), array);
}

// The frames of the model on one raw connection, decoded as they come.
QList<MvQtMessage> modelFrames(RawPeer &peer)
{
    // The greeting and other protocol frames are skipped, so sizes and indexes in the tests count
    // model frames only: index 0 is the first request or the first reset, depending on which side
    // the raw peer plays.
    QList<MvQtMessage> frames;
    for (const MvQtMessage &frame : qAsConst(peer.protocolFrames)) {
        if (MvQtModelProtocol::isModelFrame(frame.first))
            frames.append(frame);
    }
    return frames;
}

} // namespace

class tst_Models : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { MVQT_VERIFY_NO_LEFTOVERS(); }
    void cleanup() { MVQT_VERIFY_NO_LEFTOVERS(); }

    void goldenExchange();
    void randomized_data();
    void randomized();
    void repair_data();
    void repair();
    void unsharedNameWaitsForTheModel();
    void reconnectionGetsAReset();
    void appendLoopIsOneInsert();
    void chunks_data();
    void chunks();
    void rowTooLargeForAnyFrame();
    void stalledClientGetsOneReset();
    void requestFloodCostsOneResetAtATime();
};

// A raw client plays the client's side of models.hex; the endpoint's frames,
// as the source changes, are the server's side byte for byte.
void tst_Models::goldenExchange()
{
    using namespace MvQtModelProtocol;
    GoldenFrames golden;
    QVERIFY(readGoldenFrames(QStringLiteral("models"), &golden));
    Board source;
    source.append({QStringLiteral("alice"), QStringLiteral("hi")});
    source.append({QStringLiteral("bob"), 7});
    MorvaneEndpoint server;
    const quint16 port = listenOnFreePort(server);
    QVERIFY(port);
    QVERIFY(server.shareModel(QStringLiteral("chat"), &source));
    RawPeer client;
    QVERIFY(client.connectTo(port));
    // The server's greeting has to be in before its bytes become the start of expected; otherwise
    // it would turn up later as an unexpected prefix.
    QVERIFY(QTest::qWaitFor([&] { return !client.protocolFrames.isEmpty(); }));
    QByteArray expected = client.received;
    MvQtDataStreamSignalSerializer serializer;
    for (int i = 0; i < golden.frames.size(); ++i) {
        QByteArray frame = golden.frames.at(i);
        if (golden.sides.at(i) == '>') {
            client.send(frame);
            continue;
        }
        // What the source does for the server to write this frame.
        switch (serializer.deserialize(frame).second.value(0).toInt()) {
        case Insert:
            source.append({QStringLiteral("carol"), QStringLiteral("hey")});
            break;
        case Set:
            source.set(0, 1, Board::TextRole, QStringLiteral("hello"));
            break;
        case Move:
            source.move(2, 1, 0);
            break;
        case Remove:
            source.remove(1, 1);
            break;
        // For any other operation the source stays as it is, and the frame has to come from what
        // the client sent before it.
        default:
            break;
        }
        expected += golden.frames.at(i);
        QTRY_COMPARE_WITH_TIMEOUT(client.received.toHex(' '), expected.toHex(' '), FixtureTimeoutMs);
    }
    // No subscriber is left although the client is still connected, so the subscription was ended
    // by the client's frames and not by a lost connection.
    QTRY_COMPARE(registryOf(server)->shared(QStringLiteral("chat"))->subscribers().size(), 0);
    QVERIFY(client.isConnected());
    client.protocolFrames.clear();
}

void tst_Models::randomized_data()
{
    QTest::addColumn<int>("replicas");
    QTest::addColumn<quint32>("seed");
    // The seeds are fixed, so the same sequence of random choices is drawn on every run, and the
    // failure messages repeat the seed.
    QTest::newRow("1 replica") << 1 << 20261225u;
    QTest::newRow("20 replicas") << 20 << 4242u;
}

// Thousands of random changes, single and in bursts of one turn, reach every
// replica and a late joiner: each equals the source row for row, none ever
// asked twice (no gap, no repeat), and a model tester watches the signals.
void tst_Models::randomized()
{
    QFETCH(int, replicas);
    QFETCH(quint32, seed);
    QRandomGenerator random(seed);
    const QString seedText = QStringLiteral("seed %1").arg(seed);

    Board source;
    for (int i = 0; i < 40; ++i)
        source.append({QStringLiteral("w%1").arg(i), i});
    MorvaneEndpoint server;
    const quint16 port = listenOnFreePort(server);
    QVERIFY(port);
    QVERIFY(server.shareModel(QStringLiteral("board"), &source));

    std::vector<std::unique_ptr<Replica>> clients;
    for (int i = 0; i < replicas; ++i)
        clients.push_back(std::make_unique<Replica>(port));
    // Attached while the first replica is still empty, so the tester also sees the first reset.
    // The replicas live on the heap, so the model's address holds while the vector grows, and the
    // tester, declared later, is destroyed before them.
    QAbstractItemModelTester tester(&clients.front()->model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QVERIFY(QTest::qWaitFor([&] {
        return std::all_of(clients.begin(), clients.end(), [](const auto &c) { return c->model.isSynced(); });
    }));

    int serial = 0;
    auto value = [&](bool text) -> QVariant {
        // Each call makes a value not used before, so a row that lands in the wrong place does not
        // match by chance.
        ++serial;
        return text ? QVariant(QStringLiteral("v%1").arg(serial)) : QVariant(serial);
    };
    auto randomOp = [&] {
        const int size = source.rows.size();
        // Out of 100 draws about 30 insert, 20 remove, 12 move, 35 set, 2 replace everything and 1
        // reverses. Below five rows it always inserts, so the other branches find at least five
        // rows and bounded() is not called with 0.
        const int kind = int(random.bounded(100));
        if (size < 5 || kind < 30) {
            QList<Row> added;
            const int count = 1 + int(random.bounded(4));
            for (int i = 0; i < count; ++i)
                added.append({value(true), value(false)});
            // size + 1 positions are possible, because inserting at size appends.
            source.insert(int(random.bounded(size + 1)), added);
        } else if (kind < 50) {
            const int first = int(random.bounded(size));
            // The count is limited by what follows first, so the range ends at the last row at the
            // latest.
            source.remove(first, 1 + int(random.bounded(qMin(3, size - first))));
        } else if (kind < 62) {
            const int first = int(random.bounded(size));
            const int count = 1 + int(random.bounded(qMin(3, size - first)));
            int destination = int(random.bounded(size + 1));
            // A destination from first to first + count would be refused, so it is pushed just
            // outside the block. With first 4 and count 2, destination 5 becomes 7 and destination
            // 4 becomes 3. The result can fall off either end, such as 7 in a list of 6 rows or -1
            // for a block at the top; then this step changes nothing.
            if (destination >= first && destination <= first + count)
                destination = destination > first ? first + count + 1 : first - 1;
            if (destination >= 0 && destination <= size)
                source.move(first, count, destination);
        } else if (kind < 97) {
            const int first = int(random.bounded(size));
            const int count = 1 + int(random.bounded(qMin(4, size - first)));
            // 0 sets both columns, 1 the "who" column and 2 the "text" column. Only the last gets
            // a number; the other two get text.
            const int role = int(random.bounded(3));
            source.set(first, count, role == 0 ? 0 : Board::WhoRole + role - 1, value(role != 2));
        } else if (kind < 99) {
            QList<Row> fresh;
            const int count = 20 + int(random.bounded(40));
            for (int i = 0; i < count; ++i)
                fresh.append({value(true), value(false)});
            source.replaceAll(fresh);
        } else {
            source.reverse();
        }
    };

    constexpr int Steps = 3000;
    std::unique_ptr<Replica> late;
    for (int step = 0; step < Steps; ++step) {
        // About one step in ten makes 2 to 21 changes before the event loop runs again, so the
        // server has to handle them together. The others are sent on by the processEvents() at the
        // end of the step.
        if (random.bounded(10) == 0) {
            // A burst in one turn, sometimes an append loop.
            const int burst = 2 + int(random.bounded(20));
            for (int i = 0; i < burst; ++i) {
                if (random.bounded(3) == 0)
                    source.append({value(true), value(false)});
                else
                    randomOp();
            }
        } else {
            randomOp();
        }
        // The late replica subscribes halfway, while edits go on, so its reset has to fit exactly
        // between the changes before and after it.
        if (step == Steps / 2)
            late = std::make_unique<Replica>(port);
        QCoreApplication::processEvents();
    }
    // Only the pointer moves, so the late replica goes through the same comparison as the ones
    // that were there from the start.
    clients.push_back(std::move(late));

    for (const auto &client : clients) {
        const bool same =
            QTest::qWaitFor([&] { return client->model.isSynced() && difference(source, client->model).isEmpty(); });
        QVERIFY2(same, qPrintable(seedText + QStringLiteral(": ") + difference(source, client->model)));
        // A replica that lost its place would ask again and end up equal as well. Only the request
        // count shows that the stream had no gap or repeat.
        QVERIFY2(client->model.requestCount() == 1,
                 qPrintable(seedText + QStringLiteral(": %1 requests").arg(client->model.requestCount())));
    }
}

void tst_Models::repair_data()
{
    using namespace MvQtModelProtocol;
    // Each list is one frame: the operation, its sequence number, then the operation's own values.
    // repair() first sends a reset with number 5 and three rows, so the one number that fits next
    // is 6. The first two rows break that number; the others, apart from the flood, use 6 and are
    // wrong in their content.
    QTest::addColumn<QList<QVariantList>>("frames");
    const QVariantList row = {QStringLiteral("x"), 1};
    QTest::newRow("gap") << QList<QVariantList> {{int(Insert), 7, 0, 1, row}};
    QTest::newRow("repeat") << QList<QVariantList> {{int(Remove), 5, 0, 1}};
    // With three rows the last valid insert position is 3, which appends; 4 would leave a hole.
    QTest::newRow("insert beyond the end") << QList<QVariantList> {{int(Insert), 6, 4, 1, row}};
    QTest::newRow("remove beyond the end") << QList<QVariantList> {{int(Remove), 6, 2, 5}};
    // Rows 0 and 1 cannot go to position 1, which lies inside the moved block.
    QTest::newRow("move into itself") << QList<QVariantList> {{int(Move), 6, 0, 2, 1}};
    // The reset names two roles, so the valid role indexes are 0 and 1.
    QTest::newRow("set of an unknown role")
        << QList<QVariantList> {{int(Set), 6, 0, 1, QVariantList {9}, QVariantList {1}}};
    // Two rows of two roles need four values, and only two are given.
    QTest::newRow("values that do not fill the rows") << QList<QVariantList> {{int(Insert), 6, 0, 2, row}};
    QTest::newRow("rows without a reset") << QList<QVariantList> {{int(Rows), 6, 3, row}};
    QTest::newRow("op not a number") << QList<QVariantList> {{QStringLiteral("insert"), 6}};
    // The opposite mistake: one row is announced, but four values come with it.
    QTest::newRow("reset with too many rows") << QList<QVariantList> {
        {int(Reset), 6, QStringList {QStringLiteral("who"), QStringLiteral("n")}, 1, row + row}};
    QList<QVariantList> flood;
    // Numbers 8 to 107 all come after the missing 6, so a hundred frames are out of step, and
    // together they may cost one request.
    for (int seq = 8; seq < 108; ++seq)
        flood.append({int(Insert), seq, 0, 1, row});
    QTest::newRow("a flood of gaps asks once") << flood;
}

// A raw server answers the replica's request with three rows, then sends a
// frame that does not fit them: the replica keeps its rows, asks once more
// (not sooner than the rate allows), and takes the reset that answers.
void tst_Models::repair()
{
    using namespace MvQtModelProtocol;
    QFETCH(QList<QVariantList>, frames);
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    Replica replica(listener.serverPort());
    QVERIFY(listener.waitForNewConnection(FixtureTimeoutMs));
    RawPeer server(listener.nextPendingConnection());
    QVERIFY(QTest::qWaitFor([&] { return modelFrames(server).size() == 1; }));
    QCOMPARE(modelFrames(server).at(0).second.at(0).toInt(), int(Request));

    const QStringList roles = {QStringLiteral("who"), QStringLiteral("n")};
    // The values are one flat list, row after row in the order of the roles: a 1, b 2, c 3. Row 2
    // is therefore c, which is checked again after the bad frames.
    server.send(modelFrame(QStringLiteral("board"),
                           {int(Reset), 5, roles, 3,
                            QVariantList {QStringLiteral("a"), 1, QStringLiteral("b"), 2, QStringLiteral("c"), 3}}));
    QVERIFY(QTest::qWaitFor([&] { return replica.model.isSynced(); }));
    // The clock starts after the first request went out, so it shows less than the real distance
    // between the two requests; the 50 ms taken off below leave room for that.
    QElapsedTimer sinceReset;
    sinceReset.start();
    for (const QVariantList &frame : qAsConst(frames))
        server.send(modelFrame(QStringLiteral("board"), frame));

    QVERIFY(QTest::qWaitFor([&] { return modelFrames(server).size() == 2; }));
    QVERIFY(sinceReset.elapsed() >= MorvaneListModel::MinimumRequestIntervalMs - 50);
    QCOMPARE(modelFrames(server).at(1).second.at(0).toInt(), int(Request));
    // The frame that did not fit has changed nothing: the old rows stay readable, and isSynced()
    // alone tells that they may be out of date.
    QCOMPARE(replica.model.count(), 3);
    QCOMPARE(replica.model.get(2).value(QStringLiteral("who")).toString(), QStringLiteral("c"));
    QVERIFY(!replica.model.isSynced());

    // A reset may jump to any number, here from 5 to 40, and the next change then has to be 41.
    // Both are taken without a third request.
    server.send(modelFrame(QStringLiteral("board"), {int(Reset), 40, roles, 1, QVariantList {QStringLiteral("z"), 9}}));
    server.send(modelFrame(QStringLiteral("board"), {int(Insert), 41, 1, 1, QVariantList {QStringLiteral("y"), 8}}));
    QVERIFY(QTest::qWaitFor([&] { return replica.model.count() == 2; }));
    QVERIFY(replica.model.isSynced());
    QCOMPARE(replica.model.get(1).value(QStringLiteral("n")).toInt(), 8);
    QCOMPARE(modelFrames(server).size(), 2);
    server.protocolFrames.clear();
}

// A name nobody shares yet: the replica is told so, stays empty and asks no
// more; sharing it later fills the replica, unsharing empties it again.
void tst_Models::unsharedNameWaitsForTheModel()
{
    MorvaneEndpoint server;
    const quint16 port = listenOnFreePort(server);
    QVERIFY(port);
    Replica replica(port, QStringLiteral("later"));
    QVERIFY(QTest::qWaitFor([&] { return server.clientCount() == 1; }));
    // There is no event to wait for when nothing should happen, so the answer gets a moment to
    // arrive before the replica is checked for being empty.
    QTest::qWait(50);
    QVERIFY(!replica.model.isSynced());
    QCOMPARE(replica.model.count(), 0);

    Board source;
    source.append({QStringLiteral("a"), 1});
    QVERIFY(server.shareModel(QStringLiteral("later"), &source));
    QVERIFY(QTest::qWaitFor([&] { return replica.model.isSynced() && replica.model.count() == 1; }));
    QVERIFY(server.unshareModel(QStringLiteral("later")));
    QVERIFY(QTest::qWaitFor([&] { return replica.model.count() == 0; }));
    QVERIFY(!replica.model.isSynced());
    QVERIFY(server.shareModel(QStringLiteral("later"), &source));
    QVERIFY(QTest::qWaitFor([&] { return replica.model.isSynced() && replica.model.count() == 1; }));
    // One request covers the whole test. The server keeps the client's interest in the name before
    // the model exists and after it is withdrawn, so each new sharing fills the replica unasked.
    QCOMPARE(replica.model.requestCount(), 1);
}

// A client that loses the server and comes back keeps its rows on view until
// the reset of the new connection, which holds what changed meanwhile.
void tst_Models::reconnectionGetsAReset()
{
    Board source;
    source.append({QStringLiteral("a"), 1});
    MorvaneEndpoint server;
    const quint16 port = listenOnFreePort(server);
    QVERIFY(port);
    QVERIFY(server.shareModel(QStringLiteral("board"), &source));
    Replica replica(port);
    replica.endpoint.setReconnectDelay(50);
    QVERIFY(QTest::qWaitFor([&] { return replica.model.isSynced(); }));

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^MorvaneEndpoint: no connection to .*")));
    // The only connection the server holds is cut from the server's side, so the client meets a
    // loss it did not ask for.
    auto *socket = qobject_cast<QAbstractSocket *>(server.connectionManager()->connections().begin().value()->device());
    QVERIFY(socket);
    socket->abort();
    // The client has to notice the loss before the source changes, so that the edits can reach it
    // only through the next connection.
    QVERIFY(QTest::qWaitFor([&] { return !replica.endpoint.isConnected(); }));
    source.append({QStringLiteral("b"), 2});
    source.set(0, 1, Board::TextRole, 10);
    // No events have been processed since the wait returned, so the reconnection cannot have come
    // in between.
    QCOMPARE(replica.model.count(), 1);
    QVERIFY(!replica.model.isSynced());
    QVERIFY(QTest::qWaitFor([&] { return replica.model.isSynced(); }));
    QCOMPARE(difference(source, replica.model), QString());
    // One request for each connection: the second replaces the subscription that was lost with the
    // first.
    QCOMPARE(replica.model.requestCount(), 2);
    // An ordinary change after the reset shows that the replica follows the new numbering and not
    // just the new rows.
    source.remove(0, 1);
    QVERIFY(QTest::qWaitFor([&] { return replica.model.count() == 1; }));
    QCOMPARE(difference(source, replica.model), QString());
}

// An append loop and a run of neighbouring edits in one turn go as one
// insert and one set, the same bytes to every client.
void tst_Models::appendLoopIsOneInsert()
{
    using namespace MvQtModelProtocol;
    Board source;
    MorvaneEndpoint server;
    const quint16 port = listenOnFreePort(server);
    QVERIFY(port);
    QVERIFY(server.shareModel(QStringLiteral("board"), &source));
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 2; ++i) {
        peers.push_back(std::make_unique<RawPeer>());
        QVERIFY(peers.back()->connectTo(port));
        peers.back()->send(modelFrame(QStringLiteral("board"), {int(Request), -1}));
    }
    // The answer to the request comes first, at index 0, and both peers must have it before the
    // source changes, or one of them would get the rows in its reset.
    for (const auto &peer : peers)
        QVERIFY(QTest::qWaitFor([&] { return modelFrames(*peer).size() == 1; }));

    for (int i = 0; i < 100; ++i)
        source.append({QStringLiteral("w%1").arg(i), i});
    // Waiting here ends the turn, so the insert is on its way before the edits begin and the two
    // are counted as separate frames.
    QTRY_COMPARE(modelFrames(*peers.front()).size(), 2);
    for (int i = 10; i < 20; ++i)
        source.set(i, 1, Board::TextRole, -i);
    QTRY_COMPARE(modelFrames(*peers.front()).size(), 3);

    for (const auto &peer : peers) {
        QTRY_COMPARE(modelFrames(*peer).size(), 3);
        const QList<MvQtMessage> frames = modelFrames(*peer);
        QCOMPARE(frames.at(1).second.at(0).toInt(), int(Insert));
        QCOMPARE(frames.at(1).second.at(3).toInt(), 100);
        QCOMPARE(frames.at(2).second.at(0).toInt(), int(Set));
        // Ten single-row edits of rows 10 to 19 become one set that starts at row 10 and covers 10
        // rows. The role list holds 1, the index of "text" among the roles and not the value of
        // TextRole.
        QCOMPARE(frames.at(2).second.at(2).toInt(), 10);
        QCOMPARE(frames.at(2).second.at(3).toInt(), 10);
        QCOMPARE(frames.at(2).second.at(4).toList(), QVariantList {1});
        QCOMPARE(frames.at(2).second.at(1).toInt(), frames.at(1).second.at(1).toInt() + 1);
    }
    // The two changes are the last thing each peer received, so the ends of the two streams must
    // agree, sequence numbers included.
    const QByteArray tail = peers.front()->received.right(200);
    QCOMPARE(peers.back()->received.right(200), tail);
    for (const auto &peer : peers)
        peer->protocolFrames.clear();
}

void tst_Models::chunks_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("mapEntries");
    QTest::addColumn<int>("textLength");
    // Over the values a frame may hold, over its map entries, over a chunk's bytes.
    QTest::newRow("values") << 60000 << 0 << 1;
    // 2000 rows with one entry each make 2000 map entries, over the 1500 that the warning in
    // rowTooLargeForAnyFrame() names as the limit.
    QTest::newRow("map entries") << 2000 << 1 << 1;
    // Only 40 rows, but with 100,000 characters each, so the text alone comes to four million
    // characters.
    QTest::newRow("bytes") << 40 << 0 << 100000;
}

// A reset larger than a receiver takes in one frame comes in chunks, each
// within its limits, and so does an insert of as many rows.
void tst_Models::chunks()
{
    QFETCH(int, rows);
    QFETCH(int, mapEntries);
    QFETCH(int, textLength);
    // Each row's content follows from its number, so a chunk put in the wrong place shows up: row
    // 27 is filled with 'b', as 27 % 26 is 1, and carries 27 as its second value or inside its
    // map.
    auto row = [&](int i) -> Row {
        QVariantMap map;
        for (int e = 0; e < mapEntries; ++e)
            map.insert(QStringLiteral("k%1").arg(e), i);
        return {QString(textLength, QLatin1Char('a' + i % 26)), mapEntries ? QVariant(map) : QVariant(i)};
    };
    Board source;
    QList<Row> initial;
    for (int i = 0; i < rows; ++i)
        initial.append(row(i));
    source.insert(0, initial);
    MorvaneEndpoint server;
    const quint16 port = listenOnFreePort(server);
    QVERIFY(port);
    QVERIFY(server.shareModel(QStringLiteral("board"), &source));
    Replica replica(port);
    QVERIFY(QTest::qWaitFor([&] { return replica.model.isSynced(); }, 20000));
    // Without this the test could pass on a single frame and prove nothing about chunks.
    QVERIFY(registryOf(server)->shared(QStringLiteral("board"))->snapshot().size() > 1);
    // The insert goes into the middle, so its chunks have to land one behind the other between
    // existing rows. Only the full comparison below shows that; the row count would be right in
    // any order.
    source.insert(rows / 2, initial);
    QVERIFY(QTest::qWaitFor([&] { return replica.model.count() == 2 * rows; }, 20000));
    QCOMPARE(difference(source, replica.model), QString());
    QVERIFY(replica.model.isSynced());
    QCOMPARE(replica.model.requestCount(), 1);
}

// One row that no frame can carry: the server application hears of it once,
// the replicas get the row without values and keep their connection.
void tst_Models::rowTooLargeForAnyFrame()
{
    Board source;
    source.append({QStringLiteral("a"), 1});
    MorvaneEndpoint server;
    const quint16 port = listenOnFreePort(server);
    QVERIFY(port);
    QVERIFY(server.shareModel(QStringLiteral("board"), &source));
    Replica replica(port);
    QVERIFY(QTest::qWaitFor([&] { return replica.model.isSynced(); }));

    QSignalSpy errors(&server, &MorvaneEndpoint::errorOccurred);
    QVariantMap huge;
    // One entry more than the 1500 a frame may carry, so splitting the insert by rows does not
    // help: the row is too large by itself.
    for (int e = 0; e < 1501; ++e)
        huge.insert(QStringLiteral("k%1").arg(e), e);
    QTest::ignoreMessage(
        QtWarningMsg,
        QRegularExpression(QStringLiteral("^MorvaneEndpoint: the model \"board\" cannot send row 0: it "
                                          "holds more than 1500 map entries.*without values$")));
    // An ordinary row travels in the same insert, to show that it keeps its values when its
    // neighbour loses them.
    source.insert(1, {{QStringLiteral("big"), huge}, {QStringLiteral("c"), 3}});
    QVERIFY(QTest::qWaitFor([&] { return replica.model.count() == 3; }));
    // The signal may already have come during the wait above. wait() looks only for a new one, so
    // in that case the size decides.
    QVERIFY(errors.wait(FixtureTimeoutMs) || errors.size() == 1);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).at(0).toInt(), int(MorvaneEndpoint::OperationError));
    // The row loses all its values, the short "big" included, and not just the map that was too
    // large. It still takes its place, so the row numbers behind it stay right.
    QCOMPARE(replica.model.get(1).value(QStringLiteral("who")), QVariant());
    QCOMPARE(replica.model.get(2).value(QStringLiteral("who")).toString(), QStringLiteral("c"));
    source.set(0, 1, Board::WhoRole, QStringLiteral("still here"));
    QVERIFY(QTest::qWaitFor(
        [&] { return replica.model.get(0).value(QStringLiteral("who")) == QStringLiteral("still here"); }));
    QVERIFY(replica.endpoint.isConnected());
    QCOMPARE(replica.model.requestCount(), 1);
}

// A client that stops reading while edits go on costs the server at most the
// stall bound, is never dropped, and once it reads again gets one reset that
// brings it level with the source.
void tst_Models::stalledClientGetsOneReset()
{
    using namespace MvQtModelProtocol;
    Board source;
    for (int i = 0; i < 100; ++i)
        source.append({QStringLiteral("w%1").arg(i), i});
    MorvaneEndpoint server;
    const quint16 port = listenOnFreePort(server);
    QVERIFY(port);
    QVERIFY(server.shareModel(QStringLiteral("board"), &source));
    MvQtSharedModel *shared = registryOf(server)->shared(QStringLiteral("board"));

    QTcpSocket reader;
    // With a small read buffer QTcpSocket stops fetching data once 4096 bytes are waiting, and
    // nobody reads them. The system's buffers fill up, and what the server writes then piles up in
    // its own socket, where bytesToWrite() can measure it.
    reader.setReadBufferSize(4096);
    reader.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(reader.waitForConnected(FixtureTimeoutMs));
    reader.write(modelFrame(QStringLiteral("board"), {int(Request), -1}));
    QVERIFY(QTest::qWaitFor([&] { return shared->subscribers().size() == 1; }));
    // The subscriber's id is also the key of its connection, which leads to the socket to be
    // measured.
    const quint64 id = shared->subscribers().front();
    MvQtPeerConnection *connection = server.connectionManager()->connections().value(id);
    QVERIFY(connection);

    const QString text(2000, QLatin1Char('x'));
    qint64 mostHeld = 0;
    int edits = 0;
    // Runs until the client counts as stalled and more than 2000 edits were made, with 20000 as a
    // cap in case it never stalls. Each edit gets its own turn of the event loop, so edits are not
    // merged and the peak is sampled after each.
    for (; edits < 20000 && !(shared->isStalled(id) && edits > 2000); ++edits) {
        source.set(edits % 100, 1, Board::TextRole, text + QString::number(edits));
        QCoreApplication::processEvents();
        mostHeld = qMax(mostHeld, connection->device()->bytesToWrite());
    }
    // Tells a real stall from a loop that only ran into its cap.
    QVERIFY(shared->isStalled(id));
    // Edits go on during the stall; mostHeld keeps counting, so data still being queued for this
    // client would break the bound below.
    for (int i = 0; i < 2000; ++i) {
        source.set(i % 100, 1, Board::TextRole, text + QString::number(i));
        QCoreApplication::processEvents();
        mostHeld = qMax(mostHeld, connection->device()->bytesToWrite());
    }
    QVERIFY2(mostHeld <= shared->stallBytes() + 64 * 1024, qPrintable(QString::number(mostHeld)));
    QCOMPARE(server.clientCount(), 1);

    // Reading again: the frames go to a replica as they come.
    MorvaneListModel replica;
    MvQtDataStreamSignalSerializer serializer;
    MvQtFrameBuffer buffer;
    int resets = 0;
    reader.setReadBufferSize(0);
    // This plays the receiving endpoint for a replica that has none. It takes out the complete
    // frames, passes the model's frames on and leaves a partial one in the buffer until more bytes
    // arrive. Both waits below call it on every poll, since nothing else reads the socket.
    auto drain = [&] {
        buffer.append(reader.readAll());
        while (buffer.status(serializer) == MvQtAbstractSignalSerializer::CompleteFrame) {
            const MvQtMessage message = buffer.takeFrame(serializer);
            if (!isModelFrame(message.first))
                continue;
            MvQtValues values;
            // At most eight values are copied, whatever the frame holds; the rest of the array
            // keeps its default values.
            for (int i = 0; i < message.second.size() && i < 8; ++i)
                values[i] = message.second.at(i);
            resets += values[0].toInt() == Reset ? 1 : 0;
            replica.frameReceived(values);
        }
        buffer.compact();
    };
    // Two resets are expected: the first answered the request at the start, the second replaces
    // everything held back during the stall. The replica has to be synced as well, since a reset
    // may still be missing some of its rows.
    QVERIFY(QTest::qWaitFor(
        [&] {
            drain();
            return !shared->isStalled(id) && resets == 2 && replica.isSynced();
        },
        20000));
    // After the catch-up the client gets ordinary changes again; the reset count checked at the
    // end must still be 2.
    source.set(5, 1, Board::WhoRole, QStringLiteral("after"));
    QVERIFY(QTest::qWaitFor([&] {
        drain();
        return difference(source, replica).isEmpty();
    }));
    QCOMPARE(resets, 2);
}

// A client that asks again and again without reading gets no more than one
// reset on top of a full socket: its cost stays bounded by the model's size.
void tst_Models::requestFloodCostsOneResetAtATime()
{
    using namespace MvQtModelProtocol;
    Board source;
    QList<Row> rows;
    for (int i = 0; i < 20000; ++i)
        rows.append({QStringLiteral("row %1").arg(i), i});
    source.insert(0, rows);
    MorvaneEndpoint server;
    const quint16 port = listenOnFreePort(server);
    QVERIFY(port);
    QVERIFY(server.shareModel(QStringLiteral("board"), &source));
    MvQtSharedModel *shared = registryOf(server)->shared(QStringLiteral("board"));
    // A reset can be split into several frames, so its cost is the sum over the whole snapshot.
    qint64 resetBytes = 0;
    for (const QByteArray &frame : shared->snapshot())
        resetBytes += frame.size();

    QTcpSocket reader;
    reader.setReadBufferSize(4096);
    reader.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(reader.waitForConnected(FixtureTimeoutMs));
    const QByteArray request = modelFrame(QStringLiteral("board"), {int(Request), -1});
    constexpr int Requests = 200;
    // All 200 requests go out in one write, while the small read buffer set above keeps the
    // answers from being taken in.
    reader.write(request.repeated(Requests));
    QVERIFY(QTest::qWaitFor([&] { return shared->subscribers().size() == 1; }));
    MvQtPeerConnection *connection = server.connectionManager()->connections().value(shared->subscribers().front());
    QVERIFY(connection);
    // Every request read: a marker behind them would be read after them.
    QVERIFY(QTest::qWaitFor([&] { return connection->pendingSize() == 0 && reader.bytesToWrite() == 0; }));
    // The wait above shows that the requests have left the reader's socket object, not that the
    // server has fetched them all from the system, so it gets some more time.
    QTest::qWait(100);
    // The bound is the stall limit plus one reset. An answer for each request would come to about
    // 200 times resetBytes.
    QVERIFY2(connection->device()->bytesToWrite() <= shared->stallBytes() + resetBytes,
             qPrintable(QString::number(connection->device()->bytesToWrite())));

    // Reading at last: a few resets, not one per request.
    reader.setReadBufferSize(0);
    MvQtDataStreamSignalSerializer serializer;
    MvQtFrameBuffer buffer;
    int resets = 0;
    QElapsedTimer quiet;
    quiet.start();
    // The exact number of resets depends on how much the system's buffers took, so there is no
    // count to wait for. Reading ends when nothing has come for 500 ms, and each batch of bytes
    // restarts that time.
    while (quiet.elapsed() < 500) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        const QByteArray bytes = reader.readAll();
        if (bytes.isEmpty())
            continue;
        quiet.restart();
        buffer.append(bytes);
        while (buffer.status(serializer) == MvQtAbstractSignalSerializer::CompleteFrame) {
            const MvQtMessage message = buffer.takeFrame(serializer);
            resets += isModelFrame(message.first) && message.second.value(0).toInt() == Reset ? 1 : 0;
        }
        buffer.compact();
    }
    // At least one reset must have come, and fewer than ten for 200 requests; the client also
    // stays connected in spite of the flood.
    QVERIFY2(resets >= 1 && resets < 10, qPrintable(QString::number(resets)));
    QCOMPARE(server.clientCount(), 1);
}

QTEST_MAIN(tst_Models)
#include "tst_models.moc"
