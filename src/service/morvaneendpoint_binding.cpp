// SPDX-License-Identifier: BSD-3-Clause
#include "service/morvaneendpoint.h"
#include "service/morvaneendpoint_p.h"
#include "service/mvqtapplicationmembers.h"

#include "logging/mvqtlogging.h"
#include "metaobject/mvqtdeliveryguard.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaProperty>

// Bound objects: each bound once, the objects list, and catch-up of new
// clients with the state of every bound object.

bool MorvaneEndpointPrivate::mayBind(QObject *object)
{
    if (!boundSet.contains(object))
        return true;
    qCWarning(lcMorvaneService).noquote()
        << "MorvaneEndpoint::autoConnect:" << describe(object) << "is already bound; it is not bound again";
    return false;
}

void MorvaneEndpointPrivate::objectBound(QObject *object)
{
    bound.append(object);
    boundSet.insert(object);
    // Direct, so that no list keeps it once its memory can be reused.
    QObject::connect(
        object, &QObject::destroyed, this, [this](QObject *gone) { forget(gone); }, Qt::DirectConnection);
    // Binding in the server role wired its changes already.
    if (isServer())
        forwarded.insert(object);
}

void MorvaneEndpointPrivate::forget(QObject *object)
{
    bound.removeAll(object);
    boundSet.remove(object);
    forwarded.remove(object);
}

// What was bound before the server role began is sent from now on.
void MorvaneEndpointPrivate::forwardBoundObjects()
{
    const QList<QObject *> objects = bound;
    for (QObject *object : objects) {
        if (!forwarded.contains(object)) {
            forwarded.insert(object);
            forwardPropertyChanges(object);
        }
    }
}

void MorvaneEndpointPrivate::listStopped(QObject *object, int index, int count)
{
    qCWarning(lcMorvaneService).noquote()
        << "MorvaneEndpoint::autoConnect: list entry" << index << describe(object)
        << "has no children: it is bound, and binding stops there;" << (count - index - 1)
        << "later entries are not bound (use the objects property to bind objects without their children)";
}

void MorvaneEndpointPrivate::bindListed(QObject *object)
{
    Q_Q(MorvaneEndpoint);
    if (!object) {
        qCWarning(lcMorvaneService, "MorvaneEndpoint::objects: skipping a null entry");
        return;
    }
    q->autoConnect(object);
}

// What a newly accepted client must know: every forwarded property of every
// bound object, in binding order, as the frames that its changes would send.
void MorvaneEndpointPrivate::sendState(quint64 clientId)
{
    Q_Q(MorvaneEndpoint);
    const QList<quint64> ids {clientId};
    const QList<QObject *> objects = bound;
    for (QObject *object : objects) {
        const QMetaObject *meta = object->metaObject();
        for (int i = MvQtApplicationMembers::firstProperty(meta); i < meta->propertyCount(); ++i) {
            const QMetaProperty property = meta->property(i);
            if (property.isReadable() && property.hasNotifySignal())
                q->call(ids, QString::fromLatin1(property.name()), property.read(object));
        }
    }
}

void MorvaneEndpointPrivate::reportRefusedProperty(QObject *object, const QString &name, const QVariant &value)
{
    qCWarning(lcMorvaneService).noquote()
        << "MorvaneEndpoint: property" << quoted(name) << "of" << describe(object) << "refused a value of type"
        << (value.isValid() ? QString::fromLatin1(value.typeName()) : QStringLiteral("(invalid)"));
}

// QML's list property

void MorvaneEndpointPrivate::appendObject(QQmlListProperty<QObject> *list, QObject *object)
{
    auto *self = static_cast<MorvaneEndpointPrivate *>(list->data);
    self->listed.append(object);
    if (self->complete)
        self->bindListed(object);
}

int MorvaneEndpointPrivate::objectCount(QQmlListProperty<QObject> *list)
{
    return static_cast<MorvaneEndpointPrivate *>(list->data)->listed.size();
}

QObject *MorvaneEndpointPrivate::objectAt(QQmlListProperty<QObject> *list, int index)
{
    return static_cast<MorvaneEndpointPrivate *>(list->data)->listed.value(index);
}

// Bindings cannot be undone one by one: what was bound stays bound.
void MorvaneEndpointPrivate::clearObjects(QQmlListProperty<QObject> *list)
{
    static_cast<MorvaneEndpointPrivate *>(list->data)->listed.clear();
}

QQmlListProperty<QObject> MorvaneEndpoint::objects()
{
    Q_D(MorvaneEndpoint);
    return QQmlListProperty<QObject>(this, d, &MorvaneEndpointPrivate::appendObject,
                                     &MorvaneEndpointPrivate::objectCount, &MorvaneEndpointPrivate::objectAt,
                                     &MorvaneEndpointPrivate::clearObjects);
}
