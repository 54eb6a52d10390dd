// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTENDPOINTHOOKS_H
#define MVQTENDPOINTHOOKS_H

#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtNetwork/QAbstractSocket>

class QIODevice;
class QObject;
class QSslSocket;
class QTcpSocket;

// What a subclass of the element learns about the element's life, at the few
// places where it happens. The 2.0 element has no hooks and behaves exactly
// as it would without these calls.
//
// Hooks may run application code (through the subclass's signals) unless
// their comment says otherwise; the element checks its own survival after
// every hook that may.
class MvQtEndpointHooks
{
public:
    enum PeerFailure {
        InvalidData, // detail: unused
        ReceiveBufferFull, // detail: bytes the receive buffers would have held
        FrameDeadline, // detail: bytes of the unfinished frame
        SendBufferFull, // detail: the send limit in bytes
        FrameTooLarge, // detail: bytes of the frame; the message was not sent, nobody is dropped
    };

    // Client role. connectRequested() comes first in connect(), before the
    // socket exists.
    virtual void connectRequested(const QString &address, quint16 port) = 0;
    // Next in connect(): *socket a TLS socket for the connection (connected
    // with connectToHostEncrypted(), and established once encrypted), or left
    // null for plain TCP. False: no connection can be made (the subclass
    // said why); the previous one is dropped all the same. No application
    // code.
    virtual bool prepareServerSocket(QSslSocket **socket) = 0;
    // No application code.
    virtual void serverSocketAttached(QTcpSocket *socket) = 0;
    virtual void serverConnected() = 0;
    // The socket failed or was closed; the element drops it next.
    virtual void serverLost(QAbstractSocket::SocketError error, const QString &message) = 0;
    // The server socket is gone from the element: dropped because of a loss
    // or a failure (lost), or by the application.
    virtual void serverSocketDetached(bool lost) = 0;
    // disconnectServer() while there is no server socket: true when the
    // call stopped something of the subclass's (no 2.0 warning then).
    virtual bool clientRoleStopped() = 0;

    // Server role. listenRequested() comes first in listen(); false: listen()
    // returns false at once (the subclass said why), and no listenFinished()
    // follows.
    virtual bool listenRequested() = 0;
    virtual void listenFinished(const QString &iface, quint16 port, bool listening) = 0;
    virtual void listeningStopped() = 0;
    // Before the element announces the client; nothing has been written to
    // it yet.
    virtual void clientAccepted(quint64 clientId, QIODevice *device) = 0;
    // The client has left the manager's table; before the element announces it.
    virtual void clientGone(quint64 clientId, QIODevice *device) = 0;

    // Either role; clientId 0 stands for the server connection.
    // dispatchBegins() false: the message is dropped unseen, and no
    // dispatchEnds() follows.
    virtual bool dispatchBegins(quint64 clientId, const QString &name) = 0;
    virtual void dispatchEnds(quint64 clientId) = 0;
    // A frame of length 0. No application code.
    virtual void emptyFrameReceived(quint64 clientId) = 0;
    // A peer is about to be dropped (or a message refused) for this reason.
    // FrameTooLarge comes from inside a send and must run no application code.
    virtual void peerFailed(PeerFailure failure, QIODevice *device, quint64 clientId, qint64 detail) = 0;
    // No application code.
    virtual void propertyRefused(QObject *object, const QString &name, const QVariant &value) = 0;

    // Binding. No application code. bindingRequested() false: the object is
    // not bound (the subclass said why).
    virtual bool bindingRequested(QObject *object) = 0;
    virtual void objectBound(QObject *object) = 0;
    // The list form of autoConnect() stops at entry index, which has no
    // children; count entries were given.
    virtual void listStopped(QObject *object, int index, int count) = 0;

protected:
    ~MvQtEndpointHooks() = default;
};

#endif // MVQTENDPOINTHOOKS_H
