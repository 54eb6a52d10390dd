// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTTCPCONNECTIONMANAGER_P_H
#define MVQTTCPCONNECTIONMANAGER_P_H

#include "transport/mvqttcpconnectionmanager.h"

#include <QtCore/QBasicTimer>
#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QSignalMapper>
#include <QtNetwork/QTcpServer>

class QTcpSocket;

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
    // Lets the kernel queue as many connections as it allows, so that a
    // burst of them waits for its turn instead of being turned away.
    void raiseBacklog();
    // False when no descriptor is left to do it with.
    bool renewListener();
    void enter(QIODevice *device);
    quint64 idOf(const QObject *device) const;
    // The device's routes and id go: nothing of it reaches the manager again.
    void forget(QIODevice *device);

    QPointer<MvQtWebSocketGate> gate;
    MvQtTcpConnectionManager::ClientIds clientIds = MvQtTcpConnectionManager::SocketAddressIds;
    bool reportsDroppedSockets = true;

protected:
    void incomingConnection(qintptr socketDescriptor) override;
    void timerEvent(QTimerEvent *event) override;

private Q_SLOTS:
    void socketDisconnected(QObject *client);
    void acceptFailed(QAbstractSocket::SocketError error);

private:
    void route(QIODevice *device);
    void unroute(QIODevice *device);

    MvQtTcpConnectionManager *manager;
    QSignalMapper mapper;
    QBasicTimer acceptRetry;
    // The ids of UniqueIds, by device.
    QHash<const QObject *, quint64> assignedIds;
    // Since the last accepted connection; one warning per shortage.
    bool acceptShortageReported = false;
};

#endif // MVQTTCPCONNECTIONMANAGER_P_H
