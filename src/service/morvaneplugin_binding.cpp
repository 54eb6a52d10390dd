#include "service/morvaneplugin.h"
#include "service/morvaneplugin_p.h"
#include "service/mvqtrpcserviceintrospector.h"

#include "metaobject/mvqtmetaobject.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaMethod>
#include <QtCore/QMetaProperty>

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

// A class key names a meta-object by address, and a QML object's meta-object
// dies with it and may be followed by another at the same address: a cached
// parameter list counts only while the class still has that very method.
bool isValidated(const QHash<QPair<const QMetaObject *, QByteArray>, QList<QByteArray>> &slotParameterTypes,
                 const QPair<const QMetaObject *, QByteArray> &classKey)
{
    const auto entry = slotParameterTypes.constFind(classKey);
    if (entry == slotParameterTypes.constEnd())
        return false;
    QByteArray signature = classKey.second + '(';
    for (int i = 0; i < entry->size(); ++i)
        signature += (i > 0 ? "," : "") + entry->at(i);
    signature += ')';
    return classKey.first->indexOfMethod(signature.constData()) >= 0;
}

// Every descendant in the order of QObject::findChildren(), but for elements
// and what they own: a peer must not reach an element's slots, such as
// disconnectAll(), nor its sockets.
QList<QObject *> bindableDescendants(const QObject *object)
{
    QList<QObject *> descendants;
    const QObjectList &children = object->children();
    for (QObject *child : children) {
        if (qobject_cast<MorvanePlugin *>(child))
            continue;
        descendants.append(child);
        descendants += bindableDescendants(child);
    }
    return descendants;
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

template<typename Record>
void removeBindingsOf(QHash<QString, QList<Record>> &table, QObject *object)
{
    const QList<QString> names = table.keys();
    for (const QString &name : names) {
        QList<Record> &list = table[name];
        const QList<Record> records = list;
        for (const Record &record : records) {
            if (record.object == object)
                list.removeAll(record);
        }
    }
}

} // namespace

void MorvanePluginPrivate::watch(QObject *object)
{
    if (watchedObjects.contains(object))
        return;
    watchedObjects.insert(object);
    // Direct, so that the tables are clean before the memory can be reused.
    QObject::connect(
        object, &QObject::destroyed, this, [this](QObject *gone) { forget(gone); }, Qt::DirectConnection);
}

void MorvanePluginPrivate::forget(QObject *object)
{
    watchedObjects.remove(object);
    introspector->forgetSender(object);
    service->removeSlotBindings(object);
    service->removePropertyBindings(object);
}

bool MorvanePlugin::connectSlot(const QString &messageName, QObject *object, const char *signature,
                                Qt::ConnectionType type)
{
    if (!object) {
        qWarning("MorvanePlugin::connectSlot: cannot bind a null object");
        return false;
    }
    const QByteArray method = MvQtMetaObject::methodName(signature);
    const QPair<const QMetaObject *, QByteArray> classKey(object->metaObject(), method);
    if (!isValidated(d->slotParameterTypes, classKey)) {
        const QByteArray sig = MvQtMetaObject::normalizedMethod(signature);
        const int index = object->metaObject()->indexOfMethod(sig.constData());
        if (index < 0) {
            qWarning() << "MorvanePlugin::connectSlot: " << object << "::" << sig << " does not exist";
            return false;
        }
        const QMetaMethod metaMethod = object->metaObject()->method(index);
        QByteArray unregistered;
        if (!parameterTypesRegistered(metaMethod, &unregistered)) {
            qWarning() << "MorvanePlugin::connectSlot: cannot queue arguments of type " << unregistered;
            return false;
        }
        d->slotParameterTypes.insert(classKey, metaMethod.parameterTypes());
    }

    QString name = messageName;
    const QByteArray latin1Name = name.toLatin1();
    if (MvQtMetaObject::isSignature(latin1Name.constData()))
        name = QString::fromUtf8(MvQtMetaObject::normalizedMethod(latin1Name.constData()));

    d->watch(object);
    appendBinding(d->slotBindings[name], SlotBinding {object, method, int(type)}, type);
    return true;
}

bool MorvanePlugin::connectProperty(QObject *object, const char *propertyName, Qt::ConnectionType type)
{
    if (!object) {
        qWarning("MorvanePlugin::connectProperty: cannot bind a null object");
        return false;
    }
    const int index = object->metaObject()->indexOfProperty(propertyName);
    const QString name = QString::fromLatin1(propertyName);
    if (mvqtDebugEnabled)
        qDebug() << "MorvanePlugin::connectProperty: connecting " << name << " in " << object;
    d->watch(object);
    appendBinding(d->propertyBindings[name], PropertyBinding {object, index, int(type)}, type);
    return true;
}

void MorvanePlugin::removeSlotBindings(QObject *sender)
{
    removeBindingsOf(d->slotBindings, sender);
}

void MorvanePlugin::removePropertyBindings(QObject *sender)
{
    removeBindingsOf(d->propertyBindings, sender);
}

void MorvanePlugin::disconnectSender()
{
    QObject *object = sender();
    if (!object) {
        qWarning("MorvanePlugin::disconnectSender: no sender; nothing to unbind");
        return;
    }
    d->introspector->removeSignalBindings(object);
    removeSlotBindings(object);
    removePropertyBindings(object);
}

bool MorvanePlugin::autoConnect(QObject *object)
{
    if (!object) {
        qWarning("MorvanePlugin::autoConnect: cannot bind a null object");
        return false;
    }
    if (qobject_cast<MorvanePlugin *>(object)) {
        qWarning("MorvanePlugin::autoConnect: an element is not bound; its methods are not for peers");
        return false;
    }
    const QMetaObject *meta = object->metaObject();
    // A class without a meta-object of its own reports QObject's, whose
    // members (deleteLater among them) must never be reachable by a peer.
    const int firstMethod = qMax(meta->methodOffset(), QObject::staticMetaObject.methodCount());
    const int firstProperty = qMax(meta->propertyOffset(), QObject::staticMetaObject.propertyCount());
    for (int i = firstMethod; i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        const QString name = QString::fromLatin1(method.name());
        const QByteArray signature = method.methodSignature();
        if (method.methodType() == QMetaMethod::Slot) {
            if (mvqtDebugEnabled)
                qDebug() << "MorvanePlugin::autoConnect: found slot: " << name << " : using rpc name: " << name;
            connectSlot(name, object, signature.constData(), Qt::AutoConnection);
        } else if (method.methodType() == QMetaMethod::Signal && !name.endsWith(QLatin1String("Changed"))) {
            if (mvqtDebugEnabled)
                qDebug() << "MorvanePlugin::autoConnect: found signal: " << name << " : using rpc name: " << name;
            d->introspector->connectSignal(object, signature.constData(), name);
        }
    }

    static const QMetaMethod propertyChanged = MorvanePluginPrivate::staticMetaObject.method(
        MorvanePluginPrivate::staticMetaObject.indexOfSlot("propertyValueChanged()"));
    for (int i = firstProperty; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (!property.isReadable())
            continue;
        const QString name = QString::fromLatin1(property.name());
        if (mvqtDebugEnabled)
            qDebug() << "MorvanePlugin::autoConnect: found property: " << name;
        if (d->isServer() && property.hasNotifySignal()) {
            d->notifyProperties.insert(qMakePair(meta, property.notifySignalIndex()), i);
            QObject::connect(object, property.notifySignal(), d, propertyChanged, Qt::AutoConnection);
        }
        connectProperty(object, property.name(), Qt::AutoConnection);
    }
    return true;
}

bool MorvanePlugin::autoConnect(QList<QObject *> interface)
{
    bool complete = true;
    for (QObject *object : qAsConst(interface)) {
        if (!object) {
            // One missing entry must not cost the others their bindings.
            qWarning("MorvanePlugin::autoConnect: skipping a null object in the list");
            complete = false;
            continue;
        }
        if (!autoConnect(object)) {
            complete = false; // an element; warned about
            continue;
        }
        if (object->children().isEmpty())
            return false;
        const QList<QObject *> descendants = bindableDescendants(object);
        for (QObject *descendant : descendants)
            autoConnect(descendant);
    }
    return complete;
}
