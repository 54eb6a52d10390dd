// SPDX-License-Identifier: BSD-3-Clause
#include "service/mvqtbindingregistry.h"

#include "logging/mvqtlogging.h"
#include "metaobject/mvqtdeliveryguard.h"
#include "metaobject/mvqtmetaobject.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaMethod>
#include <QtCore/QThread>

#include <optional>

namespace {

// Validates that every parameter type can be queued; names the first that cannot.
bool parameterTypesRegistered(const QMetaMethod &method, QByteArray *unregistered)
{
    const QList<QByteArray> types = method.parameterTypes();
    for (const QByteArray &type : types) {
        if (QMetaType::type(type.constData()) <= 0) {
            *unregistered = type;
            return false;
        }
    }
    return true;
}

template<typename Record>
void appendBinding(QList<Record> &list, Record record, Qt::ConnectionType type)
{
    if (type == Qt::UniqueConnection) {
        record.connectionType = Qt::AutoConnection;
        if (list.contains(record))
            return;
    }
    list.append(record);
}

// A name keeps its (possibly empty) list: a property name that lost its last
// binding still keeps the message away from slots of the same name.
template<typename Record>
void removeBindingsOf(QHash<QString, QList<Record>> &table, const QObject *object)
{
    for (auto it = table.begin(); it != table.end(); ++it) {
        QList<Record> &list = it.value();
        list.erase(std::remove_if(list.begin(), list.end(), [object](const Record &r) { return r.object == object; }),
                   list.end());
    }
}

} // namespace

MvQtBindingRegistry::MvQtBindingRegistry(QObject *parent)
    : QObject(parent)
{ }

MvQtBindingRegistry::~MvQtBindingRegistry() = default;

QList<QByteArray> MvQtBindingRegistry::slotParameterTypes(const QMetaObject *meta, const QByteArray &method) const
{
    const ValidatedSlot *entry = m_validatedSlots.find(meta, method);
    return entry ? entry->parameterTypes : QList<QByteArray>();
}

// Once one method of a name is validated for a class, later bindings of that
// class and name are accepted as they are.
bool MvQtBindingRegistry::validateSlot(QObject *object, const QByteArray &method, const char *signature)
{
    const QMetaObject *meta = object->metaObject();
    if (m_validatedSlots.find(meta, method))
        return true;
    const QByteArray sig = MvQtMetaObject::normalizedMethod(signature);
    const int index = meta->indexOfMethod(sig.constData());
    if (index < 0) {
        qCWarning(lcMorvaneService) << "MorvanePlugin::connectSlot: " << object << "::" << sig << " does not exist";
        return false;
    }
    const QMetaMethod metaMethod = meta->method(index);
    QByteArray unregistered;
    if (!parameterTypesRegistered(metaMethod, &unregistered)) {
        qCWarning(lcMorvaneService) << "MorvanePlugin::connectSlot: cannot queue arguments of type " << unregistered;
        return false;
    }
    ValidatedSlot entry;
    entry.members[0] = MvQtClassMember::ofMethod(meta, index);
    entry.parameterTypes = metaMethod.parameterTypes();
    m_validatedSlots.insert(meta, method, entry, object);
    return true;
}

bool MvQtBindingRegistry::bindSlot(const QString &messageName, QObject *object, const char *signature,
                                   Qt::ConnectionType type)
{
    if (!object) {
        qCWarning(lcMorvaneService, "MorvanePlugin::connectSlot: cannot bind a null object");
        return false;
    }
    const QByteArray method = MvQtMetaObject::methodName(signature);
    if (!validateSlot(object, method, signature))
        return false;

    const QString name = MvQtMetaObject::messageName(messageName);

    watch(object);
    ++m_generation;
    appendBinding(m_slotBindings[name], SlotBinding {object, method, int(type)}, type);
    return true;
}

void MvQtBindingRegistry::bindProperty(QObject *object, const char *propertyName, Qt::ConnectionType type)
{
    Q_ASSERT(object);
    const int index = object->metaObject()->indexOfProperty(propertyName);
    const QString name = QString::fromLatin1(propertyName);
    mvqtGatedDebug(lcMorvaneService) << "MorvanePlugin::connectProperty: connecting " << name << " in " << object;
    watch(object);
    ++m_generation;
    appendBinding(m_propertyBindings[name], PropertyBinding {object, index, int(type)}, type);
}

void MvQtBindingRegistry::forwardProperty(const QMetaObject *meta, int propertyIndex)
{
    const QMetaProperty property = meta->property(propertyIndex);
    Q_ASSERT(property.hasNotifySignal());
    const int signalIndex = property.notifySignalIndex();
    m_notifyProperties.insert(meta, signalIndex,
                              ForwardedProperty {{MvQtClassMember::ofMethod(meta, signalIndex),
                                                  MvQtClassMember::ofProperty(meta, propertyIndex)}});
}

QMetaProperty MvQtBindingRegistry::forwardedProperty(const QObject *sender, int signalIndex) const
{
    // Only what the sender's own class declares, under this very signal.
    const ForwardedProperty *entry = m_notifyProperties.findFor(sender, signalIndex);
    if (!entry)
        return QMetaProperty();
    const QMetaProperty property = sender->metaObject()->property(entry->members[1].index);
    return property.notifySignalIndex() == signalIndex ? property : QMetaProperty();
}

bool MvQtBindingRegistry::hasBindings(const QString &name) const
{
    const auto properties = m_propertyBindings.constFind(name);
    if (properties != m_propertyBindings.constEnd() && !properties->isEmpty())
        return true;
    const auto slotList = m_slotBindings.constFind(name);
    return slotList != m_slotBindings.constEnd() && !slotList->isEmpty();
}

void MvQtBindingRegistry::removeSlotBindings(QObject *object)
{
    ++m_generation;
    removeBindingsOf(m_slotBindings, object);
}

void MvQtBindingRegistry::removePropertyBindings(QObject *object)
{
    ++m_generation;
    removeBindingsOf(m_propertyBindings, object);
}

void MvQtBindingRegistry::watch(QObject *object)
{
    if (m_watched.contains(object))
        return;
    m_watched.insert(object);
    // Direct, so that the tables are clean before the memory can be reused.
    QObject::connect(
        object, &QObject::destroyed, this, [this](QObject *gone) { forget(gone); }, Qt::DirectConnection);
}

void MvQtBindingRegistry::forget(QObject *object)
{
    m_watched.remove(object);
    removeSlotBindings(object);
    removePropertyBindings(object);
    Q_EMIT objectDestroyed(object);
}

void MvQtBindingRegistry::deliver(const Origin &origin, const QString &name, const MvQtValues &values)
{
    if (origin.fromClient) {
        mvqtGatedDebug(lcMorvaneService) << "MorvanePlugin::dispatch from client " << origin.clientId << " with name "
                                         << name << " and value " << values[0];
    }
    if (!resolvedFor(name)) {
        const auto properties = m_propertyBindings.constFind(name);
        if (properties != m_propertyBindings.constEnd()) {
            setProperties(*properties, name, values[0]);
            return;
        }
        const auto slotList = m_slotBindings.constFind(name);
        resolve(name, slotList != m_slotBindings.constEnd() ? *slotList : QList<SlotBinding>());
    }
    if (origin.fromClient)
        mvqtGatedDebug(lcMorvaneService) << "MorvanePlugin::property: " << name << " not found ";
    invokeSlots(origin, name, values);
}

// The serializer hands a repeated name over as the same string, so the
// pointers mostly settle it.
bool MvQtBindingRegistry::resolvedFor(const QString &name) const
{
    return m_resolved.valid && m_resolved.generation == m_generation &&
        (name.constData() == m_resolved.name.constData() || name == m_resolved.name);
}

void MvQtBindingRegistry::resolve(const QString &name, const QList<SlotBinding> &bindings)
{
    m_resolved.name = name;
    m_resolved.generation = m_generation;
    m_resolved.valid = true;
    m_resolved.slotList.clear();
    m_resolved.slotList.reserve(bindings.size());
    for (const SlotBinding &binding : bindings) {
        if (isBound(binding.object))
            m_resolved.slotList.append(
                ResolvedSlot {binding, m_validatedSlots.entryFor(binding.object, binding.method)});
    }
}

void MvQtBindingRegistry::setProperties(const QList<PropertyBinding> &bindings, const QString &name,
                                        const QVariant &value)
{
    const QList<PropertyBinding> copy = bindings;
    const QByteArray propertyName = name.toUtf8();
    MvQtDeliveryGuard guard(this);
    for (const PropertyBinding &binding : copy) {
        // An object destroyed by an earlier setter has been forgotten.
        if (!isBound(binding.object))
            continue;
        mvqtGatedDebug(lcMorvaneService) << "MorvanePlugin::setProperty for " << name << " with value " << value;
        const bool written = binding.object->setProperty(propertyName.constData(), value);
        if (!guard.isAlive())
            return;
        if (!written && binding.propertyIndex >= 0 && isBound(binding.object))
            Q_EMIT propertyRefused(binding.object, name, value);
    }
}

void MvQtBindingRegistry::invokeSlots(const Origin &origin, const QString &name, const MvQtValues &values)
{
    // A copy: a slot may bind or unbind meanwhile, which takes effect from
    // the next message.
    const QVector<ResolvedSlot> resolved = m_resolved.slotList;
    const quint64 generation = m_generation;
    // Nothing of this registry is touched after the last slot (a failed
    // invocation runs no application code), so a lone slot, the usual case,
    // needs no guard of its own: the reader's guards are around it.
    std::optional<MvQtDeliveryGuard> guard;
    if (resolved.size() > 1)
        guard.emplace(this);
    for (const ResolvedSlot &slot : resolved) {
        const SlotBinding &binding = slot.binding;
        // Nothing was forgotten while the generation holds; an object
        // destroyed by an earlier slot has been.
        if (generation != m_generation && !isBound(binding.object))
            continue;
        ValidatedSlot *entry = slot.entry && slot.entry->holdsFor(binding.object, binding.object->metaObject())
            ? &slot.entry->value
            : m_validatedSlots.findFor(binding.object, binding.method);
        // Every live binding was validated against its object's own class.
        Q_ASSERT(entry);
        if (MvQtLogging::debugSwitch() && lcMorvaneService().isDebugEnabled()) {
            QDebug line = QMessageLogger().debug(lcMorvaneService());
            line << "MorvanePlugin: received" << name << "- invoking" << binding.object << binding.method.constData()
                 << Qt::ConnectionType(binding.connectionType);
            if (origin.fromClient)
                line << origin.clientId;
            for (const QVariant &value : values)
                line << value;
        }
        const bool invoked = invoke(binding, entry, values);
        if (guard && !guard->isAlive())
            return;
        if (!invoked) {
            qCWarning(lcMorvaneService) << "MorvanePlugin: invokeMethod for " << binding.object
                                        << "::" << binding.method << " failed";
        }
    }
}

// What QMetaObject::invokeMethod() does with the method's name and one
// QVariant per parameter, with the lookup made once per class: its signature
// is built and searched for at the first message only.
bool MvQtBindingRegistry::invoke(const SlotBinding &binding, ValidatedSlot *entry, const MvQtValues &values)
{
    const int parameters = entry ? qMin(entry->parameterTypes.size(), int(values.size())) : 0;
    const Qt::ConnectionType type = Qt::ConnectionType(binding.connectionType);
    if (entry && entry->invoked().index == ValidatedSlot::Unresolved) {
        QByteArray signature = binding.method + '(';
        for (int i = 0; i < parameters; ++i)
            signature += i == 0 ? "QVariant" : ",QVariant";
        signature += ')';
        // Found in the class that the entry has just been checked against.
        const QMetaObject *meta = binding.object->metaObject();
        entry->invoked() = MvQtClassMember::ofMethod(meta, meta->indexOfMethod(signature.constData()));
    }
    const int index = entry ? entry->invoked().index : -1;
    // Messages are delivered in the element's thread, which is this
    // registry's: asking the thread of the registry costs a load where
    // QThread::currentThread() costs a lookup of the running thread.
    Q_ASSERT(thread() == QThread::currentThread());
    if (index >= 0 && (type == Qt::AutoConnection || type == Qt::DirectConnection) &&
        binding.object->thread() == thread()) {
        // What QMetaMethod::invoke() does for a direct call, without checking
        // the parameters' type names, which the lookup above matched already.
        void *argv[1 + MvQtAbstractSignalSerializer::MaximumArguments] = {nullptr};
        for (int i = 0; i < parameters; ++i)
            argv[i + 1] = const_cast<QVariant *>(&values[size_t(i)]);
        QMetaObject::metacall(binding.object, QMetaObject::InvokeMetaMethod, index, argv);
        return true;
    }
    QGenericArgument arguments[MvQtAbstractSignalSerializer::MaximumArguments];
    for (int i = 0; i < parameters; ++i)
        arguments[i] = Q_ARG(QVariant, values[size_t(i)]);
    if (index < 0) {
        // Qt's own lookup, for the warning that it gives when nothing fits.
        return QMetaObject::invokeMethod(binding.object, binding.method.constData(), type, QGenericReturnArgument(),
                                         arguments[0], arguments[1], arguments[2], arguments[3], arguments[4],
                                         arguments[5], arguments[6], arguments[7]);
    }
    return binding.object->metaObject()->method(index).invoke(binding.object, type, QGenericReturnArgument(),
                                                              arguments[0], arguments[1], arguments[2], arguments[3],
                                                              arguments[4], arguments[5], arguments[6], arguments[7]);
}
