// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTTCPCONNECTIONMANAGER_H
#define MVQTTCPCONNECTIONMANAGER_H

#include "transport/mvqtabstractconnectionmanager.h"

#include <QtNetwork/QAbstractSocket>
#include <QtNetwork/QHostAddress>

class MvQtTcpConnectionManagerPrivate;
class MvQtWebSocketGate;

// The TCP connection manager: accepts connections on one listening socket and
// enters each as a QTcpSocket (a child of the manager) under an id that is the
// socket object's address, or a number of its own (setClientIds()). A socket
// that errs or disconnects is dropped.
class MvQtTcpConnectionManager : public MvQtAbstractConnectionManager
{
    Q_OBJECT

public:
    // How long a dropped client may take to receive what was written to it.
    static constexpr int DrainTimeoutMs = 5000;
    // How long accepting pauses when the process runs out of descriptors or
    // memory; the connections meanwhile wait in the kernel's queue.
    static constexpr int AcceptRetryMs = 1000;

    // How clients are named: by their socket object's address, as 2.0 has
    // it (a later socket may get the id of an earlier one), or by numbers
    // that never recur within the process.
    enum ClientIds { SocketAddressIds, UniqueIds };

    explicit MvQtTcpConnectionManager(QObject *parent = nullptr);
    ~MvQtTcpConnectionManager() override;

    // For clients entered from now on.
    void setClientIds(ClientIds ids);
    // Whether the socket of a client that disconnect() dropped still reports
    // its own end, as 2.0 has it: the report finds the id gone and warns.
    void setReportsDroppedSockets(bool reports);

    // Sorts each usable connection into a WebSocket or a TCP client before
    // it is entered; null (the default): every one is a TCP client. The
    // manager takes the gate, and sets one only while not listening.
    void setWebSocketGate(MvQtWebSocketGate *gate);
    MvQtWebSocketGate *webSocketGate() const;

    virtual bool listen(const QHostAddress &address, quint16 port);
    void stopListening();
    bool isListening() const override;
    // The port the listening socket is bound to; 0 when not listening.
    quint16 serverPort() const;
    // Why the last listen() failed.
    QAbstractSocket::SocketError serverError() const;
    QString errorString() const;

protected:
    // A socket that still has data to send is deleted once it has sent it,
    // or after DrainTimeoutMs at the latest; any other device at the next
    // return to the event loop.
    void closeDevice(QIODevice *device, quint64 clientID) override;
    // Makes the device of an accepted connection; null leaves it without one.
    virtual QIODevice *createSocket(qintptr socketDescriptor);
    // Receives each device that createSocket() made. This manager enters it
    // at once; one that must first secure the connection enters it later,
    // or lets it go without a word to the receivers.
    virtual void connectionAccepted(QIODevice *device);
    // Enters device as a client, announces it and follows its loss from now
    // on. A receiver of the announcement may destroy the manager.
    void enterClient(QIODevice *device);

private:
    friend class MvQtTcpConnectionManagerPrivate;
    MvQtTcpConnectionManagerPrivate *server;
};

#endif // MVQTTCPCONNECTIONMANAGER_H
