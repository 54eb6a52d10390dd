// SPDX-License-Identifier: BSD-3-Clause
#include "metaobject/mvqtdeliveryguard.h"

namespace {

// Each guard puts itself on top of its thread's stack of guards when constructed and takes itself
// off when destroyed. The static functions walk that stack from the innermost guard outwards to
// find the objects whose signals are still being delivered, so they see only guards of the calling
// thread.
thread_local MvQtDeliveryGuard *innermostGuard = nullptr;

bool isInside(const QObject *object, const QObject *root)
{
    for (; object; object = object->parent()) {
        if (object == root)
            return true;
    }
    return false;
}

} // namespace

MvQtDeliveryGuard::MvQtDeliveryGuard(QObject *watched, QObject *delivering)
    : m_watched(watched)
    , m_delivering(delivering)
    , m_outer(innermostGuard)
{
    innermostGuard = this;
}

MvQtDeliveryGuard::~MvQtDeliveryGuard()
{
    // Guards must end in the reverse order of their construction, or the chain would keep a
    // pointer to a destroyed guard.
    Q_ASSERT(innermostGuard == this);
    innermostGuard = m_outer;
}

bool MvQtDeliveryGuard::isDelivering(const QObject *object)
{
    if (!object)
        return false;
    for (const MvQtDeliveryGuard *guard = innermostGuard; guard; guard = guard->m_outer) {
        if (guard->m_delivering == object)
            return true;
    }
    return false;
}

void MvQtDeliveryGuard::release(QObject *object)
{
    if (!object)
        return;
    if (isDelivering(object))
        object->deleteLater();
    else
        delete object;
}

void MvQtDeliveryGuard::releaseDelivering(QObject *root)
{
    for (MvQtDeliveryGuard *guard = innermostGuard; guard; guard = guard->m_outer) {
        QObject *object = guard->m_delivering;
        // The search starts at the parent, so root itself is not detached, only objects below it.
        if (!object || !isInside(object->parent(), root))
            continue;
        // Another guard may name the same object; once detached it is no
        // longer inside root and is not handled twice.
        object->setParent(nullptr);
        object->deleteLater();
    }
}
