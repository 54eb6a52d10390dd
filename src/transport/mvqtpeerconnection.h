// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTPEERCONNECTION_H
#define MVQTPEERCONNECTION_H

#include "serialization/mvqtframebuffer.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QVector>

class QAbstractSocket;
class QHostAddress;
class QIODevice;
class QTimer;
class MvQtPeerConnection;
class QSslSocket;

// The frames that connections collected in this turn of the event loop,
// handed to their devices at its end: one write per peer and turn, however
// many frames went to it. The first connection to collect a frame in a turn
// posts the one event that ends it.
class MvQtWriteBatch : public QObject
{
public:
    explicit MvQtWriteBatch(QObject *parent = nullptr);
    ~MvQtWriteBatch() override;

    void queue(MvQtPeerConnection *connection);
    // Every queued connection writes what it collected, now.
    void flush();

protected:
    void customEvent(QEvent *event) override;

private:
    // A connection may be deleted before the turn ends.
    QVector<QPointer<MvQtPeerConnection>> m_queued;
    bool m_posted = false;
};

// What all connections of one element share: the serializer that cuts their
// frames, the one receive budget they hold between them, the send limit and
// whether keep-alive clocks run, and the sink that hears of their messages
// and failures. The element owns it; connections only point to it.
struct MvQtConnectionShared
{
    class Sink
    {
    public:
        virtual void messageReceived(MvQtPeerConnection *connection, const QString &name, const MvQtValues &values) = 0;
        // Unreadable data or a frame beyond the limit: the peer must go.
        virtual void invalidDataReceived(MvQtPeerConnection *connection) = 0;
        // The peer broke the receive budget (bytes: what it would have held)
        // or left a frame unfinished past the deadline (bytes: what the frame
        // had of itself) and must go; what it sent last is not kept.
        virtual void receiveLimitExceeded(MvQtPeerConnection *connection, bool deadline, qint64 bytes) = 0;
        // A write found wouldWait bytes waiting, over the send limit. Nothing
        // more is written to the peer; the sink drops it, but not from here:
        // the writer may be in the middle of sending to every peer.
        virtual void sendLimitExceeded(MvQtPeerConnection *connection, qint64 wouldWait) = 0;

    protected:
        ~Sink() = default;
    };

    const MvQtAbstractSignalSerializer *serializer = nullptr;
    Sink *sink = nullptr;
    qint64 receiveLimit = 0;
    int frameDeadlineMs = 0;
    qint64 sendLimit = 0;
    // Off in the 2.0 element: a clock read per write is not free.
    bool keepsClocks = false;
    // Where frames wait for the end of the turn; without one, each frame is
    // written at once.
    MvQtWriteBatch *batch = nullptr;
    // What all receive buffers hold between them.
    qint64 held = 0;
    // The receive buffers' spare array for large trailing arrays.
    QByteArray spareArray;
};

// One peer: the server connection of the client role (id 0) or one client of
// the server role. It holds the device and both directions of traffic.
//
// Reading: the receive buffer and the frame loop, which hands every message
// to the sink in the order its frame arrived, each to completion before the
// next is cut. The sink runs application code, which may drop this very
// connection (close() or delete), read from it again in a nested event loop
// (the buffer keeps the read position, so both loops go on from the same
// place) or destroy the element and this connection with it. The loop
// notices each and touches nothing that is gone. A peer gets a fixed time to
// finish each frame that it starts.
//
// Writing: every frame to this peer goes through write(), which keeps the
// send limit exactly: what the device holds plus what waits in the batch.
// Frames of one turn are collected and written to the device at its end, or
// before anything that must follow them (an answer at the end of a read, a
// large frame, a keep-alive, close()); the socket then sends them together.
//
// Liveness: when the shared settings keep clocks, the time since the last
// byte each way and whether the peer sends keep-alives of its own.
class MvQtPeerConnection : public QObject
{
    Q_OBJECT

public:
    // An empty frame: every peer skips it, so it keeps a connection alive.
    static const QByteArray &keepAliveFrame();

    MvQtPeerConnection(QIODevice *device, quint64 clientId, MvQtConnectionShared *shared, QObject *parent);
    ~MvQtPeerConnection() override;

    QIODevice *device() const { return m_device; }
    quint64 clientId() const { return m_clientId; }
    // Until close(): the device stays known afterwards, for the manager's
    // table and for warnings, but nothing is read from it or written to it.
    bool isOpen() const { return m_open; }
    // "client 42 at 127.0.0.1:5000" or "server at [::1]:7755", for warnings.
    QString displayName() const;

    // Takes what the device holds and handles every complete frame.
    void readAvailable();
    // Nothing is read or written any more, and the pending bytes go.
    void close();
    // Bytes received and not yet handled.
    int pendingSize() const { return m_buffer.pendingSize(); }

    // False, without writing, while the peer is over the send limit. A
    // frame with a large array apart (serializeSplit()) is frame, then tail.
    bool write(const QByteArray &frame, const QByteArray &tail = QByteArray());
    // Hands the frames collected in this turn to the device.
    void writeBatch();
    bool isOverSendLimit() const { return m_overSendLimit; }

    qint64 msSinceReceived() const { return m_sinceReceived.elapsed(); }
    qint64 msSinceSent() const { return m_sinceSent.elapsed(); }
    // Whether the peer's silence counts: it sent a keep-alive, or it said
    // (or is known from before) that it sends them.
    bool sendsKeepAlives() const { return m_sendsKeepAlives; }
    // The peer sends keep-alives at most intervalMs apart from the first
    // moment of the connection, or (0) none unless one is heard.
    void setPeerKeepAlive(qint64 intervalMs);
    qint64 peerKeepAliveMs() const { return m_peerKeepAliveMs; }
    // Bytes have come from the peer since the connection was made.
    bool hasReceived() const { return m_hasReceived; }
    // Both clocks from now: the connection has just become usable.
    void restartClocks();
    // Writes a keep-alive when nothing went out for intervalMs and nothing
    // waits to go; a connection still being made has nothing to keep alive.
    void keepAlive(qint64 intervalMs);

private:
    void runFrameLoop(qint64 unread);
    // Brings the shared budget up to date with what the buffer holds now.
    void account();
    // frameBegunNow: the unfinished frame, if any, began in this read.
    void waitForRestOfFrame(bool frameBegunNow);
    void deadlinePassed();
    void sendAnswers();
    bool overSendLimit(qint64 frameSize);
    qint64 heldByDevice() const;
    void appendToBatch(const QByteArray &frame);
    void writeParts(const QByteArray &head, const QByteArray &tail);
    bool maySendNow();
    qint64 sendNow(const QByteArray &head, const QByteArray &tail = QByteArray());

    QIODevice *m_device;
    QAbstractSocket *m_socket;
    const quint64 m_clientId;
    MvQtConnectionShared *const m_shared;
    MvQtFrameBuffer m_buffer;
    qint64 m_accounted = 0;
    QTimer *m_deadline;
    bool m_open = true;
    bool m_overSendLimit = false;
    bool m_sendsKeepAlives = false;
    bool m_hasReceived = false;
    qint64 m_peerKeepAliveMs = 0;
    QElapsedTimer m_sinceReceived;
    QElapsedTimer m_sinceSent;
    // Frames of this turn, not yet the device's: m_batchSize bytes of m_batch.
    QByteArray m_batch;
    int m_batchSize = 0;
    // Whether m_batch is an array of its own, not the turn's first frame.
    bool m_batchOwned = false;
    bool m_queued = false;
    // What the device held after the last hand-over: it only shrinks until
    // the next, so with the batch it bounds what waits without asking.
    qint64 m_deviceHeld = 0;
    QSslSocket *const m_secureSocket;
    const bool m_heldIsBound;
    // A plain TCP socket without a proxy: bytes may go to its descriptor
    // (see sendNow()). Whether a proxy is in the way is known only once the
    // socket has connected.
    bool m_sendsDirectly;
    bool m_proxyKnown = false;
};

// How a warning names a peer's address: IPv6 addresses in brackets.
QString mvqtHostAndPort(const QHostAddress &address, quint16 port);
// Up and, for a TLS socket, through its handshake: only then do frames flow.
bool mvqtIsEstablished(const QAbstractSocket *socket);

#endif // MVQTPEERCONNECTION_H
