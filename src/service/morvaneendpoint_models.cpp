// SPDX-License-Identifier: BSD-3-Clause
#include "service/morvaneendpoint.h"
#include "service/morvaneendpoint_p.h"

#include "logging/mvqtlogging.h"
#include "metaobject/mvqtdeliveryguard.h"
#include "service/morvanelistmodel.h"
#include "service/mvqtmodelprotocol.h"
#include "service/mvqtmodelregistry.h"
#include "transport/mvqttcpconnectionmanager.h"

#include <QtCore/QDebug>

// List models shared by the server role and replicated by the client role's
// MorvaneListModel elements, over the "@model:NAME" frames.

using namespace MvQtModelProtocol;

// A name is either shared, in m_shared, or may have clients waiting for it, in m_waiting.
// m_waitingCount holds for each client the number of names it waits for, so every insertion into
// or removal from m_waiting has to adjust it; it is what keeps a client within
// MaximumWaitingNames.
MvQtModelRegistry::MvQtModelRegistry(MorvaneEndpointPrivate *endpoint)
    : QObject(endpoint)
    , d(endpoint)
{ }

// The shared models go with their children; the private object is being
// destroyed and is not asked anything.
MvQtModelRegistry::~MvQtModelRegistry() = default;

// Puts the model under the name and carries over everyone who wants it: clients that asked before
// it was shared and subscribers of a model that had the name until now. They need not ask again.
bool MvQtModelRegistry::share(const QString &name, QAbstractItemModel *model)
{
    QSet<quint64> subscribers = m_waiting.take(name);
    for (quint64 id : qAsConst(subscribers))
        --m_waitingCount[id];
    // Collecting into a set subscribes a client once, even if it turns up in both groups. The ids
    // are read before the delete, which takes the list with it.
    if (MvQtSharedModel *previous = m_shared.take(name)) {
        const QList<quint64> ids = previous->subscribers();
        for (quint64 id : ids)
            subscribers.insert(id);
        delete previous;
    }
    auto *shared = new MvQtSharedModel(name, model, this, this);
    m_shared.insert(name, shared);
    // With shared as the context, the connection ends when the shared model is deleted, so a
    // replaced model that is destroyed later does not unshare its successor.
    connect(model, &QObject::destroyed, shared, [this, name, shared] {
        if (m_shared.value(name) == shared)
            unshare(name);
    });
    for (quint64 id : qAsConst(subscribers)) {
        // A client whose connection has closed meanwhile is left out.
        if (modelSubscriber(id))
            shared->subscribe(id);
    }
    return true;
}

bool MvQtModelRegistry::unshare(const QString &name)
{
    MvQtSharedModel *shared = m_shared.take(name);
    if (!shared)
        return false;
    const QList<quint64> ids = shared->subscribers();
    delete shared;
    // They still want it: told that it is gone, they get it when it comes back.
    for (quint64 id : ids) {
        // A client at the limit is still told that the model is gone, but is not remembered: it
        // has to ask again once the name is back.
        if (m_waitingCount.value(id) < MaximumWaitingNames) {
            m_waiting[name].insert(id);
            ++m_waitingCount[id];
        }
        sendAbsent(id, name);
    }
    return true;
}

void MvQtModelRegistry::frameReceived(MvQtPeerConnection *connection, const QString &frameName,
                                      const MvQtValues &values)
{
    // What follows the prefix is the model's name: "@model:tasks" gives "tasks".
    const QString name = frameName.mid(prefix().size());
    // The connection decides the direction: frames from the server go to the replicas here, those
    // from any other peer are requests for shared models. A request whose first value is no
    // integer is dropped without an answer.
    if (connection != d->serverConnection) {
        qint32 op = 0;
        if (readInt(values[0], &op))
            requestReceived(connection->clientId(), name, op);
        return;
    }
    replicaFrameReceived(name, values);
}

void MvQtModelRegistry::replicaFrameReceived(const QString &name, const MvQtValues &values)
{
    const auto found = m_replicas.constFind(name);
    if (found == m_replicas.constEnd())
        return; // a replica that went; its leave is on its way
    // Views of a replica run application code, which may destroy anything.
    const QList<QPointer<MorvaneListModel>> replicas = *found;
    MvQtDeliveryGuard guard(d);
    for (const QPointer<MorvaneListModel> &replica : replicas) {
        if (replica)
            replica->frameReceived(values);
        if (!guard.isAlive())
            return;
    }
}

void MvQtModelRegistry::requestReceived(quint64 id, const QString &name, int op)
{
    MvQtSharedModel *shared = m_shared.value(name);
    if (op == Leave) {
        if (shared)
            shared->unsubscribe(id);
        const auto waiting = m_waiting.find(name);
        if (waiting != m_waiting.end() && waiting->remove(id)) {
            --m_waitingCount[id];
            // Empty sets are removed, so names that clients asked for and left do not pile up.
            if (waiting->isEmpty())
                m_waiting.erase(waiting);
        }
        return;
    }
    if (op != Request)
        return;
    if (shared) {
        shared->subscribe(id);
        return;
    }
    // Asking twice for the same name counts once, so that one Leave brings the count back: two
    // requests for "a" give 1, and leaving gives 0. value() is used for the test because
    // operator[] would create an empty set even for a client at the limit.
    if (!m_waiting.value(name).contains(id) && m_waitingCount.value(id) < MaximumWaitingNames) {
        m_waiting[name].insert(id);
        ++m_waitingCount[id];
    }
    sendAbsent(id, name);
}

void MvQtModelRegistry::sendAbsent(quint64 clientId, const QString &name)
{
    MvQtPeerConnection *connection = modelSubscriber(clientId);
    if (!connection)
        return;
    const QVariant values[MvQtAbstractSignalSerializer::MaximumArguments] = {int(Absent), 0};
    connection->write(d->serializer->serialize(frameName(name).toUtf8(), values));
}

void MvQtModelRegistry::clientGone(quint64 clientId)
{
    for (MvQtSharedModel *shared : qAsConst(m_shared))
        shared->unsubscribe(clientId);
    // A client with no count is in no waiting set, which spares the walk over all names.
    if (m_waitingCount.remove(clientId) == 0)
        return;
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        it->remove(clientId);
        // erase() returns the next entry, so the iterator is advanced by hand just when the entry
        // stays.
        if (it->isEmpty())
            it = m_waiting.erase(it);
        else
            ++it;
    }
}

void MvQtModelRegistry::attachReplica(const QString &name, MorvaneListModel *replica)
{
    m_replicas[name].append(replica);
}

void MvQtModelRegistry::detachReplica(const QString &name, MorvaneListModel *replica)
{
    const auto it = m_replicas.find(name);
    if (it == m_replicas.end())
        return;
    it->removeAll(replica);
    // Entries of replicas that were destroyed are cleared as well; otherwise they would keep the
    // name in the table.
    it->removeAll(nullptr);
    if (it->isEmpty())
        m_replicas.erase(it);
}

// False means that the frame was not sent, either for want of an upstream or because the write
// failed.
bool MvQtModelRegistry::sendToServer(const QString &name, int op, qint32 seq)
{
    if (!d->hasModelUpstream())
        return false;
    const QVariant values[MvQtAbstractSignalSerializer::MaximumArguments] = {op, seq};
    return d->sendModelFrameUp(d->serializer->serialize(frameName(name).toUtf8(), values));
}

const MvQtAbstractSignalSerializer *MvQtModelRegistry::modelSerializer() const
{
    return d->serializer;
}

MvQtPeerConnection *MvQtModelRegistry::modelSubscriber(quint64 clientId) const
{
    // An id that the connection manager does not know may belong to a relay's model link. Callers
    // get null for a closed connection too, so they need no check of their own.
    MvQtPeerConnection *connection = d->connectionManager ? d->connectionManager->connection(clientId) : nullptr;
    if (!connection)
        connection = d->brokerModelLink(clientId);
    return connection && connection->isOpen() ? connection : nullptr;
}

void MvQtModelRegistry::modelRowsRefused(const QString &name, const QString &reason)
{
    const QString message = QStringLiteral("the model %1 cannot send %2; replicas get the row without values")
                                .arg(MorvaneEndpointPrivate::quoted(name), reason);
    qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint:" << message;
    // From the event loop: the model is in the middle of sending.
    QMetaObject::invokeMethod(
        this, [this, message] { d->emitError(MorvaneEndpoint::OperationError, message); }, Qt::QueuedConnection);
}

bool MorvaneEndpointPrivate::sendModelFrameUp(const QByteArray &frame)
{
    return serverConnection && serverConnection->isOpen() && serverConnection->write(frame);
}

MvQtModelRegistry *MorvaneEndpointPrivate::modelRegistry()
{
    // Made at first use and owned by this object as its QObject parent.
    if (!models)
        models = new MvQtModelRegistry(this);
    return models;
}

void MorvaneEndpointPrivate::modelFrameReceived(MvQtPeerConnection *connection, const QString &name,
                                                const MvQtValues &values)
{
    // A client that asks for a model before anything is shared makes the
    // registry: it remembers the name.
    modelRegistry()->frameReceived(connection, name, values);
}

bool MorvaneEndpoint::shareModel(const QString &name, QObject *model)
{
    Q_D(MorvaneEndpoint);
    // The cast gives null for a null object as well as for one of another type, so both are
    // refused below.
    auto *itemModel = qobject_cast<QAbstractItemModel *>(model);
    if (name.isEmpty() || !itemModel) {
        const QString message = name.isEmpty()
            ? QStringLiteral("a model is shared under a name that is not empty")
            : QStringLiteral("%1 is no list model").arg(MorvaneEndpointPrivate::describe(model));
        qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint::shareModel:" << message;
        d->emitError(OperationError, message);
        return false;
    }
    return d->modelRegistry()->share(name, itemModel);
}

bool MorvaneEndpoint::unshareModel(const QString &name)
{
    Q_D(MorvaneEndpoint);
    // Without a registry nothing was ever shared, so the answer is false and none is made.
    return d->models && d->models->unshare(name);
}
