// SPDX-License-Identifier: BSD-3-Clause
#include "transport/mvqtabstractconnectionmanager.h"

#include "logging/mvqtlogging.h"
#include "metaobject/mvqtdeliveryguard.h"
#include "transport/mvqtpeerconnection.h"

#include <QtCore/QDebug>
#include <QtCore/QIODevice>

#include <algorithm>

MvQtAbstractConnectionManager::MvQtAbstractConnectionManager(QObject *parent)
    : QObject(parent)
{
    // Lets the signals cross threads through queued connections.
    qRegisterMetaType<QIODevice *>();
}

MvQtAbstractConnectionManager::~MvQtAbstractConnectionManager() = default;

void MvQtAbstractConnectionManager::setConnectionShared(MvQtConnectionShared *connectionShared)
{
    m_shared = connectionShared;
}

void MvQtAbstractConnectionManager::addClient(QIODevice *device, quint64 clientID)
{
    // An id names a socket and may come back: the old connection is over.
    if (MvQtPeerConnection *old = m_clients.value(clientID)) {
        removeFromList(clientID);
        delete old;
    }
    auto *connection = new MvQtPeerConnection(device, clientID, m_shared, this);
    m_clients.insert(clientID, connection);
    m_clientList.append(Client {clientID, connection});
    ++m_tableGeneration;
    Q_EMIT newConnection(device, clientID);
}

QIODevice *MvQtAbstractConnectionManager::clientDevice(quint64 clientID) const
{
    const MvQtPeerConnection *client = connection(clientID);
    return client ? client->device() : nullptr;
}

int MvQtAbstractConnectionManager::clientCount() const
{
    return m_clients.size();
}

QList<quint64> MvQtAbstractConnectionManager::clientIDs() const
{
    return m_clients.keys();
}

void MvQtAbstractConnectionManager::disconnect(qulonglong clientID)
{
    MvQtPeerConnection *client = connection(clientID);
    QIODevice *device = client ? client->device() : nullptr;
    // Always written, whatever MVQT_RPCSERVICE_DEBUG says; only the logging
    // rules turn them off, and then the id list is not even formatted.
    qCDebug(lcMorvaneTransport) << "client count is: " << clientCount();
    qCDebug(lcMorvaneTransport) << "list of client ids: " << clientIDs();
    if (!device) {
        qCWarning(lcMorvaneTransport) << "MvQtAbstractConnectionManager::disconnect: client ID not in use";
        return;
    }

    m_clients.remove(clientID);
    removeFromList(clientID);
    ++m_tableGeneration;
    // Nothing more is read from it or written to it, also from handlers of
    // the announcement that run an event loop.
    client->close();
    // A receiver may destroy the manager, and its devices with it.
    MvQtDeliveryGuard guard(this);
    Q_EMIT disconnected(device, clientID);
    if (!guard.isAlive())
        return;
    // At once, also when its frame loop is the caller: the loop touches
    // nothing of the connection once it is gone.
    delete client;
    closeDevice(device, clientID);
}

void MvQtAbstractConnectionManager::removeFromList(quint64 clientID)
{
    const auto gone = std::find_if(m_clientList.begin(), m_clientList.end(),
                                   [clientID](const Client &client) { return client.id == clientID; });
    if (gone != m_clientList.end())
        m_clientList.erase(gone);
}
