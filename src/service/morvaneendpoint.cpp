// SPDX-License-Identifier: BSD-3-Clause
#include "service/morvaneendpoint.h"
#include "service/morvaneendpoint_p.h"

#include "logging/mvqtlogging.h"
#include "metaobject/mvqtdeliveryguard.h"
#include "service/mvqtcallprotocol.h"
#include "transport/mvqttcpconnectionmanager.h"

#include <QtCore/QDebug>
#include <QtQml/QJSValue>

// The endpoint's state as properties, and what an arriving message passes
// through before it reaches the bindings.

MorvaneEndpointPrivate::MorvaneEndpointPrivate(MorvaneEndpoint *endpoint)
    : MorvanePluginPrivate(endpoint)
{
    // Each start of these two timers gives one timeout; keepAliveTimer is left at QTimer's
    // repeating default here.
    reconnectTimer.setSingleShot(true);
    connectTimer.setSingleShot(true);
    QObject::connect(&reconnectTimer, &QTimer::timeout, this, &MorvaneEndpointPrivate::reconnect);
    QObject::connect(&connectTimer, &QTimer::timeout, this, &MorvaneEndpointPrivate::connectTimedOut);
    QObject::connect(&keepAliveTimer, &QTimer::timeout, this, &MorvaneEndpointPrivate::keepAliveTick);
    QObject::connect(&registry, &MvQtBindingRegistry::propertyRefused, this,
                     &MorvaneEndpointPrivate::reportRefusedProperty);
    // Ids that never recur, and one report of each drop.
    uniqueClientIds = true;
    reportsDroppedSockets = false;
    // An address may come back as another object.
    QObject::connect(&registry, &MvQtBindingRegistry::objectDestroyed, this, [this](QObject *gone) {
        // erase() returns the next valid iterator, so only the branch that keeps an entry
        // advances. The dying object is compared by address alone and never dereferenced.
        for (auto it = callableIndexes.begin(); it != callableIndexes.end();) {
            if (it.key().first == gone)
                it = callableIndexes.erase(it);
            else
                ++it;
        }
    });
}

QString MorvaneEndpointPrivate::quoted(const QString &text)
{
    return MvQtLogging::quoted(text, MaximumQuotedLength);
}

QString MorvaneEndpointPrivate::describe(const QObject *object)
{
    QString text;
    // The temporary QDebug writes into text and is destroyed at the end of this statement, which
    // flushes it; a named one would still be alive at the return and could leave the text
    // incomplete.
    QDebug(&text).nospace() << object;
    return text;
}

// Compares the live state with what was last announced and emits only for differences. Starting to
// listen on port 8080 emits listeningChanged, then portChanged for 0 to 8080; stopping emits both
// again, as port() is 0 when not listening. False means that a handler destroyed the endpoint, and
// the caller must then touch none of its members.
bool MorvaneEndpointPrivate::announceServerState()
{
    Q_Q(MorvaneEndpoint);
    MvQtDeliveryGuard guard(q);
    const bool listening = q->isListening();
    if (listening != announcedListening) {
        // Stored before the signal, so that a handler leading back here finds nothing left to
        // announce.
        announcedListening = listening;
        Q_EMIT q->listeningChanged();
        if (!guard.isAlive())
            return false;
    }
    // Read only now, since a handler of listeningChanged may have started or stopped listening.
    const int port = q->port();
    if (port != announcedPort) {
        announcedPort = port;
        Q_EMIT q->portChanged();
    }
    return guard.isAlive();
}

// Call it once the connection manager's list is up to date, because the count and the ids are read
// from there. The result has the meaning it has in announceServerState().
bool MorvaneEndpointPrivate::announceClients()
{
    Q_Q(MorvaneEndpoint);
    MvQtDeliveryGuard guard(q);
    const int count = q->clientCount();
    if (count != announcedClientCount) {
        announcedClientCount = count;
        Q_EMIT q->clientCountChanged();
        if (!guard.isAlive())
            return false;
    }
    // Every arrival or loss changes the list, also when the count stays.
    Q_EMIT q->clientsChanged();
    return guard.isAlive();
}

bool MorvaneEndpointPrivate::setConnected(bool now)
{
    Q_Q(MorvaneEndpoint);
    if (connected == now)
        return true;
    connected = now;
    MvQtDeliveryGuard guard(q);
    Q_EMIT q->connectedChanged();
    if (!guard.isAlive())
        return false;
    // Follows both the gain and the loss of a connection, because serverInfo is empty without one.
    Q_EMIT q->serverInfoChanged();
    return guard.isAlive();
}

// Readings can nest, when a handler lets another connection be read. The innermost one that has
// dispatched a message wins: with {3, dispatched} and {5, not yet} the answer is 3, it becomes 5
// once a message of 5 is dispatched, and 3 again when that reading ends. Zero means that no
// message is being handled.
qulonglong MorvaneEndpointPrivate::currentClient() const
{
    for (auto it = readings.crbegin(); it != readings.crend(); ++it) {
        if (it->dispatched)
            return it->clientId;
    }
    return 0;
}

bool MorvaneEndpointPrivate::announceCurrentClient()
{
    Q_Q(MorvaneEndpoint);
    const qulonglong current = currentClient();
    if (current == announcedCurrentClient)
        return true;
    announcedCurrentClient = current;
    MvQtDeliveryGuard guard(q);
    Q_EMIT q->currentClientChanged();
    return guard.isAlive();
}

void MorvaneEndpointPrivate::emitError(int code, const QString &message)
{
    Q_Q(MorvaneEndpoint);
    Q_EMIT q->errorOccurred(code, message);
}

void MorvaneEndpointPrivate::readingBegins(MvQtPeerConnection *connection)
{
    // Starts as not dispatched, so bytes that lead to no delivered message never show up as a
    // current client.
    readings.append({connection->clientId(), false});
}

void MorvaneEndpointPrivate::readingEnds()
{
    // Readings end in the reverse order of their beginning, so the last entry is the one that
    // ends.
    if (!readings.isEmpty())
        readings.removeLast();
    // May uncover an outer reading's client or go back to 0. The result can be ignored because
    // nothing is touched afterwards.
    announceCurrentClient();
}

// Takes a message through its stages in a fixed order: first frame, protocol frames, allowed
// names, read-only, the report of unbound names, the current client, and at last the base class,
// which hands it to the bindings. A stage that refuses the message returns, so no later stage
// learns of it.
void MorvaneEndpointPrivate::deliver(MvQtPeerConnection *connection, const QString &name, const MvQtValues &values)
{
    // Once every peer has sent its first frame, this costs one comparison per message.
    if (peersAwaitingFirstFrame > 0) {
        // Calls that waited for the greeting may be rejected here, and their
        // handlers may drop the peer or destroy the endpoint.
        const QPointer<MvQtPeerConnection> peer(connection);
        MvQtDeliveryGuard guard(this);
        noteFirstFrame(connection, name, values);
        if (!guard.isAlive() || !peer || !peer->isOpen())
            return;
    }
    // The endpoints' own frames reach no binding and no report of unbound
    // names; those of later versions are ignored.
    if (MvQtCallProtocol::isProtocolName(name)) {
        protocolFrameReceived(connection, name, values);
        return;
    }
    // Before anything looks at bindings: a name that is not allowed reaches
    // nothing and tells nothing about what is bound.
    if (!allowedNames.isEmpty() && !isAllowed(name))
        return;
    // Comes before the lookup and the dispatch, so a refused write neither counts as unbound nor
    // makes its sender the current client.
    if (readOnly && refusesWrite(name))
        return;
    // Remembers the last name found bound, which spares a registry lookup when a peer sends the
    // same name repeatedly. isSharedWith() compares only data pointers and so goes before the full
    // comparison. The entry holds for one registry generation; once that changes, even the same
    // name is looked up again.
    const bool knownBound =
        lastBoundGeneration == registry.generation() && (name.isSharedWith(lastBoundName) || name == lastBoundName);
    if (!knownBound) {
        if (registry.hasBindings(name)) {
            lastBoundName = name;
            lastBoundGeneration = registry.generation();
        } else {
            // Only a report: the message still goes on to the base class. Unbound names are not
            // remembered above, so each of their messages is looked up anew.
            reportUnbound(name);
        }
    }
    // Delivery has to happen between readingBegins() and readingEnds(), as last() needs an entry.
    Q_ASSERT(!readings.isEmpty());
    // The first message that gets this far marks the reading, so three messages in one read cause
    // at most one change to their sender here.
    if (!readings.last().dispatched) {
        readings.last().dispatched = true;
        if (!announceCurrentClient())
            return;
    }
    MorvanePluginPrivate::deliver(connection, name, values);
}

// The set grows to one more than the maximum, which also bounds the memory that a peer inventing
// names can use. If the maximum were 3, names one to three would get a warning each, the fourth
// would be inserted and trigger the closing message, and from then on the size of 4 would end
// every call at the first test.
void MorvaneEndpointPrivate::reportUnbound(const QString &name)
{
    if (reportedNames.size() > MaximumReportedNames || reportedNames.contains(name))
        return;
    reportedNames.insert(name);
    if (reportedNames.size() <= MaximumReportedNames) {
        qCWarning(lcMorvaneService).noquote()
            << "MorvaneEndpoint: nothing is bound to the message name" << quoted(name) << "(reported once per name)";
    } else {
        qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint:" << MaximumReportedNames
                                              << "message names reached nothing; further ones are not reported";
    }
}

// The endpoint

MorvaneEndpoint::MorvaneEndpoint(QObject *parent)
    : MorvanePlugin(*new MorvaneEndpointPrivate(this), parent)
{ }

MorvaneEndpoint::~MorvaneEndpoint()
{
    Q_D(MorvaneEndpoint);
    // The pending calls are children and go with the endpoint; a caller
    // waiting on one, a QML promise above all, must still hear that it ended.
    d->abandonCalls();
}

bool MorvaneEndpoint::isListening() const
{
    Q_D(const MorvaneEndpoint);
    return d->connectionManager->isListening();
}

int MorvaneEndpoint::port() const
{
    Q_D(const MorvaneEndpoint);
    // Zero stands for not listening, whatever the manager would report; announceServerState()
    // relies on it.
    return isListening() ? d->connectionManager->serverPort() : 0;
}

int MorvaneEndpoint::clientCount() const
{
    Q_D(const MorvaneEndpoint);
    return d->connectionManager->clientCount();
}

QVariantList MorvaneEndpoint::clientIdList() const
{
    Q_D(const MorvaneEndpoint);
    QVariantList ids;
    const QList<quint64> clientIds = d->connectionManager->clientIDs();
    ids.reserve(clientIds.size());
    for (quint64 id : clientIds)
        ids.append(QVariant::fromValue(qulonglong(id)));
    return ids;
}

bool MorvaneEndpoint::isConnected() const
{
    Q_D(const MorvaneEndpoint);
    return d->connected;
}

qulonglong MorvaneEndpoint::currentClient() const
{
    Q_D(const MorvaneEndpoint);
    return d->currentClient();
}

bool MorvaneEndpoint::syncOnConnect() const
{
    Q_D(const MorvaneEndpoint);
    return d->syncOnConnect;
}

void MorvaneEndpoint::setSyncOnConnect(bool sync)
{
    Q_D(MorvaneEndpoint);
    if (d->syncOnConnect == sync)
        return;
    d->syncOnConnect = sync;
    Q_EMIT syncOnConnectChanged();
}

qint64 MorvaneEndpoint::sendBufferLimit() const
{
    return limits().sendBufferLimit;
}

void MorvaneEndpoint::setSendBufferLimit(qint64 bytes)
{
    // A refused value leaves the old limit in place and emits nothing.
    if (bytes <= 0) {
        qCWarning(lcMorvaneService) << "MorvaneEndpoint::sendBufferLimit: refusing" << bytes
                                    << "bytes; the limit must be positive";
        return;
    }
    // Works on a copy of the whole set, so the other limits go back unchanged.
    MvQtLimits newLimits = limits();
    if (newLimits.sendBufferLimit == bytes)
        return;
    newLimits.sendBufferLimit = bytes;
    setLimits(newLimits);
    Q_EMIT sendBufferLimitChanged();
}

// Works in three steps: every id is converted before anything is sent, the ids without a
// connection are taken out, and the rest go to call(). With only client 3 connected, [3, 9, 12]
// sends to 3 and then reports "clients 9, 12".
void MorvaneEndpoint::sendTo(const QVariant &ids, const QString &name, const QVariant &a0, const QVariant &a1,
                             const QVariant &a2, const QVariant &a3, const QVariant &a4, const QVariant &a5,
                             const QVariant &a6, const QVariant &a7)
{
    Q_D(MorvaneEndpoint);
    QVariant target = ids;
    // A JavaScript array from QML can arrive wrapped in a QJSValue; unwrapped, it becomes a
    // QVariantList, and a number stays a number.
    if (target.userType() == qMetaTypeId<QJSValue>())
        target = target.value<QJSValue>().toVariant();
    const QVariantList entries = target.userType() == QMetaType::QVariantList ? target.toList() : QVariantList {target};
    QList<quint64> clientIds;
    clientIds.reserve(entries.size());
    for (const QVariant &entry : entries) {
        bool ok = false;
        // One entry that is no number abandons the whole message: [3, "x"] sends nothing, not even
        // to 3.
        const quint64 id = entry.toULongLong(&ok);
        if (!ok) {
            qCWarning(lcMorvaneService) << "MorvaneEndpoint::sendTo: not a client id:" << entry;
            return;
        }
        clientIds.append(id);
    }
    if (!isServer()) {
        qCWarning(lcMorvaneService, "MorvaneEndpoint::sendTo: not operating as a server");
        return;
    }
    // The ids that name no client are told, and the others still get it.
    QList<quint64> unknown;
    for (quint64 id : qAsConst(clientIds)) {
        if (!d->connectionManager->connection(id))
            unknown.append(id);
    }
    // Removed in a second pass, because the loop above is still iterating over clientIds.
    for (quint64 id : qAsConst(unknown))
        clientIds.removeAll(id);
    if (!clientIds.isEmpty())
        call(clientIds, name, a0, a1, a2, a3, a4, a5, a6, a7);
    if (unknown.isEmpty())
        return;
    QStringList texts;
    for (quint64 id : qAsConst(unknown))
        texts.append(QString::number(id));
    // The two-argument arg() replaces both places in one pass, so a message name that itself
    // contains "%2" stays as it is.
    const QString message = QStringLiteral("%1 not sent to %2: no such client")
                                .arg(MorvaneEndpointPrivate::quoted(name),
                                     (unknown.size() == 1 ? QStringLiteral("client ") : QStringLiteral("clients ")) +
                                         texts.join(QStringLiteral(", ")));
    qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint::sendTo:" << message;
    // Comes last, after the known clients were served, since a handler may do anything, even
    // destroy the endpoint.
    d->emitError(QAbstractSocket::HostNotFoundError, message);
}

void MorvaneEndpoint::classBegin()
{
    Q_D(MorvaneEndpoint);
    // QML calls this before it sets the properties. Until componentComplete(), appendObject() only
    // collects objects and setBroker() only stores the address.
    d->complete = false;
}

void MorvaneEndpoint::componentComplete()
{
    Q_D(MorvaneEndpoint);
    d->complete = true;
    // A copy, because handlers that run during binding may change the list. As complete is already
    // true, appendObject() binds such newcomers itself, and the copy keeps them from being bound
    // here a second time. An object destroyed meanwhile reads as null, which bindListed() skips
    // with a warning.
    const QList<QPointer<QObject>> objects = d->listed;
    MvQtDeliveryGuard guard(this);
    for (const QPointer<QObject> &object : objects) {
        d->bindListed(object);
        if (!guard.isAlive())
            return;
    }
}
