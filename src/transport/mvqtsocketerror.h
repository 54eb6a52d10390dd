// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTSOCKETERROR_H
#define MVQTSOCKETERROR_H

#include <QtCore/QtGlobal>
#include <QtNetwork/QAbstractSocket>

// A socket's error signal, errorOccurred(): the overloaded error() that it
// replaced in Qt 5.15 is deprecated.
inline auto mvqtSocketErrorSignal()
{
    return &QAbstractSocket::errorOccurred;
}

#endif // MVQTSOCKETERROR_H
