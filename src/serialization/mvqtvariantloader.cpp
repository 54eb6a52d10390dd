// SPDX-License-Identifier: BSD-3-Clause
#include "serialization/mvqtvariantloader.h"

#include "logging/mvqtlogging.h"
#include "serialization/mvqtabstractsignalserializer.h"

#include <QtCore/QDataStream>
#include <QtCore/QDebug>
#include <QtCore/QIODevice>
#include <QtCore/QMetaType>
#include <QtCore/QSet>
#include <QtCore/QTimeZone>
#include <QtCore/QtEndian>

#include <cctype>
#include <type_traits>

namespace {

// The shortest encodings of the elements that are counted: a variant of no
// type is only its type id and null flag, a null string or byte array only
// its length.
constexpr int MinimumVariantSize = 4 + 1;
constexpr int MinimumStringSize = 4;
constexpr int MinimumMapEntrySize = MinimumStringSize + MinimumVariantSize;

constexpr int CountSize = 4;
constexpr int PointSize = 2 * 4; // QPoint: two qint32
constexpr int PointFSize = 2 * 8; // QPointF: two doubles
constexpr int BitsPerByte = 8;

// A QDateTime from Qt_5_2 on: Julian day (qint64), milliseconds (quint32),
// then the time spec (qint8), behind which a QTimeZone follows for
// Qt::TimeZone. Older streams carry no zone.
constexpr int DateTimeSpecOffset = 8 + 4;
constexpr int DateTimeZoneOffset = DateTimeSpecOffset + 1;

// Text that a peer chose is printed at most this long, so that a warning
// stays readable however much the peer sent.
constexpr int PrintedTextLength = 64;

QByteArray printable(const QByteArray &text)
{
    return text.size() <= PrintedTextLength ? text : text.left(PrintedTextLength) + "...";
}

QString printable(const QString &text)
{
    return text.size() <= PrintedTextLength ? text : text.left(PrintedTextLength) + QLatin1String("...");
}

// The ids that Qt gives its own fixed-offset zones ("UTC+01", "UTC-05:30").
bool isUtcOffsetId(const QByteArray &id)
{
    auto digits = [&id](int at) {
        return id.size() >= at + 2 && isdigit(uchar(id.at(at))) && isdigit(uchar(id.at(at + 1)));
    };
    if (id.size() < 6 || !id.startsWith("UTC") || (id.at(3) != '+' && id.at(3) != '-') || !digits(4))
        return false;
    for (int at = 6; at < id.size(); at += 3) {
        if (id.at(at) != ':' || !digits(at + 1) || at > 9)
            return false;
    }
    return true;
}

// Qt's reader makes a QTimeZone from the id, which opens the file of that
// name under the zoneinfo directory: a relative path to a FIFO blocks the
// receiver, any other path reads whatever it names. So only the ids that the
// system offers pass, and Qt's own fixed-offset ids, which name no file;
// whatever the list holds, never a path.
bool isAllowedZoneId(const QByteArray &id)
{
    if (id.isEmpty() || id.startsWith('/') || id.contains(".."))
        return false;
    for (const char c : id) {
        if (!isalnum(uchar(c)) && c != '/' && c != '_' && c != '+' && c != '-' && c != ':')
            return false;
    }
    static const QSet<QByteArray> available = [] {
        const QList<QByteArray> ids = QTimeZone::availableTimeZoneIds();
        return QSet<QByteArray>(ids.begin(), ids.end());
    }();
    return available.contains(id) || isUtcOffsetId(id);
}

// Qt's container readers start from a clean status and put an earlier error
// back when they are done (QtPrivate::StreamStateSaver), so an element that
// fails is told apart from a value that failed before the container. The
// stream here is never in a transaction, in which Qt would keep the status.
class StreamStatusSaver
{
public:
    explicit StreamStatusSaver(QDataStream *stream)
        : m_stream(stream)
        , m_status(stream->status())
    {
        stream->resetStatus();
    }
    ~StreamStatusSaver()
    {
        if (m_status == QDataStream::Ok)
            return;
        m_stream->resetStatus();
        m_stream->setStatus(m_status);
    }
    StreamStatusSaver(const StreamStatusSaver &) = delete;
    StreamStatusSaver &operator=(const StreamStatusSaver &) = delete;

private:
    QDataStream *m_stream;
    QDataStream::Status m_status;
};

// Duplicate keys survive as with Qt's reader, which inserts every entry with
// insertMulti, so the one read last is found first.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
void insertMulti(QVariantMap *map, const QString &key, const QVariant &value)
{
    map->insertMulti(key, value);
}

void insertMulti(QVariantHash *hash, const QString &key, const QVariant &value)
{
    hash->insertMulti(key, value);
}
QT_WARNING_POP

// QtGui's readers trust the sender: hostile counts inside a QPen, QBrush,
// QPalette, QRegion, QTextFormat, QKeySequence or QFont (their lists, gradient
// stops, dash patterns, region operations) crash or hang the receiver, and
// images decode whatever they are given. Of the QtGui types only those read
// as a fixed number of plain fields pass, and polygons, whose point count is
// checked as they are read.
bool isSafeGuiType(int typeId)
{
    if (typeId < QMetaType::FirstGuiType || typeId > QMetaType::LastGuiType)
        return true;
    switch (typeId) {
    case QMetaType::QPolygon:
    case QMetaType::QPolygonF:
    case QMetaType::QColor:
    case QMetaType::QTextLength:
    case QMetaType::QMatrix:
    case QMetaType::QTransform:
    case QMetaType::QMatrix4x4:
    case QMetaType::QVector2D:
    case QMetaType::QVector3D:
    case QMetaType::QVector4D:
    case QMetaType::QQuaternion:
        return true;
    default:
        return false;
    }
}

} // namespace

MvQtVariantLoader::MvQtVariantLoader(QDataStream *stream, const QByteArray &body, const char *operation)
    : m_stream(stream)
    , m_body(body)
    , m_operation(operation)
    , m_valuesLeft(MvQtAbstractSignalSerializer::MaximumValues)
    , m_mapEntriesLeft(MvQtAbstractSignalSerializer::MaximumMapEntries)
{ }

bool MvQtVariantLoader::load(QVariant *value)
{
    return loadInto(value, 0);
}

// The steps of QVariant::load: type id, null flag, the name of a user type,
// then the value into a variant made with the null flag as sent. Every path
// returns the one variant, so that it is built where the caller keeps it.
QVariant MvQtVariantLoader::loadVariant(int depth, bool *ok)
{
    if (!takeValues(1)) {
        *ok = false;
        return QVariant();
    }
    quint32 typeId = 0;
    qint8 isNull = 0;
    *m_stream >> typeId >> isNull;
    if (typeId == QMetaType::User && !resolveUserType(&typeId)) {
        *ok = false;
        typeId = QMetaType::UnknownType;
    }
    // Refused before the variant is made: making some of them (a QBitmap)
    // aborts a process that links QtGui but runs no QGuiApplication.
    if (!isSafeGuiType(int(typeId))) {
        refuse(int(typeId));
        *ok = false;
        return QVariant();
    }

    // QVariant(Type) leaves the null flag set, QVariant(int, const void *) clears it.
    QVariant variant = isNull ? QVariant(QVariant::Type(typeId)) : QVariant(int(typeId), nullptr);
    if (!variant.isValid()) {
        // As with Qt, a type id that names no type gives a null invalid variant.
        variant.clear();
        return variant;
    }
    if (!loadValue(variant.userType(), variant.data(), depth))
        *ok = false;
    return variant;
}

bool MvQtVariantLoader::resolveUserType(quint32 *typeId)
{
    QByteArray name;
    *m_stream >> name;
    const int resolved = QMetaType::type(name.constData());
    if (resolved == QMetaType::UnknownType) {
        qCWarning(lcMorvaneSerialization) << m_operation << "unknown user type" << printable(name);
        return false;
    }
    *typeId = quint32(resolved);
    return true;
}

// depth: how many containers enclose the value.
bool MvQtVariantLoader::loadValue(int typeId, void *data, int depth)
{
    switch (typeId) {
    case QMetaType::QVariantList:
        return enterContainer(depth) && loadList(static_cast<QVariantList *>(data), MinimumVariantSize, depth + 1);
    case QMetaType::QStringList:
        return enterContainer(depth) && loadList(static_cast<QStringList *>(data), MinimumStringSize, depth + 1);
    case QMetaType::QByteArrayList:
        return enterContainer(depth) && loadList(static_cast<QByteArrayList *>(data), MinimumStringSize, depth + 1);
    case QMetaType::QVariantMap:
        return enterContainer(depth) && loadMap(static_cast<QVariantMap *>(data), depth + 1);
    case QMetaType::QVariantHash:
        return enterContainer(depth) && loadMap(static_cast<QVariantHash *>(data), depth + 1);
    case QMetaType::QVariant:
        // A variant holding a variant nests by recursion as well, at five bytes a level.
        return enterContainer(depth) && loadInto(static_cast<QVariant *>(data), depth + 1);
    // The polygons are loadable only while QtGui is; the core does not link it.
    case QMetaType::QPolygon:
        return polygonFits(PointSize) && loadWithQt(typeId, data);
    case QMetaType::QPolygonF:
        return polygonFits(PointFSize) && loadWithQt(typeId, data);
    // A QEasingCurve carries the sender's function pointer, which the
    // receiver would later call.
    case QMetaType::QEasingCurve:
    // The CBOR and JSON readers reserve room for whatever count the sender
    // announces, or parse a document of any depth and size.
    case QMetaType::QCborSimpleType:
    case QMetaType::QCborValue:
    case QMetaType::QCborArray:
    case QMetaType::QCborMap:
    case QMetaType::QJsonValue:
    case QMetaType::QJsonObject:
    case QMetaType::QJsonArray:
    case QMetaType::QJsonDocument:
        return refuse(typeId);
    case QMetaType::QDateTime:
        return dateTimeZoneAllowed() && loadWithQt(typeId, data);
    case QMetaType::QBitArray:
        return bitArrayFits() && loadWithQt(typeId, data);
    default:
        // QTimeZone is no built-in type; it travels once the application registers it.
        if (typeId >= QMetaType::User && typeId == QMetaType::type("QTimeZone") && !timeZoneAllowed(0))
            return false;
        return loadWithQt(typeId, data);
    }
}

bool MvQtVariantLoader::refuse(int typeId)
{
    qCWarning(lcMorvaneSerialization) << m_operation << "refusing a value of type" << typeId;
    return false;
}

bool MvQtVariantLoader::loadWithQt(int typeId, void *data)
{
    if (QMetaType::load(*m_stream, typeId, data))
        return true;
    qCWarning(lcMorvaneSerialization) << m_operation << "cannot load a value of type" << typeId;
    return false;
}

bool MvQtVariantLoader::enterContainer(int depth)
{
    if (depth < MvQtAbstractSignalSerializer::MaximumNestingDepth)
        return true;
    qCWarning(lcMorvaneSerialization) << m_operation << "values nested deeper than"
                                      << MvQtAbstractSignalSerializer::MaximumNestingDepth;
    return false;
}

// Called before anything of the values is allocated, so that a frame of
// millions of tiny values is refused at the count that announces them.
bool MvQtVariantLoader::takeValues(quint32 count)
{
    if (!valuesFit(count))
        return false;
    m_valuesLeft -= count;
    return true;
}

bool MvQtVariantLoader::valuesFit(quint32 count)
{
    if (count <= m_valuesLeft)
        return true;
    qCWarning(lcMorvaneSerialization) << m_operation << "frame holds more than"
                                      << MvQtAbstractSignalSerializer::MaximumValues << "values";
    return false;
}

bool MvQtVariantLoader::takeMapEntries(quint32 count)
{
    if (count <= m_mapEntriesLeft) {
        m_mapEntriesLeft -= count;
        return true;
    }
    qCWarning(lcMorvaneSerialization) << m_operation << "frame holds more than"
                                      << MvQtAbstractSignalSerializer::MaximumMapEntries << "map entries";
    return false;
}

// A body too short for the fields is left to Qt, which then reads no zone.
// Streams before Qt_5_2 map their spec byte through a switch.
bool MvQtVariantLoader::dateTimeZoneAllowed()
{
    if (m_stream->version() < QDataStream::Qt_5_2 || remaining() < DateTimeZoneOffset)
        return true;
    const qint8 spec = qint8(peekByte(DateTimeSpecOffset));
    // Qt takes the byte for a time spec as it is: any other value corrupts
    // the date's flags, and writing it again or handing it to QML crashes.
    if (spec < Qt::LocalTime || spec > Qt::TimeZone) {
        qCWarning(lcMorvaneSerialization) << m_operation << "refusing the time spec" << int(spec);
        return false;
    }
    if (spec != Qt::TimeZone)
        return true;
    return timeZoneAllowed(DateTimeZoneOffset);
}

// A zone is its id, or the marker "OffsetFromUtc" followed by the id and the
// fields of a custom zone; Qt's reader tries the id as a system zone in both
// cases. An id that the body holds only in part is read by Qt as empty,
// which names the system's own zone.
bool MvQtVariantLoader::timeZoneAllowed(qint64 ahead)
{
    QString id;
    qint64 size = 0;
    if (!peekString(ahead, &id, &size))
        return true;
    if (id == QLatin1String("OffsetFromUtc") && !peekString(ahead + size, &id, &size))
        return true;
    if (isAllowedZoneId(id.toUtf8()))
        return true;
    qCWarning(lcMorvaneSerialization) << m_operation << "refusing the time zone" << printable(id);
    return false;
}

bool MvQtVariantLoader::bitArrayFits()
{
    if (remaining() < CountSize)
        return true;
    const quint32 bits = peekCount(0);
    if (quint64(bits) <= quint64(remaining() - CountSize) * BitsPerByte)
        return true;
    qCWarning(lcMorvaneSerialization) << m_operation << "container of" << bits << "elements does not fit in the frame";
    return false;
}

bool MvQtVariantLoader::loadInto(QVariant *value, int depth)
{
    bool ok = true;
    *value = loadVariant(depth, &ok);
    return ok;
}

template<>
QVariant MvQtVariantLoader::loadElement<QVariant>(int depth, bool *ok)
{
    return loadVariant(depth, ok);
}

// Strings and byte arrays are read in bounded steps by Qt, whatever length they claim.
template<>
QString MvQtVariantLoader::loadElement<QString>(int, bool *)
{
    QString element;
    *m_stream >> element;
    return element;
}

template<>
QByteArray MvQtVariantLoader::loadElement<QByteArray>(int, bool *)
{
    QByteArray element;
    *m_stream >> element;
    return element;
}

// As Qt's readArrayBasedContainer, with the count checked before the reserve.
template<typename List>
bool MvQtVariantLoader::loadList(List *list, int minimumElementSize, int depth)
{
    const StreamStatusSaver statusSaver(m_stream);
    list->clear();
    quint32 count = 0;
    *m_stream >> count;
    if (!countFits(count, minimumElementSize))
        return false;
    // A variant counts itself as it is read; checking the whole count now
    // spares the reserve below for a list that cannot be finished.
    const bool elementsCountThemselves = std::is_same<typename List::value_type, QVariant>::value;
    if (elementsCountThemselves ? !valuesFit(count) : !takeValues(count))
        return false;
    list->reserve(int(count));
    for (quint32 i = 0; i < count; ++i) {
        bool ok = true;
        const typename List::value_type element = loadElement<typename List::value_type>(depth, &ok);
        if (!ok)
            return false;
        if (m_stream->status() != QDataStream::Ok) {
            list->clear();
            break;
        }
        list->append(element);
    }
    return true;
}

// As Qt's readAssociativeContainer, which reserves nothing.
template<typename Map>
bool MvQtVariantLoader::loadMap(Map *map, int depth)
{
    const StreamStatusSaver statusSaver(m_stream);
    map->clear();
    quint32 count = 0;
    *m_stream >> count;
    // An entry counts as a value, and its value as another.
    if (!countFits(count, MinimumMapEntrySize) || !takeMapEntries(count) || !takeValues(count) || !valuesFit(count))
        return false;
    for (quint32 i = 0; i < count; ++i) {
        QString key;
        *m_stream >> key;
        bool ok = true;
        const QVariant value = loadVariant(depth, &ok);
        if (!ok)
            return false;
        if (m_stream->status() != QDataStream::Ok) {
            map->clear();
            break;
        }
        insertMulti(map, key, value);
    }
    return true;
}

// A body too short for the count is left to Qt, which then reads no points.
bool MvQtVariantLoader::polygonFits(int pointSize)
{
    return remaining() < CountSize || countFits(peekCount(0), pointSize, CountSize);
}

// Whether count elements fit in what remains after the next skipped bytes.
bool MvQtVariantLoader::countFits(quint32 count, int minimumElementSize, qint64 skipped)
{
    const qint64 available = remaining() - skipped;
    if (available >= 0 && quint64(count) * quint64(minimumElementSize) <= quint64(available))
        return true;
    qCWarning(lcMorvaneSerialization) << m_operation << "container of" << count << "elements does not fit in the frame";
    return false;
}

qint64 MvQtVariantLoader::remaining() const
{
    return qMax<qint64>(0, m_body.size() - m_stream->device()->pos());
}

quint8 MvQtVariantLoader::peekByte(qint64 ahead) const
{
    return quint8(m_body.at(int(m_stream->device()->pos() + ahead)));
}

quint32 MvQtVariantLoader::peekCount(qint64 ahead) const
{
    const char *at = m_body.constData() + m_stream->device()->pos() + ahead;
    return m_stream->byteOrder() == QDataStream::BigEndian ? qFromBigEndian<quint32>(at)
                                                           : qFromLittleEndian<quint32>(at);
}

// The QString at ahead as QDataStream would read it, and its size in the
// stream; false when the body does not hold all of it.
bool MvQtVariantLoader::peekString(qint64 ahead, QString *text, qint64 *size) const
{
    const qint64 available = remaining() - ahead;
    if (available < CountSize)
        return false;
    const quint32 length = peekCount(ahead);
    if (length == 0xFFFFFFFFu) {
        *text = QString();
        *size = CountSize;
        return true;
    }
    if (length % 2 != 0 || length > quint64(available - CountSize))
        return false;
    const char *at = m_body.constData() + m_stream->device()->pos() + ahead + CountSize;
    text->resize(int(length / 2));
    for (int i = 0; i < text->size(); ++i) {
        const char *unit = at + ptrdiff_t(2) * i;
        (*text)[i] = QChar(m_stream->byteOrder() == QDataStream::BigEndian ? qFromBigEndian<quint16>(unit)
                                                                           : qFromLittleEndian<quint16>(unit));
    }
    *size = CountSize + length;
    return true;
}
