// SPDX-License-Identifier: BSD-3-Clause
#include "service/mvqtbackoff.h"

#include <QtCore/QRandomGenerator>
#include <QtCore/QtGlobal>

int MvQtBackoff::jittered(int plannedMs, QRandomGenerator &random)
{
    // Waits are at most the 30 s ceiling, so the spread fits an int.
    const int spread = int(qint64(plannedMs) * JitterPercent / 100);
    const int offset = spread > 0 ? random.bounded(2 * spread + 1) - spread : 0;
    return qMax(1, plannedMs + offset);
}
