// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTWEBSOCKETGATE_H
#define MVQTWEBSOCKETGATE_H

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtNetwork/QHostAddress>

// Q_DECLARE_METATYPE(QHostAddress), which refused() carries
#include "transport/mvqtsslconnectionmanager.h"

class QTcpSocket;
class QWebSocketCorsAuthenticator;
class QWebSocketServer;
class MvQtWebSocketDevice;

// Sorts the connections of one listening port into WebSocket and TCP
// clients by their first bytes. A WebSocket opening handshake starts with
// "GET ", which read as a frame's little-endian length prefix is far above
// any frame a peer may send, so the two never meet. A connection that sends
// nothing for sortTimeout() is a TCP client: older peers may well wait for
// the server to speak first.
//
// WebSocket connections go through a QWebSocketServer that does not listen
// itself. A browser page is let in only when allowedOrigins lists its
// Origin; a peer that sends no Origin is no browser page (a browser always
// sends one) and is let in like a TCP client. Whatever the gate lets in,
// admitted() carries: the socket itself for TCP, an MvQtWebSocketDevice for
// WebSocket. What it refuses, it closes and deletes, with one warning and
// refused(), and nobody else hears of it.
//
// The gate takes sockets that are usable: TCP ones as accepted, TLS ones
// once encrypted, so that wss is a WebSocket over a TLS socket.
class MvQtWebSocketGate : public QObject
{
    Q_OBJECT

public:
    static constexpr int DefaultSortTimeoutMs = 1000;
    static constexpr int DefaultHandshakeTimeoutMs = 10000;
    static constexpr int DefaultMaxPending = 256;

    explicit MvQtWebSocketGate(QObject *parent = nullptr);
    ~MvQtWebSocketGate() override;

    // Origins as a browser sends them ("https://example.org", "http://127.0.0.1:8080"); "*" lets any page in.
    void setAllowedOrigins(const QStringList &origins);
    QStringList allowedOrigins() const;
    bool isOriginAllowed(const QString &origin) const;

    void setSortTimeout(int milliseconds);
    int sortTimeout() const { return m_sortTimeoutMs; }
    // How long the opening handshake of a WebSocket may take, from its
    // first byte; 0: no limit. A peer over it is dropped and refused().
    void setHandshakeTimeout(int milliseconds);
    // The largest message a WebSocket peer may send.
    void setMaximumMessageSize(qint64 bytes);
    qint64 maximumMessageSize() const { return m_maximumMessageSize; }

    // At most this many connections are being sorted or in their opening
    // handshake at once (at least 1). One more arriving lets the oldest
    // silent connection in as a TCP client, which it would be soon anyway,
    // or when every one has started a handshake, drops the oldest of those.
    void setMaxPending(int count);
    int maxPending() const { return m_maxPending; }

    // Takes socket; admitted() or refused() follows.
    void sort(QTcpSocket *socket);
    // Connections still being sorted or in their opening handshake.
    int pendingCount() const;

Q_SIGNALS:
    void admitted(QIODevice *device);
    // error: SocketAccessError for a page's origin, SocketTimeoutError for
    // a handshake that did not finish in time.
    void refused(const QHostAddress &address, quint16 port, QAbstractSocket::SocketError error, const QString &reason);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    enum Verdict { Undecided, Tcp, WebSocket };
    static Verdict verdictOf(QTcpSocket *socket);
    void decide(QTcpSocket *socket, Verdict verdict);
    void sortingEnded(QTcpSocket *socket);
    // False when a receiver destroyed the gate meanwhile.
    bool makeRoom();
    void arrived(QTcpSocket *socket);
    void handshakeBegins(QTcpSocket *socket);
    void authenticate(QWebSocketCorsAuthenticator *authenticator);
    void webSocketReady();
    void refuse(const QHostAddress &address, quint16 port, QAbstractSocket::SocketError error, const QString &reason);

    QWebSocketServer *m_server;
    QStringList m_allowedOrigins;
    QSet<QString> m_origins;
    bool m_anyOrigin = false;
    int m_sortTimeoutMs = DefaultSortTimeoutMs;
    int m_handshakeTimeoutMs = DefaultHandshakeTimeoutMs;
    int m_maxPending = DefaultMaxPending;
    // Pending sockets, oldest first; entries of sockets no longer pending
    // are pruned as they are met.
    QList<QPointer<QTcpSocket>> m_arrivals;
    qint64 m_maximumMessageSize = 0;
    // Sockets whose first bytes are awaited, by their timer.
    QHash<int, QPointer<QTcpSocket>> m_sorting;
    QHash<QTcpSocket *, int> m_timers;
    // Sockets in their opening handshake, and the one whose request is being read now.
    QSet<QTcpSocket *> m_handshaking;
    QPointer<QTcpSocket> m_reading;
};

#endif // MVQTWEBSOCKETGATE_H
