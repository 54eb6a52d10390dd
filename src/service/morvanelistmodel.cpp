// SPDX-License-Identifier: BSD-3-Clause
#include "service/morvanelistmodel.h"

#include "service/morvaneendpoint.h"
#include "service/morvaneendpoint_p.h"
#include "service/mvqtmodelprotocol.h"
#include "service/mvqtmodelregistry.h"

#include <QtCore/QBasicTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QPointer>
#include <QtCore/QTimerEvent>

#include <algorithm>

using namespace MvQtModelProtocol;

namespace {

using RowList = QVector<QVector<QVariant>>;

// Qt's own roles keep their numbers, so C++ views that ask for the display
// role find it; every other role is numbered after Qt::UserRole.
int roleIdFor(const QString &name, int column)
{
    // The index of a name is the number of Qt's role, "display" at 0 (Qt::DisplayRole) up to
    // "whatsThis" at 5 (Qt::WhatsThisRole), so the order of this table must not change.
    static const char *const standard[] = {"display", "decoration", "edit", "toolTip", "statusTip", "whatsThis"};
    for (int role = 0; role < int(sizeof(standard) / sizeof(standard[0])); ++role) {
        if (name == QLatin1String(standard[role]))
            return role;
    }
    // With roles "display" and "price", "price" in column 1 gets 256 + 1 + 1 = 258. The id depends
    // on the column, so the same name may have another id after a reset with other roles.
    return Qt::UserRole + 1 + column;
}

// count rows of columns values each; false when the list holds another number.
bool splitRows(const QVariant &list, int columns, int count, RowList *rows)
{
    // Both checks come before the first append, so a false return leaves rows as it was.
    if (list.userType() != QMetaType::QVariantList || count < 0)
        return false;
    const QVariantList values = list.toList();
    // Multiplied in 64 bits, as columns * count could overflow an int. Six values in 3 columns
    // pass for count 2 only and are cut into values 0 to 2 and 3 to 5.
    if (qint64(values.size()) != qint64(columns) * count)
        return false;
    // Rows are added behind those already there, which lets a snapshot grow chunk by chunk.
    rows->reserve(rows->size() + count);
    for (int row = 0; row < count; ++row)
        rows->append(QVector<QVariant>(values.cbegin() + qptrdiff(row) * columns,
                                       values.cbegin() + qptrdiff(row + 1) * columns));
    return true;
}

} // namespace

// State of the replica. The rows on view (roles, rows, seq) are kept apart from the snapshot being
// gathered, so views keep the old rows until a new set is whole.
class MorvaneListModelPrivate
{
public:
    struct Snapshot
    {
        qint32 seq = 0;
        QStringList roles;
        int total = 0;
        RowList rows;
    };

    // Becomes null when the endpoint is destroyed first, so registry() and isConnected() have to
    // test it.
    QPointer<MorvaneEndpoint> endpoint;
    QMetaObject::Connection connectedWatch;
    QString name;
    // The name given to the registry at attach(). Leaving goes by this one, whatever name holds by
    // then.
    QString attachedName;
    // True from the start for objects made in C++, where no QML engine calls classBegin() and
    // componentComplete().
    bool complete = true;
    bool attached = false;

    QStringList roles;
    QHash<int, QByteArray> roleHash;
    // Role id to position in a row, for data(); roleOfColumn is the way back, for dataChanged().
    // finishSnapshot() rebuilds both together with roleHash.
    QHash<int, int> columnOfRole;
    QVector<int> roleOfColumn;
    RowList rows;
    // Number of the last reset or change taken into rows, -1 when there is none. It goes out with
    // each Request and Leave.
    qint32 seq = -1;
    bool synced = false;

    // True between a valid Reset frame and the last of its Rows frames; continueSnapshot() refuses
    // chunks at other times.
    bool collecting = false;
    Snapshot snapshot;

    // A reset is wanted and has not come in full. The timer asks again only while this holds.
    bool awaiting = false;
    QElapsedTimer lastRequest;
    // One timer for two waits: the rest of the minimum interval before a request, and the retry
    // after one. Both end in requestReset().
    QBasicTimer requestTimer;
    int retryMs = MorvaneListModel::RetryMs;
    int requests = 0;

    MvQtModelRegistry *registry() const
    {
        if (!endpoint)
            return nullptr;
        return static_cast<MorvaneEndpointPrivate *>(MorvanePluginPrivate::get(endpoint))->modelRegistry();
    }
    bool isConnected() const
    {
        return endpoint &&
            static_cast<MorvaneEndpointPrivate *>(MorvanePluginPrivate::get(endpoint))->hasModelUpstream();
    }
};

MorvaneListModel::MorvaneListModel(QObject *parent)
    : QAbstractListModel(parent)
    , d_ptr(new MorvaneListModelPrivate)
{ }

MorvaneListModel::~MorvaneListModel()
{
    // Leaves the registry as detach() does, but without setSynced(), so no signal is emitted from
    // an object being destroyed.
    Q_D(MorvaneListModel);
    if (d->attached) {
        if (MvQtModelRegistry *registry = d->registry()) {
            registry->sendToServer(d->attachedName, Leave, d->seq);
            registry->detachReplica(d->attachedName, this);
        }
    }
}

MorvaneEndpoint *MorvaneListModel::endpoint() const
{
    return d_func()->endpoint;
}

void MorvaneListModel::setEndpoint(MorvaneEndpoint *endpoint)
{
    Q_D(MorvaneListModel);
    if (d->endpoint == endpoint)
        return;
    // Has to come before the assignment: detach() reaches the registry through the endpoint still
    // stored here, and the Leave must go to the old one.
    detach();
    d->endpoint = endpoint;
    attach();
    Q_EMIT endpointChanged();
}

QString MorvaneListModel::name() const
{
    return d_func()->name;
}

void MorvaneListModel::setName(const QString &name)
{
    Q_D(MorvaneListModel);
    if (d->name == name)
        return;
    detach();
    d->name = name;
    attach();
    Q_EMIT nameChanged();
}

int MorvaneListModel::count() const
{
    return d_func()->rows.size();
}

bool MorvaneListModel::isSynced() const
{
    return d_func()->synced;
}

QStringList MorvaneListModel::roles() const
{
    return d_func()->roles;
}

int MorvaneListModel::requestCount() const
{
    return d_func()->requests;
}

int MorvaneListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : d_func()->rows.size();
}

QVariant MorvaneListModel::data(const QModelIndex &index, int role) const
{
    Q_D(const MorvaneListModel);
    if (!index.isValid() || index.parent().isValid() || index.row() >= d->rows.size())
        return QVariant();
    // A role the source does not have gives an invalid QVariant, as does a row out of range.
    const auto column = d->columnOfRole.constFind(role);
    if (column == d->columnOfRole.constEnd())
        return QVariant();
    return d->rows.at(index.row()).value(*column);
}

QHash<int, QByteArray> MorvaneListModel::roleNames() const
{
    return d_func()->roleHash;
}

QVariantMap MorvaneListModel::get(int row) const
{
    Q_D(const MorvaneListModel);
    QVariantMap values;
    if (row < 0 || row >= d->rows.size())
        return values;
    for (int column = 0; column < d->roles.size(); ++column)
        values.insert(d->roles.at(column), d->rows.at(row).value(column));
    return values;
}

void MorvaneListModel::classBegin()
{
    // Holds attach() back while QML sets endpoint and name one after the other;
    // componentComplete() then attaches once with both.
    d_func()->complete = false;
}

void MorvaneListModel::componentComplete()
{
    d_func()->complete = true;
    attach();
}

void MorvaneListModel::attach()
{
    Q_D(MorvaneListModel);
    // Called after each change of a precondition, it does nothing until all of them hold, and
    // nothing when already attached.
    if (!d->complete || !d->endpoint || d->name.isEmpty() || d->attached)
        return;
    MvQtModelRegistry *registry = d->registry();
    registry->attachReplica(d->name, this);
    d->attached = true;
    d->attachedName = d->name;
    d->connectedWatch =
        connect(d->endpoint.data(), &MorvaneEndpoint::connectedChanged, this, &MorvaneListModel::connectionChanged);
    // The endpoint may be connected already, in which case connectedChanged() would not come; this
    // call makes the first request.
    connectionChanged();
}

void MorvaneListModel::detach()
{
    Q_D(MorvaneListModel);
    if (!d->attached)
        return;
    // Cleared first, so that a second call returns at once. The rows stay on view; only the
    // synchronization ends.
    d->attached = false;
    QObject::disconnect(d->connectedWatch);
    if (MvQtModelRegistry *registry = d->registry()) {
        // Sent while seq still holds the last number taken in; it is set to -1 further down.
        registry->sendToServer(d->attachedName, Leave, d->seq);
        registry->detachReplica(d->attachedName, this);
    }
    d->requestTimer.stop();
    d->awaiting = false;
    d->collecting = false;
    d->seq = -1;
    setSynced(false);
}

void MorvaneListModel::connectionChanged()
{
    Q_D(MorvaneListModel);
    // Chunks gathered over the earlier connection cannot be continued on this one.
    d->collecting = false;
    d->requestTimer.stop();
    d->awaiting = false;
    // What it holds stays on view until the reset of the new connection.
    setSynced(false);
    if (!d->isConnected())
        return;
    d->retryMs = RetryMs;
    // An invalid clock lifts the minimum interval, so the first request of a new connection goes
    // out at once, with the retry delay back at its start.
    d->lastRequest.invalidate();
    requestReset();
}

void MorvaneListModel::requestReset()
{
    Q_D(MorvaneListModel);
    // Drops a half-gathered snapshot. With synced false as well, frameReceived() passes over
    // further changes, so one gap in the sequence does not bring a request for every change after
    // it.
    d->collecting = false;
    d->awaiting = true;
    setSynced(false);
    if (!d->isConnected())
        return;
    // A request made 100 ms after the last one waits the remaining 150 ms. A timer already running
    // is left alone, since it leads back here too.
    if (d->lastRequest.isValid() && d->lastRequest.elapsed() < MinimumRequestIntervalMs) {
        if (!d->requestTimer.isActive())
            d->requestTimer.start(int(MinimumRequestIntervalMs - d->lastRequest.elapsed()), this);
        return;
    }
    MvQtModelRegistry *registry = d->registry();
    if (!registry || !registry->sendToServer(d->attachedName, Request, d->seq))
        return;
    ++d->requests;
    d->lastRequest.start();
    // Started with the present delay, which is doubled for the next time: 2000, 4000, 8000, 16000
    // and then 30000 ms, as 32000 is over the maximum.
    d->requestTimer.start(d->retryMs, this);
    d->retryMs = qMin(2 * d->retryMs, int(MaximumRetryMs));
}

void MorvaneListModel::timerEvent(QTimerEvent *event)
{
    Q_D(MorvaneListModel);
    if (event->timerId() != d->requestTimer.timerId())
        return QAbstractListModel::timerEvent(event);
    // A QBasicTimer repeats until it is stopped, and requestReset() starts it only when it finds
    // it inactive or has sent a request.
    d->requestTimer.stop();
    if (d->awaiting)
        requestReset();
}

void MorvaneListModel::setSynced(bool synced)
{
    Q_D(MorvaneListModel);
    if (d->synced == synced)
        return;
    d->synced = synced;
    Q_EMIT syncedChanged();
}

void MorvaneListModel::frameReceived(const MvQtValues &values)
{
    Q_D(MorvaneListModel);
    qint32 op = 0;
    qint32 seq = 0;
    // A frame without a readable operation and number may have been a change, so the rows can no
    // longer be relied on to match the server's.
    if (!readInt(values[0], &op) || !readInt(values[1], &seq)) {
        requestReset();
        return;
    }
    switch (op) {
    case Absent:
        applyAbsent();
        return;
    case Reset:
        beginSnapshot(seq, values);
        return;
    case Rows:
        continueSnapshot(seq, values);
        return;
    case Insert:
    case Remove:
    case Move:
    case Set:
        break;
    default:
        return; // a later version's
    }
    // Changes before the reset that was asked for are overtaken by it.
    if (!d->synced)
        return;
    // Only the direct successor of the last number may be applied. A skipped or repeated one, or a
    // change that does not fit, means that the rows differ from the source's, and only a full
    // reset mends that.
    if (seq != nextSequence(d->seq) || !applyChange(op, values)) {
        requestReset();
        return;
    }
    d->seq = seq;
}

void MorvaneListModel::applyAbsent()
{
    Q_D(MorvaneListModel);
    // The server will send a reset once it shares the model.
    d->requestTimer.stop();
    d->awaiting = false;
    d->collecting = false;
    d->seq = -1;
    setSynced(false);
    // Spares views a model reset when there is nothing to clear. The roles are kept in either
    // case.
    if (d->rows.isEmpty())
        return;
    beginResetModel();
    d->rows.clear();
    endResetModel();
    Q_EMIT countChanged();
}

void MorvaneListModel::beginSnapshot(qint32 seq, const MvQtValues &values)
{
    Q_D(MorvaneListModel);
    qint32 total = 0;
    const int rolesType = values[2].userType();
    if ((rolesType != QMetaType::QStringList && rolesType != QMetaType::QVariantList) || !readInt(values[3], &total) ||
        total < 0 || values[4].userType() != QMetaType::QVariantList) {
        requestReset();
        return;
    }
    // Built in a local object, so that a malformed frame replaces nothing in d->snapshot.
    MorvaneListModelPrivate::Snapshot snapshot;
    snapshot.seq = seq;
    snapshot.roles = values[2].toStringList();
    snapshot.total = total;
    const int columns = snapshot.roles.size();
    const int values4 = values[4].toList().size();
    // With 3 roles, a total of 5 and 6 values, this frame brings 2 rows and Rows frames must bring
    // the other 3. Seven values also give 2 here, but splitRows() then refuses them. Without roles
    // there are no values to divide, and all rows, empty ones, count as received.
    const int chunkRows = columns == 0 ? total : values4 / columns;
    if (chunkRows > total || !splitRows(values[4], columns, chunkRows, &snapshot.rows)) {
        requestReset();
        return;
    }
    d->snapshot = std::move(snapshot);
    d->collecting = true;
    // Completes at once when the first chunk holds everything, as it does for an empty model.
    finishSnapshot();
}

void MorvaneListModel::continueSnapshot(qint32 seq, const MvQtValues &values)
{
    Q_D(MorvaneListModel);
    qint32 first = 0;
    MorvaneListModelPrivate::Snapshot &snapshot = d->snapshot;
    const int columns = snapshot.roles.size();
    // Chunks must belong to this reset and follow without a gap: first has to equal the number of
    // rows gathered so far, 2 after a first chunk of two rows. Testing columns here also keeps the
    // division below from dividing by zero.
    if (!d->collecting || seq != snapshot.seq || !readInt(values[2], &first) || first != snapshot.rows.size() ||
        columns == 0 || values[3].userType() != QMetaType::QVariantList) {
        requestReset();
        return;
    }
    const int chunkRows = values[3].toList().size() / columns;
    if (first + chunkRows > snapshot.total || !splitRows(values[3], columns, chunkRows, &snapshot.rows)) {
        requestReset();
        return;
    }
    finishSnapshot();
}

void MorvaneListModel::finishSnapshot()
{
    Q_D(MorvaneListModel);
    MorvaneListModelPrivate::Snapshot &snapshot = d->snapshot;
    // Nothing on view has changed up to this point; the next chunk calls again.
    if (snapshot.rows.size() < snapshot.total)
        return;
    d->collecting = false;
    d->requestTimer.stop();
    d->awaiting = false;
    d->retryMs = RetryMs;
    const int oldCount = d->rows.size();
    // Compared before the roles are replaced, as it decides both on rebuilding the maps and on
    // rolesChanged().
    const bool newRoles = snapshot.roles != d->roles;
    // Roles and rows change inside one reset, so no view sees the new rows with the old role
    // numbers.
    beginResetModel();
    if (newRoles) {
        d->roles = snapshot.roles;
        d->roleHash.clear();
        d->columnOfRole.clear();
        d->roleOfColumn.clear();
        for (int column = 0; column < d->roles.size(); ++column) {
            const int role = roleIdFor(d->roles.at(column), column);
            d->roleHash.insert(role, d->roles.at(column).toUtf8());
            d->columnOfRole.insert(role, column);
            d->roleOfColumn.append(role);
        }
    }
    d->rows = std::move(snapshot.rows);
    d->seq = snapshot.seq;
    // Lets go of the gathered data, which has been moved or copied into the model by now.
    snapshot = MorvaneListModelPrivate::Snapshot();
    // Already true for views that read the rows as the reset ends.
    const bool wasSynced = std::exchange(d->synced, true);
    endResetModel();
    if (newRoles)
        Q_EMIT rolesChanged();
    if (oldCount != d->rows.size())
        Q_EMIT countChanged();
    if (!wasSynced)
        Q_EMIT syncedChanged();
}

bool MorvaneListModel::applyChange(int op, const MvQtValues &values)
{
    Q_D(MorvaneListModel);
    qint32 first = 0;
    qint32 count = 0;
    // Holds for all four operations: at least one row, from a position that is not negative. The
    // upper bound differs and is tested in each case.
    if (!readInt(values[2], &first) || !readInt(values[3], &count) || first < 0 || count <= 0)
        return false;
    const int size = d->rows.size();
    const int columns = d->roles.size();
    switch (op) {
    case Insert: {
        RowList rows;
        // first may equal size, which appends.
        if (first > size || !splitRows(values[4], columns, count, &rows))
            return false;
        beginInsertRows(QModelIndex(), first, first + count - 1);
        // Makes room with empty rows in one step and then moves the values in, so the rows behind
        // are shifted only once.
        d->rows.insert(first, count, QVector<QVariant>());
        std::move(rows.begin(), rows.end(), d->rows.begin() + first);
        endInsertRows();
        Q_EMIT countChanged();
        return true;
    }
    case Remove:
        // Added in 64 bits, since both numbers come from the frame and their sum could overflow an
        // int. Of 5 rows, first 3 with count 2 passes and count 3 does not.
        if (qint64(first) + count > size)
            return false;
        beginRemoveRows(QModelIndex(), first, first + count - 1);
        d->rows.remove(first, count);
        endRemoveRows();
        Q_EMIT countChanged();
        return true;
    case Move: {
        qint32 destination = 0;
        // destination counts rows as they stand before the move, as beginMoveRows() takes it.
        // Values from first to first + count would leave the rows where they are, and Qt refuses
        // them.
        if (!readInt(values[4], &destination) || qint64(first) + count > size || destination < 0 ||
            destination > size || (destination >= first && destination <= first + count))
            return false;
        if (!beginMoveRows(QModelIndex(), first, first + count - 1, QModelIndex(), destination))
            return false;
        // Rows A B C D E with first 1 and count 2: destination 4 rotates B C D into D B C, giving
        // A D B C E; destination 0 rotates A B C into B C A, giving B C A D E.
        const auto begin = d->rows.begin();
        if (destination > first)
            std::rotate(begin + first, begin + first + count, begin + destination);
        else
            std::rotate(begin + destination, begin + first, begin + first + count);
        endMoveRows();
        return true;
    }
    case Set: {
        if (qint64(first) + count > size || values[4].userType() != QMetaType::QVariantList)
            return false;
        // The columns that the values are for, in the order sent. An empty list stands for whole
        // rows. Everything is checked before the first write, so a refused change leaves the rows
        // untouched.
        QVector<int> columnsSet;
        const QVariantList roleList = values[4].toList();
        for (const QVariant &role : roleList) {
            qint32 column = 0;
            if (!readInt(role, &column) || column < 0 || column >= columns)
                return false;
            columnsSet.append(column);
        }
        RowList rows;
        // For columns 2 and 0 and a count of 2, four values are needed: column 2 and column 0 of
        // the first row, then the same of the second.
        if (!splitRows(values[5], columnsSet.isEmpty() ? columns : columnsSet.size(), count, &rows))
            return false;
        QVector<int> changedRoles;
        for (int column : qAsConst(columnsSet))
            changedRoles.append(d->roleOfColumn.at(column));
        for (int i = 0; i < count; ++i) {
            QVector<QVariant> &row = d->rows[first + i];
            if (columnsSet.isEmpty()) {
                row = std::move(rows[i]);
                continue;
            }
            for (int c = 0; c < columnsSet.size(); ++c)
                row[columnsSet.at(c)] = std::move(rows[i][c]);
        }
        // Whole rows leave changedRoles empty, which Qt's views take to mean that every role may
        // have changed.
        Q_EMIT dataChanged(index(first), index(first + count - 1), changedRoles);
        return true;
    }
    default:
        return false;
    }
}
