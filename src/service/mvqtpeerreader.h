// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTPEERREADER_H
#define MVQTPEERREADER_H

#include "serialization/mvqtframebuffer.h"

#include <QtCore/QObject>

class QAbstractSocket;
class QIODevice;
class QTimer;
struct MvQtReceiveBudget;

// The receiving end of one connection, the server socket or one client's
// device: it holds the device and its receive buffer and runs the frame loop,
// which hands every message to the sink in the order its frame arrived, each
// to completion before the next is cut.
//
// The sink runs application code, which may drop this very connection (the
// sink then close()s or deletes the reader), read from it again in a nested
// event loop (the buffer keeps the read position, so both loops go on from
// the same place) or destroy the element and this reader with it. The loop
// notices each and touches nothing that is gone.
//
// The readers of one element share a receive budget: what they hold between
// them, bounded as a whole. A reader also gives a peer a fixed time to finish
// each frame that it starts.
class MvQtPeerReader : public QObject
{
    Q_OBJECT

public:
    enum ReceiveLimit {
        // bytes: what the budget would have held with the peer's new bytes.
        ReceiveBufferLimit,
        // bytes: what the unfinished frame had of itself.
        FrameDeadline,
    };

    class Sink
    {
    public:
        virtual void messageReceived(MvQtPeerReader *reader, const QString &name, const MvQtValues &values) = 0;
        // Unreadable data or a frame beyond the limit: the peer must go.
        virtual void invalidDataReceived(MvQtPeerReader *reader) = 0;
        // The peer broke one of the budget's limits and must go; what it
        // sent last is not kept.
        virtual void receiveLimitExceeded(MvQtPeerReader *reader, ReceiveLimit limit, qint64 bytes) = 0;
        // A frame that carries no message, such as a keep-alive of length 0.
        virtual void emptyFrameReceived(MvQtPeerReader *reader) { Q_UNUSED(reader) }

    protected:
        ~Sink() = default;
    };

    // clientId is 0 for the server connection.
    MvQtPeerReader(QIODevice *device, quint64 clientId, const MvQtAbstractSignalSerializer *serializer,
                   MvQtReceiveBudget *budget, Sink *sink, QObject *parent);
    ~MvQtPeerReader() override;

    QIODevice *device() const { return m_device; }
    quint64 clientId() const { return m_clientId; }

    // Takes what the device holds and handles every complete frame.
    void readAvailable();
    // No frame is handed on any more and the pending bytes go.
    void close();

    // Bytes received and not yet handled.
    int pendingSize() const { return m_buffer.pendingSize(); }

private:
    void runFrameLoop();
    // Brings the budget up to date with what the buffer holds now.
    void account();
    // frameBegunNow: the unfinished frame, if any, began in this read.
    void waitForRestOfFrame(bool frameBegunNow);
    void deadlinePassed();
    void sendAnswers();

    QIODevice *m_device;
    QAbstractSocket *const m_socket;
    const quint64 m_clientId;
    const MvQtAbstractSignalSerializer *const m_serializer;
    MvQtReceiveBudget *const m_budget;
    Sink *const m_sink;
    MvQtFrameBuffer m_buffer;
    qint64 m_accounted = 0;
    QTimer *m_deadline;
};

#endif // MVQTPEERREADER_H
