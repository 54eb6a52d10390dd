// SPDX-License-Identifier: BSD-3-Clause
#ifndef MORVANEPLUGIN_P_H
#define MORVANEPLUGIN_P_H

#include "service/morvaneplugin.h"
#include "service/mvqtbindingregistry.h"
#include "service/mvqtlimits.h"
#include "service/mvqtrpcserviceintrospector.h"
#include "transport/mvqtpeerconnection.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtNetwork/QAbstractSocket>

class QIODevice;
class QTcpSocket;
class MvQtAbstractSignalSerializer;
class MvQtTcpConnectionManager;

// The element's glue. It owns the parts and wires them together: the binding
// registry, the connection manager of the server role, the serializer
// (deleted by the element, first) and the server connection; the manager
// owns each client's connection. Its slots are what the sockets and the
// manager call; each hands over to one of the parts.
//
// A subclass of the element derives its private object from this one. The
// virtual functions below are where it may decide or hear something; their
// defaults are what the 2.0 element does, which is nothing more than 2.0.
// Those that may run application code say so; their callers check for the
// element's survival after each.
class MorvanePluginPrivate : public QObject,
                             public MvQtRPCServiceIntrospector::Sender,
                             protected MvQtConnectionShared::Sink
{
    Q_OBJECT
    Q_DECLARE_PUBLIC(MorvanePlugin)

public:
    enum PeerFailure {
        InvalidData, // detail: unused
        ReceiveBufferFull, // detail: bytes the receive buffers would have held
        FrameDeadline, // detail: bytes of the unfinished frame
        SendBufferFull, // detail: the send limit in bytes
    };

    // Message names in the element's own warnings are cut to this length.
    static constexpr int MaximumQuotedNameLength = 64;

    explicit MorvanePluginPrivate(MorvanePlugin *element);
    ~MorvanePluginPrivate() override;

    static MorvanePluginPrivate *get(MorvanePlugin *element) { return element->d_func(); }

    bool isServer() const;
    bool isClient() const { return serverConnection != nullptr; }
    bool listen(const QString &iface, quint16 port);
    // Takes manager in place of the current one, which goes at once with its
    // clients unannounced: only while the server role is idle.
    void setConnectionManager(MvQtTcpConnectionManager *manager);

    // Client role: makes the socket for a connection to address and port;
    // null when none can be made (the subclass said why). A TLS socket is
    // established once encrypted. No application code.
    virtual QTcpSocket *createServerSocket(const QString &address, quint16 port);
    virtual void connectServerSocket(QTcpSocket *socket, const QString &address, quint16 port);
    // Relays each loss or failure of socket to QML and then drops it.
    void watchServerSocket(QTcpSocket *socket);
    // Starts reading from socket, now the server socket.
    void attachServerSocket(QTcpSocket *socket);
    // Cuts the server socket off from the element and forgets it and what it
    // left unread; the caller decides when the socket goes.
    QTcpSocket *detachServerSocket();
    // Ends the server connection as a failure of its socket would.
    void failServerConnection(QAbstractSocket::SocketError error, const QString &message);

    void setLimits(const MvQtLimits &newLimits);
    // Wires the notify signals of the properties that object's own class
    // declares for sending, as binding in the server role does.
    void forwardPropertyChanges(QObject *object);

    // MorvanePlugin::call() for a name already in its travelling form, with
    // eight values: encoded once, to the server and then to every client.
    void sendMessage(const QString &name, const QByteArray &utf8Name, const QVariant *values) override;
    // The same, to the listed clients only.
    void sendToClients(const QList<quint64> &ids, const QString &name, const QByteArray &utf8Name,
                       const QVariant *values);
    // A loss or a failure, not the application, drops the server connection.
    void dropServer();
    void serverFailed(QTcpSocket *socket, QAbstractSocket::SocketError error, const QString &message);

    void dispatch(quint64 id, const QString &name, const MvQtValues &values);
    void dispatch(const QString &name, const MvQtValues &values);

    MorvanePlugin *const q_ptr;
    MvQtRPCServiceIntrospector *introspector = nullptr;
    MvQtTcpConnectionManager *connectionManager = nullptr;
    MvQtAbstractSignalSerializer *serializer;
    QPointer<QTcpSocket> serverSocket;
    MvQtPeerConnection *serverConnection = nullptr;
    MvQtBindingRegistry registry;
    MvQtLimits limits;
    // Collects each turn's frames per connection.
    MvQtWriteBatch writeBatch;
    MvQtConnectionShared connectionShared;
    bool droppingServer = false;
    // What every manager is told when it comes: ids that never recur rather
    // than the socket's address, and whether a dropped client's socket
    // reports its end once more (2.0's warning about an id not in use). A
    // subclass sets them in its private object's constructor.
    bool uniqueClientIds = false;
    bool reportsDroppedSockets = true;

public Q_SLOTS:
    void propertyValueChanged();
    void clientConnected(QIODevice *dev, qulonglong id);
    void clientDisconnected(QIODevice *dev, qulonglong id);

protected:
    // Client role, after connect() has attached the socket. No application code.
    virtual void serverSocketAttached(QTcpSocket *socket) { Q_UNUSED(socket) }
    // The server connection is up (through its handshake); before the
    // element's connectedToServer(). May run application code.
    virtual void serverEstablished() { }
    // The server socket failed or was closed; the element drops it next.
    // May run application code.
    virtual void serverLost(QAbstractSocket::SocketError error, const QString &message)
    {
        Q_UNUSED(error)
        Q_UNUSED(message)
    }
    // The server socket is gone from the element: because of a loss or a
    // failure (lost), or by the application. May run application code.
    virtual void serverSocketDetached(bool lost) { Q_UNUSED(lost) }
    // disconnectServer() while there is no server socket: true when the call
    // stopped something of the subclass's (no 2.0 warning then).
    virtual bool stopClientRole() { return false; }

    // Server role. false: listen() returns false at once (the subclass said
    // why), and no listenFinished() follows. May run application code.
    virtual bool prepareListening() { return true; }
    virtual void listenFinished(const QString &iface, quint16 port, bool listening)
    {
        Q_UNUSED(iface)
        Q_UNUSED(port)
        Q_UNUSED(listening)
    }
    virtual void listeningStopped() { }
    // Before the element announces the client; nothing was written to it yet.
    virtual void clientAccepted(MvQtPeerConnection *connection) { Q_UNUSED(connection) }
    // The client has left the manager's table; before the element announces it.
    virtual void clientGone(quint64 clientId) { Q_UNUSED(clientId) }

    // Either role. Around one read of a connection, which may hand several
    // messages to deliver(); readingEnds() comes also when the connection
    // went meanwhile, not when the element did.
    virtual void readingBegins(MvQtPeerConnection *connection) { Q_UNUSED(connection) }
    virtual void readingEnds() { }
    // Hands one arriving message to the bindings.
    virtual void deliver(MvQtPeerConnection *connection, const QString &name, const MvQtValues &values);
    // A peer is about to be dropped for this reason. May run application code.
    virtual void peerFailed(PeerFailure failure, MvQtPeerConnection *connection, qint64 detail)
    {
        Q_UNUSED(failure)
        Q_UNUSED(connection)
        Q_UNUSED(detail)
    }
    // A message was not sent: its frame of bytes is over the frame limit.
    // Called from inside a send: no application code.
    virtual void frameTooLarge(qint64 bytes) { Q_UNUSED(bytes) }
    // A message was not sent, since every receiver would refuse it (warned
    // about already). Called from inside a send: no application code.
    virtual void messageRefused(const QString &name, const QString &reason)
    {
        Q_UNUSED(name)
        Q_UNUSED(reason)
    }

    // Binding. false: the object is not bound (the subclass said why).
    // No application code in any of the three.
    virtual bool mayBind(QObject *object)
    {
        Q_UNUSED(object)
        return true;
    }
    virtual void objectBound(QObject *object) { Q_UNUSED(object) }
    // The list form of autoConnect() stops at entry index, which has no
    // children; count entries were given.
    virtual void listStopped(QObject *object, int index, int count)
    {
        Q_UNUSED(object)
        Q_UNUSED(index)
        Q_UNUSED(count)
    }

    // MvQtConnectionShared::Sink
    void messageReceived(MvQtPeerConnection *connection, const QString &name, const MvQtValues &values) override;
    void invalidDataReceived(MvQtPeerConnection *connection) override;
    void receiveLimitExceeded(MvQtPeerConnection *connection, bool deadline, qint64 bytes) override;
    void sendLimitExceeded(MvQtPeerConnection *connection, qint64 wouldWait) override;

private:
    // Reads what connection holds, between readingBegins() and readingEnds().
    void readFrom(MvQtPeerConnection *connection);
    // Tells peerFailed() and drops the peer unless the element or the peer
    // went meanwhile.
    void failPeer(PeerFailure failure, MvQtPeerConnection *connection, qint64 detail);
    void dropPeer(MvQtPeerConnection *connection);
    void dropOverSendLimit(const QPointer<MvQtPeerConnection> &connection);
    void serverLostBy(QTcpSocket *socket);
    // The frame of a message for every peer; empty after a warning when no
    // peer would accept it.
    QByteArray encode(const QString &name, const QByteArray &utf8Name, const QVariant *values, QByteArray *tail);
    // The same for values that any peer can read back, after the receivers'
    // limits and types are checked.
    QByteArray encodePortable(const QString &name, const QByteArray &utf8Name, const QVariant *sent, QByteArray *tail);
    void writeToClient(MvQtPeerConnection *connection, const QByteArray &frame, const QByteArray &tail);

    friend class MorvanePlugin;
};

#endif // MORVANEPLUGIN_P_H
