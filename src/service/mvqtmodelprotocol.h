// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTMODELPROTOCOL_H
#define MVQTMODELPROTOCOL_H

#include "serialization/mvqtabstractsignalserializer.h"

#include "serialization/mvqtvaluecodec.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtCore/QVector>

// The frames that replicate a list model, all named "@model:NAME" so that a
// peer that knows nothing of them finds nothing bound. Every frame says what
// it is: its first value is the operation, its second the model's sequence
// number, so a frame can be read (or relayed) without any state but the
// model's last snapshot and sequence. Rows travel as one flat list of values,
// row after row, each row the values of the roles in the order the reset
// named them.
//
// Server to replica:
//   0 absent  [op, 0]                                     no model of the name
//   1 reset   [op, seq, QStringList roles, int rows, QVariantList values]
//   2 rows    [op, seq, int first, QVariantList values]   rest of the reset
//   3 insert  [op, seq, int first, int count, QVariantList values]
//   4 remove  [op, seq, int first, int count]
//   5 move    [op, seq, int first, int count, int destination]
//   6 set     [op, seq, int first, int count, QVariantList roles, QVariantList values]
// Replica to server:
//   16 request [op, seq]   a reset, please (seq: the last one applied, or -1)
//   17 leave   [op, seq]   no more frames of this model
//
// A delta's seq follows the previous frame's by one; a reset (with its rows
// frames) may carry any seq and starts the count afresh. A move's
// destination is the row before which the rows go, counted before the move,
// as QAbstractItemModel::beginMoveRows() has it. A set's roles are indexes
// into the reset's roles; none means every role.
namespace MvQtModelProtocol {

enum Op {
    Absent = 0,
    Reset = 1,
    Rows = 2,
    Insert = 3,
    Remove = 4,
    Move = 5,
    Set = 6,
    Request = 16,
    Leave = 17,
};

inline QLatin1String prefix()
{
    return QLatin1String("@model:");
}
inline QString frameName(const QString &model)
{
    return prefix() + model;
}
inline bool isModelFrame(const QString &name)
{
    return name.startsWith(prefix());
}
const char *opName(int op);

// The sequence number after seq: positive, and 1 again after the largest.
inline qint32 nextSequence(qint32 seq)
{
    return seq >= std::numeric_limits<qint32>::max() || seq < 0 ? 1 : seq + 1;
}

inline bool readInt(const QVariant &value, qint32 *number)
{
    return MvQtValueCodec::toInt32(value, number);
}

// What one row costs a frame, as a receiver's loader counts it.
struct Cost
{
    qint64 values = 0;
    qint64 mapEntries = 0;
    qint64 bytes = 0;
};

// The cost of a row's values inside a frame's list; false, with the reason,
// when a receiver would refuse the row even in a frame of its own.
bool rowCost(const MvQtAbstractSignalSerializer *serializer, const QVector<QVariant> &row, Cost *cost, QString *why);

// Frames of rows stay within these, with room for the frame's other values.
constexpr qint64 ChunkValues = MvQtAbstractSignalSerializer::MaximumValues - 64;
constexpr qint64 ChunkMapEntries = MvQtAbstractSignalSerializer::MaximumMapEntries;
// A chunk of a snapshot stays this small, so a replica's turn that reads one
// stays short and other frames are not held behind it for long.
constexpr qint64 ChunkBytes = qint64(1) << 20;

// Splits rows into runs that each fit one frame; a row that fits no frame
// goes without values (nulls) and is named in *refused with its reason.
struct Chunk
{
    int first;
    int count;
};
QVector<Chunk> chunk(const MvQtAbstractSignalSerializer *serializer, QVector<QVector<QVariant>> *rows,
                     qint64 headerValues, int roleCount, QString *refused);

QVariantList flatten(const QVector<QVector<QVariant>> &rows, int first, int count);

} // namespace MvQtModelProtocol

#endif // MVQTMODELPROTOCOL_H
