#ifndef MVQTTCPCONNECTIONMANAGER_P_H
#define MVQTTCPCONNECTIONMANAGER_P_H

#include <QtCore/QSignalMapper>
#include <QtNetwork/QTcpServer>

class MvQtTcpConnectionManager;

// The listening side of MvQtTcpConnectionManager: accepts connections and
// routes each socket's first error, disconnection or destruction back to it.
class MvQtTcpConnectionManagerPrivate : public QTcpServer
{
    Q_OBJECT

public:
    explicit MvQtTcpConnectionManagerPrivate(MvQtTcpConnectionManager *manager);
    ~MvQtTcpConnectionManagerPrivate() override;

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private Q_SLOTS:
    void socketDisconnected(QObject *client);

private:
    MvQtTcpConnectionManager *manager;
    QSignalMapper mapper;
};

#endif // MVQTTCPCONNECTIONMANAGER_P_H
