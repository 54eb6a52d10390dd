// SPDX-License-Identifier: BSD-3-Clause
#include "serialization/mvqtoutgoingcheck.h"

#include "serialization/mvqtabstractsignalserializer.h"

#include <QtCore/QDataStream>
#include <QtCore/QStringList>

namespace {

// Walks a message's values depth first and stops at the first one that breaks a limit or cannot be
// written. The counts run across everything one walker is given, so one instance has to see all
// values of a message. The common flag starts true and, once a value reaches walkOther(), stays
// false.
class Walker
{
public:
    explicit Walker(QString *reason)
        : m_reason(reason)
    { }

    bool isCommon() const { return m_common; }

    // depth: how many containers enclose the value, as the loader counts it.
    bool walk(const QVariant &value, int depth)
    {
        // Charged before the type is looked at, so an invalid variant inside a list still costs
        // one value.
        if (!takeValues(1))
            return false;
        const int type = MvQtValueCodec::typeOf(value);
        if (type == QMetaType::UnknownType || MvQtValueCodec::isCommonScalar(type))
            return true;
        // The containers as the variant holds them, not copies.
        const void *data = MvQtValueCodec::dataOf(value);
        switch (type) {
        case QMetaType::QStringList:
            // Strings hold no containers, so they are counted in one step instead of walked: a
            // list of three costs 1 + 3 = 4 values.
            return enter(depth) && takeValues(static_cast<const QStringList *>(data)->size());
        case QMetaType::QByteArrayList:
            return enter(depth) && takeValues(value.value<QByteArrayList>().size());
        case QMetaType::QVariantList:
            // Nothing is charged for the elements here, because walk() charges each one as it
            // reaches it.
            return enter(depth) && walkList(*static_cast<const QVariantList *>(data), depth + 1);
        case QMetaType::QVariantMap:
            return enter(depth) && walkMap(*static_cast<const QVariantMap *>(data), depth + 1);
        case QMetaType::QVariantHash:
            return enter(depth) && walkMap(value.toHash(), depth + 1);
        case QMetaType::QVariant:
            // A variant inside a variant costs two values and one level of nesting.
            return enter(depth) && walk(qvariant_cast<QVariant>(value), depth + 1);
        default:
            return walkOther(value);
        }
    }

private:
    bool walkList(const QVariantList &list, int depth)
    {
        for (const QVariant &element : list) {
            if (!walk(element, depth))
                return false;
        }
        return true;
    }

    // With the map's own charge from walk(), a map of three scalars costs 1 + 3 + 3 = 7 values and
    // 3 map entries. Entries are charged up front, so an oversized map is refused before its
    // values are walked.
    template<typename Map>
    bool walkMap(const Map &map, int depth)
    {
        // An entry counts as a value, and its value as another.
        if (!takeMapEntries(map.size()) || !takeValues(map.size()))
            return false;
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (!walk(it.value(), depth))
                return false;
        }
        return true;
    }

    // Qt writes a type it cannot save as its id alone, after a warning, and
    // every reader then fails on it; a stream without a device costs no bytes.
    bool walkOther(const QVariant &value)
    {
        // Cleared even if the save below succeeds: that shows the type can be written, not that
        // the result can be read back.
        m_common = false;
        const int type = value.userType();
        QDataStream probe;
        if (!(QMetaType::typeFlags(type) & QMetaType::PointerToQObject) && type != QMetaType::QObjectStar &&
            type != QMetaType::VoidStar && QMetaType::save(probe, type, value.constData()))
            return true;
        return refuse(
            QStringLiteral("it holds a value of type %1, which cannot be sent").arg(QLatin1String(value.typeName())));
    }

    bool enter(int depth)
    {
        // Values of the message itself have depth 0, so exactly MaximumNestingDepth containers may
        // enclose one another.
        if (depth < MvQtAbstractSignalSerializer::MaximumNestingDepth)
            return true;
        return refuse(QStringLiteral("its values nest deeper than %1 containers, the most a receiver takes")
                          .arg(MvQtAbstractSignalSerializer::MaximumNestingDepth));
    }

    bool takeValues(qint64 count)
    {
        // The total may reach the limit but not pass it.
        m_values += count;
        if (m_values <= MvQtAbstractSignalSerializer::MaximumValues)
            return true;
        return refuse(QStringLiteral("it holds more than %1 values, the most a receiver takes")
                          .arg(MvQtAbstractSignalSerializer::MaximumValues));
    }

    bool takeMapEntries(qint64 count)
    {
        m_mapEntries += count;
        if (m_mapEntries <= MvQtAbstractSignalSerializer::MaximumMapEntries)
            return true;
        return refuse(QStringLiteral("it holds more than %1 map entries, the most a receiver takes")
                          .arg(MvQtAbstractSignalSerializer::MaximumMapEntries));
    }

    // Returns false so that a failed check can be returned directly up the recursion. The reason
    // is written only here, so it stays untouched when nothing is refused.
    bool refuse(const QString &reason)
    {
        *m_reason = reason;
        return false;
    }

    QString *m_reason;
    qint64 m_values = 0;
    qint64 m_mapEntries = 0;
    bool m_common = true;
};

} // namespace

// A count of 0 gives Common. The reason pointer must be valid, since a refusal writes through it
// unchecked.
MvQtOutgoingCheck::Verdict MvQtOutgoingCheck::inspectValues(const QVariant *values, int count, QString *reason)
{
    Walker walker(reason);
    for (int i = 0; i < count; ++i) {
        if (!walker.walk(values[i], 0))
            return Refused;
    }
    return walker.isCommon() ? Common : Uncommon;
}
