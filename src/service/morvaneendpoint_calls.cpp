// SPDX-License-Identifier: BSD-3-Clause
#include "service/morvaneendpoint.h"
#include "service/morvaneendpoint_p.h"

#include "logging/mvqtlogging.h"
#include "metaobject/mvqtdeliveryguard.h"
#include "metaobject/mvqtmetaobject.h"
#include "serialization/mvqtabstractsignalserializer.h"
#include "service/morvanependingcall.h"
#include "service/mvqtcallanswer.h"
#include "service/mvqtcallprotocol.h"
#include "transport/mvqttcpconnectionmanager.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaMethod>
#include <QtCore/QThread>
#include <QtCore/QTimerEvent>
#include <QtQml/QJSEngine>
#include <QtQml/QQmlEngine>

// Calls with results: the caller's pending calls and their clocks, and the
// callee's side, which invokes what a message of the name would invoke and
// answers with its return value.

namespace {

// Functions, promises and errors of the engine that runs the document.
const char helperScript[] = R"((function () {
    function messageOf(e) {
        return e !== null && typeof e === "object" && e.message !== undefined ? String(e.message) : String(e)
    }
    return {
        invoke: function (f, self, args) {
            try {
                var v = f.apply(self, args)
                var thenable = v !== null && (typeof v === "object" || typeof v === "function")
                    && typeof v.then === "function"
                return { ok: true, value: v, thenable: thenable }
            } catch (e) {
                return { ok: false, message: messageOf(e) }
            }
        },
        settle: function (v, answer) {
            try {
                v.then(function (r) { answer.fulfil(r) }, function (e) { answer.fail(messageOf(e)) })
            } catch (e) {
                answer.fail(messageOf(e))
            }
        },
        deferred: function () {
            var r = {}
            r.promise = new Promise(function (resolve, reject) { r.resolve = resolve; r.reject = reject })
            return r
        },
        error: function (code, message) {
            var e = new Error(message)
            e.code = code
            return e
        }
    }
})())";

// A JavaScript array or object as a plain list or map, as messages send it.
QVariant portable(const QVariant &value)
{
    // Only a variant that wraps a QJSValue is unwrapped. Every other value, an invalid one
    // included, passes through as it is.
    return value.userType() == qMetaTypeId<QJSValue>() ? value.value<QJSValue>().toVariant() : value;
}

// The leading valid values, as a message would send them.
QVariantList leadingValues(std::initializer_list<const QVariant *> values)
{
    QVariantList list;
    for (const QVariant *value : values) {
        // An invalid value ends the list even if valid ones follow: 5, invalid, 7 gives just [5],
        // because the wire format has no way to mark a gap.
        if (!value->isValid())
            break;
        list.append(portable(*value));
    }
    return list;
}

// Methods that a QML document declares live in a meta-object that the
// engine built, which has no static metacall function of moc's.
bool declaredByScript(const QMetaObject *meta, int index)
{
    // Goes from the most derived class upwards. methodOffset() is the index of a class's first own
    // method, so the first class whose offset is not above the index is the one that declares it.
    // With offsets 9 and 5, index 6 skips the derived class and stops at its base.
    for (const QMetaObject *m = meta; m; m = m->superClass()) {
        if (index >= m->methodOffset())
            return m->d.static_metacall == nullptr;
    }
    return false;
}

// What one binding did. The outcome says which fields count: value for Returned, thenable and
// engine for Thenable, code and message for Threw. In answerCall() an empty code also stands for
// "nothing has thrown yet".
struct Invocation
{
    enum Outcome { Returned, Thenable, Threw };
    Outcome outcome = Returned;
    QVariant value;
    QJSValue thenable;
    QJSEngine *engine = nullptr; // the thenable's
    QString code;
    QString message;
};

// The default code is for errors that a script threw. invokeNative() passes invalidError() instead
// when the method could not be run with these arguments.
Invocation threw(const QString &message, const QString &code = MvQtCallProtocol::thrownError())
{
    Invocation result;
    result.outcome = Invocation::Threw;
    result.code = code;
    result.message = message;
    return result;
}

// Runs the method as a property of the object's script wrapper, so that its thrown error and its
// promise both stay visible. A native invocation would give neither in a usable form.
Invocation invokeScript(QJSEngine *engine, const QJSValue &helpers, QObject *object, const QMetaMethod &method,
                        const QVariant *arguments, int count)
{
    const QJSValue self = engine->toScriptValue(QVariant::fromValue(object));
    const QJSValue function = self.property(QString::fromLatin1(method.name()));
    QJSValue list = engine->newArray(uint(method.parameterCount()));
    // The list has one entry for each declared parameter: missing arguments become invalid
    // variants, and arguments beyond the parameter count are dropped. Three arguments to a method
    // of two parameters pass only the first two.
    for (int i = 0; i < method.parameterCount(); ++i)
        list.setProperty(quint32(i), engine->toScriptValue(i < count ? arguments[i] : QVariant()));
    // The helper catches what the function throws and returns it as a plain object, so the ok
    // property is what tells failure from success here.
    const QJSValue outcome = helpers.property(QStringLiteral("invoke")).call({function, self, list});
    if (!outcome.property(QStringLiteral("ok")).toBool())
        return threw(outcome.property(QStringLiteral("message")).toString());
    Invocation result;
    const QJSValue value = outcome.property(QStringLiteral("value"));
    if (outcome.property(QStringLiteral("thenable")).toBool()) {
        result.outcome = Invocation::Thenable;
        // Kept as a QJSValue: toVariant() would lose the then function that answerCall() still has
        // to call through the settle helper.
        result.thenable = value;
        result.engine = engine;
    } else {
        result.value = value.toVariant();
    }
    return result;
}

// What QMetaObject::invokeMethod() would do with the arguments converted to
// the slot's own parameter types, and its return value kept.
Invocation invokeNative(QObject *object, const QMetaMethod &method, const QVariant *arguments, int count)
{
    // These hold the storage that the generic arguments below point into, so they must stay in
    // scope until invoke() has returned.
    QVariant converted[MvQtAbstractSignalSerializer::MaximumArguments];
    QGenericArgument passed[MvQtAbstractSignalSerializer::MaximumArguments];
    for (int i = 0; i < method.parameterCount(); ++i) {
        const int type = method.parameterType(i);
        if (type == QMetaType::QVariant) {
            converted[i] = i < count ? arguments[i] : QVariant();
        } else if (i >= count) {
            // A missing argument becomes a default-constructed value of the parameter's type, such
            // as 0 for an int.
            converted[i] = QVariant(type, nullptr);
        } else {
            converted[i] = arguments[i];
            if (!converted[i].convert(type))
                return threw(QStringLiteral("argument %1 cannot be converted to %2")
                                 .arg(i + 1)
                                 .arg(QString::fromLatin1(QMetaType::typeName(type))),
                             MvQtCallProtocol::invalidError());
        }
        // A QVariant parameter needs the address of the variant itself. Any other type needs the
        // address of the data inside it, which is why the conversion above must already have
        // produced exactly that type.
        passed[i] = type == QMetaType::QVariant ? Q_ARG(QVariant, converted[i])
                                                : QGenericArgument(QMetaType::typeName(type), converted[i].constData());
    }
    Invocation result;
    QGenericReturnArgument returned;
    const int returnType = method.returnType();
    if (returnType == QMetaType::QVariant) {
        returned = Q_RETURN_ARG(QVariant, result.value);
    } else if (returnType != QMetaType::Void && returnType != QMetaType::UnknownType) {
        // Allocates a default value of the return type, and the method then writes its result
        // straight into that storage. The type must match the one the method declares.
        result.value = QVariant(returnType, nullptr);
        returned = QGenericReturnArgument(method.typeName(), result.value.data());
    }
    // An object of another thread runs the method there while this thread waits, so that the
    // return value and the argument storage are still valid when it writes and reads them. The
    // blocking type must not be used within one thread, where it would deadlock.
    const Qt::ConnectionType type =
        object->thread() == QThread::currentThread() ? Qt::DirectConnection : Qt::BlockingQueuedConnection;
    // Arguments past the parameter count are still default-constructed, and a generic argument
    // without a name marks the end of the list for invoke().
    if (!method.invoke(object, type, returned, passed[0], passed[1], passed[2], passed[3], passed[4], passed[5],
                       passed[6], passed[7]))
        return threw(QStringLiteral("it could not be invoked"), MvQtCallProtocol::invalidError());
    return result;
}

} // namespace

// The caller

MorvanePendingCall *MorvaneEndpointPrivate::startCall(quint64 peer, const QString &rawName,
                                                      const QVariantList &arguments)
{
    // Every path returns a pending call, never null. A refusal is reported through failLater() on
    // it, since callers such as promiseFor() connect to its signals only after this function has
    // returned.
    Q_Q(MorvaneEndpoint);
    const QString name = MvQtMetaObject::messageName(rawName);
    auto *call = new MorvanePendingCall(name, q);
    MvQtPeerConnection *connection = peerConnection(peer);
    if (!connection || !connection->isOpen()) {
        call->failLater(MvQtCallProtocol::disconnectedError(),
                        peer == 0 ? QStringLiteral("not connected to a server")
                                  : QStringLiteral("client %1 is not connected").arg(peer));
        return call;
    }
    if (name.isEmpty() || MvQtCallProtocol::isProtocolName(name) ||
        arguments.size() > MvQtCallProtocol::MaximumArguments) {
        call->failLater(MvQtCallProtocol::invalidError(),
                        QStringLiteral("a call needs a name that does not start with \"@\" and at most %1 arguments")
                            .arg(MvQtCallProtocol::MaximumArguments));
        return call;
    }
    const auto it = peers.find(peer);
    // A peer that has not greeted yet gets the benefit of the doubt, and one that has must have
    // said that it answers calls. A peer without an entry, or in the Legacy state, is refused.
    const bool speaks = it != peers.end() &&
        (it->speaks == PeerCalls::Unknown || (it->speaks == PeerCalls::Greeted && it->answersCalls));
    if (!speaks) {
        call->failLater(MvQtCallProtocol::unsupportedError(),
                        QStringLiteral("the peer does not answer calls (it is an element of Morvane 2.0 or 2.1)"));
        return call;
    }
    // The limit covers calls already written and calls still held back for the greeting, as both
    // are in outgoing.
    if (it->outgoing.size() >= MorvaneEndpoint::MaximumCallsInFlight) {
        call->failLater(MvQtCallProtocol::busyError(),
                        QStringLiteral("%1 calls are under way on this connection already")
                            .arg(MorvaneEndpoint::MaximumCallsInFlight));
        return call;
    }
    // Ids wrap to 1 after the largest qint32, which avoids signed overflow, and skip those still
    // in use: after 2147483647 comes 1, or 2 while call 1 is unanswered. The limit above keeps
    // outgoing small, so a free id is found.
    qint32 id = it->lastCallId;
    do {
        id = id == std::numeric_limits<qint32>::max() ? 1 : id + 1;
    } while (it->outgoing.contains(id));
    it->lastCallId = id;

    OutgoingCall record;
    record.call = call;
    record.name = name;
    record.arguments = arguments;
    // For a peer still in the Unknown state the call is only recorded, with its arguments kept.
    // For a greeted one the frame is written before the record is inserted, so arguments that
    // cannot be sent leave nothing behind.
    if (it->speaks == PeerCalls::Greeted) {
        QString why;
        if (!sendCall(peer, id, record, &why)) {
            call->failLater(MvQtCallProtocol::unsendableError(),
                            QStringLiteral("the arguments of %1 cannot be sent: %2").arg(quoted(name), why));
            return call;
        }
    }
    // A timeout of 0 leaves due at its default and the call waits without a limit. Otherwise the
    // clock also runs for a call that is held back, so time spent waiting for the greeting counts.
    if (callTimeout > 0) {
        if (!callClock.isValid())
            callClock.start();
        // An absolute time on callClock: a call started at 4000 ms with a timeout of 5000 ms is
        // due at 9000. Changing the timeout later does not move it.
        record.due = callClock.elapsed() + callTimeout;
        record.timeoutMs = callTimeout;
        armCallTimer(record.due);
    }
    it->outgoing.insert(id, record);
    return call;
}

// Returns false and sets why when the arguments cannot be sent, leaving the call's record as it
// was. On success the record is marked as sent and gives up its arguments, which are not needed
// again.
bool MorvaneEndpointPrivate::sendCall(quint64 peer, qint32 id, OutgoingCall &call, QString *why)
{
    // The id takes the first place, so argument i travels at position i + 1. startCall() has
    // already limited the number of arguments.
    QVariant values[MvQtAbstractSignalSerializer::MaximumArguments] = {id};
    for (int i = 0; i < call.arguments.size(); ++i)
        values[i + 1] = call.arguments.at(i);
    // The frame name of the last call is kept, so repeated calls of one name do not encode it
    // again. The test for shared string data comes first because it avoids comparing the
    // characters.
    if (!call.name.isSharedWith(lastCallName) && call.name != lastCallName) {
        lastCallName = call.name;
        lastCallFrameName = QByteArray("@call:") + call.name.toUtf8();
    }
    const QByteArray frame = acceptedFrame(lastCallFrameName, values, why);
    if (frame.isEmpty())
        return false;
    // callTimedOut() reads this to decide whether the peer has anything to cancel.
    call.sent = true;
    call.arguments.clear();
    if (MvQtPeerConnection *connection = peerConnection(peer))
        connection->write(frame);
    return true;
}

// The single place where a recorded call ends, whether by reply, error or timeout. An unknown id
// is ignored, which is how an answer that arrives after the timeout is dropped.
void MorvaneEndpointPrivate::settleCall(quint64 peer, qint32 id, bool ok, const QVariant &result, const QString &code,
                                        const QString &message)
{
    const auto it = peers.find(peer);
    if (it == peers.end())
        return;
    const auto found = it->outgoing.find(id);
    if (found == it->outgoing.end())
        return;
    // Copied and erased before anyone is told: handlers of the result may start new calls or
    // change peers, which would invalidate the iterator, and a second answer with this id must
    // find nothing.
    const OutgoingCall call = *found;
    it->outgoing.erase(found);
    // The timer stays: when it fires for nothing, it waits for the next one.
    if (!call.call)
        return;
    if (ok)
        call.call->finish(result);
    else
        call.call->fail(code, message);
}

void MorvaneEndpointPrivate::callTimedOut(quint64 peer, qint32 id)
{
    const auto it = peers.find(peer);
    if (it == peers.end() || !it->outgoing.contains(id))
        return;
    const OutgoingCall call = it->outgoing.value(id);
    // A call that was never written needs no cancel frame, since the peer does not know its id.
    if (call.sent) {
        // The peer may still be working on it; it need not answer now.
        QVariant values[MvQtAbstractSignalSerializer::MaximumArguments] = {id};
        if (MvQtPeerConnection *connection = peerConnection(peer))
            connection->write(serializer->serialize(QByteArray("@cancel"), values));
    }
    settleCall(peer, id, false, QVariant(), MvQtCallProtocol::timeoutError(),
               QStringLiteral("%1 did not answer within %2 ms").arg(quoted(call.name)).arg(call.timeoutMs));
}

// One timer serves the calls of all peers and is set for the earliest due time. A call due at 9000
// leaves a timer set for 7000 alone, while one due at 6000 replaces it.
void MorvaneEndpointPrivate::armCallTimer(qint64 due)
{
    if (callTimerId && callTimerDue <= due)
        return;
    if (callTimerId)
        killTimer(callTimerId);
    callTimerDue = due;
    // A due time already past gives 0, and one too far off for an int is cut to the largest int.
    // Firing early does no harm, as callTimerFired() expires only what is due and arms the timer
    // again.
    callTimerId = startTimer(int(qBound<qint64>(0, due - callClock.elapsed(), std::numeric_limits<int>::max())),
                             Qt::PreciseTimer);
}

void MorvaneEndpointPrivate::callTimerFired()
{
    // QObject timers repeat, so this one is stopped first. Clearing the id also lets
    // armCallTimer() start a new one, from a handler below or at the end.
    killTimer(callTimerId);
    callTimerId = 0;
    const qint64 now = callClock.elapsed();
    // Collected first and timed out afterwards, because callTimedOut() erases from the tables
    // walked here and runs handlers that may change them further.
    QVector<QPair<quint64, qint32>> expired;
    for (auto peer = peers.cbegin(); peer != peers.cend(); ++peer) {
        for (auto call = peer->outgoing.cbegin(); call != peer->outgoing.cend(); ++call) {
            // A negative due time marks a call without a timeout.
            if (call->due >= 0 && call->due <= now)
                expired.append(qMakePair(peer.key(), call.key()));
        }
    }
    // A handler of a failed call may delete the endpoint. After that no member may be touched, so
    // the guard is asked after each call.
    MvQtDeliveryGuard guard(this);
    for (const auto &call : qAsConst(expired)) {
        callTimedOut(call.first, call.second);
        if (!guard.isAlive())
            return;
    }
    // Searched afresh after the handlers have run, since they may have started or settled calls.
    // If one of them has armed the timer already, armCallTimer() keeps the earlier time.
    qint64 next = -1;
    for (const PeerCalls &peer : qAsConst(peers)) {
        for (const OutgoingCall &call : peer.outgoing) {
            if (call.due >= 0 && (next < 0 || call.due < next))
                next = call.due;
        }
    }
    if (next >= 0)
        armCallTimer(next);
}

QJSValue MorvaneEndpointPrivate::scriptHelpers(QJSEngine *engine)
{
    // A QJSValue can be used only with the engine that made it, so the helpers are evaluated again
    // when a different engine asks. Only those of the latest engine are kept.
    if (helperEngine != engine) {
        helperEngine = engine;
        helpers = engine->evaluate(QString::fromLatin1(helperScript));
        Q_ASSERT(!helpers.isError());
    }
    return helpers;
}

// Ties a call to a new JavaScript promise and hands the call's lifetime to its own signals.
// Without an engine it returns an undefined value, though the call itself has already been started
// and goes on.
QJSValue MorvaneEndpointPrivate::promiseFor(MorvanePendingCall *call)
{
    Q_Q(MorvaneEndpoint);
    QJSEngine *engine = qjsEngine(q);
    if (!engine) {
        qCWarning(lcMorvaneService, "MorvaneEndpoint: a call from QML needs the endpoint to be made by a QML engine");
        return QJSValue();
    }
    const QJSValue scripts = scriptHelpers(engine);
    const QJSValue deferred = scripts.property(QStringLiteral("deferred")).call();
    // The call can outlive the engine, and then its end must not reach into script values any
    // more.
    const QPointer<QJSEngine> alive(engine);
    QJSValue resolve = deferred.property(QStringLiteral("resolve"));
    QJSValue reject = deferred.property(QStringLiteral("reject"));
    QObject::connect(call, &MorvanePendingCall::finished, call, [alive, resolve, call](const QVariant &result) mutable {
        if (alive)
            resolve.call({alive->toScriptValue(result)});
        // Deferred because the call is still emitting the signal that runs this handler.
        call->deleteLater();
    });
    QObject::connect(call, &MorvanePendingCall::failed, call,
                     [alive, reject, scripts, call](const QString &code, const QString &message) mutable {
                         // The promise is rejected with a JavaScript Error that carries the code
                         // as a property, so scripts can tell a timeout from a refusal without
                         // reading the message.
                         if (alive)
                             reject.call({scripts.property(QStringLiteral("error")).call({code, message})});
                         call->deleteLater();
                     });
    return deferred.property(QStringLiteral("promise"));
}

// The callee

void MorvaneEndpointPrivate::handleProtocolFrame(MvQtPeerConnection *connection, const QString &name,
                                                 const MvQtValues &values)
{
    // Tested as a prefix, unlike the other frames, because the called name is part of the frame
    // name: "@call:add" calls "add".
    if (name.startsWith(MvQtCallProtocol::callPrefix())) {
        answerCall(connection, name, values);
        return;
    }
    qint32 id = 0;
    const quint64 peer = connection->clientId();
    if (name == MvQtCallProtocol::replyName()) {
        // Replies and errors refer to ids this side chose, in outgoing. Calls and cancels refer to
        // ids the peer chose, in answering. The same number can therefore be in use in both
        // directions at once.
        if (MvQtCallProtocol::readCallId(values[0], &id))
            settleCall(peer, id, true, values[1], QString(), QString());
    } else if (name == MvQtCallProtocol::errorName()) {
        if (MvQtCallProtocol::readCallId(values[0], &id)) {
            const QString code = values[1].toString();
            // An error without a code still ends the call as failed, with "failed" in its place.
            settleCall(peer, id, false, QVariant(), code.isEmpty() ? QStringLiteral("failed") : code,
                       values[2].toString());
        }
    } else if (name == MvQtCallProtocol::cancelName()) {
        const auto it = peers.find(peer);
        if (it != peers.end() && MvQtCallProtocol::readCallId(values[0], &id)) {
            // Only calls that wait for a promise are in this table. The script is not stopped, but
            // answerSettled() will send nothing for it.
            if (MvQtCallAnswer *answer = it->answering.take(id))
                answer->cancel();
        }
    }
    // Any other protocol frame is of a later version: ignored, never fatal.
}

// Checks the call, runs the bindings and then sends a reply or an error, or leaves that to
// answerSettled() when the result is a promise. The checks come first, so a refused call runs no
// slot.
void MorvaneEndpointPrivate::answerCall(MvQtPeerConnection *connection, const QString &frameName,
                                        const MvQtValues &values)
{
    qint32 id = 0;
    // Without a readable id there is nothing an error could refer to, so no answer is sent.
    if (!MvQtCallProtocol::readCallId(values[0], &id))
        return;
    const QString name = frameName.mid(MvQtCallProtocol::callPrefix().size());
    const quint64 peer = connection->clientId();
    // Every connection greeted when it began; one that did not is known as
    // an earlier element's, counted nowhere.
    if (!peers.contains(peer))
        peers[peer].speaks = PeerCalls::Legacy;
    // Counts only calls whose promise is still open, as the others are answered before this
    // function returns.
    if (peers[peer].answering.size() >= MorvaneEndpoint::MaximumCallsInFlight) {
        sendError(connection, id, MvQtCallProtocol::busyError(),
                  QStringLiteral("%1 calls are being answered on this connection already")
                      .arg(MorvaneEndpoint::MaximumCallsInFlight));
        return;
    }
    // An empty list of allowed names allows every name.
    if (!allowedNames.isEmpty() && !isAllowed(name)) {
        sendError(connection, id, MvQtCallProtocol::refusedError(),
                  QStringLiteral("%1 is not among the names the peer allows").arg(quoted(name)));
        return;
    }
    // What a message of the name would invoke: nothing when a property is
    // bound under it.
    const QList<SlotBinding> bindings = registry.slotBindings(name);
    if (bindings.isEmpty() || !registry.propertyBindings(name).isEmpty()) {
        sendError(connection, id, MvQtCallProtocol::unboundError(),
                  QStringLiteral("nothing callable is bound to %1").arg(quoted(name)));
        return;
    }
    Q_ASSERT(!readings.isEmpty());
    if (!readings.last().dispatched) {
        // Marked before the announcement and before any slot runs, so the client is announced at
        // most once for this reading.
        readings.last().dispatched = true;
        if (!announceCurrentClient())
            return;
    }
    // The call id comes first; the arguments are the valid values after it.
    const QVariant *arguments = values.data() + 1;
    int argumentCount = 0;
    while (argumentCount < MvQtCallProtocol::MaximumArguments && arguments[argumentCount].isValid())
        ++argumentCount;

    // Every binding in order, as a message would; the last one's return
    // value is the result, as with a Qt signal that has a return value.
    const QPointer<MvQtPeerConnection> caller(connection);
    MvQtDeliveryGuard guard(this);
    Invocation last;
    Invocation firstThrown;
    for (const SlotBinding &binding : bindings) {
        // The list of bindings is a copy, and an earlier slot may have unbound an object that is
        // still in it. This test must come before the object is used.
        if (!registry.isBound(binding.object))
            continue;
        const int index = callableIndex(binding.object, binding.method);
        if (index < 0)
            continue;
        const QMetaObject *meta = binding.object->metaObject();
        const QMetaMethod method = meta->method(index);
        QJSEngine *engine = qjsEngine(binding.object);
        if (engine && declaredByScript(meta, index))
            last = invokeScript(engine, scriptHelpers(engine), binding.object, method, arguments, argumentCount);
        else
            last = invokeNative(binding.object, method, arguments, argumentCount);
        if (!guard.isAlive())
            return;
        // The first error is kept and the remaining bindings still run. If the second of three
        // throws and the third returns 7, the caller gets the second one's error and not the 7.
        if (last.outcome == Invocation::Threw && firstThrown.code.isEmpty())
            firstThrown = last;
    }
    if (!caller || !caller->isOpen())
        return;
    if (!firstThrown.code.isEmpty()) {
        sendError(caller, id, firstThrown.code, firstThrown.message);
    } else if (last.outcome == Invocation::Thenable) {
        QJSEngine *engine = last.engine;
        auto *answer = new MvQtCallAnswer(peer, id, name, this);
        // The answer is handed to a script below. Without this the engine's garbage collector
        // could come to own an object that the answering table still points to.
        QQmlEngine::setObjectOwnership(answer, QQmlEngine::CppOwnership);
        QObject::connect(answer, &MvQtCallAnswer::settled, this, &MorvaneEndpointPrivate::answerSettled);
        // Must come before the settle helper is called: a thenable may call back at once, and
        // answerSettled() drops an answer that it does not find in this table.
        peers[peer].answering.insert(id, answer);
        const QJSValue scripts = scriptHelpers(engine);
        scripts.property(QStringLiteral("settle"))
            .call({last.thenable, engine->toScriptValue(QVariant::fromValue<QObject *>(answer))});
    } else {
        sendReply(caller, id, name, last.value);
    }
}

// The lookup by signature is done once for each object and method name. A failed lookup is
// remembered too, as -1, and answerCall() skips that binding.
int MorvaneEndpointPrivate::callableIndex(QObject *object, const QByteArray &method)
{
    const QPair<QObject *, QByteArray> key(object, method);
    const auto known = callableIndexes.constFind(key);
    if (known != callableIndexes.constEnd())
        return *known;
    const QMetaObject *meta = object->metaObject();
    const QList<QByteArray> types = registry.slotParameterTypes(meta, method);
    // indexOfMethod() wants the full signature without spaces, such as "add(int,int)" for a method
    // "add" with two int parameters.
    const QByteArray signature = method + '(' + types.join(',') + ')';
    const int index = meta->indexOfMethod(signature.constData());
    callableIndexes.insert(key, index);
    return index;
}

void MorvaneEndpointPrivate::answerSettled(MvQtCallAnswer *answer, bool fulfilled, const QVariant &value)
{
    // Not deleted yet: the script that settled it is still on the stack.
    answer->deleteLater();
    // Also catches a second settling of the same answer, as the first one marks it as cancelled
    // just below. A thenable that calls back and then throws would settle twice.
    if (answer->isCancelled())
        return;
    answer->cancel();
    const auto it = peers.find(answer->peer());
    // The peer may have disconnected, or used the same id for a newer call whose answer has
    // replaced this one. Comparing the pointers keeps an old result from answering the new call.
    if (it == peers.end() || it->answering.value(answer->callId()) != answer)
        return;
    it->answering.remove(answer->callId());
    // Looked up again rather than remembered, because any amount of time may have passed since the
    // call came in.
    MvQtPeerConnection *connection = peerConnection(answer->peer());
    if (!connection || !connection->isOpen())
        return;
    if (fulfilled)
        sendReply(connection, answer->callId(), answer->name(), value);
    else
        sendError(connection, answer->callId(), MvQtCallProtocol::thrownError(), value.toString());
}

// Sends exactly one frame for the call: the result, or an error in its place if the result cannot
// be sent. The caller thus does not have to wait for its timeout.
void MorvaneEndpointPrivate::sendReply(MvQtPeerConnection *connection, qint32 id, const QString &name,
                                       const QVariant &result)
{
    // The result of a void method is an invalid variant, and the values end at the first invalid
    // one, so such a reply carries the id alone.
    QVariant values[MvQtAbstractSignalSerializer::MaximumArguments] = {id, portable(result)};
    QString why;
    const QByteArray frame = acceptedFrame(QByteArrayLiteral("@reply"), values, &why);
    if (frame.isEmpty()) {
        // Never sent as it is: the caller would drop this endpoint for it.
        qCWarning(lcMorvaneService).noquote()
            << "MorvaneEndpoint: the result of" << quoted(name) << "cannot be sent:" << why << "- the caller is told";
        sendError(connection, id, MvQtCallProtocol::unsendableError(),
                  QStringLiteral("the result of %1 cannot be sent: %2").arg(quoted(name), why));
        return;
    }
    connection->write(frame);
}

void MorvaneEndpointPrivate::sendError(MvQtPeerConnection *connection, qint32 id, const QString &code,
                                       const QString &message)
{
    // A peer-chosen name in the message is cut already; so is the length.
    const QVariant values[MvQtAbstractSignalSerializer::MaximumArguments] = {id, code, message.left(1024)};
    // Does not go through acceptedFrame(): an id and short texts need no trial reading, and
    // sendReply() relies on this as its way out when that function refuses a result.
    connection->write(serializer->serialize(QByteArray("@error"), values));
}

// Serializes the values and returns the frame only if a receiver would take it. Otherwise it
// returns an empty array and sets why, so callers test for emptiness before they write.
QByteArray MorvaneEndpointPrivate::acceptedFrame(const QByteArray &utf8Name, const QVariant *values, QString *why) const
{
    bool scalars = true;
    for (int i = 0; i < MvQtAbstractSignalSerializer::MaximumArguments && values[i].isValid(); ++i) {
        // Turns false at the first value that is not a scalar and stays so. From there on each
        // value is checked: in id, text, list, number, the list and the number are.
        scalars = scalars && MvQtCallProtocol::isScalar(values[i]);
        if (!scalars && !MvQtCallProtocol::isSendable(values[i], why))
            return QByteArray();
    }
    QByteArray frame = serializer->serialize(utf8Name, values);
    // The limit applies to the frame without its length prefix.
    if (frame.size() - MvQtAbstractSignalSerializer::LengthPrefixSize >
        MvQtAbstractSignalSerializer::MaximumFrameSize) {
        *why = QStringLiteral("its frame of %1 bytes is over the limit of %2 bytes")
                   .arg(frame.size())
                   .arg(MvQtAbstractSignalSerializer::MaximumFrameSize);
        return QByteArray();
    }
    // The receiver's own reading, with its limits and refused types; a few
    // numbers and texts meet none of them.
    int offset = 0;
    // Decoding the finished frame costs a second pass, so it is done only when a list, map or
    // other compound value is among the values.
    if (!scalars && serializer->decodeAt(frame, &offset).kind != MvQtDecodedFrame::Message) {
        *why = QStringLiteral("a receiver would refuse it (see the warning before)");
        return QByteArray();
    }
    return frame;
}

void MorvaneEndpointPrivate::timerEvent(QTimerEvent *event)
{
    const int timerId = event->timerId();
    // Several greeting timers can run at once, each mapped to what it waits for, while calls share
    // a single one. Timers that are neither go to the base class.
    if (greetingTimers.contains(timerId)) {
        greetingTimedOut(greetingTimers.value(timerId));
        return;
    }
    if (timerId == callTimerId) {
        callTimerFired();
        return;
    }
    MorvanePluginPrivate::timerEvent(event);
}

// The endpoint

int MorvaneEndpoint::callTimeout() const
{
    Q_D(const MorvaneEndpoint);
    return d->callTimeout;
}

void MorvaneEndpoint::setCallTimeout(int ms)
{
    Q_D(MorvaneEndpoint);
    // A negative value leaves the old timeout in place and emits nothing.
    if (ms < 0) {
        qCWarning(lcMorvaneService) << "MorvaneEndpoint::callTimeout: refusing" << ms << "ms; 0 waits for ever";
        return;
    }
    if (d->callTimeout == ms)
        return;
    // Affects only calls started from now on, since each call under way keeps the due time it got
    // in startCall().
    d->callTimeout = ms;
    Q_EMIT callTimeoutChanged();
}

MorvanePendingCall *MorvaneEndpoint::startCall(const QString &name, const QVariantList &arguments)
{
    Q_D(MorvaneEndpoint);
    // Peer 0 stands for the server.
    return d->startCall(0, name, arguments);
}

MorvanePendingCall *MorvaneEndpoint::startCallTo(qulonglong clientId, const QString &name,
                                                 const QVariantList &arguments)
{
    Q_D(MorvaneEndpoint);
    // Refused here because startCall() on the private side would take 0 for the server and send
    // the call there.
    if (clientId == 0) {
        auto *call = new MorvanePendingCall(name, this);
        call->failLater(MvQtCallProtocol::invalidError(), QStringLiteral("0 is no client id"));
        return call;
    }
    return d->startCall(clientId, name, arguments);
}

QJSValue MorvaneEndpoint::callServer(const QString &name, const QVariant &a0, const QVariant &a1, const QVariant &a2,
                                     const QVariant &a3, const QVariant &a4, const QVariant &a5, const QVariant &a6)
{
    Q_D(MorvaneEndpoint);
    // The call is started first and then tied to its promise. Parameters that the script left out
    // are invalid and end the argument list.
    return d->promiseFor(startCall(name, leadingValues({&a0, &a1, &a2, &a3, &a4, &a5, &a6})));
}

QJSValue MorvaneEndpoint::callTo(const QVariant &clientId, const QString &name, const QVariant &a0, const QVariant &a1,
                                 const QVariant &a2, const QVariant &a3, const QVariant &a4, const QVariant &a5,
                                 const QVariant &a6)
{
    Q_D(MorvaneEndpoint);
    bool ok = false;
    const qulonglong id = portable(clientId).toULongLong(&ok);
    // An id that is not a number becomes 0, which startCallTo() refuses, so a text such as "abc"
    // ends in a rejected promise and not in a call to some other peer.
    return d->promiseFor(startCallTo(ok ? id : 0, name, leadingValues({&a0, &a1, &a2, &a3, &a4, &a5, &a6})));
}
