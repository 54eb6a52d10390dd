// SPDX-License-Identifier: BSD-3-Clause
#include "service/mvqtsharedmodel.h"

#include "serialization/mvqtabstractsignalserializer.h"
#include "service/mvqtmodelprotocol.h"
#include "transport/mvqtpeerconnection.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QIODevice>
#include <QtQml/QJSValue>

#include <algorithm>

namespace {

// Changes beyond this many in one turn are sent as one reset: a burst then
// costs the model's size, not its length.
constexpr int MaximumPendingOps = 1024;

} // namespace

using namespace MvQtModelProtocol;

// The roles are read before the model's signals are heard, because inserted() and changed()
// compare the model's roles with the ones stored here.
MvQtSharedModel::MvQtSharedModel(const QString &name, QAbstractItemModel *model, Host *host, QObject *parent)
    : QObject(parent)
    , m_name(name)
    , m_utf8Name(frameName(name).toUtf8())
    , m_model(model)
    , m_host(host)
{
    readRoles();
    watch();
}

MvQtSharedModel::~MvQtSharedModel()
{
    for (const Subscriber &subscriber : qAsConst(m_subscribers))
        QObject::disconnect(subscriber.drain);
}

// Only top-level rows are shared: a change under a valid parent index is dropped. Each of these
// signals comes after the model has changed, so the slots can read the new rows at the positions
// that the signal names.
void MvQtSharedModel::watch()
{
    QAbstractItemModel *model = m_model;
    connect(model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex &parent, int first, int last) {
        if (!parent.isValid())
            inserted(first, last);
    });
    connect(model, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex &parent, int first, int last) {
        if (!parent.isValid())
            removed(first, last);
    });
    connect(model, &QAbstractItemModel::rowsMoved, this,
            [this](const QModelIndex &from, int first, int last, const QModelIndex &to, int destination) {
                if (!from.isValid() && !to.isValid())
                    moved(first, last, destination);
            });
    connect(model, &QAbstractItemModel::dataChanged, this, &MvQtSharedModel::changed);
    connect(model, &QAbstractItemModel::modelReset, this, &MvQtSharedModel::resetAll);
    // A new order of rows says nothing of where each went.
    connect(model, &QAbstractItemModel::layoutChanged, this, &MvQtSharedModel::resetAll);
}

// Sorts the role ids, since a hash has no order to rely on, and lists the names in the same order.
// An Op names a role by its index here: with roles 258 "b" and 257 "a", the names are a, b and
// index 1 means 258. changed() also needs the order for its binary search.
void MvQtSharedModel::readRoles()
{
    m_roleHash = m_model ? m_model->roleNames() : QHash<int, QByteArray>();
    m_roleIds.clear();
    m_roleIds.reserve(m_roleHash.size());
    for (auto it = m_roleHash.cbegin(); it != m_roleHash.cend(); ++it)
        m_roleIds.append(it.key());
    std::sort(m_roleIds.begin(), m_roleIds.end());
    m_roleNames.clear();
    for (int id : qAsConst(m_roleIds))
        m_roleNames.append(QString::fromUtf8(m_roleHash.value(id)));
}

// A QML ListModel makes its roles as the first rows come.
bool MvQtSharedModel::rolesChanged() const
{
    return m_model->roleNames() != m_roleHash;
}

// Reads one top-level row, in the order of roles, or of m_roleIds when roles is empty. The slots
// call it as the signal arrives and not at the flush, because later changes in the same turn may
// shift or remove the row.
QVector<QVariant> MvQtSharedModel::readRow(int row, const QVector<int> &roles) const
{
    const QModelIndex index = m_model->index(row, 0);
    const int count = roles.isEmpty() ? m_roleIds.size() : roles.size();
    QVector<QVariant> values(count);
    const int jsValue = qMetaTypeId<QJSValue>();
    for (int i = 0; i < count; ++i) {
        QVariant value = m_model->data(index, m_roleIds.at(roles.isEmpty() ? i : roles.at(i)));
        // A QJSValue belongs to its QML engine, so the plain value inside it is taken for the
        // frame.
        if (value.userType() == jsValue)
            value = value.value<QJSValue>().toVariant();
        values[i] = std::move(value);
    }
    return values;
}

void MvQtSharedModel::schedule()
{
    if (m_posted)
        return;
    m_posted = true;
    QCoreApplication::postEvent(this, new QEvent(QEvent::User));
}

void MvQtSharedModel::customEvent(QEvent *event)
{
    if (event->type() != QEvent::User)
        return;
    // Cleared before the flush, so that a change made while it runs posts an event of its own.
    m_posted = false;
    flush();
}

// Queues one change for the end of the turn. A pending reset swallows it, since the reset reads
// the rows only when it is flushed.
void MvQtSharedModel::addOp(Op op)
{
    if (m_pendingReset)
        return;
    if (m_subscribers.isEmpty()) {
        // Nobody to tell; the next reset reads the rows as they are.
        m_snapshotValid = false;
        // The number moves on even with nobody listening, so that two different states of the rows
        // do not share one sequence.
        m_seq = nextSequence(m_seq);
        return;
    }
    if (!m_pending.isEmpty() && merged(op))
        return;
    // Merging is tried first, so a long run of joining changes stays one op and does not count
    // towards the limit.
    if (m_pending.size() >= MaximumPendingOps) {
        resetAll();
        return;
    }
    m_pending.append(std::move(op));
    schedule();
}

// Folds op into the change before it, where both together are one change.
bool MvQtSharedModel::merged(const Op &op)
{
    Op &last = m_pending.last();
    const int lastEnd = last.first + last.count;
    // The new rows must start inside the earlier insert or right at its end. With rows 2 to 4
    // pending (lastEnd 5), an insert at 5 gives at = 3 and one insert of four rows; an insert at 6
    // stays separate.
    if (op.code == Insert && last.code == Insert && op.first >= last.first && op.first <= lastEnd) {
        const int at = op.first - last.first;
        last.rows.insert(at, op.count, QVector<QVariant>());
        std::copy(op.rows.cbegin(), op.rows.cend(), last.rows.begin() + at);
        last.count += op.count;
        return true;
    }
    // An inserted row holds a value for every role, so a later change inside it just overwrites
    // the values. Here r is a position in the op's own role list, which op.roles maps to the place
    // in the full row.
    if (op.code == Set && last.code == Insert && op.first >= last.first && op.first + op.count <= lastEnd) {
        for (int i = 0; i < op.count; ++i) {
            QVector<QVariant> &row = last.rows[op.first - last.first + i];
            for (int r = 0; r < op.rows.at(i).size(); ++r)
                row[op.roles.isEmpty() ? r : op.roles.at(r)] = op.rows.at(i).at(r);
        }
        return true;
    }
    // Both must carry the same roles and overlap or touch, or the joined range would have rows
    // without values. Rows 3 to 4 followed by rows 4 to 6 give first 3, end 7 and four rows; the
    // newer op is copied last, so its row 4 wins.
    if (op.code == Set && last.code == Set && op.roles == last.roles && op.first <= lastEnd &&
        op.first + op.count >= last.first) {
        const int first = qMin(op.first, last.first);
        const int end = qMax(op.first + op.count, lastEnd);
        QVector<QVector<QVariant>> rows(end - first);
        std::copy(last.rows.cbegin(), last.rows.cend(), rows.begin() + (last.first - first));
        std::copy(op.rows.cbegin(), op.rows.cend(), rows.begin() + (op.first - first));
        last.first = first;
        last.count = end - first;
        last.rows = std::move(rows);
        return true;
    }
    // After row 5 is removed, the next row takes its number, so removing 5 again extends the range
    // to two rows. Removing row 4 instead ends where the earlier range began, and the range
    // becomes 4 with count 2.
    if (op.code == Remove && last.code == Remove) {
        if (op.first == last.first) {
            last.count += op.count;
            return true;
        }
        if (op.first + op.count == last.first) {
            last.first = op.first;
            last.count += op.count;
            return true;
        }
    }
    return false;
}

// Replaces everything pending by one reset. flush() then reads roles and rows afresh, so the
// dropped ops lose nothing.
void MvQtSharedModel::resetAll()
{
    m_pending.clear();
    m_pendingReset = true;
    schedule();
}

void MvQtSharedModel::inserted(int first, int last)
{
    // With other roles the stored indexes no longer fit the rows, and only a reset carries the
    // role names to the replicas.
    if (rolesChanged()) {
        resetAll();
        return;
    }
    Op op;
    op.code = Insert;
    op.first = first;
    op.count = last - first + 1;
    // Without subscribers addOp() drops the op, so reading the rows would be wasted.
    if (!m_subscribers.isEmpty()) {
        op.rows.reserve(op.count);
        for (int row = first; row <= last; ++row)
            op.rows.append(readRow(row, {}));
    }
    addOp(std::move(op));
}

void MvQtSharedModel::removed(int first, int last)
{
    Op op;
    op.code = Remove;
    op.first = first;
    op.count = last - first + 1;
    addOp(std::move(op));
}

// The destination goes out as Qt gives it, counted before the move: row 0 moved below row 2 has
// destination 3.
void MvQtSharedModel::moved(int first, int last, int destination)
{
    Op op;
    op.code = Move;
    op.first = first;
    op.count = last - first + 1;
    op.destination = destination;
    addOp(std::move(op));
}

// Turns the model's role ids into sorted indexes into m_roleIds, without duplicates. An empty list
// from the model means that all roles may have changed, and an empty op.roles means the same.
void MvQtSharedModel::changed(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QVector<int> &roles)
{
    if (topLeft.parent().isValid() || topLeft.column() > 0 || bottomRight.row() < topLeft.row())
        return;
    if (rolesChanged()) {
        resetAll();
        return;
    }
    Op op;
    op.code = Set;
    op.first = topLeft.row();
    op.count = bottomRight.row() - topLeft.row() + 1;
    for (int role : roles) {
        const int index = int(std::lower_bound(m_roleIds.cbegin(), m_roleIds.cend(), role) - m_roleIds.cbegin());
        if (index < m_roleIds.size() && m_roleIds.at(index) == role && !op.roles.contains(index))
            op.roles.append(index);
    }
    if (!roles.isEmpty() && op.roles.isEmpty())
        return; // only roles the model does not name
    // merged() compares role lists as they are, so the same set must always look the same: sorted,
    // and empty when it names every role.
    std::sort(op.roles.begin(), op.roles.end());
    if (op.roles.size() == m_roleIds.size())
        op.roles.clear();
    if (!m_subscribers.isEmpty()) {
        op.rows.reserve(op.count);
        for (int row = op.first; row < op.first + op.count; ++row)
            op.rows.append(readRow(row, op.roles));
    }
    addOp(std::move(op));
}

QByteArray MvQtSharedModel::frame(int op, qint32 seq, const QVariant &a, const QVariant &b, const QVariant &c,
                                  const QVariant &d) const
{
    const QVariant values[MvQtAbstractSignalSerializer::MaximumArguments] = {op, seq, a, b, c, d};
    return m_host->modelSerializer()->serialize(m_utf8Name, values);
}

// Each frame takes the next sequence number, also when one op is split into several. An insert at
// 10 whose second chunk starts at row 4 goes out as an insert at 14, which is right only once the
// first chunk is in place, so the order of the frames must be kept.
QList<QByteArray> MvQtSharedModel::encode(Op &op)
{
    QList<QByteArray> frames;
    switch (op.code) {
    case Remove:
        m_seq = nextSequence(m_seq);
        frames.append(frame(Remove, m_seq, op.first, op.count));
        break;
    case Move:
        m_seq = nextSequence(m_seq);
        frames.append(frame(Move, m_seq, op.first, op.count, op.destination));
        break;
    case Insert:
    case Set: {
        QString refused;
        const int roleCount = op.roles.isEmpty() ? m_roleIds.size() : op.roles.size();
        const QVector<Chunk> chunks = chunk(m_host->modelSerializer(), &op.rows, 8, roleCount, &refused);
        QVariantList roles;
        for (int role : qAsConst(op.roles))
            roles.append(role);
        for (const Chunk &part : chunks) {
            m_seq = nextSequence(m_seq);
            const QVariantList values = flatten(op.rows, part.first, part.count);
            frames.append(op.code == Insert ? frame(Insert, m_seq, op.first + part.first, part.count, values)
                                            : frame(Set, m_seq, op.first + part.first, part.count, roles, values));
        }
        if (!refused.isEmpty())
            reportRefused(refused);
        break;
    }
    default:
        break;
    }
    return frames;
}

// All frames of a reset share the current m_seq: the first carries the role names and the row
// count, the others fill in further rows. The rows are read as they are now, so pending changes
// must be flushed first, or they would be sent again on top of a reset that already has them.
const QList<QByteArray> &MvQtSharedModel::snapshot()
{
    if (m_snapshotValid)
        return m_snapshot;
    m_snapshot.clear();
    m_snapshotBytes = 0;
    const int rowCount = m_model ? m_model->rowCount() : 0;
    QVector<QVector<QVariant>> rows;
    rows.reserve(rowCount);
    for (int row = 0; row < rowCount; ++row)
        rows.append(readRow(row, {}));
    QString refused;
    const QVector<Chunk> chunks =
        chunk(m_host->modelSerializer(), &rows, 16 + m_roleNames.size(), m_roleIds.size(), &refused);
    for (const Chunk &part : chunks) {
        const QVariantList values = flatten(rows, part.first, part.count);
        m_snapshot.append(part.first == 0 ? frame(Reset, m_seq, m_roleNames, rowCount, values)
                                          : frame(Rows, m_seq, part.first, values));
        m_snapshotBytes += m_snapshot.last().size();
    }
    // Marked valid before the host is told, so a call back into snapshot() gets the finished
    // frames.
    m_snapshotValid = true;
    if (!refused.isEmpty())
        reportRefused(refused);
    return m_snapshot;
}

// The size of the last reset made is added, so that a replica does not stall merely because it was
// just sent one: with a reset of 300000 bytes the limit is 1348576.
qint64 MvQtSharedModel::stallBytes() const
{
    return StallMarginBytes + m_snapshotBytes;
}

bool MvQtSharedModel::isStalled(quint64 clientId) const
{
    return m_subscribers.value(clientId).stalled;
}

// Does nothing once the model is gone. Otherwise it sends either one reset or the pending ops in
// order, never both.
void MvQtSharedModel::flush()
{
    if (!m_model)
        return;
    if (m_pendingReset) {
        m_pendingReset = false;
        m_pending.clear();
        readRoles();
        m_seq = nextSequence(m_seq);
        m_snapshotValid = false;
        broadcast(snapshot());
        return;
    }
    if (m_pending.isEmpty())
        return;
    // The list is taken out first, so a change that arrives during the encoding starts a new one.
    QVector<Op> ops = std::exchange(m_pending, {});
    QList<QByteArray> frames;
    for (Op &op : ops)
        frames += encode(op);
    m_snapshotValid = false;
    broadcast(frames);
}

void MvQtSharedModel::broadcast(const QList<QByteArray> &frames)
{
    // The table may change while we write: a write over the send limit
    // only marks the peer, but the ids are taken first all the same.
    const QList<quint64> ids = m_subscribers.keys();
    for (quint64 id : ids) {
        MvQtPeerConnection *connection = m_host->modelSubscriber(id);
        const auto it = m_subscribers.find(id);
        if (!connection || it == m_subscribers.end() || it->stalled)
            continue;
        // Checked once before the whole batch: a replica gets all frames of a flush or none, as a
        // part would leave a gap in its sequence.
        if (connection->device()->bytesToWrite() > stallBytes()) {
            // Changes would only pile up; a reset once it drains says it all.
            stall(id, connection);
            continue;
        }
        for (const QByteArray &frame : frames)
            connection->write(frame);
    }
}

// Leaves the client out of broadcasts and watches its socket drain. The earlier connection is cut
// first, or each write would be checked twice.
void MvQtSharedModel::stall(quint64 clientId, MvQtPeerConnection *connection)
{
    Subscriber &subscriber = m_subscribers[clientId];
    subscriber.stalled = true;
    QObject::disconnect(subscriber.drain);
    subscriber.drain =
        connect(connection->device(), &QIODevice::bytesWritten, this, [this, clientId] { checkDrained(clientId); });
}

void MvQtSharedModel::checkDrained(quint64 clientId)
{
    const auto it = m_subscribers.find(clientId);
    if (it == m_subscribers.end() || !it->stalled)
        return;
    MvQtPeerConnection *connection = m_host->modelSubscriber(clientId);
    // A quarter of the margin, 262144 bytes, lies well below the limit that stalls, so a replica
    // near that limit does not switch back and forth.
    if (connection && connection->device()->bytesToWrite() > StallMarginBytes / 4)
        return;
    // Cut before the reset is queued, so that further bytesWritten signals do not queue more of
    // them.
    QObject::disconnect(it->drain);
    if (!connection) {
        m_subscribers.erase(it);
        return;
    }
    // Not from inside the socket's own signal. It stays stalled until the
    // reset goes, so the changes flushed before it do not reach it.
    QMetaObject::invokeMethod(
        this,
        [this, clientId] {
            // The client may have unsubscribed before the queued call runs.
            if (m_subscribers.contains(clientId))
                sendSnapshot(clientId);
        },
        Qt::QueuedConnection);
}

void MvQtSharedModel::subscribe(quint64 clientId)
{
    // A replica that asks again is one that missed something: what it was
    // owed goes with the others' changes and is overtaken by its reset.
    flush();
    auto it = m_subscribers.find(clientId);
    if (it == m_subscribers.end())
        it = m_subscribers.insert(clientId, Subscriber());
    QObject::disconnect(it->drain);
    // Stalled until its reset is written, so the flush in sendSnapshot() passes it over and the
    // reset is the first thing it gets.
    it->stalled = true;
    sendSnapshot(clientId);
}

void MvQtSharedModel::unsubscribe(quint64 clientId)
{
    const auto it = m_subscribers.find(clientId);
    if (it == m_subscribers.end())
        return;
    QObject::disconnect(it->drain);
    m_subscribers.erase(it);
}

void MvQtSharedModel::sendSnapshot(quint64 clientId)
{
    // What this turn changed goes to the others first, so the reset is at
    // the sequence of the last change that anyone got.
    flush();
    // Looked up only after the flush, since the table may have changed in the meantime.
    const auto it = m_subscribers.find(clientId);
    if (it == m_subscribers.end())
        return;
    MvQtPeerConnection *connection = m_host->modelSubscriber(clientId);
    if (!connection)
        return;
    // A reset on top of a full socket (a client that asks again and again)
    // waits until it drains, so asking costs at most one reset at a time.
    if (connection->device()->bytesToWrite() > stallBytes()) {
        stall(clientId, connection);
        return;
    }
    // From here on broadcasts include the client; the next change carries the number after the
    // reset's.
    it->stalled = false;
    const QList<QByteArray> &frames = snapshot();
    for (const QByteArray &frame : frames)
        connection->write(frame);
}

void MvQtSharedModel::reportRefused(const QString &reason)
{
    m_host->modelRowsRefused(m_name, reason);
}
