#include "transport/mvqtabstractconnectionmanager.h"

#include <QtCore/QDebug>
#include <QtCore/QIODevice>
#include <QtCore/QPointer>

MvQtAbstractConnectionManager::MvQtAbstractConnectionManager(QObject *parent)
    : QObject(parent)
{
    // Lets the signals cross threads through queued connections.
    qRegisterMetaType<QIODevice *>();
}

MvQtAbstractConnectionManager::~MvQtAbstractConnectionManager() = default;

void MvQtAbstractConnectionManager::addClient(QIODevice *device, quint64 clientID)
{
    clientDevices.insert(clientID, device);
    Q_EMIT newConnection(device, clientID);
}

QIODevice *MvQtAbstractConnectionManager::clientDevice(quint64 clientID) const
{
    return clientDevices.value(clientID, nullptr);
}

int MvQtAbstractConnectionManager::clientCount() const
{
    return clientDevices.size();
}

QList<quint64> MvQtAbstractConnectionManager::clientIDs() const
{
    return clientDevices.keys();
}

void MvQtAbstractConnectionManager::disconnect(qulonglong clientID)
{
    QIODevice *device = clientDevice(clientID);
    qDebug() << "client count is: " << clientCount();
    qDebug() << "list of client ids: " << clientIDs();
    if (!device) {
        qWarning() << "MvQtAbstractConnectionManager::disconnect: client ID not in use";
        return;
    }

    clientDevices.remove(clientID);
    // A receiver may destroy the manager, and its devices with it.
    const QPointer<MvQtAbstractConnectionManager> alive(this);
    Q_EMIT disconnected(device, clientID);
    if (!alive)
        return;
    closeDevice(device, clientID);
}
