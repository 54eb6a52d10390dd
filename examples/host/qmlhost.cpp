// SPDX-License-Identifier: BSD-3-Clause
#include "qmlhost.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

QmlHost::QmlHost(int port, int duration, const QString &address, QObject *parent)
    : QObject(parent)
    , m_port(port)
    , m_duration(duration)
    , m_address(address)
{ }

void QmlHost::start()
{
    if (m_duration > 0)
        QTimer::singleShot(m_duration, this, &QmlHost::finish);
}

void QmlHost::exit(int code)
{
    // The first request wins. It is queued because QML may ask while the file
    // is still being loaded, before the event loop runs: a direct
    // QCoreApplication::exit() would then be lost.
    if (m_exiting)
        return;
    m_exiting = true;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

void QmlHost::finish()
{
    Q_EMIT timeUp();
    exit(0);
}
