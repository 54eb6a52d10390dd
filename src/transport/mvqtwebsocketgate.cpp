// SPDX-License-Identifier: BSD-3-Clause
#include "transport/mvqtwebsocketgate.h"

#include "logging/mvqtlogging.h"
#include "logging/mvqtwarningthrottle.h"
#include "metaobject/mvqtdeliveryguard.h"
#include "transport/mvqtpeerconnection.h"
#include "transport/mvqtwebsocketdevice.h"

#include <QtCore/QDebug>
#include <QtCore/QTimer>
#include <QtCore/QTimerEvent>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpSocket>
#include <QtWebSockets/QWebSocket>
#include <QtWebSockets/QWebSocketCorsAuthenticator>
#include <QtWebSockets/QWebSocketServer>

#include <algorithm>

namespace {

// Tells WebSocket clients from TCP ones by peeking at the first four bytes and passes each on
// through admitted(). A socket enters at sort() and waits in m_sorting and m_timers, which mirror
// each other, until its bytes or its timer give a verdict. decide() then emits a TCP socket as it
// is or moves a WebSocket one to m_handshaking, from where the server's newConnection leads to
// webSocketReady(). m_arrivals keeps the order of arrival, by which makeRoom() picks what must go.
// Receivers of the signals may destroy the gate, so code that runs on after an emission asks a
// guard first.
const char RequestStart[] = "GET ";
// Without the array's closing zero byte, which no peer sends.
constexpr int RequestStartSize = 4;

// The peer chooses the origin, so its length is bounded before it reaches a log line: one of 70
// characters becomes 64, three dots and the two quotes, 69 in all.
QString quotedOrigin(const QString &origin)
{
    constexpr int Longest = 64;
    const QString cut = origin.size() > Longest ? origin.left(Longest) + QStringLiteral("...") : origin;
    return QLatin1Char('"') + cut + QLatin1Char('"');
}

} // namespace

MvQtWebSocketGate::MvQtWebSocketGate(QObject *parent)
    : QObject(parent)
    , m_server(new QWebSocketServer(QStringLiteral("Morvane"), QWebSocketServer::NonSecureMode, this))
{
    // refused() carries both types, and a queued connection can only copy argument types that are
    // registered.
    qRegisterMetaType<QHostAddress>();
    qRegisterMetaType<QAbstractSocket::SocketError>();
    // Runs as a direct call within the gate's thread. It has to: the server reads the
    // authenticator's answer as soon as the signal returns.
    QObject::connect(m_server, &QWebSocketServer::originAuthenticationRequired, this, &MvQtWebSocketGate::authenticate);
    QObject::connect(m_server, &QWebSocketServer::newConnection, this, &MvQtWebSocketGate::webSocketReady);
}

MvQtWebSocketGate::~MvQtWebSocketGate()
{
    // The sockets still being sorted or in their handshake go with their
    // parents; none may call back into the gate meanwhile.
    for (const QPointer<QTcpSocket> &socket : qAsConst(m_sorting)) {
        // Null when the socket was deleted while its entry stayed behind. m_handshaking needs no
        // such test, as its destroyed() handler removes the raw pointer in time.
        if (socket)
            QObject::disconnect(socket, nullptr, this, nullptr);
    }
    for (QTcpSocket *socket : qAsConst(m_handshaking))
        QObject::disconnect(socket, nullptr, this, nullptr);
}

void MvQtWebSocketGate::setAllowedOrigins(const QStringList &origins)
{
    // Kept as given for allowedOrigins(); the lookups use the normalized m_origins.
    m_allowedOrigins = origins;
    m_origins.clear();
    m_anyOrigin = false;
    for (const QString &origin : origins) {
        if (origin == QLatin1String("*"))
            m_anyOrigin = true;
        // Browsers send the scheme and host in lower case and no path.
        QString normal = origin.trimmed().toLower();
        while (normal.endsWith(QLatin1Char('/')))
            normal.chop(1);
        m_origins.insert(normal);
    }
}

QStringList MvQtWebSocketGate::allowedOrigins() const
{
    return m_allowedOrigins;
}

bool MvQtWebSocketGate::isOriginAllowed(const QString &origin) const
{
    // Only the case is evened out here; spaces or a closing slash in the argument make it miss.
    return m_anyOrigin || m_origins.contains(origin.toLower());
}

void MvQtWebSocketGate::setSortTimeout(int milliseconds)
{
    // With 0 the timer fires on the next pass of the event loop, so a silent connection becomes a
    // TCP client almost at once.
    m_sortTimeoutMs = qMax(0, milliseconds);
}

void MvQtWebSocketGate::setHandshakeTimeout(int milliseconds)
{
    m_handshakeTimeoutMs = qMax(0, milliseconds);
}

void MvQtWebSocketGate::setMaximumMessageSize(qint64 bytes)
{
    m_maximumMessageSize = bytes;
}

int MvQtWebSocketGate::pendingCount() const
{
    // No socket counts twice: decide() takes it out of m_sorting before handshakeBegins() puts it
    // into m_handshaking.
    return m_sorting.size() + m_handshaking.size();
}

MvQtWebSocketGate::Verdict MvQtWebSocketGate::verdictOf(QTcpSocket *socket)
{
    char start[RequestStartSize];
    // Peeking leaves the bytes in the socket for whoever reads it next, the server or the receiver
    // of admitted().
    const qint64 peeked = socket->peek(start, RequestStartSize);
    if (peeked <= 0)
        return Undecided;
    // Compares only what has arrived: "GE" matches so far and stays Undecided, while "GX" is Tcp
    // without waiting for two more bytes.
    if (memcmp(start, RequestStart, size_t(peeked)) != 0)
        return Tcp;
    return peeked == RequestStartSize ? WebSocket : Undecided;
}

void MvQtWebSocketGate::setMaxPending(int count)
{
    m_maxPending = qMax(1, count);
}

void MvQtWebSocketGate::arrived(QTcpSocket *socket)
{
    // Entries that ended elsewhere pile up until there are more than twice m_maxPending, 512 by
    // default, so not every arrival pays for a pass. A socket that goes on to its handshake is
    // appended again; its earlier entry still counts, so it keeps its age.
    if (m_arrivals.size() > 2 * m_maxPending) {
        m_arrivals.erase(std::remove_if(m_arrivals.begin(), m_arrivals.end(),
                                        [this](const QPointer<QTcpSocket> &s) {
                                            return !s || (!m_timers.contains(s) && !m_handshaking.contains(s));
                                        }),
                         m_arrivals.end());
    }
    m_arrivals.append(socket);
}

bool MvQtWebSocketGate::makeRoom()
{
    MvQtDeliveryGuard guard(this);
    // Stops one below the limit, which leaves a place for the socket that sort() is about to add.
    while (guard.isAlive() && pendingCount() >= m_maxPending) {
        QTcpSocket *oldestSilent = nullptr;
        QTcpSocket *oldestHandshake = nullptr;
        for (auto it = m_arrivals.begin(); it != m_arrivals.end();) {
            QTcpSocket *pending = it->data();
            const bool sorting = pending && m_timers.contains(pending);
            const bool handshaking = pending && m_handshaking.contains(pending);
            if (!sorting && !handshaking) {
                it = m_arrivals.erase(it);
                continue;
            }
            // The list runs from oldest to newest, so the first match of each kind is the oldest.
            if (sorting && !oldestSilent)
                oldestSilent = pending;
            if (handshaking && !oldestHandshake)
                oldestHandshake = pending;
            ++it;
        }
        if (oldestSilent) {
            // Emits admitted(), so the loop's condition must ask the guard before any member is
            // touched again.
            decide(oldestSilent, Tcp);
            continue;
        }
        // Nothing left in m_arrivals can be dropped, so going on would loop forever.
        if (!oldestHandshake)
            break;
        m_handshaking.remove(oldestHandshake);
        // abort() emits disconnected(), whose handler would otherwise clean up a second time.
        QObject::disconnect(oldestHandshake, nullptr, this, nullptr);
        // Read before abort(), which clears the peer's address and port.
        const QHostAddress address = oldestHandshake->peerAddress();
        const quint16 port = oldestHandshake->peerPort();
        // Its descriptor is wanted now, not at the next turn of the loop.
        oldestHandshake->abort();
        oldestHandshake->deleteLater();
        refuse(address, port, QAbstractSocket::SocketResourceError,
               QStringLiteral("dropped to make room for a newer connection (at most %1 pending at a time)")
                   .arg(m_maxPending));
    }
    return guard.isAlive();
}

void MvQtWebSocketGate::sort(QTcpSocket *socket)
{
    // False means that the gate is gone: return without touching a member.
    if (!makeRoom())
        return;
    // Bytes that are already buffered may bring no further readyRead(), so they are looked at now.
    const Verdict verdict = verdictOf(socket);
    if (verdict != Undecided) {
        decide(socket, verdict);
        return;
    }
    // A socket that has already closed will not emit disconnected() again, so it is deleted here.
    if (socket->state() != QAbstractSocket::ConnectedState) {
        socket->deleteLater();
        return;
    }
    const int timer = startTimer(m_sortTimeoutMs);
    m_sorting.insert(timer, socket);
    m_timers.insert(socket, timer);
    arrived(socket);
    QObject::connect(socket, &QIODevice::readyRead, this, [this, socket] {
        const Verdict verdict = verdictOf(socket);
        if (verdict != Undecided)
            decide(socket, verdict);
    });
    // Gone before it said anything: it never was a client.
    QObject::connect(socket, &QAbstractSocket::disconnected, this, [this, socket] {
        sortingEnded(socket);
        socket->deleteLater();
    });
}

void MvQtWebSocketGate::sortingEnded(QTcpSocket *socket)
{
    // take() gives 0 for a socket that sort() decided at once and that never had a timer; Qt's
    // timer ids are never 0.
    const int timer = m_timers.take(socket);
    if (timer) {
        killTimer(timer);
        m_sorting.remove(timer);
    }
    // From here on the socket may belong to a receiver of admitted(), and the gate's
    // disconnected() handler must not delete it.
    QObject::disconnect(socket, nullptr, this, nullptr);
}

void MvQtWebSocketGate::timerEvent(QTimerEvent *event)
{
    const QPointer<QTcpSocket> socket = m_sorting.value(event->timerId());
    if (!socket) {
        killTimer(event->timerId());
        m_sorting.remove(event->timerId());
        return;
    }
    // A peer that stopped after "GE" ends here as a TCP client too. sortingEnded() kills the
    // timer, which would otherwise repeat.
    decide(socket, Tcp);
}

void MvQtWebSocketGate::decide(QTcpSocket *socket, Verdict verdict)
{
    // A receiver of admitted() may destroy the manager, this gate and the
    // socket whose signal led here.
    MvQtDeliveryGuard gate(this, this);
    MvQtDeliveryGuard delivering(nullptr, socket);
    sortingEnded(socket);
    if (verdict == WebSocket) {
        handshakeBegins(socket);
        return;
    }
    Q_EMIT admitted(socket);
}

void MvQtWebSocketGate::handshakeBegins(QTcpSocket *socket)
{
    m_handshaking.insert(socket);
    arrived(socket);
    // Before the server's own: the request being read is this socket's.
    QObject::connect(socket, &QIODevice::readyRead, this, [this, socket] { m_reading = socket; });
    QObject::connect(socket, &QAbstractSocket::disconnected, this, [this, socket] {
        m_handshaking.remove(socket);
        QObject::disconnect(socket, nullptr, this, nullptr);
        socket->deleteLater();
    });
    // The server may let a socket go itself, as after its handshake timeout.
    QObject::connect(socket, &QObject::destroyed, this, [this, socket] { m_handshaking.remove(socket); });
    // The bytes that gave the verdict have arrived before the handler above was connected, so it
    // is set by hand.
    m_reading = socket;
    // The server's own handshake timeout covers only the connections that
    // it accepts itself.
    if (m_handshakeTimeoutMs > 0) {
        QTimer::singleShot(m_handshakeTimeoutMs, socket, [this, socket] {
            // The socket outlives a handshake that succeeded, as the WebSocket's transport, and
            // must then be left alone.
            if (!m_handshaking.contains(socket))
                return;
            // Comes before abort() while the peer's address is still known; the disconnected()
            // handler then removes and deletes the socket.
            refuse(socket->peerAddress(), socket->peerPort(), QAbstractSocket::SocketTimeoutError,
                   QStringLiteral("no WebSocket handshake within %1 ms").arg(m_handshakeTimeoutMs));
            socket->abort();
        });
    }
    m_server->handleConnection(socket);
}

void MvQtWebSocketGate::authenticate(QWebSocketCorsAuthenticator *authenticator)
{
    const QString origin = authenticator->origin();
    // Returning leaves the authenticator at its default, which is to allow.
    if (origin.isEmpty() || isOriginAllowed(origin))
        return;
    authenticator->setAllowed(false);
    const QTcpSocket *socket = m_reading.data();
    refuse(socket ? socket->peerAddress() : QHostAddress(), socket ? socket->peerPort() : 0,
           QAbstractSocket::SocketAccessError,
           QStringLiteral("its Origin %1 is not in allowedOrigins").arg(quotedOrigin(origin)));
}

void MvQtWebSocketGate::refuse(const QHostAddress &address, quint16 port, QAbstractSocket::SocketError error,
                               const QString &reason)
{
    // The throttle holds back only the log line; refused() is emitted each time.
    if (MvQtWarningThrottle::admit(MvQtWarningThrottle::WebSocketRefused))
        qCWarning(lcMorvaneTransport).noquote() << "MvQtWebSocketGate: refusing the WebSocket connection of peer at"
                                                << mvqtHostAndPort(address, port) + QLatin1Char(':') << reason;
    Q_EMIT refused(address, port, error, reason);
}

void MvQtWebSocketGate::webSocketReady()
{
    // The server is delivering; it goes with this gate, which a receiver of
    // admitted() may destroy.
    MvQtDeliveryGuard guard(this, this);
    while (guard.isAlive() && m_server->hasPendingConnections()) {
        QWebSocket *webSocket = m_server->nextPendingConnection();
        if (!webSocket)
            break;
        // The WebSocket has taken the TCP socket; the gate lets it go.
        bool secure = false;
        for (auto it = m_handshaking.begin(); it != m_handshaking.end(); ++it) {
            QTcpSocket *socket = *it;
            // Address and port of the peer identify one connection among those that are open on
            // the same listening port.
            if (socket->peerPort() == webSocket->peerPort() && socket->peerAddress() == webSocket->peerAddress()) {
                QObject::disconnect(socket, nullptr, this, nullptr);
                // The TCP socket now lives as long as the WebSocket, which the device in turn
                // owns.
                socket->setParent(webSocket);
                const auto *tlsSocket = qobject_cast<QSslSocket *>(socket);
                secure = tlsSocket && tlsSocket->isEncrypted();
                m_handshaking.erase(it);
                break;
            }
        }
        auto *device = new MvQtWebSocketDevice(webSocket, secure);
        device->setMaximumMessageSize(m_maximumMessageSize);
        // Lost before anyone heard of it: deleting the device takes the WebSocket along, and
        // nothing is admitted.
        if (webSocket->state() != QAbstractSocket::ConnectedState) {
            device->deleteLater();
            continue;
        }
        Q_EMIT admitted(device);
    }
}
