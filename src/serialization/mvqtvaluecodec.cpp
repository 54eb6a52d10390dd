// SPDX-License-Identifier: BSD-3-Clause
#include "serialization/mvqtvaluecodec.h"

#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <QtCore/QtEndian>

#include <cstring>
#include <limits>

namespace {

// A variant's type id (quint32) and null flag (qint8).
constexpr int VariantHeaderSize = 4 + 1;
// Deeper containers are left to QDataStream.
constexpr int MaximumEncodedDepth = 32;
// What QDataStream writes as the length of a null string or byte array.
constexpr quint32 NullLength = 0xffffffffu;

template<typename T>
char *put(T value, char *out)
{
    qToBigEndian<T>(value, out);
    return out + sizeof(T);
}

template<typename T>
T take(const char *at)
{
    return qFromBigEndian<T>(at);
}

// Written and read here.
bool isCommon(int typeId)
{
    return MvQtValueCodec::isCommonScalar(typeId) || typeId == QMetaType::QStringList ||
        typeId == QMetaType::QVariantList || typeId == QMetaType::QVariantMap;
}

qint64 stringSize(const QString &text)
{
    return text.isNull() ? 4 : 4 + 2 * qint64(text.size());
}

// The bytes of value as QDataStream writes it, or -1 when any part of it is
// not written here: a type that is not common, a null flag, nesting deeper
// than MaximumEncodedDepth.
qint64 sizeOf(const QVariant &value, int depth)
{
    const int typeId = MvQtValueCodec::typeOf(value);
    // A variant made from a type alone is flagged null on the wire.
    if (!isCommon(typeId) || value.data_ptr().is_null)
        return -1;
    const void *data = MvQtValueCodec::dataOf(value);
    switch (typeId) {
    case QMetaType::Bool:
        return VariantHeaderSize + 1;
    case QMetaType::Int:
    case QMetaType::UInt:
        return VariantHeaderSize + 4;
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return VariantHeaderSize + 8;
    case QMetaType::QString:
        return VariantHeaderSize + stringSize(*static_cast<const QString *>(data));
    case QMetaType::QByteArray: {
        const QByteArray *bytes = static_cast<const QByteArray *>(data);
        return VariantHeaderSize + 4 + bytes->size();
    }
    case QMetaType::QStringList: {
        qint64 size = VariantHeaderSize + 4;
        for (const QString &text : *static_cast<const QStringList *>(data))
            size += stringSize(text);
        return size;
    }
    case QMetaType::QVariantList: {
        if (depth >= MaximumEncodedDepth)
            return -1;
        qint64 size = VariantHeaderSize + 4;
        for (const QVariant &element : *static_cast<const QVariantList *>(data)) {
            const qint64 elementSize = sizeOf(element, depth + 1);
            if (elementSize < 0)
                return -1;
            size += elementSize;
        }
        return size;
    }
    case QMetaType::QVariantMap: {
        if (depth >= MaximumEncodedDepth)
            return -1;
        qint64 size = VariantHeaderSize + 4;
        const QVariantMap &map = *static_cast<const QVariantMap *>(data);
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            const qint64 elementSize = sizeOf(it.value(), depth + 1);
            if (elementSize < 0)
                return -1;
            size += stringSize(it.key()) + elementSize;
        }
        return size;
    }
    default:
        return -1;
    }
}

} // namespace

namespace MvQtValueCodec {

int encodedSize(const QVariant &value)
{
    const qint64 size = sizeOf(value, 0);
    // Far below what a frame may hold, and safe to add up for eight values.
    return size < 0 || size > std::numeric_limits<int>::max() / 16 ? -1 : int(size);
}

char *encode(const QByteArray &bytes, char *out)
{
    if (bytes.isNull())
        return put<quint32>(NullLength, out);
    out = put<quint32>(quint32(bytes.size()), out);
    if (!bytes.isEmpty())
        memcpy(out, bytes.constData(), size_t(bytes.size()));
    return out + bytes.size();
}

namespace {

char *encodeString(const QString &text, char *out)
{
    if (text.isNull())
        return put<quint32>(NullLength, out);
    out = put<quint32>(quint32(2 * text.size()), out);
    qToBigEndian<quint16>(text.utf16(), text.size(), out);
    return out + ptrdiff_t(2) * text.size();
}

} // namespace

char *encode(const QVariant &value, char *out)
{
    const int typeId = MvQtValueCodec::typeOf(value);
    out = put<quint32>(quint32(typeId), out);
    *out++ = 0; // not null
    const void *data = MvQtValueCodec::dataOf(value);
    switch (typeId) {
    case QMetaType::Bool:
        *out++ = *static_cast<const bool *>(data) ? 1 : 0;
        return out;
    case QMetaType::Int:
        return put<qint32>(*static_cast<const int *>(data), out);
    case QMetaType::UInt:
        return put<quint32>(*static_cast<const uint *>(data), out);
    case QMetaType::LongLong:
        return put<qint64>(*static_cast<const qlonglong *>(data), out);
    case QMetaType::ULongLong:
        return put<quint64>(*static_cast<const qulonglong *>(data), out);
    case QMetaType::Double: {
        quint64 bits;
        memcpy(&bits, data, sizeof bits);
        return put<quint64>(bits, out);
    }
    case QMetaType::QString:
        return encodeString(*static_cast<const QString *>(data), out);
    case QMetaType::QByteArray:
        return encode(*static_cast<const QByteArray *>(data), out);
    case QMetaType::QStringList: {
        const QStringList &list = *static_cast<const QStringList *>(data);
        out = put<quint32>(quint32(list.size()), out);
        for (const QString &text : list)
            out = encodeString(text, out);
        return out;
    }
    case QMetaType::QVariantList: {
        const QVariantList &list = *static_cast<const QVariantList *>(data);
        out = put<quint32>(quint32(list.size()), out);
        for (const QVariant &element : list)
            out = encode(element, out);
        return out;
    }
    case QMetaType::QVariantMap: {
        // Last entry first, as QDataStream writes a map in Qt 5: a reader
        // that inserts each entry then finds, of equal keys, the newest.
        const QVariantMap &map = *static_cast<const QVariantMap *>(data);
        out = put<quint32>(quint32(map.size()), out);
        for (auto it = map.constEnd(); it != map.constBegin();) {
            --it;
            out = encodeString(it.key(), out);
            out = encode(it.value(), out);
        }
        return out;
    }
    default:
        Q_UNREACHABLE();
        return out;
    }
}

bool decodeBytes(const char *body, int length, int *position, const char **data, int *size, bool *isNull)
{
    int at = *position;
    if (length - at < 4)
        return false;
    const quint32 announced = take<quint32>(body + at);
    at += 4;
    if (announced == NullLength) {
        *data = nullptr;
        *size = 0;
        *isNull = true;
        *position = at;
        return true;
    }
    if (announced > quint32(length - at))
        return false;
    *data = body + at;
    *size = int(announced);
    *isNull = false;
    *position = at + int(announced);
    return true;
}

namespace {

// Containers deeper than this are left to the value loader; far below its
// own limit, so that the recursion here stays shallow.
constexpr int MaximumDecodedDepth = 16;
// The shortest encodings of a counted element, as the loader counts them.
constexpr quint32 MinimumStringSize = 4;
constexpr quint32 MinimumMapEntrySize = MinimumStringSize + VariantHeaderSize;

bool decodeValue(const char *body, int length, int *position, QVariant *value, Budget *budget, int depth);

// A QString at *position as QDataStream reads it, when it is plainly well formed.
bool decodeString(const char *body, int length, int *position, QString *text)
{
    const int left = length - *position;
    if (left < 4)
        return false;
    const char *in = body + *position;
    const quint32 bytes = take<quint32>(in);
    if (bytes == NullLength) {
        *text = QString();
        *position += 4;
        return true;
    }
    // An odd length is corrupt data, which the stream reports its own way.
    if (bytes & 1u || bytes > quint32(left - 4))
        return false;
    if (bytes == 0) {
        *text = QString(QLatin1String(""));
    } else {
        *text = QString(int(bytes / 2), Qt::Uninitialized);
        qFromBigEndian<quint16>(in + 4, text->size(), text->data());
    }
    *position += 4 + int(bytes);
    return true;
}

// A container's count, when that many elements of minimumSize bytes fit in
// the rest of the body, as the loader requires before it reserves anything.
bool decodeCount(const char *body, int length, int *position, quint32 minimumSize, quint32 *count)
{
    const int left = length - *position;
    if (left < 4)
        return false;
    *count = take<quint32>(body + *position);
    if (quint64(*count) * minimumSize > quint64(left - 4))
        return false;
    *position += 4;
    return true;
}

bool takeFromBudget(quint32 *left, quint32 count)
{
    if (count > *left)
        return false;
    *left -= count;
    return true;
}

// The loader's accounting: the list's elements count as values, each as it
// is read, and must all fit from the start.
bool decodeList(const char *body, int length, int *at, QVariant *value, Budget *budget, int depth)
{
    quint32 count = 0;
    if (!decodeCount(body, length, at, VariantHeaderSize, &count) || count > budget->values)
        return false;
    QVariantList list;
    list.reserve(int(count));
    for (quint32 i = 0; i < count; ++i) {
        QVariant element;
        if (!decodeValue(body, length, at, &element, budget, depth + 1))
            return false;
        list.append(element);
    }
    *value = QVariant(list);
    return true;
}

bool decodeStringList(const char *body, int length, int *at, QVariant *value, Budget *budget)
{
    quint32 count = 0;
    if (!decodeCount(body, length, at, MinimumStringSize, &count) || !takeFromBudget(&budget->values, count))
        return false;
    QStringList list;
    list.reserve(int(count));
    for (quint32 i = 0; i < count; ++i) {
        QString text;
        if (!decodeString(body, length, at, &text))
            return false;
        list.append(text);
    }
    *value = QVariant(list);
    return true;
}

// An entry counts as a map entry and as a value, and its value as another;
// every entry is inserted as the loader inserts it, so that of equal keys
// the one read last is found first.
bool decodeMap(const char *body, int length, int *at, QVariant *value, Budget *budget, int depth)
{
    quint32 count = 0;
    if (!decodeCount(body, length, at, MinimumMapEntrySize, &count) || !takeFromBudget(&budget->mapEntries, count) ||
        !takeFromBudget(&budget->values, count) || count > budget->values)
        return false;
    QVariantMap map;
    for (quint32 i = 0; i < count; ++i) {
        QString key;
        if (!decodeString(body, length, at, &key))
            return false;
        // The value is read where the map keeps it, not copied there.
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        const QVariantMap::iterator entry = map.insertMulti(key, QVariant());
        QT_WARNING_POP
        if (!decodeValue(body, length, at, &entry.value(), budget, depth + 1))
            return false;
    }
    *value = QVariant(map);
    return true;
}

bool decodeValue(const char *body, int length, int *position, QVariant *value, Budget *budget, int depth)
{
    int at = *position;
    if (length - at < VariantHeaderSize || !takeFromBudget(&budget->values, 1))
        return false;
    const quint32 typeId = take<quint32>(body + at);
    if (!isCommon(int(typeId)) || body[at + 4] != 0)
        return false;
    at += VariantHeaderSize;
    const int left = length - at;
    const char *in = body + at;
    // setValue(): a variant that holds nothing or another scalar takes a
    // scalar in place, without a second variant to make and destroy.
    switch (typeId) {
    case QMetaType::Bool:
        if (left < 1)
            return false;
        // QDataStream reads any byte other than 0 as true.
        value->setValue(*in != 0);
        at += 1;
        break;
    case QMetaType::Int:
        if (left < 4)
            return false;
        value->setValue(int(take<qint32>(in)));
        at += 4;
        break;
    case QMetaType::UInt:
        if (left < 4)
            return false;
        value->setValue(uint(take<quint32>(in)));
        at += 4;
        break;
    case QMetaType::LongLong:
        if (left < 8)
            return false;
        value->setValue(qlonglong(take<qint64>(in)));
        at += 8;
        break;
    case QMetaType::ULongLong:
        if (left < 8)
            return false;
        value->setValue(qulonglong(take<quint64>(in)));
        at += 8;
        break;
    case QMetaType::Double: {
        if (left < 8)
            return false;
        const quint64 bits = take<quint64>(in);
        double number;
        memcpy(&number, &bits, sizeof number);
        value->setValue(number);
        at += 8;
        break;
    }
    case QMetaType::QString: {
        QString text;
        if (!decodeString(body, length, &at, &text))
            return false;
        *value = QVariant(text);
        break;
    }
    case QMetaType::QByteArray: {
        const char *data = nullptr;
        int size = 0;
        bool isNull = false;
        if (!decodeBytes(body, length, &at, &data, &size, &isNull))
            return false;
        // An empty array read by QDataStream is empty, not null.
        *value = QVariant(isNull ? QByteArray() : QByteArray(data, size));
        break;
    }
    case QMetaType::QVariantList:
        if (depth >= MaximumDecodedDepth || !decodeList(body, length, &at, value, budget, depth))
            return false;
        break;
    case QMetaType::QStringList:
        if (!decodeStringList(body, length, &at, value, budget))
            return false;
        break;
    case QMetaType::QVariantMap:
        if (depth >= MaximumDecodedDepth || !decodeMap(body, length, &at, value, budget, depth))
            return false;
        break;
    default:
        return false;
    }
    *position = at;
    return true;
}

} // namespace

bool decode(const char *body, int length, int *position, QVariant *value, Budget *budget)
{
    return decodeValue(body, length, position, value, budget, 0);
}

bool toInt32(const QVariant &value, qint32 *number)
{
    if (value.userType() == QMetaType::Int) {
        *number = *static_cast<const int *>(value.constData());
        return true;
    }
    switch (value.userType()) {
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        break;
    default:
        return false;
    }
    bool ok = false;
    const qlonglong wide = value.toLongLong(&ok);
    if (!ok || wide < std::numeric_limits<qint32>::min() || wide > std::numeric_limits<qint32>::max())
        return false;
    *number = qint32(wide);
    return true;
}

} // namespace MvQtValueCodec
