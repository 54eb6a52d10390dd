// SPDX-License-Identifier: BSD-3-Clause
#include "service/mvqtmodelprotocol.h"

#include "serialization/mvqtoutgoingcheck.h"
#include "serialization/mvqtvaluecodec.h"

#include <QtCore/QVariantHash>
#include <QtCore/QVariantMap>

namespace {

// Bytes of a common scalar inside a QVariant, as QDataStream writes it.
qint64 scalarBytes(const QVariant &value)
{
    constexpr qint64 header = 5; // type id and null flag
    switch (value.userType()) {
    case QMetaType::Bool:
        return header + 1;
    case QMetaType::Int:
    case QMetaType::UInt:
        return header + 4;
    case QMetaType::QString:
        // A 32-bit length comes before the characters, which take two bytes each: "abc" costs 5 +
        // 4 + 6 = 15.
        return header + 4 + 2 * qint64(static_cast<const QString *>(value.constData())->size());
    case QMetaType::QByteArray:
        return header + 4 + static_cast<const QByteArray *>(value.constData())->size();
    default:
        return header + 8;
    }
}

// The loader counts every variant as a value and every map entry as one
// more value and one map entry.
void count(const QVariant &value, MvQtModelProtocol::Cost *cost)
{
    ++cost->values;
    switch (value.userType()) {
    case QMetaType::QStringList:
        // The elements are no variants, so each adds one value without a recursive call: three
        // strings cost 4 together with their list.
        cost->values += value.toStringList().size();
        break;
    case QMetaType::QByteArrayList:
        cost->values += value.value<QByteArrayList>().size();
        break;
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        for (const QVariant &element : list)
            count(element, cost);
        break;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        // An entry costs one value here and at least one more in the recursion: {"a": 1, "b": 2}
        // comes to 1 + 2 + 2 = 5 values and 2 map entries.
        cost->values += map.size();
        cost->mapEntries += map.size();
        for (const QVariant &element : map)
            count(element, cost);
        break;
    }
    case QMetaType::QVariantHash: {
        const QVariantHash hash = value.toHash();
        cost->values += hash.size();
        cost->mapEntries += hash.size();
        for (const QVariant &element : hash)
            count(element, cost);
        break;
    }
    case QMetaType::QVariant:
        count(qvariant_cast<QVariant>(value), cost);
        break;
    default:
        break;
    }
}

bool fits(const MvQtModelProtocol::Cost &cost, qint64 headerValues)
{
    // headerValues counts the frame's values besides the rows. Their bytes are not in cost.bytes,
    // nor is the frame's name, hence the 1024 bytes kept free.
    return cost.values + headerValues <= MvQtModelProtocol::ChunkValues &&
        cost.mapEntries <= MvQtModelProtocol::ChunkMapEntries &&
        cost.bytes <= MvQtAbstractSignalSerializer::MaximumFrameSize - 1024;
}

} // namespace

namespace MvQtModelProtocol {

const char *opName(int op)
{
    switch (op) {
    case Absent:
        return "absent";
    case Reset:
        return "reset";
    case Rows:
        return "rows";
    case Insert:
        return "insert";
    case Remove:
        return "remove";
    case Move:
        return "move";
    case Set:
        return "set";
    case Request:
        return "request";
    case Leave:
        return "leave";
    default:
        return "unknown";
    }
}

// A row of common scalars and nulls is summed by arithmetic; any other value sends the whole row
// through a trial frame. *cost is set only on success: after a refusal chunk() fills in values and
// bytes itself and relies on mapEntries still being 0.
bool rowCost(const MvQtAbstractSignalSerializer *serializer, const QVector<QVariant> &row, Cost *cost, QString *why)
{
    Cost own;
    bool common = true;
    for (const QVariant &value : row) {
        const int type = value.userType();
        if (type == QMetaType::UnknownType || MvQtValueCodec::isCommonScalar(type)) {
            ++own.values;
            own.bytes += type == QMetaType::UnknownType ? 5 : scalarBytes(value);
        } else {
            common = false;
            count(value, &own);
        }
    }
    if (!common) {
        // Inside the frame's list, one level deeper than a message's values.
        const QVariant wrapped = QVariantList(row.cbegin(), row.cend());
        if (MvQtOutgoingCheck::inspectValues(&wrapped, 1, why) == MvQtOutgoingCheck::Refused)
            return false;
        const QVariant values[MvQtAbstractSignalSerializer::MaximumArguments] = {wrapped};
        const QByteArray frame = serializer->serialize(QByteArrayLiteral("@model:"), values);
        // Replaces the sum made so far, which covers only the scalars. The trial frame's own
        // overhead is included.
        own.bytes = frame.size();
        int offset = 0;
        if (own.bytes > MvQtAbstractSignalSerializer::MaximumFrameSize ||
            serializer->decodeAt(frame, &offset).kind != MvQtDecodedFrame::Message) {
            *why = QStringLiteral("a receiver would refuse a value in it");
            return false;
        }
    }
    // The 64 leaves room for the list itself and the header values, so a row that passes here also
    // fits a chunk of its own as long as headerValues is at most 63.
    if (!fits(own, 64)) {
        *why = own.mapEntries > ChunkMapEntries
            ? QStringLiteral("it holds more than %1 map entries, the most a receiver takes").arg(ChunkMapEntries)
            : own.values > ChunkValues
            ? QStringLiteral("it holds more than %1 values, the most a receiver takes").arg(ChunkValues)
            : QStringLiteral("it is larger than a frame may be");
        return false;
    }
    *cost = own;
    return true;
}

// Fills each run until the next row would break a limit. Refused rows are replaced inside *rows,
// so flatten() has to run on the rows as this leaves them.
QVector<Chunk> chunk(const MvQtAbstractSignalSerializer *serializer, QVector<QVector<QVariant>> *rows,
                     qint64 headerValues, int roleCount, QString *refused)
{
    QVector<Chunk> chunks;
    Cost total;
    total.values = 1; // the list itself
    int first = 0;
    for (int i = 0; i < rows->size(); ++i) {
        Cost cost;
        QString why;
        if (!rowCost(serializer, rows->at(i), &cost, &why)) {
            // Only the first refusal is reported, and only if the caller passed an empty string.
            if (refused->isEmpty())
                *refused = QStringLiteral("row %1: %2").arg(i).arg(why);
            (*rows)[i] = QVector<QVariant>(roleCount);
            // The replacement row is all nulls, at 5 bytes each: three roles cost 3 values and 15
            // bytes.
            cost.values = roleCount;
            cost.bytes = 5 * qint64(roleCount);
        }
        Cost grown = total;
        grown.values += cost.values;
        grown.mapEntries += cost.mapEntries;
        grown.bytes += cost.bytes;
        // The first row of a run is taken whatever its size, so no run is empty and a row above
        // ChunkBytes travels alone. Five rows of 400 KiB give {0, 2}, {2, 2}, {4, 1}, since a
        // third row would pass 1 MiB.
        if (i > first && (!fits(grown, headerValues) || grown.bytes > ChunkBytes)) {
            chunks.append({first, i - first});
            first = i;
            grown = cost;
            // The new run has a list of its own to count.
            grown.values += 1;
        }
        total = grown;
    }
    // Closes the last run. Without rows it adds {0, 0}, so the result always has a first chunk.
    if (rows->size() > first || chunks.isEmpty())
        chunks.append({first, int(rows->size()) - first});
    return chunks;
}

QVariantList flatten(const QVector<QVector<QVariant>> &rows, int first, int count)
{
    QVariantList values;
    // Has to come before rows.at(first), which is out of range for the {0, 0} chunk of an empty
    // model.
    if (count <= 0)
        return values;
    values.reserve(count * rows.at(first).size());
    for (int i = first; i < first + count; ++i) {
        // A value that is itself a list stays one element, which keeps the number of values per
        // row equal to the row's size.
        for (const QVariant &value : rows.at(i))
            values.append(value);
    }
    return values;
}

} // namespace MvQtModelProtocol
