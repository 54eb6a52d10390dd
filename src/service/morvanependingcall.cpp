// SPDX-License-Identifier: BSD-3-Clause
#include "service/morvanependingcall.h"

#include "metaobject/mvqtdeliveryguard.h"

#include <QtCore/QPointer>

// Records how a call ended and tells its listeners once: finish() or fail() stores the outcome,
// emits its own signal and then settled(), while m_finished turns any later ending away.
MorvanePendingCall::MorvanePendingCall(const QString &name, QObject *parent)
    : QObject(parent)
    , m_name(name)
{ }

MorvanePendingCall::~MorvanePendingCall() = default;

bool MorvanePendingCall::finish(const QVariant &result)
{
    if (m_finished)
        return false;
    // Set before the signals, so a handler that tries to end the call again gets false.
    m_finished = true;
    m_result = result;
    // Delivering: an endpoint destroyed by a handler lets it go later.
    MvQtDeliveryGuard guard(this, this);
    Q_EMIT finished(result);
    if (guard.isAlive())
        Q_EMIT settled();
    return true;
}

bool MorvanePendingCall::fail(const QString &code, const QString &message)
{
    if (m_finished)
        return false;
    m_finished = true;
    m_errorCode = code;
    m_errorMessage = message;
    MvQtDeliveryGuard guard(this, this);
    Q_EMIT failed(code, message);
    if (guard.isAlive())
        Q_EMIT settled();
    return true;
}

void MorvanePendingCall::failLater(const QString &code, const QString &message)
{
    // With this as context, Qt drops the queued call if the object is deleted first.
    QMetaObject::invokeMethod(
        this, [this, code, message] { fail(code, message); }, Qt::QueuedConnection);
}
