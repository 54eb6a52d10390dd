// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTPEERREADER_H
#define MVQTPEERREADER_H

#include "serialization/mvqtframebuffer.h"

#include <QtCore/QObject>

class QIODevice;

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
class MvQtPeerReader : public QObject
{
    Q_OBJECT

public:
    class Sink
    {
    public:
        virtual void messageReceived(MvQtPeerReader *reader, const QString &name, const MvQtValues &values) = 0;
        // Unreadable data or a frame beyond the limit: the peer must go.
        virtual void invalidDataReceived(MvQtPeerReader *reader) = 0;

    protected:
        ~Sink() = default;
    };

    // clientId is 0 for the server connection.
    MvQtPeerReader(QIODevice *device, quint64 clientId, const MvQtAbstractSignalSerializer *serializer, Sink *sink,
                   QObject *parent);
    ~MvQtPeerReader() override;

    QIODevice *device() const { return m_device; }
    quint64 clientId() const { return m_clientId; }

    // Takes what the device holds and handles every complete frame.
    void readAvailable();
    // No frame is handed on any more and the pending bytes go.
    void close();

private:
    void runFrameLoop();

    QIODevice *m_device;
    const quint64 m_clientId;
    const MvQtAbstractSignalSerializer *const m_serializer;
    Sink *const m_sink;
    MvQtFrameBuffer m_buffer;
};

#endif // MVQTPEERREADER_H
