// SPDX-License-Identifier: BSD-3-Clause
#ifndef MORVANEENDPOINT_P_H
#define MORVANEENDPOINT_P_H

#include "service/morvaneendpoint.h"
#include "service/morvaneplugin_p.h"

#include "transport/mvqttlssettings.h"

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtCore/QTimer>
#include <QtCore/QVector>
#include <QtQml/QJSValue>

class MorvanePendingCall;
class MvQtCallAnswer;
class MvQtModelRegistry;
class MvQtSslConnectionManager;
class MvQtBrokerConnectionManager;
class MvQtNatsClient;
class MvQtWebSocketGate;
class QJSEngine;

// The endpoint's state on top of the element's. It follows the element's life
// through the private object's virtual functions; each concern lives in a
// file of its own: state and messages (morvaneendpoint.cpp), bound objects
// and catch-up (_binding), liveness (_liveness), TLS and allowed names
// (_security).
class MorvaneEndpointPrivate : public MorvanePluginPrivate
{
    Q_DECLARE_PUBLIC(MorvaneEndpoint)

public:
    explicit MorvaneEndpointPrivate(MorvaneEndpoint *endpoint);

    // Peer-chosen text in a warning is cut to this many characters.
    static constexpr int MaximumQuotedLength = 64;
    // Names that nothing is bound to are reported once each, up to this many;
    // a peer that makes up names must not grow the set or the log without end.
    static constexpr int MaximumReportedNames = 256;

    // A server connection counts as healthy, and the reconnect back-off
    // starts afresh after its loss, once it has lasted this long.
    static constexpr int HealthyConnectionMs = 5000;

    // In double quotes, as the element's warnings print text.
    static QString quoted(const QString &text);
    static QString describe(const QObject *object);

    // State: emits the notify signals of what changed since it was last
    // announced; false when the endpoint is gone.
    bool announceServerState();
    bool announceClients();
    bool setConnected(bool connected);
    bool announceCurrentClient();
    void emitError(int code, const QString &message);
    qulonglong currentClient() const;

    // Bound objects and catch-up.
    void bindListed(QObject *object);
    void forget(QObject *object);
    void forwardBoundObjects();
    void sendState(quint64 clientId);
    void reportRefusedProperty(QObject *object, const QString &name, const QVariant &value);

    // Protocol frames: names that start with '@' are the endpoints' own.
    void greet(MvQtPeerConnection *connection);
    void serverUp();
    void protocolFrameReceived(MvQtPeerConnection *connection, const QString &name, const MvQtValues &values);
    void greetingReceived(MvQtPeerConnection *connection, const MvQtValues &values);
    QString targetKey() const;
    // Who the peer of connection is, for clientInfo() and serverInfo.
    static QVariantMap peerInfo(const MvQtPeerConnection *connection, const QDateTime &connectedAt);
    bool refusesWrite(const QString &name);

    // Liveness.
    void updateKeepAlive();
    void keepAliveTick();
    void dropSilentPeer(MvQtPeerConnection *connection);
    void scheduleReconnect();
    bool stopReconnecting();
    void reconnect();
    void connectTimedOut();

    // Security: relative file names are the document's, as QML resolves a url.
    QString resolvedFile(const QString &name) const;
    MvQtTlsSettings tlsSettings() const;
    // The manager of the transport that `secure` asks for, with its
    // settings; false, after a warning and an error, when it cannot be had.
    bool useTransport();
    // WebSocket clients on the manager in use, as webSockets asks, when the
    // server role is idle (morvaneendpoint_websocket.cpp).
    void useWebSockets();
    // The server socket for a ws:// or wss:// URL; wss with the TLS files.
    QTcpSocket *createWebSocketClient(const QString &url);
    // The client role's target for warnings: "host:port", or the URL.
    QString targetText() const;
    QStringList unusedTlsSettings() const;
    void warnAboutUnusedTls(const char *operation) const;
    // Whether a message of this name may reach the bindings; a refused name
    // is told once.
    bool isAllowed(const QString &name);
    // Names starting with "@" are the protocol's.
    bool mayBindName(const QString &name) override;
    void reportUnbound(const QString &name);

    // Greeting (morvaneendpoint_greeting.cpp): what each peer said it
    // speaks. A peer whose first frame is no greeting, or that sends none in
    // time, is an element of 2.0 or 2.1.
    struct OutgoingCall
    {
        QPointer<MorvanePendingCall> call;
        qint64 due = -1; // on callClock; -1 waits for ever
        int timeoutMs = 0;
        QString name;
        QVariantList arguments; // until sent
        bool sent = false;
    };
    struct PeerCalls
    {
        enum Speaks { Unknown, Legacy, Greeted };
        Speaks speaks = Unknown;
        QVariantMap features;
        bool answersCalls = false; // what features says of calls
        int greetingTimerId = 0;
        qint32 lastCallId = 0;
        QHash<qint32, OutgoingCall> outgoing;
        QHash<qint32, MvQtCallAnswer *> answering;
    };
    // Reads the peer's first frame from now on, to tell whether it greets.
    void expectGreeting(MvQtPeerConnection *connection);
    // Notes the first frame of a peer; true when it was the greeting.
    bool noteFirstFrame(MvQtPeerConnection *connection, const QString &name, const MvQtValues &values);
    bool peerSpeaks(MvQtPeerConnection *connection, const QString &feature) const;
    void greetingTimedOut(quint64 peer);
    // The peer's greeting is known, or known not to come.
    void greetingSettled(quint64 peer);
    // Everything under way with a peer that is gone.
    void forgetPeer(quint64 peer);
    MvQtPeerConnection *peerConnection(quint64 peer) const;

    // Calls (morvaneendpoint_calls.cpp).
    MorvanePendingCall *startCall(quint64 peer, const QString &name, const QVariantList &arguments);
    // Fails every call still waiting for its answer; the endpoint is going.
    void abandonCalls();
    QJSValue promiseFor(MorvanePendingCall *call);
    // Writes the call; false with the reason when its arguments cannot go.
    bool sendCall(quint64 peer, qint32 id, OutgoingCall &call, QString *why);
    void settleCall(quint64 peer, qint32 id, bool ok, const QVariant &result, const QString &code,
                    const QString &message);
    void callTimedOut(quint64 peer, qint32 id);
    void armCallTimer(qint64 due);
    void callTimerFired();
    void handleProtocolFrame(MvQtPeerConnection *connection, const QString &name, const MvQtValues &values);
    void answerCall(MvQtPeerConnection *connection, const QString &name, const MvQtValues &values);
    void answerSettled(MvQtCallAnswer *answer, bool fulfilled, const QVariant &value);
    void sendReply(MvQtPeerConnection *connection, qint32 id, const QString &name, const QVariant &result);
    void sendError(MvQtPeerConnection *connection, qint32 id, const QString &code, const QString &message);
    // The frame, or empty with the reason when a receiver would refuse it.
    QByteArray acceptedFrame(const QByteArray &utf8Name, const QVariant *values, QString *why) const;
    // The method that a call of this bound method invokes on object; -1 when
    // the class has none. Found once per object and method.
    int callableIndex(QObject *object, const QByteArray &method);
    // The engine's helpers for promises; undefined without an engine.
    QJSValue scriptHelpers(QJSEngine *engine);
    void timerEvent(QTimerEvent *event) override;

    // List models (morvaneendpoint_models.cpp), made at first use.
    MvQtModelRegistry *modelRegistry();
    void modelFrameReceived(MvQtPeerConnection *connection, const QString &name, const MvQtValues &values);
    // Where the replicas' frames to their server go: the server connection
    // here, NATS in a relay.
    virtual bool hasModelUpstream() const { return connected; }
    virtual bool sendModelFrameUp(const QByteArray &frame);

    // The server role through NATS (morvaneendpoint_broker.cpp).
    void joinBroker();
    bool secureBrokerLink(MvQtNatsClient *nats);
    bool isBrokerPropertyName(const QByteArray &name);
    QList<QByteArray> brokerState() const;
    // A relay's own subscription to models (its client id with local part
    // 0): its frames, the connection its deltas go down, and its end.
    void brokerModelFrames(quint64 linkId, const QByteArray &frames);
    MvQtPeerConnection *brokerModelLink(quint64 linkId) const { return brokerModelLinks.value(linkId); }
    void brokerRelayGone(quint32 relay);

    // Client role.
    QTcpSocket *createServerSocket(const QString &address, quint16 port) override;
    void connectServerSocket(QTcpSocket *socket, const QString &address, quint16 port) override;
    void serverSocketAttached(QTcpSocket *socket) override;
    void serverEstablished() override;
    void serverLost(QAbstractSocket::SocketError error, const QString &message) override;
    void serverSocketDetached(bool lost) override;
    bool stopClientRole() override;
    // Server role.
    bool prepareListening() override;
    void listenFinished(const QString &iface, quint16 port, bool listening) override;
    void listeningStopped() override;
    void clientAccepted(MvQtPeerConnection *connection) override;
    void clientGone(quint64 clientId) override;
    // Either role.
    void readingBegins(MvQtPeerConnection *connection) override;
    void readingEnds() override;
    void deliver(MvQtPeerConnection *connection, const QString &name, const MvQtValues &values) override;
    void peerFailed(PeerFailure failure, MvQtPeerConnection *connection, qint64 detail) override;
    void frameTooLarge(qint64 bytes) override;
    void messageRefused(const QString &name, const QString &reason) override;
    bool mayBind(QObject *object) override;
    void objectBound(QObject *object) override;
    void listStopped(QObject *object, int index, int count) override;

    static void appendObject(QQmlListProperty<QObject> *list, QObject *object);
    static int objectCount(QQmlListProperty<QObject> *list);
    static QObject *objectAt(QQmlListProperty<QObject> *list, int index);
    static void clearObjects(QQmlListProperty<QObject> *list);

    // What the notify signals last announced.
    bool announcedListening = false;
    int announcedPort = 0;
    int announcedClientCount = 0;
    bool connected = false;
    qulonglong announcedCurrentClient = 0;
    // One entry per read under way, innermost last: whose bytes they are (0
    // for the server, or for a client that went meanwhile) and whether a
    // message of it has been dispatched yet. currentClient is the innermost
    // entry that has, so it changes once per change of sender, however many
    // messages one read holds.
    struct Reading
    {
        quint64 clientId;
        bool dispatched;
    };
    QVector<Reading> readings;

    QList<QPointer<QObject>> listed;
    bool complete = true;
    // Bound objects in binding order, and those whose changes are sent.
    QList<QObject *> bound;
    QSet<QObject *> boundSet;
    QSet<QObject *> forwarded;

    bool syncOnConnect = false;
    int reconnectDelay = 0;
    int connectTimeout = MorvaneEndpoint::DefaultConnectTimeoutMs;
    int keepAlive = 0;

    QString targetAddress;
    quint16 targetPort = 0;
    bool haveTarget = false;
    bool reconnecting = false;
    bool inOutage = false;
    int nextReconnectDelay = 0;
    QString lastServerError;
    // The server connection's failure was reported already; its socket's own
    // report of the drop that follows is not another error.
    bool serverFailureReported = false;
    QTimer reconnectTimer;
    QTimer connectTimer;
    QTimer keepAliveTimer;

    // What the server of the target said in its greeting: a reconnection to
    // the same target expects its keep-alives from the first moment, so a
    // frozen server whose kernel still accepts is found out.
    QString greetedTarget;
    qint64 greetedKeepAlive = 0;
    bool serverGreeted = false;
    QElapsedTimer serverUpSince;
    QDateTime serverConnectedAt;
    QHash<quint64, QDateTime> clientConnectedAt;

    bool readOnly = false;
    QSet<QString> refusedWrites;

    QSet<QString> reportedNames;
    // The last name found bound, and the registry's generation then: a
    // stream of one message name asks the registry once.
    QString lastBoundName;
    quint64 lastBoundGeneration = ~quint64(0);

    bool secure = false;
    bool webSockets = false;
    QStringList allowedOrigins;
    // The manager in use is the TLS one.
    MvQtSslConnectionManager *tlsManager = nullptr;
    MvQtTlsSettings tls;
    // An empty set lets every name in; refused names are told once each.
    QSet<QString> allowedNames;
    QStringList allowedNameList;
    QSet<QString> refusedNames;
    // The last name let through, until allowedNames changes.
    QString lastAllowedName;
    // The TLS socket of the client role said why its handshake failed; the
    // socket's own report that follows carries that reason instead of its own.
    bool handshakeFailed = false;
    QAbstractSocket::SocketError handshakeError = QAbstractSocket::UnknownSocketError;
    QString handshakeReason;

    // By client id; 0 is the server of the client role.
    QHash<quint64, PeerCalls> peers;
    // Peers whose first frame has not come: while there are none, a message
    // costs no lookup.
    int peersAwaitingFirstFrame = 0;
    QHash<int, quint64> greetingTimers;
    // One timer for every call under way, due at the earliest deadline: a
    // call costs no timer of its own.
    QElapsedTimer callClock;
    int callTimerId = 0;
    qint64 callTimerDue = 0;
    int callTimeout = MorvaneEndpoint::DefaultCallTimeoutMs;
    QHash<QPair<QObject *, QByteArray>, int> callableIndexes;
    // The frame name of the last function called: a stream of calls of one
    // name encodes it once.
    QString lastCallName;
    QByteArray lastCallFrameName;
    QPointer<QJSEngine> helperEngine;
    QJSValue helpers;

    // A child of this object.
    MvQtModelRegistry *models = nullptr;
    QString brokerAddress;
    QString brokerCredentials;
    MvQtBrokerConnectionManager *brokerManager = nullptr;
    QHash<quint64, MvQtPeerConnection *> brokerModelLinks;
    // Names of the watched properties, until the bound objects change.
    QSet<QByteArray> brokerPropertyNames;
    int brokerPropertyObjects = -1;
};

#endif // MORVANEENDPOINT_P_H
