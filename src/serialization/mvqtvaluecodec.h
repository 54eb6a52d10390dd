// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTVALUECODEC_H
#define MVQTVALUECODEC_H

#include <QtCore/QByteArray>
#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QVariant>

// The bytes that QDataStream (versions Qt_5_0 and later, big-endian, double
// precision) writes for the values that nearly every message carries: bool,
// int, uint, qlonglong, qulonglong, double, QString and QByteArray, in a
// variant with a clear null flag, and lists, string lists and maps of them,
// as QML's arrays and objects arrive. Writing and reading them here costs a
// few dozen instructions per value instead of a QDataStream and a QBuffer
// per frame; any other value, and any input that is not plainly well formed
// or that the value loader's limits would not let through, is left to the
// stream and the loader, which then give the result they always gave.
namespace MvQtValueCodec {

// The scalars that every receiver reads in place: bool, the integers,
// double, QString and QByteArray.
inline bool isCommonScalar(int typeId)
{
    switch (typeId) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return true;
    default:
        return false;
    }
}

// An integer of any type whose value fits in 32 bits, as peers send one (an
// int from QML, a qlonglong from another program); false for anything else.
bool toInt32(const QVariant &value, qint32 *number);

// userType() and constData() without a call into QtCore: the writer and the
// outgoing check ask them of every value, elements of containers included.
inline int typeOf(const QVariant &value)
{
    return int(value.data_ptr().type);
}

inline const void *dataOf(const QVariant &value)
{
    const QVariant::Private &d = value.data_ptr();
    return d.is_shared ? d.data.shared->ptr : static_cast<const void *>(&d.data.ptr);
}

// The encoded size of value, or -1 when it is not made of common values
// (or nests them deeper than a sender ever needs).
int encodedSize(const QVariant &value);
// Writes value, whose encodedSize() is known, at out; returns the end.
char *encode(const QVariant &value, char *out);

// The encoded size of a QByteArray (a frame's name), as QDataStream writes it.
inline int encodedSize(const QByteArray &bytes)
{
    return 4 + bytes.size();
}
char *encode(const QByteArray &bytes, char *out);

// What a frame may still hold, counted as MvQtVariantLoader counts it.
struct Budget
{
    quint32 values;
    quint32 mapEntries;
};

// Reads one value at *position of a body of length bytes, taking what it
// holds from budget. On success the value is set and *position moves past
// it; otherwise *position is unchanged and the caller reads the whole body
// again the general way (value and budget are then of no use).
bool decode(const char *body, int length, int *position, QVariant *value, Budget *budget);

// Reads a QByteArray at *position as QDataStream does, when it is all there.
bool decodeBytes(const char *body, int length, int *position, const char **data, int *size, bool *isNull);

} // namespace MvQtValueCodec

#endif // MVQTVALUECODEC_H
