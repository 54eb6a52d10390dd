// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTSOCKETERROR_H
#define MVQTSOCKETERROR_H

#include <QtCore/QtGlobal>
#include <QtNetwork/QAbstractSocket>

// A socket's error signal: error() became errorOccurred() in Qt 5.15, and
// both carry the same reports.
inline auto mvqtSocketErrorSignal()
{
#if QT_VERSION >= QT_VERSION_CHECK(5, 15, 0)
    return &QAbstractSocket::errorOccurred;
#else
    return QOverload<QAbstractSocket::SocketError>::of(&QAbstractSocket::error);
#endif
}

#endif // MVQTSOCKETERROR_H
