// SPDX-License-Identifier: BSD-3-Clause
#ifndef LOOPBACK_H
#define LOOPBACK_H

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

// A loopback port on which nothing listens now, 0 on failure.
inline quint16 closedLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort(); // closed again as probe goes
}

// Whether a connection to the loopback port is refused, as it is at once where
// nothing listens.
inline bool connectionRefused(quint16 port)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    return !probe.waitForConnected(3000) && probe.error() == QAbstractSocket::ConnectionRefusedError;
}

#endif // LOOPBACK_H
