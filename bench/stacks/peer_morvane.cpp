// SPDX-License-Identifier: BSD-3-Clause
// Morvane's side of the stack comparison, as an application meets it: a QML
// engine imports Morvane 2.0 from the build tree, one MorvaneQmlPlugin element
// listens or connects, and autoConnect binds the workload's objects. Only the
// element's QML API is used (through its meta-object), so the program builds
// and runs against any version of the core that keeps that API.
//
// row=cpp binds C++ objects (a signal tick(int), slots taking QVariant): what
// the library costs. row=qml binds objects of the QML document with
// JavaScript functions: what a QML user pays.
//
// work=call is a round trip of calls with results (Morvane 2.2) beside the
// signal ping-pong: row=qml calls callServer() from JavaScript and a QML
// function answers; row=cpp is a C++ host with its own MorvaneEndpoint (the
// core is linked for it; the plugin is not loaded then), whose pending calls
// a slot returning a value answers.
//
// Usage: morvane-bench-peer role=server|client row=cpp|qml work=WORKLOAD [key=value...]
// (see bench_stacks, which starts it).

#include "benchpeer.h"

#include "service/morvaneendpoint.h"
#include "service/morvanependingcall.h"

#include <QtCore/QVariant>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>

#include <memory>

using namespace BenchPeer;

namespace {

// Runs one end of a workload: it binds objects to a Morvane endpoint, then leaves the rest to the
// event loop and the driver's commands. main() picks CallPeer for work=call and MorvanePeer
// otherwise; their start() builds the objects and listens or connects. A "go" sets off the sending
// side. Arriving ticks, pongs and property changes report to the peer's Probe, which times them
// and writes results through the Channel, while the stream objects use the Channel directly. The
// QML functions reach the Probe by the context name "probe". Options and Channel are held by
// reference and must outlive the peer.
const char Document[] = R"(
import QtQml 2.12
import Morvane 2.0
QtObject {
    property MorvaneQmlPlugin service: MorvaneQmlPlugin {}
    // Not bound: the counters of the QML objects below.
    property QtObject state: QtObject {
        id: state
        property int count: 0
        property int target: 0
        property int burst: 1
        property int warmup: 0
    }
    property QtObject sender: QtObject {
        signal tick(int value)
        function burst(first, count) {
            for (var i = first; i < first + count; ++i)
                tick(i)
        }
    }
    property QtObject receiver: QtObject {
        function tick(value) {
            var n = ++state.count
            if (n === 1)
                probe.first()
            if (n === state.target)
                probe.last()
        }
    }
    property QtObject echo: QtObject {
        signal tock(int value)
        function tick(value) {
            if (value === state.warmup)
                probe.echoing(value)
            tock(value)
        }
    }
    property QtObject pinger: QtObject {
        signal tick(int value)
        function tock(value) {
            if (probe.pong(value))
                tick(value + 1)
        }
    }
    // work=property: the server's property, and the client's copy of it.
    property QtObject model: QtObject {
        property double stamp: 0
    }
    property QtObject watcher: QtObject {
        property double stamp: 0
        onStampChanged: probe.stamped(stamp)
    }
    property QtObject burstReceiver: QtObject {
        signal ack(int value)
        function tick(value) {
            var n = ++state.count
            if (n === 1)
                probe.first()
            if (n % state.burst === 0)
                ack(n)
        }
    }
}
)";

// What the QML objects report to, and what the C++ objects share.
class Probe : public QObject
{
    Q_OBJECT

public:
    Probe(const Options &options, Channel &channel)
        : m_channel(channel)
        , m_trips(options.number("warmup"), options.number("count"))
        , m_warmup(options.number("warmup"))
        , m_watch(channel)
    { }

    // Called from onStampChanged in the QML watcher; the watch ignores a stamp of 0 and ends the
    // run at the first negative one.
    Q_INVOKABLE void stamped(double stamp) { m_watch.arrived(stamp); }

    Q_INVOKABLE void first()
    {
        // The counters start before the time is reported; markStart() does nothing when they
        // already run.
        m_channel.markStart();
        m_channel.result("recv_first_ns", wallNs());
    }

    Q_INVOKABLE void last()
    {
        m_channel.result("recv_last_ns", wallNs());
        m_channel.say("done");
    }

    // The answer to ping n came; true when ping n + 1 is to go.
    Q_INVOKABLE bool pong(int n)
    {
        // The sample is stored before completeness is asked, so the last answer counts. With
        // warmup=2 and count=3, the answers to pings 0 and 1 are dropped, those to 2, 3 and 4 are
        // kept, and the answer to 4 ends the run.
        m_trips.answered(n);
        if (m_trips.complete()) {
            m_trips.report(m_channel);
            m_channel.say("done");
            return false;
        }
        // This takes the send time of ping n + 1, so the caller must send that ping at once when
        // it gets true.
        return sending(n + 1);
    }

    // Readies ping n and tells whether it may go; whoever gets true must send it straight away,
    // because its clock is already running.
    bool sending(int n)
    {
        // Done before the send time is taken: markStart() reads files under /proc, and that work
        // must not fall into the first measured round trip.
        if (m_trips.measuring(n))
            m_channel.markStart();
        return m_trips.sending(n);
    }

    // The echo side starts its clock at the first measured ping.
    Q_INVOKABLE void echoing(int n)
    {
        // The C++ echoes call this for every ping and the QML ones only for the ping numbered
        // warmup, so the limit is checked here for both; repeated calls past it change nothing.
        if (n >= m_warmup)
            m_channel.markStart();
    }

    // Counts arrivals only; a client that leaves is not subtracted.
    int clients = 0;
    int expectedClients = 1;
    // Runs once, when the expected clients are all there.
    std::function<void()> whenArrived;

public Q_SLOTS:
    // The unused parameter keeps the signature equal to that of clientConnected(qulonglong), to
    // which this slot is connected by name.
    void clientArrived(qulonglong)
    {
        ++clients;
        if (clients >= expectedClients && whenArrived) {
            // The action is moved out and the member cleared before it runs, so it runs once even
            // if more clients come, and it may itself store a new one. A moved-from std::function
            // has no specified content, hence the explicit nullptr.
            const std::function<void()> next = std::move(whenArrived);
            whenArrived = nullptr;
            next();
        }
    }

    void connectedToServer() { m_channel.say("connected"); }

    // Takes no argument, which Qt allows for a slot whose signal carries one. Once the counters
    // have started, errors are ignored here.
    void serverError()
    {
        if (!m_channel.started()) {
            std::fprintf(stderr, "morvane peer: no connection to the server\n");
            // The event loop returns this 2, and main() passes it on as the exit status; the
            // channel's watchdog uses 3, and a failed start gives 1.
            QCoreApplication::exit(2);
        }
    }

private:
    Channel &m_channel;
    RoundTrips m_trips;
    int m_warmup;
    PropertyWatch m_watch;
};

class Sender : public QObject
{
    Q_OBJECT

Q_SIGNALS:
    void tick(int value);
};

// Counts ticks without looking at their values, so its figures depend on how many arrive and not
// on which.
class Receiver : public QObject
{
    Q_OBJECT

public:
    Receiver(Probe *probe, int target)
        : m_probe(probe)
        , m_target(target)
    { }

public Q_SLOTS:
    void tick(const QVariant &)
    {
        const int n = ++m_count;
        if (n == 1)
            m_probe->first();
        // The count begins at 1, so a target of 0, as when no count is given, is never met and
        // last() is not called. With a target of 1 the same tick is both first and last.
        if (n == m_target)
            m_probe->last();
    }

private:
    Probe *m_probe;
    int m_target;
    int m_count = 0;
};

// Answers each tick with a tock of the same number, which is how the pinging side knows which ping
// was answered.
class Echo : public QObject
{
    Q_OBJECT

public:
    explicit Echo(Probe *probe)
        : m_probe(probe)
    { }

Q_SIGNALS:
    void tock(int value);

public Q_SLOTS:
    void tick(const QVariant &value)
    {
        // Comes before the answer, so that the cost of answering the first measured ping is within
        // the counters.
        m_probe->echoing(value.toInt());
        Q_EMIT tock(value.toInt());
    }

private:
    Probe *m_probe;
};

// Keeps a single ping in flight: start() sends 0, and tick(n + 1) leaves only from the slot that
// received tock(n).
class Pinger : public QObject
{
    Q_OBJECT

public:
    explicit Pinger(Probe *probe)
        : m_probe(probe)
    { }

    void start()
    {
        if (m_probe->sending(0))
            Q_EMIT tick(0);
    }

Q_SIGNALS:
    void tick(int value);

public Q_SLOTS:
    void tock(const QVariant &value)
    {
        const int n = value.toInt();
        if (m_probe->pong(n))
            Q_EMIT tick(n + 1);
    }

private:
    Probe *m_probe;
};

// Acknowledges every m_burst ticks with the running total: with a burst of 100, ack(100), then
// ack(200). It never says "done" itself.
class BurstReceiver : public QObject
{
    Q_OBJECT

public:
    BurstReceiver(Probe *probe, int burst)
        : m_probe(probe)
        , m_burst(burst)
    { }

Q_SIGNALS:
    void ack(int value);

public Q_SLOTS:
    void tick(const QVariant &)
    {
        const int n = ++m_count;
        if (n == 1)
            m_probe->first();
        if (n % m_burst == 0)
            Q_EMIT ack(n);
    }

private:
    Probe *m_probe;
    // Must be at least 1, since it is a divisor; bindWorkload() clamps the option before passing
    // it.
    int m_burst;
    int m_count = 0;
};

// The round trip in JavaScript. The value that echo() returns becomes the result of the call, and
// the caller's then() handler hands it to the probe and sends the next ping from there, so one
// call is pending at a time.
const char CallDocument[] = R"(
import QtQml 2.12
import Morvane 2.2
QtObject {
    id: root
    property int warmup: 0
    property MorvaneEndpoint service: MorvaneEndpoint {}
    property QtObject callee: QtObject {
        function echo(value) {
            if (value === root.warmup)
                probe.echoing(value)
            return value
        }
    }
    // Not bound: it only calls.
    property QtObject caller: QtObject {
        function ping(n) {
            root.service.callServer("echo", n).then(function (value) {
                if (probe.pong(value))
                    ping(value + 1)
            })
        }
    }
}
)";

class CallEcho : public QObject
{
    Q_OBJECT

public:
    explicit CallEcho(Probe *probe)
        : m_probe(probe)
    { }

public Q_SLOTS:
    // The returned value is the answer to the call; it must be the number received, because the
    // caller derives the next ping from it.
    QVariant echo(const QVariant &value)
    {
        m_probe->echoing(value.toInt());
        return value;
    }

private:
    Probe *m_probe;
};

// work=call: the QML document above, or a C++ host's own endpoint.
class CallPeer
{
public:
    CallPeer(const Options &options, Channel &channel)
        : m_options(options)
        , m_channel(channel)
        , m_probe(options, channel)
        , m_server(options.text("role") == QLatin1String("server"))
        , m_qml(options.text("row") == QLatin1String("qml"))
        , m_echo(&m_probe)
    { }

    // Sets up either row and then drives both through the endpoint's meta-object. It returns once
    // listening or connecting has been asked for; a client's success is reported later, by
    // connectedToServer().
    bool start()
    {
        if (m_qml) {
            m_engine.reset(new QQmlEngine);
            m_engine->addImportPath(QStringLiteral(MORVANE_QML_DIR));
            m_engine->rootContext()->setContextProperty(QStringLiteral("probe"), &m_probe);
            QQmlComponent component(m_engine.get());
            component.setData(CallDocument, QUrl());
            // The caller owns what create() returns, so m_root keeps the whole document alive. It
            // is null when the document has errors or an import is not found.
            m_root.reset(component.create());
            if (!m_root) {
                std::fprintf(stderr, "morvane peer: %s\n", qPrintable(component.errorString()));
                return false;
            }
            // Set after creation, which is early enough: echo() reads it only when a call arrives,
            // and the event loop does not run yet.
            m_root->setProperty("warmup", m_options.number("warmup"));
            m_endpoint = qobject_cast<MorvanePlugin *>(m_root->property("service").value<QObject *>());
        } else {
            m_ownEndpoint.reset(new MorvaneEndpoint);
            m_endpoint = m_ownEndpoint.get();
        }
        QObject *endpoint = m_root ? m_root->property("service").value<QObject *>() : m_ownEndpoint.get();
        const QString host = QStringLiteral("127.0.0.1");
        if (m_server) {
            // Starts as false, so a method that could not be invoked counts as a refusal.
            bool bound = false;
            QObject *callee = m_qml ? m_root->property("callee").value<QObject *>() : &m_echo;
            QMetaObject::invokeMethod(endpoint, "autoConnect", Q_RETURN_ARG(bool, bound), Q_ARG(QObject *, callee));
            bool listening = false;
            QMetaObject::invokeMethod(endpoint, "listen", Q_RETURN_ARG(bool, listening), Q_ARG(QString, host),
                                      Q_ARG(int, m_options.number("port")));
            if (!bound || !listening)
                return false;
            // The port is repeated from the options and not asked of the endpoint, so the driver
            // has to pass a real one.
            m_channel.say("ready port=" + QByteArray::number(m_options.number("port")));
            return true;
        }
        // Both signals are connected before the connection is attempted, so that no outcome can be
        // missed.
        QObject::connect(endpoint, SIGNAL(connectedToServer()), &m_probe, SLOT(connectedToServer()));
        QObject::connect(endpoint, SIGNAL(serverError(QAbstractSocket::SocketError)), &m_probe, SLOT(serverError()));
        QMetaObject::invokeMethod(endpoint, "connect", Q_ARG(QString, host), Q_ARG(int, m_options.number("port")));
        m_channel.onGo = [this] {
            if (m_qml) {
                // The send time of ping 0 is taken here; pong() takes it for the later ones. The
                // argument goes as a QVariant because that is how an untyped JavaScript parameter
                // appears in the meta-object.
                if (m_probe.sending(0))
                    QMetaObject::invokeMethod(m_root->property("caller").value<QObject *>(), "ping",
                                              Q_ARG(QVariant, 0));
            } else {
                ping(0);
            }
        };
        return true;
    }

private:
    // Starts one call and returns; the chain goes on from the finished handler, which calls this
    // again with the next number until pong() says that the run is complete.
    void ping(int n)
    {
        if (!m_probe.sending(n))
            return;
        MorvanePendingCall *call = m_ownEndpoint->startCall(QStringLiteral("echo"), {n});
        // A call must not be deleted while it emits finished, so each is kept until the next one
        // finishes: call 0 is stored when it delivers, and deleted when call 1 delivers and takes
        // its place. The call is also the connection's context, so the connection ends with it.
        QObject::connect(call, &MorvanePendingCall::finished, call, [this, call](const QVariant &value) {
            // The call before this one is done with; this one still delivers.
            m_answered.reset(call);
            if (m_probe.pong(value.toInt()))
                ping(value.toInt() + 1);
        });
    }

    const Options &m_options;
    Channel &m_channel;
    // Declared before the echo, engine and endpoints that report to it, and so destroyed after
    // them.
    Probe m_probe;
    const bool m_server;
    const bool m_qml;
    CallEcho m_echo;
    // Declared before m_root, because members are destroyed in reverse order and the document's
    // objects must go before their engine.
    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<QObject> m_root;
    std::unique_ptr<MorvaneEndpoint> m_ownEndpoint;
    // The call that finished last; declared after the endpoint, so it is destroyed first.
    std::unique_ptr<MorvanePendingCall> m_answered;
    MorvanePlugin *m_endpoint = nullptr;
};

// The server's end of the stream workload.
class StreamSource : public QObject
{
    Q_OBJECT

public:
    // The payload and the argument list are built once, so that sending does not include the cost
    // of making them. The stream is kept by reference and must outlive this object.
    StreamSource(const Stream &stream, Channel &channel)
        : m_stream(stream)
        , m_payload(stream.payload())
        , m_mixed(Stream::mixedValues())
        , m_sender(stream, channel, [this](int, int n) { send(n); })
    { }

    void go() { m_sender.go(); }

Q_SIGNALS:
    // Each of these signals has a slot of the same name in StreamSink; a new shape needs both, and
    // a case in send().
    void blob(const QByteArray &data);
    void scalar(int a);
    void list(const QVariantList &d);
    void map(const QVariantMap &e);
    void mixed(int a, double b, const QString &c, const QVariantList &d, const QVariantMap &e, int f, double g,
               const QString &h);

public Q_SLOTS:
    // Each acknowledgement lets one more window go, whatever its number. With count=2500 and
    // window=1000, go() sends 2000 messages, the ack at 1000 releases the last 500, and the ack at
    // 2000 finds nothing left.
    void ack(const QVariant &) { m_sender.acknowledged(); }

private:
    // Emits one window in a single loop, without returning to the event loop in between.
    void send(int n)
    {
        const QVariantList &v = m_mixed;
        for (int i = 0; i < n; ++i) {
            switch (m_stream.shape) {
            case Stream::Mixed:
                // The values are taken out of their variants for every message, so this conversion
                // is part of the measured sending cost.
                Q_EMIT mixed(v[0].toInt(), v[1].toDouble(), v[2].toString(), v[3].toList(), v[4].toMap(), v[5].toInt(),
                             v[6].toDouble(), v[7].toString());
                break;
            case Stream::Scalar:
                // The value is the position within the window, not within the stream, so it starts
                // again at 0 with each window.
                Q_EMIT scalar(i);
                break;
            case Stream::List:
                Q_EMIT list(v[3].toList());
                break;
            case Stream::Map:
                Q_EMIT map(v[4].toMap());
                break;
            case Stream::Blob:
                Q_EMIT blob(m_payload);
                break;
            }
        }
    }

    const Stream &m_stream;
    const QByteArray m_payload;
    const QVariantList m_mixed;
    StreamSender m_sender;
};

// The client's end: counts what arrives and acknowledges each window.
class StreamSink : public QObject
{
    Q_OBJECT

public:
    StreamSink(const Stream &stream, Channel &channel)
        : m_stream(stream)
        , m_channel(channel)
    { }

Q_SIGNALS:
    void ack(int n);

public Q_SLOTS:
    // The slots ignore what they receive and only count; all shapes share one counter, as a run
    // uses a single shape.
    void blob(const QVariant &) { received(); }
    void scalar(const QVariant &) { received(); }
    void list(const QVariant &) { received(); }
    void map(const QVariant &) { received(); }
    void mixed(const QVariant &, const QVariant &, const QVariant &, const QVariant &, const QVariant &,
               const QVariant &, const QVariant &, const QVariant &)
    {
        received();
    }

private:
    void received()
    {
        const int n = ++m_count;
        // False for the very last message, even when it fills a window: with count=2000 and
        // window=1000, only message 1000 is acknowledged, and message 2000 reports "done".
        if (streamReceived(m_stream, m_channel, n))
            Q_EMIT ack(n);
    }

    const Stream &m_stream;
    Channel &m_channel;
    int m_count = 0;
};

// Covers every workload but work=call. Which of m_changes, m_source, m_sender and m_pinger
// bindWorkload() sets decides what a "go" does later.
class MorvanePeer
{
public:
    MorvanePeer(const Options &options, Channel &channel)
        : m_options(options)
        , m_channel(channel)
        , m_probe(options, channel)
        , m_server(options.text("role") == QLatin1String("server"))
        , m_qml(options.text("row") == QLatin1String("qml"))
        , m_work(options.text("work"))
        , m_stream(options)
    { }

    bool start()
    {
        m_engine.addImportPath(QStringLiteral(MORVANE_QML_DIR));
        m_engine.rootContext()->setContextProperty(QStringLiteral("probe"), &m_probe);
        QQmlComponent component(&m_engine);
        component.setData(Document, QUrl());
        m_root.reset(component.create());
        if (!m_root) {
            std::fprintf(stderr, "morvane peer: %s\n", qPrintable(component.errorString()));
            return false;
        }
        m_service = m_root->property("service").value<QObject *>();
        // The QML counters get their limits before anything is bound or connected, so the first
        // message already finds them.
        QObject *state = m_root->property("state").value<QObject *>();
        state->setProperty("target", m_options.number("count"));
        // At least 1, because in JavaScript a remainder by 0 is NaN, which never equals 0, and no
        // ack would be sent.
        state->setProperty("burst", qMax(1, m_options.number("burst")));
        state->setProperty("warmup", m_options.number("warmup"));
        return m_server ? startServer() : startClient();
    }

private:
    // Finds an object by the name of its property on the document's root; the document keeps
    // ownership.
    QObject *qmlObject(const char *name) const { return m_root->property(name).value<QObject *>(); }

    bool bind(QObject *object)
    {
        bool bound = false;
        QMetaObject::invokeMethod(m_service, "autoConnect", Q_RETURN_ARG(bool, bound), Q_ARG(QObject *, object));
        return bound;
    }

    // The objects of the workload on this side, C++ or QML.
    bool bindWorkload()
    {
        const bool oneWay = m_work == QLatin1String("oneway");
        // The same option makes one side the sender and the other the receiver: with dir=s2c the
        // server compares with "s2c" and sends, while the client compares with "c2s" and receives.
        const bool sending = (oneWay && m_options.text("dir") == QLatin1String(m_server ? "s2c" : "c2s")) ||
            (m_server && m_work == QLatin1String("fanout"));
        if (m_work == QLatin1String("property")) {
            // Both rows use the QML objects here, just as the stream workload below uses C++
            // objects for both.
            QObject *object = qmlObject(m_server ? "model" : "watcher");
            if (m_server)
                m_changes.reset(new PropertyChanges(m_options, m_channel,
                                                    [object](double stamp) { object->setProperty("stamp", stamp); }));
            return bind(object);
        }
        if (m_work == QLatin1String("stream")) {
            if (m_server)
                m_source = static_cast<StreamSource *>(own(new StreamSource(m_stream, m_channel)));
            return bind(m_server ? static_cast<QObject *>(m_source) : own(new StreamSink(m_stream, m_channel)));
        }
        if (sending) {
            m_sender = m_qml ? qmlObject("sender") : own(new Sender);
            return bind(m_sender);
        }
        // With work=idle both sides get a receiver, so nobody has anything to send.
        if (oneWay || m_work == QLatin1String("idle"))
            return bind(m_qml ? qmlObject("receiver") : own(new Receiver(&m_probe, m_options.number("count"))));
        if (m_work == QLatin1String("pingpong") && m_server)
            return bind(m_qml ? qmlObject("echo") : own(new Echo(&m_probe)));
        // Only the client gets here, since the server's case has returned above.
        if (m_work == QLatin1String("pingpong")) {
            m_pinger = m_qml ? qmlObject("pinger") : own(new Pinger(&m_probe));
            return bind(m_pinger);
        }
        if (m_work == QLatin1String("burst"))
            return bind(m_qml ? qmlObject("burstReceiver")
                              : own(new BurstReceiver(&m_probe, qMax(1, m_options.number("burst")))));
        // A workload with no case for this role makes start() fail instead of running without a
        // bound object.
        return false;
    }

    // Keeps a new object until the peer goes and returns the same pointer, so that it can be bound
    // in the same expression.
    QObject *own(QObject *object)
    {
        m_owned.emplace_back(object);
        return object;
    }

    bool startServer()
    {
        bool listening = false;
        const QString host = QStringLiteral("127.0.0.1");
        QMetaObject::invokeMethod(m_service, "listen", Q_RETURN_ARG(bool, listening), Q_ARG(QString, host),
                                  Q_ARG(int, m_options.number("port")));
        if (!listening || !bindWorkload())
            return false;
        QObject::connect(m_service, SIGNAL(clientConnected(qulonglong)), &m_probe, SLOT(clientArrived(qulonglong)));
        // Taken after the engine, the listening socket and the bound objects exist but before the
        // event loop accepts a client, so that the later difference leaves out the fixed cost.
        m_rssAtStart = rssKiB();
        // The driver may send its command before the server has seen every client, so both
        // commands wait for the full number.
        m_channel.onGo = [this] { whenAllArrived([this] { sendTicks(); }); };
        m_channel.onMeasure = [this] { whenAllArrived([this] { reportMemory(); }); };
        m_channel.say("ready port=" + QByteArray::number(m_options.number("port")));
        return true;
    }

    // Runs next at once or leaves it with the probe: with clients=50 and 48 present, it runs when
    // the 50th arrives. The probe holds one waiting action at a time.
    void whenAllArrived(std::function<void()> next)
    {
        m_probe.expectedClients = m_options.number("clients", 1);
        if (m_probe.clients >= m_probe.expectedClients)
            next();
        else
            m_probe.whenArrived = std::move(next);
    }

    void reportMemory()
    {
        const int clients = qMax(1, m_options.number("clients", 1));
        m_channel.result("rss_kib", rssKiB());
        // The growth is in KiB and the result in bytes: 5000 KiB more with 100 clients gives 5000
        // * 1024 / 100 = 51200. The clamp above keeps the divisor from being 0.
        m_channel.result("rss_per_client_b", (rssKiB() - m_rssAtStart) * 1024 / clients);
        m_channel.say("done");
    }

    bool startClient()
    {
        // The objects are bound before the connection is attempted, so they are in place when it
        // comes up.
        if (!bindWorkload())
            return false;
        QObject::connect(m_service, SIGNAL(connectedToServer()), &m_probe, SLOT(connectedToServer()));
        QObject::connect(m_service, SIGNAL(serverError(QAbstractSocket::SocketError)), &m_probe, SLOT(serverError()));
        QMetaObject::invokeMethod(m_service, "connect", Q_ARG(QString, QStringLiteral("127.0.0.1")),
                                  Q_ARG(int, m_options.number("port")));
        // A client that only receives also gets "go"; sendTicks() then finds nothing to send and
        // returns.
        m_channel.onGo = [this] {
            if (m_pinger)
                startPing();
            else
                sendTicks();
        };
        return true;
    }

    void startPing()
    {
        if (!m_qml) {
            // The cast holds because row=cpp always stores a Pinger here.
            static_cast<Pinger *>(m_pinger)->start();
            return;
        }
        // Invoking a signal by name emits it. Its parameter is declared int in the document, so
        // the argument is an int, unlike those of the untyped QML functions.
        if (m_probe.sending(0))
            QMetaObject::invokeMethod(m_pinger, "tick", Q_ARG(int, 0));
    }

    // Starts whatever this side has to send. Property changes and streams start their own counters
    // in go(), so they branch off before markStart().
    void sendTicks()
    {
        if (m_changes) {
            m_changes->go();
            return;
        }
        if (m_source) {
            m_source->go();
            return;
        }
        if (!m_sender)
            return;
        m_channel.markStart();
        m_channel.result("send_start_ns", wallNs());
        const auto step = [this](int first, int count) {
            if (m_qml) {
                // One call into QML covers a whole burst, and the loop over the messages runs in
                // JavaScript, so the row measures emission from QML and not one C++ invocation per
                // message.
                QMetaObject::invokeMethod(m_sender, "burst", Q_ARG(QVariant, first), Q_ARG(QVariant, count));
                return;
            }
            auto *sender = static_cast<Sender *>(m_sender);
            for (int i = first; i < first + count; ++i)
                Q_EMIT sender->tick(i);
        };
        // With count=2500 this makes bursts of 1000, 1000 and 500, one per turn of the event loop.
        // No completion callback is given, because it is the receiving side that says "done". The
        // loop is a member since it works on after this function returns.
        m_loop.reset(new BurstLoop(m_options.number("count"), step, nullptr));
        m_loop->start();
    }

    const Options &m_options;
    Channel &m_channel;
    Probe m_probe;
    const bool m_server;
    const bool m_qml;
    const QString m_work;
    QQmlEngine m_engine;
    std::unique_ptr<QObject> m_root;
    QObject *m_service = nullptr;
    QObject *m_sender = nullptr;
    QObject *m_pinger = nullptr;
    const Stream m_stream;
    StreamSource *m_source = nullptr;
    // Declared after m_root and m_stream, so the bound C++ objects are destroyed while the service
    // and the stream settings they refer to still exist.
    std::vector<std::unique_ptr<QObject>> m_owned;
    std::unique_ptr<BurstLoop> m_loop;
    std::unique_ptr<PropertyChanges> m_changes;
    qint64 m_rssAtStart = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    // Done first, before any socket is opened.
    raiseFileLimit();
    QCoreApplication app(argc, argv);
    const Options options(app.arguments().mid(1));
    // Needs the application object, since its notifier and timer depend on the event loop; it is
    // declared before the peers because they keep a reference to it.
    Channel channel;
    // Stays 1 when start() fails; otherwise it becomes the code given to QCoreApplication::exit(),
    // which is 0 after a "quit".
    int status = 1;
    if (options.text("work") == QLatin1String("call")) {
        CallPeer peer(options, channel);
        if (peer.start())
            status = app.exec();
        else
            std::fprintf(stderr, "morvane peer: cannot start\n");
        return status;
    }
    {
        // The inner block destroys the peer, with its engine and sockets, before the channel, the
        // options and the application.
        MorvanePeer peer(options, channel);
        if (peer.start())
            status = app.exec();
        else
            std::fprintf(stderr, "morvane peer: cannot start\n");
    }
    return status;
}

#include "peer_morvane.moc"
