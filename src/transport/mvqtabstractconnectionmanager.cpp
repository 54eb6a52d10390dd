// SPDX-License-Identifier: BSD-3-Clause
#include "transport/mvqtabstractconnectionmanager.h"

#include "logging/mvqtlogging.h"
#include "metaobject/mvqtdeliveryguard.h"

#include <QtCore/QDebug>
#include <QtCore/QIODevice>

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
    // Always written, whatever MVQT_RPCSERVICE_DEBUG says; only the logging
    // rules turn them off, and then the id list is not even formatted.
    qCDebug(lcMorvaneTransport) << "client count is: " << clientCount();
    qCDebug(lcMorvaneTransport) << "list of client ids: " << clientIDs();
    if (!device) {
        qCWarning(lcMorvaneTransport) << "MvQtAbstractConnectionManager::disconnect: client ID not in use";
        return;
    }

    clientDevices.remove(clientID);
    // A receiver may destroy the manager, and its devices with it.
    MvQtDeliveryGuard guard(this);
    Q_EMIT disconnected(device, clientID);
    if (!guard.isAlive())
        return;
    closeDevice(device, clientID);
}
