// SPDX-License-Identifier: BSD-3-Clause
#include "logging/mvqtwarningthrottle.h"

#include "logging/mvqtlogging.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QDebug>
#include <QtCore/QElapsedTimer>
#include <QtCore/QMutex>
#include <QtCore/QTimer>

#include <algorithm>

namespace {

struct KindText
{
    const QLoggingCategory &(*category)();
    const char *writer;
    const char *about;
};

// In the order of MvQtWarningThrottle::Kind. The summary goes to the
// category of the lines it stands for, so the same logging rules keep or
// silence both.
const KindText kindTexts[] = {
    {lcMorvaneTransport, "MvQtSslConnectionManager:", "failed TLS handshakes"},
    {lcMorvaneTransport, "MvQtSslConnectionManager:", "connections refused without TLS"},
    {lcMorvaneService, "MorvanePlugin:", "peers that sent invalid data"},
    {lcMorvaneService, "MorvanePlugin:", "peers dropped over the receive limit"},
    {lcMorvaneService, "MorvanePlugin:", "peers dropped at the frame deadline"},
    {lcMorvaneService, "MorvanePlugin:", "peers dropped over the send limit"},
    {lcMorvaneTransport, "MvQtWebSocketGate:", "refused WebSocket connections"},
    {lcMorvaneTransport, "MvQtWebSocketDevice:", "WebSocket peers closed for what they sent"},
};
constexpr int KindCount = int(sizeof(kindTexts) / sizeof(kindTexts[0]));

struct Window
{
    // Tells a timer whether the window it was set for is still this one.
    quint64 id = 0;
    qint64 openedMs = 0;
    int written = 0;
    qint64 held = 0;
    bool summaryTimed = false;
};

struct Owed
{
    int kind = 0;
    qint64 held = 0;
};

struct Throttle
{
    Throttle() { clock.start(); }

    bool isOver(const Window &window, qint64 now) const { return window.id == 0 || now - window.openedMs >= windowMs; }
    qint64 remainingMs(const Window &window, qint64 now) const { return windowMs - (now - window.openedMs); }

    QMutex mutex;
    QElapsedTimer clock;
    int linesPerWindow = MvQtWarningThrottle::DefaultLinesPerWindow;
    int windowMs = MvQtWarningThrottle::DefaultWindowMs;
    quint64 lastWindowId = 0;
    Window windows[KindCount];
};

Throttle &throttle()
{
    static Throttle instance;
    return instance;
}

// The summary is written without the mutex held, so that a message handler
// may log again.
void writeSummary(const Owed &owed, int linesPerWindow, int windowMs)
{
    const KindText &text = kindTexts[owed.kind];
    qCWarning(text.category).nospace() << text.writer << ' ' << owed.held << " more warnings about " << text.about
                                       << " suppressed (at most " << linesPerWindow << " per " << windowMs << " ms)";
}

void timeSummary(int kind, Window &window, qint64 now);

// The timer of window id has rung. A window that has given way to another
// owes nothing any more: the line that opened the new one brought its count.
void summaryDue(int kind, quint64 id)
{
    Throttle &state = throttle();
    QMutexLocker locker(&state.mutex);
    Window &window = state.windows[kind];
    if (window.id != id)
        return;
    window.summaryTimed = false;
    const qint64 now = state.clock.elapsed();
    if (!state.isOver(window, now)) {
        timeSummary(kind, window, now);
        return;
    }
    const Owed owed {kind, window.held};
    window.held = 0;
    const int lines = state.linesPerWindow;
    const int ms = state.windowMs;
    locker.unlock();
    if (owed.held > 0)
        writeSummary(owed, lines, ms);
}

// Called with the mutex held. Without an event loop in this thread the next
// line of the kind brings the summary instead.
void timeSummary(int kind, Window &window, qint64 now)
{
    if (window.summaryTimed || !QAbstractEventDispatcher::instance())
        return;
    window.summaryTimed = true;
    const quint64 id = window.id;
    // The thread's dispatcher is the context: the summary goes with the thread.
    QTimer::singleShot(int(throttle().remainingMs(window, now)), Qt::PreciseTimer, QAbstractEventDispatcher::instance(),
                       [kind, id] { summaryDue(kind, id); });
}

} // namespace

bool MvQtWarningThrottle::admit(Kind kind)
{
    Q_ASSERT(int(kind) >= 0 && int(kind) < KindCount);
    Throttle &state = throttle();
    QMutexLocker locker(&state.mutex);
    Window &window = state.windows[kind];
    const qint64 now = state.clock.elapsed();
    if (state.isOver(window, now)) {
        // The count of the window that ended comes before the line that
        // opens the next one.
        const Owed owed {kind, window.held};
        window = Window {++state.lastWindowId, now, 1, 0, false};
        const int lines = state.linesPerWindow;
        const int ms = state.windowMs;
        locker.unlock();
        if (owed.held > 0)
            writeSummary(owed, lines, ms);
        return true;
    }
    if (window.written < state.linesPerWindow) {
        ++window.written;
        return true;
    }
    ++window.held;
    timeSummary(kind, window, now);
    return false;
}

void MvQtWarningThrottle::setLimit(int linesPerWindow, int windowMs)
{
    Throttle &state = throttle();
    QMutexLocker locker(&state.mutex);
    Owed owed[KindCount];
    for (int kind = 0; kind < KindCount; ++kind) {
        owed[kind] = {kind, state.windows[kind].held};
        state.windows[kind] = Window();
    }
    const int lines = state.linesPerWindow;
    const int ms = state.windowMs;
    state.linesPerWindow = std::max(1, linesPerWindow);
    state.windowMs = std::max(1, windowMs);
    locker.unlock();
    for (const Owed &entry : owed) {
        if (entry.held > 0)
            writeSummary(entry, lines, ms);
    }
}

int MvQtWarningThrottle::linesPerWindow()
{
    Throttle &state = throttle();
    QMutexLocker locker(&state.mutex);
    return state.linesPerWindow;
}

int MvQtWarningThrottle::windowMs()
{
    Throttle &state = throttle();
    QMutexLocker locker(&state.mutex);
    return state.windowMs;
}
