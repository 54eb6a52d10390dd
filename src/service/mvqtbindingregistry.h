// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTBINDINGREGISTRY_H
#define MVQTBINDINGREGISTRY_H

#include "metaobject/mvqtclasscache.h"
#include "serialization/mvqtabstractsignalserializer.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMetaProperty>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QVector>

#include <array>

// A bound property: incoming messages of its name set it.
struct PropertyBinding
{
    QObject *object;
    int propertyIndex; // -1 when the class has no such property
    int connectionType;

    bool operator==(const PropertyBinding &other) const
    {
        return object == other.object && propertyIndex == other.propertyIndex && connectionType == other.connectionType;
    }
};

// A bound slot: incoming messages of its name invoke it.
struct SlotBinding
{
    QObject *object;
    QByteArray method; // bare method name
    int connectionType;

    bool operator==(const SlotBinding &other) const
    {
        return object == other.object && method == other.method && connectionType == other.connectionType;
    }
};

// What the element knows of the application objects that peers reach: the
// slot and property bindings by message name, the parameter types of
// validated slots, the notify signals of forwarded properties and the set of
// bound objects, whose destruction it follows so that no table keeps a
// dangling pointer. What it knows of classes it keeps in class caches
// (MvQtClassCache), as the introspector does, whose signal bindings report
// their objects here.
//
// deliver() applies an arriving message to the bindings of its name. It runs
// application code, which may bind, unbind, destroy bound objects or destroy
// the element with this registry; see the comments there.
class MvQtBindingRegistry : public QObject
{
    Q_OBJECT

public:
    explicit MvQtBindingRegistry(QObject *parent = nullptr);
    ~MvQtBindingRegistry() override;

    // Binds a method of object under messageName; false after a warning when
    // it does not exist or cannot be queued. Qt::UniqueConnection binds an
    // equal record once, and stores it as Qt::AutoConnection.
    bool bindSlot(const QString &messageName, QObject *object, const char *signature, Qt::ConnectionType type);
    // Binds a property under its own name, also one the class lacks (then
    // setting it makes a dynamic property).
    void bindProperty(QObject *object, const char *propertyName, Qt::ConnectionType type);
    // Remembers that the notify signal of this property of meta forwards it.
    void forwardProperty(const QMetaObject *meta, int propertyIndex);
    // The forwarded property whose notify signal sender just emitted as
    // signalIndex; an invalid property when there is none.
    QMetaProperty forwardedProperty(const QObject *sender, int signalIndex) const;

    void removeSlotBindings(QObject *object);
    void removePropertyBindings(QObject *object);

    // Follows the destruction of a bound object.
    void watch(QObject *object);
    bool isBound(const QObject *object) const { return m_watched.contains(object); }

    // How an arriving message is traced in the debug output: from the server,
    // or from the client with this id.
    struct Origin
    {
        bool fromClient;
        quint64 clientId;
    };
    // Sets the bound properties of name, or else invokes its bound slots.
    void deliver(const Origin &origin, const QString &name, const MvQtValues &values);

    // Read access for tests and tools.
    QList<PropertyBinding> propertyBindings(const QString &name) const { return m_propertyBindings.value(name); }
    QList<SlotBinding> slotBindings(const QString &name) const { return m_slotBindings.value(name); }
    // Whether a message of this name would reach a binding: one lookup per
    // table, no copy.
    bool hasBindings(const QString &name) const;
    // An arriving message of this name would set properties.
    bool bindsProperty(const QString &name) const { return m_propertyBindings.contains(name); }
    // Changes whenever a binding is made or removed, so that a caller may
    // keep what hasBindings() said until then.
    quint64 generation() const { return m_generation; }
    // The parameter types validated for (class, bare name); empty when none.
    QList<QByteArray> slotParameterTypes(const QMetaObject *meta, const QByteArray &method) const;

Q_SIGNALS:
    // A bound object was destroyed; this registry has forgotten it already.
    void objectDestroyed(QObject *object);
    // A property that the object's class declares did not take an arriving value.
    void propertyRefused(QObject *object, const QString &name, const QVariant &value);

private:
    struct ValidatedSlot
    {
        static constexpr int Unresolved = -2;

        // The bound method, and the method that a message invokes: the one of
        // the bound name whose parameters are as many QVariants as
        // parameterTypes holds (at most eight). Found at the first message;
        // Unresolved until then, -1 when the class has none.
        std::array<MvQtClassMember, 2> members {MvQtClassMember(), MvQtClassMember(Unresolved)};
        QList<QByteArray> parameterTypes;

        MvQtClassMember &invoked() { return members[1]; }
    };
    struct ForwardedProperty
    {
        // The notify signal and its property.
        std::array<MvQtClassMember, 2> members;
    };

    // A slot binding of the name last delivered, with its class entry as it
    // was found then (null when none was).
    struct ResolvedSlot
    {
        SlotBinding binding;
        MvQtClassEntry<ValidatedSlot> *entry;
    };
    // What the name last delivered resolved to, kept while no binding is
    // made or removed: a repeated name then costs a compare, and each of its
    // slots the class-cache rule's check instead of a lookup.
    struct ResolvedName
    {
        QString name;
        quint64 generation = 0;
        bool valid = false;
        QVector<ResolvedSlot> slotList;
    };

    bool resolvedFor(const QString &name) const;
    void resolve(const QString &name, const QList<SlotBinding> &bindings);
    bool invoke(const SlotBinding &binding, ValidatedSlot *entry, const MvQtValues &values);
    bool validateSlot(QObject *object, const QByteArray &method, const char *signature);
    void forget(QObject *object);
    void setProperties(const QList<PropertyBinding> &bindings, const QString &name, const QVariant &value);
    void invokeSlots(const Origin &origin, const QString &name, const MvQtValues &values);

    QHash<QString, QList<PropertyBinding>> m_propertyBindings;
    QHash<QString, QList<SlotBinding>> m_slotBindings;
    // By class and bare method name.
    MvQtClassCache<QByteArray, ValidatedSlot> m_validatedSlots;
    // By class and notify signal index: method indexes of different classes
    // overlap.
    MvQtClassCache<int, ForwardedProperty> m_notifyProperties;
    QSet<const QObject *> m_watched;
    quint64 m_generation = 0;
    ResolvedName m_resolved;
};

#endif // MVQTBINDINGREGISTRY_H
