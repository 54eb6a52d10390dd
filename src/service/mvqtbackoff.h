// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTBACKOFF_H
#define MVQTBACKOFF_H

class QRandomGenerator;

// Reconnection waits are spread at random around their planned length: after
// a server restart, clients that lost it in the same instant would otherwise
// all come back in the same millisecond, again and again.
namespace MvQtBackoff {

// How far a wait may stray from the plan, in percent either way.
constexpr int JitterPercent = 20;

// plannedMs moved by up to JitterPercent either way, never below 1 ms.
int jittered(int plannedMs, QRandomGenerator &random);

} // namespace MvQtBackoff

#endif // MVQTBACKOFF_H
