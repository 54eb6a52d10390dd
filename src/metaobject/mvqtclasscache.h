// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTCLASSCACHE_H
#define MVQTCLASSCACHE_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPair>
#include <QtCore/QPointer>

// A member of a class as a cache remembers it: where a lookup found it, and
// what it was. Methods are remembered by their normalized signature,
// properties by their name.
struct MvQtClassMember
{
    enum Kind { Method, Property };

    MvQtClassMember() = default;
    explicit MvQtClassMember(int index, const QByteArray &signature = QByteArray(), Kind kind = Method)
        : index(index)
        , signature(signature)
        , kind(kind)
    { }

    int index = -1;
    QByteArray signature;
    Kind kind = Method;

    // A member with an index below 0, not looked up yet or not found,
    // remembers nothing: it is not checked, and whoever holds it falls back
    // to Qt's own lookup.
    static MvQtClassMember ofMethod(const QMetaObject *meta, int methodIndex);
    static MvQtClassMember ofProperty(const QMetaObject *meta, int propertyIndex);

    // Whether a lookup in meta would find this very member again: the same
    // signature at the same index, not declared once more by a class derived
    // further, which a lookup would find first.
    bool isIn(const QMetaObject *meta) const;
};

// The one rule for every cache keyed by a meta-object.
//
// QML gives every object a meta-object of its own, which dies with the
// object, and a later object's meta-object may get the same address; so may
// a class made at run time. An entry made for one class is therefore trusted
// only while a lookup in the meta-object at its address would still find
// every member that the entry remembers where the entry remembers it. The
// members are T's `members`, a std::array of MvQtClassMember.
//
// The check is a lookup per member, and is skipped while the object that the
// entry last passed it for lives and keeps that meta-object: then no other
// meta-object can have taken the address, whichever object asks. Once that
// object is gone, the weak pointer to it is null, whatever object takes its
// address later.
template<typename T>
class MvQtClassEntry
{
public:
    MvQtClassEntry() = default;
    // checkedFor: an object whose meta-object the members were just found in.
    MvQtClassEntry(const QMetaObject *meta, const T &value, const QObject *checkedFor = nullptr)
        : value(value)
        , m_meta(meta)
        , m_checkedFor(checkedFor)
    { }

    bool holdsIn(const QMetaObject *meta) const
    {
        if (meta != m_meta || !meta)
            return false;
        for (const MvQtClassMember &member : value.members) {
            if (member.index >= 0 && !member.isIn(meta))
                return false;
        }
        return true;
    }

    // meta is object->metaObject(), which the caller has at hand.
    bool holdsFor(const QObject *object, const QMetaObject *meta) const
    {
        if (meta != m_meta)
            return false;
        const QObject *witness = m_checkedFor.data();
        if (witness && (witness == object || witness->metaObject() == meta))
            return true;
        if (!holdsIn(meta))
            return false;
        m_checkedFor = object;
        return true;
    }

    T value;

private:
    const QMetaObject *m_meta = nullptr;
    mutable QPointer<const QObject> m_checkedFor;
};

// Entries by class and Key (a method name, a signature, a signal index: what
// the user looks things up by), each trusted by the rule above. A stale entry
// is not found; inserting under its key replaces it.
template<typename Key, typename T>
class MvQtClassCache
{
public:
    typedef MvQtClassEntry<T> Entry;

    T *find(const QMetaObject *meta, const Key &key)
    {
        const auto entry = m_entries.find(qMakePair(meta, key));
        return entry != m_entries.end() && entry->holdsIn(meta) ? &entry->value : nullptr;
    }
    const T *find(const QMetaObject *meta, const Key &key) const
    {
        const auto entry = m_entries.constFind(qMakePair(meta, key));
        return entry != m_entries.constEnd() && entry->holdsIn(meta) ? &entry->value : nullptr;
    }

    // The entry of object's class, checked unless it need not be (above).
    T *findFor(const QObject *object, const Key &key)
    {
        const QMetaObject *meta = object->metaObject();
        const auto entry = m_entries.find(qMakePair(meta, key));
        return entry != m_entries.end() && entry->holdsFor(object, meta) ? &entry->value : nullptr;
    }
    const T *findFor(const QObject *object, const Key &key) const
    {
        const QMetaObject *meta = object->metaObject();
        const auto entry = m_entries.constFind(qMakePair(meta, key));
        return entry != m_entries.constEnd() && entry->holdsFor(object, meta) ? &entry->value : nullptr;
    }

    // The same, as the entry itself: it stays where it is until its key is
    // inserted again, so a caller may keep it and ask holdsFor() later.
    Entry *entryFor(const QObject *object, const Key &key)
    {
        const QMetaObject *meta = object->metaObject();
        const auto entry = m_entries.find(qMakePair(meta, key));
        return entry != m_entries.end() && entry->holdsFor(object, meta) ? &*entry : nullptr;
    }

    T *insert(const QMetaObject *meta, const Key &key, const T &value, const QObject *checkedFor = nullptr)
    {
        return &m_entries.insert(qMakePair(meta, key), Entry(meta, value, checkedFor))->value;
    }

private:
    QHash<QPair<const QMetaObject *, Key>, Entry> m_entries;
};

#endif // MVQTCLASSCACHE_H
