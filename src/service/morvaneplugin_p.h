// SPDX-License-Identifier: BSD-3-Clause
#ifndef MORVANEPLUGIN_P_H
#define MORVANEPLUGIN_P_H

#include "service/mvqtbindingregistry.h"
#include "service/mvqtlimits.h"
#include "service/mvqtpeerreader.h"
#include "service/mvqtrpcserviceintrospector.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtNetwork/QAbstractSocket>

class QIODevice;
class QTcpSocket;
class MorvanePlugin;
class MvQtAbstractConnectionManager;
class MvQtAbstractSignalSerializer;
class MvQtBoundFunction;
class MvQtEndpointHooks;

// The element's glue. It owns the parts and wires them together: the binding
// registry, the connection manager of the server role, the serializer (deleted
// by the element, first), the server socket's and each client's peer reader.
// Its slots are what the sockets and the manager call; each hands over to
// one of the parts.
class MorvanePluginPrivate : public QObject, public MvQtRPCServiceIntrospector::Sender, private MvQtPeerReader::Sink
{
    Q_OBJECT

public:
    explicit MorvanePluginPrivate(MorvanePlugin *service);
    ~MorvanePluginPrivate() override;

    bool isServer() const;
    bool listen(const QString &iface, quint16 port);
    void setConnectionManager(MvQtAbstractConnectionManager *manager);

    // Client role: a socket whose losses reach QML and then drop it; socket
    // when one is given (a TLS socket, established once encrypted).
    QTcpSocket *createServerSocket(QTcpSocket *socket = nullptr);
    // Starts reading from socket, now the server socket.
    void attachServerSocket(QTcpSocket *socket);
    // Cuts the server socket off from the element and forgets it and what it
    // left unread; the caller decides when the socket goes.
    QTcpSocket *detachServerSocket();

    void setLimits(const MvQtLimits &newLimits);
    // Whether size more bytes may be written to a peer's device (clientId 0:
    // the server socket). When not, the peer is dropped at the next turn of
    // the event loop, and nothing more is written to it.
    bool maySend(QIODevice *device, quint64 clientId, qint64 size);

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

    MorvanePlugin *const service;
    MvQtRPCServiceIntrospector *introspector = nullptr;
    MvQtAbstractConnectionManager *connectionManager = nullptr;
    MvQtAbstractSignalSerializer *serializer;
    QPointer<QTcpSocket> serverSocket;
    MvQtPeerReader *serverReader = nullptr;
    MvQtBindingRegistry registry;
    MvQtLimits limits;
    MvQtReceiveBudget receiveBudget;
    // Peers over the send limit that are about to be dropped.
    QSet<quint64> clientsOverSendLimit;
    bool serverOverSendLimit = false;
    // Per client: the bound function that readyRead() triggers, and the
    // reader that it hands over to.
    QHash<quint64, MvQtBoundFunction *> clientReaders;
    QHash<quint64, MvQtPeerReader *> clientPeerReaders;
    // A subclass's; see MvQtEndpointHooks.
    MvQtEndpointHooks *hooks = nullptr;
    bool droppingServer = false;

    // How a warning names the peer behind device.
    static QString peerName(const QIODevice *device, quint64 clientId);

public Q_SLOTS:
    void propertyValueChanged();
    void clientConnected(QIODevice *dev, qulonglong id);
    void clientDisconnected(QIODevice *dev, qulonglong id);
    void clientData(qulonglong id);
    void serverData();

private:
    void messageReceived(MvQtPeerReader *reader, const QString &name, const MvQtValues &values) override;
    void deliver(MvQtPeerReader *reader, const QString &name, const MvQtValues &values);
    void invalidDataReceived(MvQtPeerReader *reader) override;
    void receiveLimitExceeded(MvQtPeerReader *reader, MvQtPeerReader::ReceiveLimit limit, qint64 bytes) override;
    void emptyFrameReceived(MvQtPeerReader *reader) override;
    void hookedMessageReceived(MvQtPeerReader *reader, const QString &name, const MvQtValues &values);
    // Tells the hooks that the reader's peer failed; false when the element
    // or the peer is gone meanwhile.
    bool reportFailure(int failure, MvQtPeerReader *reader, qint64 detail);
    void dropOverSendLimit(QIODevice *device, quint64 clientId);
    void serverLost(QTcpSocket *socket);
    // The frame of a message for every peer; empty after a warning when no
    // peer would accept it.
    // peer: the server socket in the client role, none in the server role.
    QByteArray encode(const QString &name, const QByteArray &utf8Name, const QVariant *values, QIODevice *peer);
    void writeToClient(quint64 id, QIODevice *device, const QByteArray &frame);
};

#endif // MORVANEPLUGIN_P_H
