// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTVARIANTLOADER_H
#define MVQTVARIANTLOADER_H

#include <QtCore/QByteArray>
#include <QtCore/QVariant>

QT_BEGIN_NAMESPACE
class QDataStream;
QT_END_NAMESPACE

// Reads the values of a frame body that a hostile peer may have written, and
// gives the same QVariants as QVariant::load for stream versions Qt_5_0 and
// later. Qt's own reader trusts the element count in front of a container and
// reserves room for all elements before it reads one, and it reads nested
// values by recursion: a frame of a few bytes makes it throw std::bad_alloc,
// and a few megabytes of nested lists overflow the stack. So this loader reads
// the containers itself, refuses a count that the rest of the body cannot
// hold before anything is allocated, and refuses nesting deeper than
// MvQtAbstractSignalSerializer::MaximumNestingDepth and more values or map
// entries than MaximumValues and MaximumMapEntries (one loader reads one
// frame, so the counts are per frame). Every other type is still read by
// QMetaType::load, except those whose Qt reader cannot be made safe (CBOR and
// JSON values, QEasingCurve, most QtGui types), which are refused, and time
// zones, whose id Qt opens as a file under the zoneinfo directory: a zone is
// read only when its id is one that the system offers.
//
// A refusal, an unknown user type or a type that cannot be loaded fails the
// whole value: load() returns false after a warning, and the stream is left
// somewhere inside the value.
class MvQtVariantLoader
{
public:
    // stream reads body from its current position on; warnings start with
    // operation. Both must outlive the loader.
    MvQtVariantLoader(QDataStream *stream, const QByteArray &body, const char *operation);

    bool load(QVariant *value);

private:
    // depth: how many containers enclose the value. A failure clears *ok.
    QVariant loadVariant(int depth, bool *ok);
    bool loadInto(QVariant *value, int depth);
    bool resolveUserType(quint32 *typeId);
    bool loadValue(int typeId, void *data, int depth);
    bool loadWithQt(int typeId, void *data);
    bool refuse(int typeId);
    bool enterContainer(int depth);
    bool takeValues(quint32 count);
    bool valuesFit(quint32 count);
    bool takeMapEntries(quint32 count);
    bool dateTimeZoneAllowed();
    bool timeZoneAllowed(qint64 ahead);
    bool bitArrayFits();

    template<typename List>
    bool loadList(List *list, int minimumElementSize, int depth);
    template<typename Map>
    bool loadMap(Map *map, int depth);
    template<typename Element>
    Element loadElement(int depth, bool *ok);

    bool polygonFits(int pointSize);
    bool countFits(quint32 count, int minimumElementSize, qint64 skipped = 0);
    qint64 remaining() const;
    quint8 peekByte(qint64 ahead) const;
    quint32 peekCount(qint64 ahead) const;
    bool peekString(qint64 ahead, QString *text, qint64 *size) const;

    QDataStream *m_stream;
    const QByteArray &m_body;
    const char *m_operation;
    // What the rest of the frame may still hold.
    quint32 m_valuesLeft;
    quint32 m_mapEntriesLeft;
};

#endif // MVQTVARIANTLOADER_H
