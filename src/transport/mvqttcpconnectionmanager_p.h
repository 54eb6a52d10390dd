// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTTCPCONNECTIONMANAGER_P_H
#define MVQTTCPCONNECTIONMANAGER_P_H

#include <QtCore/QSignalMapper>
#include <QtNetwork/QTcpServer>

class QTcpSocket;
class MvQtTcpConnectionManager;

// The listening side of MvQtTcpConnectionManager: accepts connections and
// routes each socket's first error, disconnection or destruction back to it.
class MvQtTcpConnectionManagerPrivate : public QTcpServer
{
    Q_OBJECT

public:
    explicit MvQtTcpConnectionManagerPrivate(MvQtTcpConnectionManager *manager);
    ~MvQtTcpConnectionManagerPrivate() override;

    // Called by the dying manager: from now on nothing reaches it.
    void detachFromManager();

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private Q_SLOTS:
    void socketDisconnected(QObject *client);

private:
    void route(QIODevice *device);
    void unroute(QTcpSocket *socket);

    MvQtTcpConnectionManager *manager;
    QSignalMapper mapper;
};

#endif // MVQTTCPCONNECTIONMANAGER_P_H
