// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTABSTRACTCONNECTIONMANAGER_H
#define MVQTABSTRACTCONNECTIONMANAGER_H

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QVector>

class QIODevice;
class MvQtPeerConnection;
struct MvQtConnectionShared;

// The server role's view of its m_clients: one connection object per client id
// (MvQtPeerConnection, which holds the client's device and both directions of
// its traffic), a signal when a client arrives or is lost, and a way to drop
// one. A concrete manager accepts connections, chooses the ids and closes the
// devices.
class MvQtAbstractConnectionManager : public QObject
{
    Q_OBJECT

public:
    explicit MvQtAbstractConnectionManager(QObject *parent = nullptr);
    ~MvQtAbstractConnectionManager() override;

    // What the connections of m_clients entered from now on share: the
    // element's serializer, budget, limits and sink. Without it a client's
    // connection neither reads nor writes.
    void setConnectionShared(MvQtConnectionShared *m_shared);

    // Enters a client, makes its connection and announces it; receivers
    // already find both here.
    void addClient(QIODevice *device, quint64 clientID);

    QIODevice *clientDevice(quint64 clientID) const;
    MvQtPeerConnection *connection(quint64 clientID) const { return m_clients.value(clientID, nullptr); }
    int clientCount() const;
    QList<quint64> clientIDs() const;
    // Connections by client id, in the order of clientIDs().
    const QHash<quint64, MvQtPeerConnection *> &connections() const { return m_clients; }
    // The same connections in the order of their arrival, side by side in
    // one array: a sender to every client walks it without the hash's
    // buckets. generation() changes with every arrival and loss, so a sender
    // can walk a copy (which shares the array) and tell whether it is still
    // current.
    struct Client
    {
        quint64 id;
        MvQtPeerConnection *connection;
    };
    const QVector<Client> &clientList() const { return m_clientList; }
    quint64 generation() const { return m_tableGeneration; }

    virtual bool isListening() const = 0;

Q_SIGNALS:
    void newConnection(QIODevice *device, qulonglong clientID);
    // Emitted after the client has left the table and its connection was
    // closed, and before its device is closed, so receivers can still
    // disconnect from the device. The connection is deleted right after.
    void disconnected(QIODevice *device, qulonglong clientID);

public Q_SLOTS:
    void disconnect(qulonglong clientID);

protected:
    // Ends the transport of a device whose client has just been dropped.
    virtual void closeDevice(QIODevice *device, quint64 clientID) = 0;

private:
    void removeFromList(quint64 clientID);

    QHash<quint64, MvQtPeerConnection *> m_clients;
    QVector<Client> m_clientList;
    MvQtConnectionShared *m_shared = nullptr;
    quint64 m_tableGeneration = 0;
};

Q_DECLARE_TYPEINFO(MvQtAbstractConnectionManager::Client, Q_PRIMITIVE_TYPE);

#endif // MVQTABSTRACTCONNECTIONMANAGER_H
