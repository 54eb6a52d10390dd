// SPDX-License-Identifier: BSD-3-Clause
#include "serialization/mvqtvariantloader.h"

#include "serialization/mvqtabstractsignalserializer.h"

#include <QtCore/QDataStream>
#include <QtCore/QDebug>
#include <QtCore/QIODevice>
#include <QtCore/QMetaType>
#include <QtCore/QtEndian>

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
// as a fixed number of plain fields pass; polygons are checked above.
bool isSafeGuiType(int typeId)
{
    if (typeId < QMetaType::FirstGuiType || typeId > QMetaType::LastGuiType)
        return true;
    switch (typeId) {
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
    quint32 typeId = 0;
    qint8 isNull = 0;
    *m_stream >> typeId >> isNull;
    if (typeId == QMetaType::User && !resolveUserType(&typeId)) {
        *ok = false;
        typeId = QMetaType::UnknownType;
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
        QMessageLogger().warning() << m_operation << "unknown user type" << name;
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
        return refuse(typeId);
    default:
        if (!isSafeGuiType(typeId))
            return refuse(typeId);
        return loadWithQt(typeId, data);
    }
}

bool MvQtVariantLoader::refuse(int typeId)
{
    QMessageLogger().warning() << m_operation << "refusing a value of type" << typeId;
    return false;
}

bool MvQtVariantLoader::loadWithQt(int typeId, void *data)
{
    if (QMetaType::load(*m_stream, typeId, data))
        return true;
    QMessageLogger().warning() << m_operation << "cannot load a value of type" << typeId;
    return false;
}

bool MvQtVariantLoader::enterContainer(int depth)
{
    if (depth < MvQtAbstractSignalSerializer::MaximumNestingDepth)
        return true;
    QMessageLogger().warning() << m_operation << "values nested deeper than"
                               << MvQtAbstractSignalSerializer::MaximumNestingDepth;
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
    if (!countFits(count, MinimumMapEntrySize))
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
    QMessageLogger().warning() << m_operation << "container of" << count << "elements does not fit in the frame";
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
