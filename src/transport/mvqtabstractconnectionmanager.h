// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTABSTRACTCONNECTIONMANAGER_H
#define MVQTABSTRACTCONNECTIONMANAGER_H

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>

class QIODevice;

// The server role's view of its clients: one device per client id, a signal
// when a client arrives or is lost, and a way to drop one. A concrete manager
// accepts connections, chooses the ids and closes the devices.
class MvQtAbstractConnectionManager : public QObject
{
    Q_OBJECT

public:
    explicit MvQtAbstractConnectionManager(QObject *parent = nullptr);
    ~MvQtAbstractConnectionManager() override;

    // Enters a client and announces it; receivers already find it here.
    void addClient(QIODevice *device, quint64 clientID);

    QIODevice *clientDevice(quint64 clientID) const;
    int clientCount() const;
    QList<quint64> clientIDs() const;
    // Devices by client id, in the order of clientIDs(). A copy shares the
    // table until the table changes (QHash::isSharedWith() tells), so a
    // sender can walk it without a list and see whether it is still current.
    const QHash<quint64, QIODevice *> &clientTable() const { return clientDevices; }

    virtual bool isListening() const = 0;

Q_SIGNALS:
    void newConnection(QIODevice *device, qulonglong clientID);
    // Emitted after the client has left the table and before its device is
    // closed, so receivers can still disconnect from the device.
    void disconnected(QIODevice *device, qulonglong clientID);

public Q_SLOTS:
    void disconnect(qulonglong clientID);

protected:
    // Ends the transport of a device whose client has just been dropped.
    virtual void closeDevice(QIODevice *device, quint64 clientID) = 0;

private:
    QHash<quint64, QIODevice *> clientDevices;
};

#endif // MVQTABSTRACTCONNECTIONMANAGER_H
