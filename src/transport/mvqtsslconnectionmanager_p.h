// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTSSLCONNECTIONMANAGER_P_H
#define MVQTSSLCONNECTIONMANAGER_P_H

#include "transport/mvqtsslconnectionmanager.h"
#include "transport/mvqtsslsocket.h"

#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslConfiguration>

// What MvQtSslConnectionManager gives every accepted connection, and the
// connections still in their handshake.
class MvQtSslConnectionManagerPrivate
{
public:
    // Where a connection came from, kept from the start: a failing socket may
    // have forgotten its peer by the time it reports.
    struct Peer
    {
        QHostAddress address;
        quint16 port = 0;
        // Its place in the order of arrival.
        quint64 arrival = 0;
        // It sent something the handshake could answer.
        bool heard = false;
    };

    bool hasIdentity() const;
    static QString describe(const Peer &peer);

    void addPending(MvQtSslSocket *socket);
    Peer takePending(MvQtSslSocket *socket);
    // The handshake to drop for a newcomer: the oldest of those that have
    // sent nothing, or else the oldest of all.
    MvQtSslSocket *handshakeToDrop();
    static bool hasBeenHeard(MvQtSslSocket *socket, Peer &peer);

    QSslConfiguration configuration;
    QList<QByteArray> pinnedDigests;
    int handshakeTimeoutMs = MvQtSslSocket::DefaultHandshakeTimeoutMs;
    int maxPendingHandshakes = MvQtSslConnectionManager::DefaultMaxPendingHandshakes;
    QHash<MvQtSslSocket *, Peer> pending;
    // The same sockets, oldest first.
    QMap<quint64, MvQtSslSocket *> arrivals;
    quint64 lastArrival = 0;
};

#endif // MVQTSSLCONNECTIONMANAGER_P_H
