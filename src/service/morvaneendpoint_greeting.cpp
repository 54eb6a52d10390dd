// SPDX-License-Identifier: BSD-3-Clause
#include "service/morvaneendpoint.h"
#include "service/morvaneendpoint_p.h"

#include "logging/mvqtlogging.h"
#include "metaobject/mvqtdeliveryguard.h"
#include "serialization/mvqtabstractsignalserializer.h"
#include "service/morvanependingcall.h"
#include "service/mvqtcallanswer.h"
#include "service/mvqtcallprotocol.h"
#include "transport/mvqttcpconnectionmanager.h"

#include <utility>

// The greeting: the first frame on every connection, both roles, says which
// protocol version and features this endpoint speaks, and the peer's first
// frame says the same of it. An element of 2.0 or 2.1 never greets; its
// first frame is an ordinary message, or it stays silent, and after
// GreetingTimeoutMs the endpoint takes it for one.

void MorvaneEndpointPrivate::expectGreeting(MvQtPeerConnection *connection)
{
    const quint64 peer = connection->clientId();
    // Clears what an earlier connection under this id left behind: the server's id is 0, so a
    // reconnect can meet its old entry here. It has to run before the reference below is taken,
    // since erasing from the hash could leave that reference dangling.
    forgetPeer(peer);
    PeerCalls &calls = peers[peer];
    // Counts the entries whose speaks is still Unknown; greetingSettled() or forgetPeer() takes
    // this one off again, whichever comes first.
    ++peersAwaitingFirstFrame;
    calls.greetingTimerId = startTimer(MorvaneEndpoint::GreetingTimeoutMs);
    greetingTimers.insert(calls.greetingTimerId, peer);
}

bool MorvaneEndpointPrivate::noteFirstFrame(MvQtPeerConnection *connection, const QString &name,
                                            const MvQtValues &values)
{
    const auto it = peers.find(connection->clientId());
    // A peer is settled once per connection: a greeting that comes after an ordinary message or
    // after the timeout changes nothing, and the peer stays Legacy.
    if (it == peers.end() || it->speaks != PeerCalls::Unknown)
        return false;
    const bool hello = name == MvQtCallProtocol::helloName();
    if (hello) {
        // Set before greetingSettled() runs, because that reads speaks and answersCalls to decide
        // whether the waiting calls are sent or failed.
        it->speaks = PeerCalls::Greeted;
        it->features = values[1].toMap();
        it->answersCalls = it->features.value(MvQtCallProtocol::callsFeature()).toBool();
    } else {
        it->speaks = PeerCalls::Legacy;
    }
    greetingSettled(connection->clientId());
    return hello;
}

bool MorvaneEndpointPrivate::peerSpeaks(MvQtPeerConnection *connection, const QString &feature) const
{
    const auto it = peers.constFind(connection->clientId());
    // A feature missing from the map gives an invalid QVariant, which converts to false.
    return it != peers.constEnd() && it->speaks == PeerCalls::Greeted && it->features.value(feature).toBool();
}

void MorvaneEndpointPrivate::greetingTimedOut(quint64 peer)
{
    const auto it = peers.find(peer);
    if (it == peers.end() || it->speaks != PeerCalls::Unknown)
        return;
    it->speaks = PeerCalls::Legacy;
    greetingSettled(peer);
}

// Needs speaks to be set to something other than Unknown already, and runs once per entry, or the
// count of awaited peers would drop too far.
void MorvaneEndpointPrivate::greetingSettled(quint64 peer)
{
    auto it = peers.find(peer);
    Q_ASSERT(it != peers.end());
    --peersAwaitingFirstFrame;
    if (it->greetingTimerId) {
        killTimer(it->greetingTimerId);
        greetingTimers.remove(it->greetingTimerId);
        // Zero tells forgetPeer() that no timer is left to kill.
        it->greetingTimerId = 0;
    }
    const bool speaksCalls = it->speaks == PeerCalls::Greeted && it->answersCalls;
    // Calls made before the greeting waited for it, so that a peer that
    // speaks none never sees them.
    const QList<qint32> waiting = it->outgoing.keys();
    MvQtDeliveryGuard guard(this);
    for (qint32 id : waiting) {
        if (!guard.isAlive())
            return;
        // Looked up afresh on each turn, as settling a call may run handlers that change the
        // table. With calls 1, 2 and 3 waiting, a handler of 1 that leads to forgetPeer() ends the
        // loop here; 2 and 3 were failed there.
        it = peers.find(peer);
        if (it == peers.end())
            return;
        const auto call = it->outgoing.find(id);
        if (call == it->outgoing.end() || call->sent)
            continue;
        QString why;
        // When sending fails, why holds the reason and the call is failed below.
        if (speaksCalls && sendCall(peer, id, *call, &why))
            continue;
        if (speaksCalls) {
            settleCall(peer, id, false, QVariant(), MvQtCallProtocol::unsendableError(),
                       QStringLiteral("the arguments of %1 cannot be sent: %2").arg(quoted(call->name), why));
        } else {
            settleCall(peer, id, false, QVariant(), MvQtCallProtocol::unsupportedError(),
                       QStringLiteral("the peer does not answer calls (it is an element of Morvane 2.0 or 2.1)"));
        }
    }
}

void MorvaneEndpointPrivate::forgetPeer(quint64 peer)
{
    const auto it = peers.find(peer);
    if (it == peers.end())
        return;
    // Copied out and erased first, so that code run by the cancelled answers and failed calls
    // finds the peer gone, and the loops below walk a copy that such code cannot change.
    PeerCalls calls = *it;
    peers.erase(it);
    if (calls.speaks == PeerCalls::Unknown)
        --peersAwaitingFirstFrame;
    if (calls.greetingTimerId) {
        killTimer(calls.greetingTimerId);
        greetingTimers.remove(calls.greetingTimerId);
    }
    for (MvQtCallAnswer *answer : qAsConst(calls.answering))
        answer->cancel();
    // Never sent again after a reconnect: the caller cannot know whether the
    // peer ran it.
    MvQtDeliveryGuard guard(this);
    for (const OutgoingCall &call : qAsConst(calls.outgoing)) {
        if (!guard.isAlive())
            return;
        if (call.call)
            call.call->fail(MvQtCallProtocol::disconnectedError(),
                            QStringLiteral("the connection was lost before %1 answered").arg(quoted(call.name)));
    }
}

void MorvaneEndpointPrivate::abandonCalls()
{
    // The table is swapped for an empty one, so code that runs from fail() finds no peers. Timers
    // and answers of all peers are dealt with before the first call fails.
    const QHash<quint64, PeerCalls> abandoned = std::exchange(peers, {});
    for (const PeerCalls &calls : abandoned) {
        if (calls.greetingTimerId)
            killTimer(calls.greetingTimerId);
        for (MvQtCallAnswer *answer : calls.answering)
            answer->cancel();
    }
    greetingTimers.clear();
    peersAwaitingFirstFrame = 0;
    for (const PeerCalls &calls : abandoned) {
        for (const OutgoingCall &call : calls.outgoing) {
            if (call.call)
                call.call->fail(MvQtCallProtocol::disconnectedError(),
                                QStringLiteral("the endpoint was destroyed before %1 answered").arg(quoted(call.name)));
        }
    }
}

MvQtPeerConnection *MorvaneEndpointPrivate::peerConnection(quint64 peer) const
{
    // Id 0 is the server; until connected is set the result is null, even if a server connection
    // object exists.
    if (peer == 0)
        return connected ? serverConnection : nullptr;
    return connectionManager->connection(peer);
}

bool MorvaneEndpointPrivate::mayBindName(const QString &name)
{
    if (!MvQtCallProtocol::isProtocolName(name))
        return true;
    qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint: refusing to bind the message name" << quoted(name)
                                          << "- names that start with \"@\" are the protocol's";
    return false;
}
