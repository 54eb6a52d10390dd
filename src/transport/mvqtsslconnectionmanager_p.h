// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTSSLCONNECTIONMANAGER_P_H
#define MVQTSSLCONNECTIONMANAGER_P_H

#include "transport/mvqtsslsocket.h"

#include <QtCore/QHash>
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
    };

    bool hasIdentity() const;
    static QString describe(const Peer &peer);

    QSslConfiguration configuration;
    QList<QByteArray> pinnedDigests;
    int handshakeTimeoutMs = MvQtSslSocket::DefaultHandshakeTimeoutMs;
    QHash<MvQtSslSocket *, Peer> pending;
};

#endif // MVQTSSLCONNECTIONMANAGER_P_H
