// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTDELIVERYGUARD_H
#define MVQTDELIVERYGUARD_H

#include <QtCore/QPointer>

// The one rule for code that runs application code, which may destroy
// anything: an element, its connection manager, the socket whose signal is
// being delivered. A guard lives on the stack around such a call.
//
// - It watches one object: isAlive() tells afterwards whether application
//   code destroyed it, so the caller touches none of its members then.
// - It marks one object as delivering, usually the socket or server whose
//   signal led here. An object that is delivering must outlive its emission,
//   so release() and releaseDelivering() let it go with deleteLater() instead
//   of deleting it under its own stack frame.
//
// Guards nest; each thread has its own chain of them.
class MvQtDeliveryGuard
{
public:
    explicit MvQtDeliveryGuard(QObject *watched, QObject *delivering = nullptr);
    ~MvQtDeliveryGuard();

    bool isAlive() const { return !m_watched.isNull(); }

    static bool isDelivering(const QObject *object);
    // Deletes object now, or later when it is delivering a signal.
    static void release(QObject *object);
    // For an owner about to go: every delivering descendant of root leaves
    // its parent, so that it is not deleted with it, and is
    // deleted later.
    static void releaseDelivering(QObject *root);

private:
    Q_DISABLE_COPY(MvQtDeliveryGuard)

    QPointer<QObject> m_watched;
    QObject *m_delivering;
    MvQtDeliveryGuard *m_outer;
};

#endif // MVQTDELIVERYGUARD_H
