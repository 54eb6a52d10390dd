// SPDX-License-Identifier: BSD-3-Clause
#include "service/morvaneplugin.h"
#include "service/morvaneplugin_p.h"
#include "service/mvqtapplicationmembers.h"
#include "service/mvqtrpcserviceintrospector.h"

#include "logging/mvqtlogging.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaMethod>
#include <QtCore/QMetaProperty>

namespace {

// Every descendant in the order of QObject::findChildren(), but for elements
// and what they own: a peer must not reach an element's slots, such as
// disconnectAll(), nor its sockets.
QList<QObject *> bindableDescendants(const QObject *object)
{
    // Depth first, parent before child: children B (holding C) and D give B, C, D. Skipping an
    // element with continue leaves out its whole subtree too, since the recursion for it is never
    // entered.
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

const QMetaMethod &propertyChangedSlot()
{
    // Looked up by name once and kept, as connecting a notify signal known only as a QMetaMethod
    // takes a QMetaMethod for the slot as well. The string must match the slot's declaration:
    // after a rename indexOfSlot() gives -1, the method is invalid and no property change is
    // forwarded.
    static const QMetaMethod slot = MorvanePluginPrivate::staticMetaObject.method(
        MorvanePluginPrivate::staticMetaObject.indexOfSlot("propertyValueChanged()"));
    return slot;
}

} // namespace

bool MorvanePlugin::connectSlot(const QString &messageName, QObject *object, const char *signature,
                                Qt::ConnectionType type)
{
    // The name is checked before the registry sees it, so a refused name leaves no binding behind.
    Q_D(MorvanePlugin);
    if (!d->mayBindName(messageName))
        return false;
    return d->registry.bindSlot(messageName, object, signature, type);
}

bool MorvanePlugin::connectProperty(QObject *object, const char *propertyName, Qt::ConnectionType type)
{
    Q_D(MorvanePlugin);
    if (!object) {
        qCWarning(lcMorvaneService, "MorvanePlugin::connectProperty: cannot bind a null object");
        return false;
    }
    // A null propertyName skips the name check and goes to the registry as it is. The result is
    // then true whatever the registry makes of it; false means a null object or a refused name.
    if (propertyName && !d->mayBindName(QString::fromUtf8(propertyName)))
        return false;
    d->registry.bindProperty(object, propertyName, type);
    return true;
}

void MorvanePlugin::removeSlotBindings(QObject *sender)
{
    Q_D(MorvanePlugin);
    d->registry.removeSlotBindings(sender);
}

void MorvanePlugin::removePropertyBindings(QObject *sender)
{
    Q_D(MorvanePlugin);
    d->registry.removePropertyBindings(sender);
}

void MorvanePlugin::disconnectSender()
{
    Q_D(MorvanePlugin);
    // sender() is set only while a signal is being delivered to this slot, so a plain call from
    // C++ ends at the warning. The object to unbind is the one that emitted the signal.
    QObject *object = sender();
    if (!object) {
        qCWarning(lcMorvaneService, "MorvanePlugin::disconnectSender: no sender; nothing to unbind");
        return;
    }
    // Three separate tables hold an object's bindings: its signals in the introspector, its slots
    // and its properties in the registry. Leaving one out would keep the object partly bound.
    d->introspector->removeSignalBindings(object);
    removeSlotBindings(object);
    removePropertyBindings(object);
}

bool MorvanePlugin::autoConnect(QObject *object)
{
    Q_D(MorvanePlugin);
    if (!object) {
        qCWarning(lcMorvaneService, "MorvanePlugin::autoConnect: cannot bind a null object");
        return false;
    }
    // Tested before the class check, so an element gets its own warning, whatever its class.
    if (qobject_cast<MorvanePlugin *>(object)) {
        qCWarning(lcMorvaneService,
                  "MorvanePlugin::autoConnect: an element is not bound; its methods are not for peers");
        return false;
    }
    const QMetaObject *meta = object->metaObject();
    if (!MvQtApplicationMembers::isApplicationClass(meta)) {
        qCWarning(lcMorvaneService).noquote()
            << "MorvanePlugin::autoConnect: nothing is bound of an object of Qt's own type" << meta->className()
            << "(only members that the application declares are bound)";
        return false;
    }
    // The last check before anything is wired: a refusal up to here leaves the object untouched.
    if (!d->mayBind(object))
        return false;
    const int firstProperty = MvQtApplicationMembers::firstProperty(meta);
    // Method indexes count base classes first, so starting at firstMethod() passes over the
    // inherited ones below it. Signals and slots are bound in this loop; other invokable methods
    // match neither branch and stay unbound.
    for (int i = MvQtApplicationMembers::firstMethod(meta); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (MvQtApplicationMembers::isPrivateMethod(method))
            continue;
        // The name carries no parameter types, so overloads such as f(int) and f(QString) travel
        // under the same message name "f". The signature tells them apart when binding.
        const QString name = QString::fromLatin1(method.name());
        // Kept in a local variable because constData() below points into it; a temporary would be
        // gone before the next statement.
        const QByteArray signature = method.methodSignature();
        if (method.methodType() == QMetaMethod::Slot) {
            mvqtGatedDebug(lcMorvaneService)
                << "MorvanePlugin::autoConnect: found slot: " << name << " : using rpc name: " << name;
            connectSlot(name, object, signature.constData(), Qt::AutoConnection);
        } else if (method.methodType() == QMetaMethod::Signal && !name.endsWith(QLatin1String("Changed"))) {
            // A signal such as valueChanged() is passed over by its suffix alone, whether or not a
            // property names it as its notify signal. Property changes travel through the loop
            // below instead, under the property's name and with its value.
            mvqtGatedDebug(lcMorvaneService)
                << "MorvanePlugin::autoConnect: found signal: " << name << " : using rpc name: " << name;
            d->introspector->connectSignal(object, signature.constData(), name);
        }
    }

    // Read once, at binding time. Without the server role the properties below can still be set by
    // peers, but their changes are not wired for sending; forwardPropertyChanges() does that
    // wiring separately.
    const bool forward = d->isServer();
    for (int i = firstProperty; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (!property.isReadable())
            continue;
        const QString name = QString::fromLatin1(property.name());
        mvqtGatedDebug(lcMorvaneService) << "MorvanePlugin::autoConnect: found property: " << name;
        if (forward && property.hasNotifySignal()) {
            // Registered before the signal is connected: propertyValueChanged() learns only the
            // sender and the signal index, and looks the property up in the registry by them.
            d->registry.forwardProperty(meta, i);
            QObject::connect(object, property.notifySignal(), d, propertyChangedSlot(), Qt::AutoConnection);
        }
        connectProperty(object, property.name(), Qt::AutoConnection);
    }
    // Comes after all wiring, so an override finds the object's members bound. The results of the
    // single connectSlot() and connectProperty() calls do not alter the return value.
    d->objectBound(object);
    return true;
}

// Uses the same range and conditions as the forwarding half of autoConnect(). Call it only for
// objects not wired yet: the connection is not a unique one, so a second pass would connect again
// and send each change twice.
void MorvanePluginPrivate::forwardPropertyChanges(QObject *object)
{
    const QMetaObject *meta = object->metaObject();
    for (int i = MvQtApplicationMembers::firstProperty(meta); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (!property.isReadable() || !property.hasNotifySignal())
            continue;
        registry.forwardProperty(meta, i);
        QObject::connect(object, property.notifySignal(), this, propertyChangedSlot(), Qt::AutoConnection);
    }
}

bool MorvanePlugin::autoConnect(QList<QObject *> interface)
{
    Q_D(MorvanePlugin);
    bool complete = true;
    // Counts null entries too, so the index given to listStopped() is the position in the caller's
    // list.
    int index = -1;
    for (QObject *object : qAsConst(interface)) {
        ++index;
        if (!object) {
            // One missing entry must not cost the others their bindings.
            qCWarning(lcMorvaneService, "MorvanePlugin::autoConnect: skipping a null object in the list");
            complete = false;
            continue;
        }
        // An object of Qt's own type binds nothing, but what the application
        // put inside it is still the application's.
        const bool qtOwnType = !MvQtApplicationMembers::isApplicationClass(object->metaObject());
        // Only the entry's own result counts towards complete. An entry of Qt's own type makes it
        // false as well, yet its descendants are still visited.
        if (!autoConnect(object)) {
            complete = false; // warned about
            if (!qtOwnType)
                continue; // an element, or an object the endpoint has bound already
        }
        // A childless entry ends the whole call, though it has been bound itself where possible.
        // With [A with children, null, B without, C], A and B are handled, listStopped() gets B, 2
        // and 4, and C is not looked at.
        if (object->children().isEmpty()) {
            d->listStopped(object, index, interface.size());
            return false;
        }
        const QList<QObject *> descendants = bindableDescendants(object);
        for (QObject *descendant : descendants) {
            // Qt's own helpers (an Item's anchors, a Loader's incubator) sit
            // among the children of every Item; passing them over is routine.
            if (!MvQtApplicationMembers::isApplicationClass(descendant->metaObject())) {
                mvqtGatedDebug(lcMorvaneService) << "MorvanePlugin::autoConnect: passing over a child of Qt's own type"
                                                 << descendant->metaObject()->className();
                continue;
            }
            // The result is dropped: a descendant that is refused does not turn the list's result
            // to false.
            autoConnect(descendant);
        }
    }
    return complete;
}
