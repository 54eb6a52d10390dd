// SPDX-License-Identifier: BSD-3-Clause
#include "service/morvaneendpoint.h"
#include "service/morvaneplugin_p.h"
#include "service/mvqtapplicationmembers.h"
#include "service/mvqtbackoff.h"
#include "service/mvqtendpointhooks.h"

#include "logging/mvqtlogging.h"
#include "transport/mvqtsslconnectionmanager.h"
#include "transport/mvqtsslsocket.h"
#include "transport/mvqttcpconnectionmanager.h"
#include "transport/mvqttlssettings.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QMetaProperty>
#include <QtCore/QPointer>
#include <QtCore/QRandomGenerator>
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpSocket>
#include <QtQml/QJSValue>
#include <QtQml/QQmlContext>
#include <QtQml/qqml.h>

#include <algorithm>

namespace {

// Peer-chosen text in a warning is cut to this many characters.
constexpr int MaximumQuotedLength = 64;
// Names that nothing is bound to are reported once each, up to this many; a
// peer that makes up names must not grow the set or the log without end.
constexpr int MaximumReportedNames = 256;
// Frames of length 0: every peer skips them.
const QByteArray keepAliveFrame(4, '\0');

// In double quotes, as the element's warnings print text.
QString quoted(const QString &text)
{
    const QString shown =
        text.size() <= MaximumQuotedLength ? text : text.left(MaximumQuotedLength) + QStringLiteral("...");
    return QLatin1Char('"') + shown + QLatin1Char('"');
}

QString describe(const QObject *object)
{
    QString text;
    QDebug(&text).nospace() << object;
    return text;
}

// Whether a name is to be told: the first time it comes, for the first
// MaximumReportedNames names; Limit once for the name after those.
enum class Report { None, Name, Limit };

Report reportOnce(QSet<QString> *names, const QString &name)
{
    if (names->size() > MaximumReportedNames || names->contains(name))
        return Report::None;
    names->insert(name);
    return names->size() <= MaximumReportedNames ? Report::Name : Report::Limit;
}

// Up and, for a TLS socket, through its handshake: only then do frames flow.
bool isEstablished(const QAbstractSocket *socket)
{
    if (socket->state() != QAbstractSocket::ConnectedState)
        return false;
    const auto *secure = qobject_cast<const QSslSocket *>(socket);
    return !secure || secure->mode() == QSslSocket::UnencryptedMode || secure->isEncrypted();
}

QString peerAt(const QHostAddress &address, quint16 port)
{
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
        ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
        : address.toString();
    return QStringLiteral("peer at %1:%2").arg(host).arg(port);
}

} // namespace

// The endpoint's state, kept in step through the element's hooks.
class MorvaneEndpointPrivate : public QObject, public MvQtEndpointHooks
{
public:
    explicit MorvaneEndpointPrivate(MorvaneEndpoint *endpoint);

    MvQtTcpConnectionManager *manager() const
    {
        return qobject_cast<MvQtTcpConnectionManager *>(q->connectionManager());
    }

    // Relative file names are the document's, as QML resolves a url.
    QString resolvedFile(const QString &name) const;
    MvQtTlsSettings tlsSettings() const;
    bool useTransport();

    // Emits the notify signals of the server role's properties that changed
    // since they were last announced; false when the element is gone.
    bool announceServerState();
    bool announceClients();
    bool setConnected(bool connected);
    bool announceCurrentClient();
    void emitError(int code, const QString &message);

    void bindListed(QObject *object);
    void forget(QObject *object);
    void sendState(quint64 clientId);

    void track(quint64 clientId, QIODevice *device);
    void untrack(quint64 clientId);
    void updateKeepAliveTimer();
    void keepAliveTick();
    void dropSilentPeer(quint64 clientId, qint64 silentMs);

    void scheduleReconnect();
    bool stopReconnecting();
    void reconnect();
    void connectTimedOut();

    // MvQtEndpointHooks
    void connectRequested(const QString &address, quint16 port) override;
    bool prepareServerSocket(QSslSocket **socket) override;
    void serverSocketAttached(QTcpSocket *socket) override;
    void serverConnected() override;
    void serverLost(QAbstractSocket::SocketError error, const QString &message) override;
    void serverSocketDetached(bool lost) override;
    bool clientRoleStopped() override;
    bool listenRequested() override;
    void listenFinished(const QString &iface, quint16 port, bool listening) override;
    void listeningStopped() override;
    void clientAccepted(quint64 clientId, QIODevice *device) override;
    void clientGone(quint64 clientId, QIODevice *device) override;
    bool dispatchBegins(quint64 clientId, const QString &name) override;
    void dispatchEnds(quint64 clientId) override;
    void emptyFrameReceived(quint64 clientId) override;
    void peerFailed(PeerFailure failure, QIODevice *device, quint64 clientId, qint64 detail) override;
    void propertyRefused(QObject *object, const QString &name, const QVariant &value) override;
    bool bindingRequested(QObject *object) override;
    void objectBound(QObject *object) override;
    void listStopped(QObject *object, int index, int count) override;

    static void appendObject(QQmlListProperty<QObject> *list, QObject *object);
    static int objectCount(QQmlListProperty<QObject> *list);
    static QObject *objectAt(QQmlListProperty<QObject> *list, int index);
    static void clearObjects(QQmlListProperty<QObject> *list);

    MorvaneEndpoint *const q;

    // What the notify signals last announced.
    bool announcedListening = false;
    int announcedPort = 0;
    int announcedClientCount = 0;
    bool connected = false;
    qulonglong announcedCurrentClient = 0;
    // The clients whose messages are being dispatched, innermost last; 0 for
    // the server, or for a client that went meanwhile.
    QVector<quint64> dispatching;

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

    struct Peer
    {
        QPointer<QIODevice> device;
        QElapsedTimer sinceSent;
        QElapsedTimer sinceReceived;
        bool sendsKeepAlives = false;
    };
    QHash<quint64, Peer> peers;
    QTimer keepAliveTimer;

    QSet<QString> reportedNames;

    bool secure = false;
    MvQtTlsSettings tls;
    // An empty set lets every name in; refused names are told once each.
    QSet<QString> allowedNames;
    QStringList allowedNameList;
    QSet<QString> refusedNames;
    // The TLS socket of the client role said why its handshake failed; the
    // socket's own report that follows carries that reason instead of its own.
    bool handshakeFailed = false;
    QAbstractSocket::SocketError handshakeError = QAbstractSocket::UnknownSocketError;
    QString handshakeReason;
};

MorvaneEndpointPrivate::MorvaneEndpointPrivate(MorvaneEndpoint *endpoint)
    : q(endpoint)
{
    reconnectTimer.setSingleShot(true);
    connectTimer.setSingleShot(true);
    QObject::connect(&reconnectTimer, &QTimer::timeout, this, &MorvaneEndpointPrivate::reconnect);
    QObject::connect(&connectTimer, &QTimer::timeout, this, &MorvaneEndpointPrivate::connectTimedOut);
    QObject::connect(&keepAliveTimer, &QTimer::timeout, this, &MorvaneEndpointPrivate::keepAliveTick);
}

bool MorvaneEndpointPrivate::announceServerState()
{
    const QPointer<MorvaneEndpoint> alive(q);
    const bool listening = q->isListening();
    if (listening != announcedListening) {
        announcedListening = listening;
        Q_EMIT q->listeningChanged();
        if (!alive)
            return false;
    }
    const int port = q->port();
    if (port != announcedPort) {
        announcedPort = port;
        Q_EMIT q->portChanged();
    }
    return !alive.isNull();
}

bool MorvaneEndpointPrivate::announceClients()
{
    const QPointer<MorvaneEndpoint> alive(q);
    const int count = q->clientCount();
    if (count != announcedClientCount) {
        announcedClientCount = count;
        Q_EMIT q->clientCountChanged();
        if (!alive)
            return false;
    }
    // Every arrival or loss changes the list, also when the count stays.
    Q_EMIT q->clientsChanged();
    return !alive.isNull();
}

bool MorvaneEndpointPrivate::setConnected(bool now)
{
    if (connected == now)
        return true;
    connected = now;
    const QPointer<MorvaneEndpoint> alive(q);
    Q_EMIT q->connectedChanged();
    return !alive.isNull();
}

bool MorvaneEndpointPrivate::announceCurrentClient()
{
    const qulonglong current = q->currentClient();
    if (current == announcedCurrentClient)
        return true;
    announcedCurrentClient = current;
    const QPointer<MorvaneEndpoint> alive(q);
    Q_EMIT q->currentClientChanged();
    return !alive.isNull();
}

void MorvaneEndpointPrivate::emitError(int code, const QString &message)
{
    Q_EMIT q->errorOccurred(code, message);
}

// Binding

bool MorvaneEndpointPrivate::bindingRequested(QObject *object)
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
    if (q->isServer()) {
        forwarded.insert(object);
        q->forwardPropertyChanges(object);
    }
}

void MorvaneEndpointPrivate::forget(QObject *object)
{
    bound.removeAll(object);
    boundSet.remove(object);
    forwarded.remove(object);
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

void MorvaneEndpointPrivate::propertyRefused(QObject *object, const QString &name, const QVariant &value)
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

// Server role

// The manager of the transport that secure asks for, with its settings;
// false, after a warning and an error, when it cannot be had.
bool MorvaneEndpointPrivate::useTransport()
{
    auto *tlsManager = qobject_cast<MvQtSslConnectionManager *>(q->connectionManager());
    if (bool(tlsManager) != secure) {
        if (q->isServer()) {
            const QString message =
                QStringLiteral("cannot listen %1 while the server role runs %2; stop listening and let its "
                               "clients go first")
                    .arg(secure ? QStringLiteral("with TLS") : QStringLiteral("without TLS"),
                         secure ? QStringLiteral("without TLS") : QStringLiteral("with TLS"));
            qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint::listen:" << message;
            emitError(QAbstractSocket::OperationError, message);
            return false;
        }
        if (secure) {
            tlsManager = new MvQtSslConnectionManager;
            // The manager warned already; QML hears of it once.
            QObject::connect(
                tlsManager, &MvQtSslConnectionManager::handshakeFailed, this,
                [this](const QHostAddress &address, quint16 port, QAbstractSocket::SocketError error,
                       const QString &reason) {
                    emitError(error,
                              QStringLiteral("TLS handshake with %1 failed: %2").arg(peerAt(address, port), reason));
                });
            q->replaceConnectionManager(tlsManager);
        } else {
            q->replaceConnectionManager(new MvQtTcpConnectionManager);
        }
    }
    if (!tlsManager)
        return true;
    QString error;
    if (tlsManager->setTlsSettings(tlsSettings(), &error))
        return true;
    const QString message = QStringLiteral("cannot listen securely: ") + error;
    qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint::listen:" << message;
    emitError(QAbstractSocket::SslInvalidUserDataError, message);
    return false;
}

bool MorvaneEndpointPrivate::listenRequested()
{
    return useTransport();
}

void MorvaneEndpointPrivate::listenFinished(const QString &iface, quint16 port, bool listening)
{
    if (!listening) {
        QHostAddress address;
        MvQtTcpConnectionManager *tcp = manager();
        if (!address.setAddress(iface)) {
            emitError(QAbstractSocket::HostNotFoundError,
                      QStringLiteral("cannot listen: %1 is not an IPv4 or IPv6 address").arg(quoted(iface)));
        } else if (tcp) {
            emitError(tcp->serverError(),
                      QStringLiteral("cannot listen on %1 port %2: %3").arg(iface).arg(port).arg(tcp->errorString()));
        }
        return;
    }
    // What was bound before the server role began is sent from now on.
    const QList<QObject *> objects = bound;
    for (QObject *object : objects) {
        if (!forwarded.contains(object)) {
            forwarded.insert(object);
            q->forwardPropertyChanges(object);
        }
    }
    announceServerState();
}

void MorvaneEndpointPrivate::listeningStopped()
{
    announceServerState();
}

void MorvaneEndpointPrivate::clientAccepted(quint64 clientId, QIODevice *device)
{
    if (syncOnConnect)
        sendState(clientId);
    track(clientId, device);
    announceClients();
}

void MorvaneEndpointPrivate::clientGone(quint64 clientId, QIODevice *device)
{
    Q_UNUSED(device)
    untrack(clientId);
    // An id names a socket and may come back with another client.
    std::replace(dispatching.begin(), dispatching.end(), clientId, quint64(0));
    if (!announceCurrentClient())
        return;
    announceClients();
}

bool MorvaneEndpointPrivate::dispatchBegins(quint64 clientId, const QString &name)
{
    // Before anything looks at bindings: a name that is not allowed reaches
    // nothing and tells nothing about what is bound.
    if (!allowedNames.isEmpty() && !allowedNames.contains(name)) {
        switch (reportOnce(&refusedNames, name)) {
        case Report::None:
            break;
        case Report::Name:
            qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint: dropping a message named" << quoted(name)
                                                  << "which allowedNames does not list (reported once per name)";
            break;
        case Report::Limit:
            qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint:" << MaximumReportedNames
                                                  << "message names were not allowed; further ones are not reported";
            break;
        }
        return false;
    }
    if (!q->isNameBound(name)) {
        switch (reportOnce(&reportedNames, name)) {
        case Report::None:
            break;
        case Report::Name:
            qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint: nothing is bound to the message name"
                                                  << quoted(name) << "(reported once per name)";
            break;
        case Report::Limit:
            qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint:" << MaximumReportedNames
                                                  << "message names reached nothing; further ones are not reported";
            break;
        }
    }
    dispatching.append(clientId);
    announceCurrentClient();
    return true;
}

void MorvaneEndpointPrivate::dispatchEnds(quint64 clientId)
{
    Q_UNUSED(clientId)
    if (!dispatching.isEmpty())
        dispatching.removeLast();
    announceCurrentClient();
}

void MorvaneEndpointPrivate::peerFailed(PeerFailure failure, QIODevice *device, quint64 clientId, qint64 detail)
{
    const QString peer = MorvanePluginPrivate::peerName(device, clientId);
    int code = QAbstractSocket::UnknownSocketError;
    QString message;
    switch (failure) {
    case InvalidData:
        message = peer + QStringLiteral(" sent invalid data; dropped");
        break;
    case ReceiveBufferFull:
        code = QAbstractSocket::SocketResourceError;
        message = peer + QStringLiteral(" dropped: receive buffers would hold %1 bytes").arg(detail);
        break;
    case FrameDeadline:
        code = QAbstractSocket::SocketTimeoutError;
        message = peer + QStringLiteral(" dropped: a frame was left unfinished with %1 bytes").arg(detail);
        break;
    case SendBufferFull:
        code = QAbstractSocket::SocketResourceError;
        message = peer + QStringLiteral(" dropped: more than %1 bytes waited to be sent").arg(detail);
        break;
    case FrameTooLarge:
        // Reported from the event loop: the sender may be in the middle of
        // sending to every peer.
        message = QStringLiteral("a message of %1 bytes is too large to send").arg(detail);
        QMetaObject::invokeMethod(
            this, [this, message] { emitError(QAbstractSocket::DatagramTooLargeError, message); },
            Qt::QueuedConnection);
        return;
    }
    if (clientId == 0) {
        serverFailureReported = true;
        lastServerError = message;
        if (!setConnected(false))
            return;
    }
    emitError(code, message);
}

// Keep-alives

void MorvaneEndpointPrivate::track(quint64 clientId, QIODevice *device)
{
    Peer &peer = peers[clientId];
    peer.device = device;
    peer.sinceSent.start();
    peer.sinceReceived.start();
    peer.sendsKeepAlives = false;
    QObject::connect(device, &QIODevice::readyRead, this, [this, clientId] {
        const auto it = peers.find(clientId);
        if (it != peers.end())
            it->sinceReceived.restart();
    });
    QObject::connect(device, &QIODevice::bytesWritten, this, [this, clientId] {
        const auto it = peers.find(clientId);
        if (it != peers.end())
            it->sinceSent.restart();
    });
}

void MorvaneEndpointPrivate::untrack(quint64 clientId)
{
    const Peer peer = peers.take(clientId);
    if (peer.device)
        QObject::disconnect(peer.device, nullptr, this, nullptr);
}

void MorvaneEndpointPrivate::emptyFrameReceived(quint64 clientId)
{
    const auto it = peers.find(clientId);
    if (it != peers.end())
        it->sendsKeepAlives = true;
}

void MorvaneEndpointPrivate::updateKeepAliveTimer()
{
    if (keepAlive <= 0) {
        keepAliveTimer.stop();
        return;
    }
    // Fine enough that a keep-alive goes out within a quarter interval late.
    keepAliveTimer.start(qMax(1, keepAlive / 4));
}

void MorvaneEndpointPrivate::keepAliveTick()
{
    const qint64 silenceAllowed = qint64(keepAlive) * MorvaneEndpoint::KeepAliveMissesAllowed;
    QList<QPair<quint64, qint64>> silent;
    for (auto it = peers.begin(); it != peers.end(); ++it) {
        Peer &peer = it.value();
        if (!peer.device)
            continue;
        if (peer.sendsKeepAlives && peer.sinceReceived.elapsed() >= silenceAllowed) {
            silent.append(qMakePair(it.key(), peer.sinceReceived.elapsed()));
            continue;
        }
        // Bytes that still wait are traffic too; a connection still being
        // made has nothing to keep alive.
        const auto *socket = qobject_cast<const QAbstractSocket *>(peer.device.data());
        if (socket && !isEstablished(socket))
            continue;
        if (peer.sinceSent.elapsed() >= keepAlive && peer.device->bytesToWrite() == 0) {
            peer.device->write(keepAliveFrame);
            peer.sinceSent.restart();
        }
    }
    const QPointer<MorvaneEndpoint> alive(q);
    for (const auto &entry : qAsConst(silent)) {
        dropSilentPeer(entry.first, entry.second);
        if (!alive)
            return;
    }
}

void MorvaneEndpointPrivate::dropSilentPeer(quint64 clientId, qint64 silentMs)
{
    const Peer peer = peers.value(clientId);
    const QString message = MorvanePluginPrivate::peerName(peer.device, clientId) +
        QStringLiteral(" dropped: silent for %1 ms after sending keep-alives").arg(silentMs);
    qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint:" << message;
    if (clientId == 0) {
        q->failServerConnection(QAbstractSocket::SocketTimeoutError, message);
        return;
    }
    untrack(clientId);
    const QPointer<MorvaneEndpoint> alive(q);
    emitError(QAbstractSocket::SocketTimeoutError, message);
    if (alive && q->connectionManager()->clientDevice(clientId))
        q->disconnectClient(clientId);
}

// Client role

void MorvaneEndpointPrivate::connectRequested(const QString &address, quint16 port)
{
    if (reconnecting)
        return;
    // The application's own connect() starts afresh.
    targetAddress = address;
    targetPort = port;
    haveTarget = true;
    reconnectTimer.stop();
    inOutage = false;
}

void MorvaneEndpointPrivate::serverSocketAttached(QTcpSocket *socket)
{
    serverFailureReported = false;
    handshakeFailed = false;
    track(0, socket);
    // Disconnected with the keep-alive clocks when the socket is let go.
    if (auto *tlsSocket = qobject_cast<MvQtSslSocket *>(socket)) {
        QObject::connect(tlsSocket, &MvQtSslSocket::handshakeFailed, this,
                         [this](QAbstractSocket::SocketError error, const QString &reason) {
                             handshakeFailed = true;
                             handshakeError = error;
                             handshakeReason = reason;
                         });
    }
    if (isEstablished(socket)) {
        // Announced from the event loop: attaching runs no application code.
        connected = true;
        QMetaObject::invokeMethod(q, &MorvaneEndpoint::connectedChanged, Qt::QueuedConnection);
        return;
    }
    if (connectTimeout > 0)
        connectTimer.start(connectTimeout);
}

void MorvaneEndpointPrivate::serverConnected()
{
    connectTimer.stop();
    inOutage = false;
    const auto it = peers.find(0);
    if (it != peers.end()) {
        it->sinceSent.restart();
        it->sinceReceived.restart();
    }
    setConnected(true);
}

void MorvaneEndpointPrivate::serverLost(QAbstractSocket::SocketError error, const QString &message)
{
    connectTimer.stop();
    if (serverFailureReported)
        return;
    // Qt's error after a failed handshake, or the disconnection after a
    // handshake that timed out, is one failure: told once, with its reason.
    if (handshakeFailed) {
        handshakeFailed = false;
        error = handshakeError;
        lastServerError = QStringLiteral("TLS handshake with %1:%2 failed: %3")
                              .arg(targetAddress)
                              .arg(targetPort)
                              .arg(handshakeReason);
    } else {
        lastServerError = message;
    }
    if (!setConnected(false))
        return;
    emitError(error, lastServerError);
}

void MorvaneEndpointPrivate::serverSocketDetached(bool lost)
{
    untrack(0);
    connectTimer.stop();
    if (lost)
        scheduleReconnect();
    else
        stopReconnecting();
    setConnected(false);
}

bool MorvaneEndpointPrivate::clientRoleStopped()
{
    return stopReconnecting();
}

bool MorvaneEndpointPrivate::prepareServerSocket(QSslSocket **socket)
{
    if (!secure)
        return true;
    QString error;
    MvQtSslSocket *tlsSocket = MvQtSslSocket::createClient(tlsSettings(), q, &error);
    if (tlsSocket) {
        *socket = tlsSocket;
        return true;
    }
    // Not an outage: trying again would find the same files.
    stopReconnecting();
    const QString message = QStringLiteral("cannot connect securely: ") + error;
    qCWarning(lcMorvaneService).noquote() << "MorvaneEndpoint::connect:" << message;
    QMetaObject::invokeMethod(
        this, [this, message] { emitError(QAbstractSocket::SslInvalidUserDataError, message); }, Qt::QueuedConnection);
    return false;
}

void MorvaneEndpointPrivate::scheduleReconnect()
{
    if (reconnectDelay <= 0 || !haveTarget)
        return;
    if (!inOutage) {
        inOutage = true;
        nextReconnectDelay = reconnectDelay;
        qCWarning(lcMorvaneService).noquote()
            << "MorvaneEndpoint: no connection to" << QStringLiteral("%1:%2").arg(targetAddress).arg(targetPort)
            << QStringLiteral("(%1);").arg(lastServerError) << "trying again after" << nextReconnectDelay
            << "ms, doubling the wait up to" << MorvaneEndpoint::MaximumReconnectDelayMs << "ms";
    }
    reconnectTimer.start(MvQtBackoff::jittered(nextReconnectDelay, *QRandomGenerator::global()));
    nextReconnectDelay = qMin(nextReconnectDelay * 2, MorvaneEndpoint::MaximumReconnectDelayMs);
}

bool MorvaneEndpointPrivate::stopReconnecting()
{
    const bool wasReconnecting = reconnectTimer.isActive() || inOutage;
    reconnectTimer.stop();
    inOutage = false;
    return wasReconnecting;
}

void MorvaneEndpointPrivate::reconnect()
{
    reconnecting = true;
    const QPointer<MorvaneEndpoint> alive(q);
    q->connect(targetAddress, targetPort);
    if (alive)
        reconnecting = false;
}

void MorvaneEndpointPrivate::connectTimedOut()
{
    QTcpSocket *socket = q->serverSocket();
    if (!socket || isEstablished(socket))
        return;
    q->failServerConnection(QAbstractSocket::SocketTimeoutError,
                            QStringLiteral("connecting to %1:%2 took longer than %3 ms")
                                .arg(targetAddress)
                                .arg(targetPort)
                                .arg(connectTimeout));
}

// TLS settings

QString MorvaneEndpointPrivate::resolvedFile(const QString &name) const
{
    if (name.isEmpty() || QDir::isAbsolutePath(name) || name.startsWith(QLatin1String("file:")) ||
        name.startsWith(QLatin1String("qrc:")) || name.contains(QLatin1String("://")))
        return name;
    QQmlContext *context = qmlContext(q);
    if (!context)
        return name; // the working directory's, as a file name is
    QUrl relative;
    relative.setPath(name);
    const QUrl url = context->resolvedUrl(relative);
    return url.isLocalFile() ? url.toLocalFile() : url.toString();
}

MvQtTlsSettings MorvaneEndpointPrivate::tlsSettings() const
{
    MvQtTlsSettings settings = tls;
    settings.certificate = resolvedFile(tls.certificate);
    settings.privateKey = resolvedFile(tls.privateKey);
    for (QString &file : settings.caCertificates)
        file = resolvedFile(file);
    return settings;
}

// The element

MorvaneEndpoint::MorvaneEndpoint(QObject *parent)
    : MorvanePlugin(parent)
    , e(new MorvaneEndpointPrivate(this))
{
    setHooks(e.data());
}

MorvaneEndpoint::~MorvaneEndpoint()
{
    // The element's own teardown follows and must not reach this part.
    setHooks(nullptr);
}

bool MorvaneEndpoint::isListening() const
{
    const MvQtTcpConnectionManager *manager = e->manager();
    return manager && manager->isListening();
}

int MorvaneEndpoint::port() const
{
    return isListening() ? e->manager()->serverPort() : 0;
}

int MorvaneEndpoint::clientCount() const
{
    return connectionManager() ? connectionManager()->clientCount() : 0;
}

QVariantList MorvaneEndpoint::clientIdList() const
{
    QVariantList ids;
    if (!connectionManager())
        return ids;
    const QList<quint64> clientIds = connectionManager()->clientIDs();
    ids.reserve(clientIds.size());
    for (quint64 id : clientIds)
        ids.append(QVariant::fromValue(qulonglong(id)));
    return ids;
}

bool MorvaneEndpoint::isConnected() const
{
    return e->connected;
}

qulonglong MorvaneEndpoint::currentClient() const
{
    return e->dispatching.isEmpty() ? 0 : e->dispatching.last();
}

QQmlListProperty<QObject> MorvaneEndpoint::objects()
{
    return QQmlListProperty<QObject>(this, e.data(), &MorvaneEndpointPrivate::appendObject,
                                     &MorvaneEndpointPrivate::objectCount, &MorvaneEndpointPrivate::objectAt,
                                     &MorvaneEndpointPrivate::clearObjects);
}

bool MorvaneEndpoint::syncOnConnect() const
{
    return e->syncOnConnect;
}

void MorvaneEndpoint::setSyncOnConnect(bool sync)
{
    if (e->syncOnConnect == sync)
        return;
    e->syncOnConnect = sync;
    Q_EMIT syncOnConnectChanged();
}

int MorvaneEndpoint::reconnectDelay() const
{
    return e->reconnectDelay;
}

void MorvaneEndpoint::setReconnectDelay(int ms)
{
    if (ms < 0) {
        qCWarning(lcMorvaneService) << "MorvaneEndpoint::reconnectDelay: refusing" << ms << "ms (0 turns it off)";
        return;
    }
    if (e->reconnectDelay == ms)
        return;
    e->reconnectDelay = ms;
    if (ms == 0)
        e->stopReconnecting();
    Q_EMIT reconnectDelayChanged();
}

int MorvaneEndpoint::connectTimeout() const
{
    return e->connectTimeout;
}

void MorvaneEndpoint::setConnectTimeout(int ms)
{
    if (ms < 0) {
        qCWarning(lcMorvaneService) << "MorvaneEndpoint::connectTimeout: refusing" << ms
                                    << "ms (0 leaves it to the system)";
        return;
    }
    if (e->connectTimeout == ms)
        return;
    e->connectTimeout = ms;
    Q_EMIT connectTimeoutChanged();
}

int MorvaneEndpoint::keepAlive() const
{
    return e->keepAlive;
}

void MorvaneEndpoint::setKeepAlive(int ms)
{
    if (ms < 0) {
        qCWarning(lcMorvaneService) << "MorvaneEndpoint::keepAlive: refusing" << ms << "ms (0 turns it off)";
        return;
    }
    if (e->keepAlive == ms)
        return;
    e->keepAlive = ms;
    e->updateKeepAliveTimer();
    Q_EMIT keepAliveChanged();
}

qint64 MorvaneEndpoint::sendBufferLimit() const
{
    return limits().sendBufferLimit;
}

void MorvaneEndpoint::setSendBufferLimit(qint64 bytes)
{
    if (bytes <= 0) {
        qCWarning(lcMorvaneService) << "MorvaneEndpoint::sendBufferLimit: refusing" << bytes
                                    << "bytes; the limit must be positive";
        return;
    }
    MvQtLimits newLimits = limits();
    if (newLimits.sendBufferLimit == bytes)
        return;
    newLimits.sendBufferLimit = bytes;
    setLimits(newLimits);
    Q_EMIT sendBufferLimitChanged();
}

bool MorvaneEndpoint::isSecure() const
{
    return e->secure;
}

void MorvaneEndpoint::setSecure(bool secure)
{
    if (e->secure == secure)
        return;
    e->secure = secure;
    Q_EMIT secureChanged();
}

QString MorvaneEndpoint::certificate() const
{
    return e->tls.certificate;
}

void MorvaneEndpoint::setCertificate(const QString &file)
{
    if (e->tls.certificate == file)
        return;
    e->tls.certificate = file;
    Q_EMIT certificateChanged();
}

QString MorvaneEndpoint::privateKey() const
{
    return e->tls.privateKey;
}

void MorvaneEndpoint::setPrivateKey(const QString &file)
{
    if (e->tls.privateKey == file)
        return;
    e->tls.privateKey = file;
    Q_EMIT privateKeyChanged();
}

QString MorvaneEndpoint::privateKeyPassphrase() const
{
    return e->tls.privateKeyPassphrase;
}

void MorvaneEndpoint::setPrivateKeyPassphrase(const QString &passphrase)
{
    if (e->tls.privateKeyPassphrase == passphrase)
        return;
    e->tls.privateKeyPassphrase = passphrase;
    Q_EMIT privateKeyPassphraseChanged();
}

QStringList MorvaneEndpoint::caCertificates() const
{
    return e->tls.caCertificates;
}

void MorvaneEndpoint::setCaCertificates(const QStringList &files)
{
    if (e->tls.caCertificates == files)
        return;
    e->tls.caCertificates = files;
    Q_EMIT caCertificatesChanged();
}

QStringList MorvaneEndpoint::peerFingerprints() const
{
    return e->tls.peerFingerprints;
}

void MorvaneEndpoint::setPeerFingerprints(const QStringList &fingerprints)
{
    if (e->tls.peerFingerprints == fingerprints)
        return;
    e->tls.peerFingerprints = fingerprints;
    Q_EMIT peerFingerprintsChanged();
}

bool MorvaneEndpoint::requireClientCertificate() const
{
    return e->tls.requireClientCertificate;
}

void MorvaneEndpoint::setRequireClientCertificate(bool require)
{
    if (e->tls.requireClientCertificate == require)
        return;
    e->tls.requireClientCertificate = require;
    Q_EMIT requireClientCertificateChanged();
}

QStringList MorvaneEndpoint::allowedNames() const
{
    return e->allowedNameList;
}

void MorvaneEndpoint::setAllowedNames(const QStringList &names)
{
    if (e->allowedNameList == names)
        return;
    e->allowedNameList = names;
    e->allowedNames.clear();
    for (const QString &name : names)
        e->allowedNames.insert(name);
    // A name refused before may be refused again under the new list.
    e->refusedNames.clear();
    Q_EMIT allowedNamesChanged();
}

void MorvaneEndpoint::sendTo(const QVariant &ids, const QString &name, const QVariant &a0, const QVariant &a1,
                             const QVariant &a2, const QVariant &a3, const QVariant &a4, const QVariant &a5,
                             const QVariant &a6, const QVariant &a7)
{
    QVariant target = ids;
    if (target.userType() == qMetaTypeId<QJSValue>())
        target = target.value<QJSValue>().toVariant();
    const QVariantList entries = target.userType() == QMetaType::QVariantList ? target.toList() : QVariantList {target};
    QList<quint64> clientIds;
    clientIds.reserve(entries.size());
    for (const QVariant &entry : entries) {
        bool ok = false;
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
    call(clientIds, name, a0, a1, a2, a3, a4, a5, a6, a7);
}

void MorvaneEndpoint::classBegin()
{
    e->complete = false;
}

void MorvaneEndpoint::componentComplete()
{
    e->complete = true;
    const QList<QPointer<QObject>> objects = e->listed;
    const QPointer<MorvaneEndpoint> alive(this);
    for (const QPointer<QObject> &object : objects) {
        e->bindListed(object);
        if (!alive)
            return;
    }
}
