// SPDX-License-Identifier: BSD-3-Clause
#include "service/mvqtrpcserviceintrospector.h"

#include "service/morvaneplugin.h"
#include "service/mvqtbindingregistry.h"

#include "logging/mvqtlogging.h"
#include "metaobject/mvqtmetaobject.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaMethod>
#include <QtCore/QVariant>

#include <new>

MvQtRPCServiceIntrospector::MvQtRPCServiceIntrospector(MorvanePlugin *service, MvQtBindingRegistry *m_registry,
                                                       Sender *m_messageSender)
    : QObject(service)
    , m_registry(m_registry)
    , m_messageSender(m_messageSender)
    , m_nextSlotId(QObject::staticMetaObject.methodCount())
{
    // Direct: the records go before the object's memory can be reused.
    QObject::connect(
        m_registry, &MvQtBindingRegistry::objectDestroyed, this, [this](QObject *gone) { forgetSender(gone); },
        Qt::DirectConnection);
}

MvQtRPCServiceIntrospector::~MvQtRPCServiceIntrospector() = default;

// The signal of object's class, validated once per class; null after a
// warning when it cannot be bound.
const MvQtRPCServiceIntrospector::SignalOfClass *
MvQtRPCServiceIntrospector::signalOfClass(QObject *object, const QByteArray &signature, const char *asWritten)
{
    const QMetaObject *meta = object->metaObject();
    if (const SignalOfClass *known = m_signalsOfClasses.find(meta, signature))
        return known;
    const int signalIndex = meta->indexOfMethod(signature.constData());
    if (signalIndex < 0) {
        qCWarning(lcMorvaneService) << "MorvanePlugin::connectSignal: " << object << "::" << asWritten
                                    << " does not exist";
        return nullptr;
    }
    const QMetaMethod method = meta->method(signalIndex);
    // Each message carries at most eight values: a longer signal would
    // lose its last arguments without a trace.
    if (method.parameterCount() > MaximumArguments) {
        qCWarning(lcMorvaneService) << "MorvanePlugin::connectSignal: " << object << "::" << asWritten
                                    << " has more than 8 parameters";
        return nullptr;
    }
    QList<int> typeIds;
    const QList<QByteArray> types = method.parameterTypes();
    for (const QByteArray &type : types) {
        const int id = QMetaType::type(type.constData());
        if (id <= 0) {
            qCWarning(lcMorvaneService) << "MorvanePlugin::connectSignal: cannot queue arguments of type " << type;
            return nullptr;
        }
        typeIds.append(id);
    }
    m_argumentTypeLists.append(typeIds);
    const SignalOfClass found {{MvQtClassMember::ofMethod(meta, signalIndex)}, int(m_argumentTypeLists.size()) - 1};
    return m_signalsOfClasses.insert(meta, signature, found, object);
}

bool MvQtRPCServiceIntrospector::connectSignal(QObject *object, const char *signature, const QString &messageName)
{
    if (!object) {
        qCWarning(lcMorvaneService, "MorvanePlugin::connectSignal: cannot bind a null object");
        return false;
    }
    const QByteArray sig = MvQtMetaObject::normalizedMethod(signature);
    const SignalOfClass *signal = signalOfClass(object, sig, signature);
    if (!signal)
        return false;
    const QString name = MvQtMetaObject::messageName(messageName.isEmpty() ? QString::fromUtf8(sig) : messageName);
    if (!m_messageSender->mayBindName(name))
        return false;
    const int signalIndex = signal->members[0].index;
    const int typeListIndex = signal->typeListIndex;

    const int id = m_nextSlotId;
    if (!QMetaObject::connect(object, signalIndex, this, id, Qt::AutoConnection, nullptr))
        return false;

    m_senderSlotIds.insert(ObjectKey(object, sig), id);
    m_boundSignals.insert(id, BoundSignal {signalIndex, typeListIndex, name, name.toUtf8()});
    m_registry->watch(object);

    do {
        ++m_nextSlotId;
    } while (uint(m_nextSlotId) < uint(QObject::staticMetaObject.methodCount()) ||
             m_boundSignals.contains(m_nextSlotId));
    return true;
}

int MvQtRPCServiceIntrospector::qt_metacall(QMetaObject::Call call, int id, void **argv)
{
    // Bindings are made by absolute method index, so Qt delivers the dynamic
    // slot id itself; QObject's own methods keep working through the base.
    const int slotId = id;
    if (QObject::qt_metacall(call, id, argv) < 0 || call != QMetaObject::InvokeMetaMethod)
        return id;

    const auto bound = m_boundSignals.constFind(slotId);
    if (bound == m_boundSignals.constEnd())
        return -1;
    Q_ASSERT(bound->typeListIndex >= 0 && bound->typeListIndex < m_argumentTypeLists.size());
    const QList<int> &types = m_argumentTypeLists.at(bound->typeListIndex);
    const int count = qMin(types.size(), int(MaximumArguments));
    SignalValues values(types, count, argv);
    // Not copied: the sender reads the names before anything that may run
    // application code (which may unbind), and copies what it hands to it.
    m_messageSender->sendMessage(bound->messageName, bound->utf8Name, values.data());
    return -1;
}

MvQtRPCServiceIntrospector::SignalValues::SignalValues(const QList<int> &types, int count, void **argv)
    : m_count(count)
{
    QVariant *values = data();
    for (int i = 0; i < count; ++i)
        new (&values[i]) QVariant(valueOf(types.at(i), argv[i + 1]));
    // The rest stay invalid, and hold nothing that a destructor would free.
    for (int i = count; i < MaximumArguments; ++i)
        new (&values[i]) QVariant();
}

MvQtRPCServiceIntrospector::SignalValues::~SignalValues()
{
    QVariant *values = data();
    for (int i = 0; i < m_count; ++i)
        values[i].~QVariant();
}

// The common scalars through their own constructors, which cost a fraction
// of the generic one's lookup of the type's handler.
QVariant MvQtRPCServiceIntrospector::SignalValues::valueOf(int type, const void *argument)
{
    switch (type) {
    case QMetaType::Int:
        return QVariant(*static_cast<const int *>(argument));
    case QMetaType::UInt:
        return QVariant(*static_cast<const uint *>(argument));
    case QMetaType::Bool:
        return QVariant(*static_cast<const bool *>(argument));
    case QMetaType::Double:
        return QVariant(*static_cast<const double *>(argument));
    case QMetaType::LongLong:
        return QVariant(*static_cast<const qlonglong *>(argument));
    case QMetaType::ULongLong:
        return QVariant(*static_cast<const qulonglong *>(argument));
    case QMetaType::QString:
        return QVariant(*static_cast<const QString *>(argument));
    case QMetaType::QByteArray:
        return QVariant(*static_cast<const QByteArray *>(argument));
    case QMetaType::QVariant:
        // A QVariant parameter (every `var` of a QML signal) is the value
        // itself; wrapping it once more would send a variant of a variant.
        return *static_cast<const QVariant *>(argument);
    default:
        return QVariant(type, argument);
    }
}

void MvQtRPCServiceIntrospector::removeSlotId(int id)
{
    m_boundSignals.remove(id);
}

void MvQtRPCServiceIntrospector::removeSignalBindings(QObject *object)
{
    const QList<ObjectKey> keys = m_senderSlotIds.keys();
    for (const ObjectKey &key : keys) {
        if (key.first != object || !m_senderSlotIds.contains(key))
            continue;
        const QList<int> ids = m_senderSlotIds.values(key);
        for (int id : ids) {
            QMetaObject::disconnect(object, m_boundSignals.value(id).signalIndex, this, id);
            removeSlotId(id);
        }
        m_senderSlotIds.remove(key);
    }
}

void MvQtRPCServiceIntrospector::forgetSender(QObject *object)
{
    const QList<ObjectKey> keys = m_senderSlotIds.uniqueKeys();
    for (const ObjectKey &key : keys) {
        if (key.first != object)
            continue;
        const QList<int> ids = m_senderSlotIds.values(key);
        for (int id : ids)
            removeSlotId(id);
        m_senderSlotIds.remove(key);
    }
}
