// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTCALLANSWER_H
#define MVQTCALLANSWER_H

#include <QtCore/QObject>
#include <QtCore/QVariant>

// The answer to one call that a function gave as a Promise or thenable: the
// JavaScript of the engine settles it through fulfil() or fail(), and the
// endpoint writes the reply then. A cancelled answer stays until the promise
// settles, since the script still holds it, and then writes nothing.
class MvQtCallAnswer : public QObject
{
    Q_OBJECT

public:
    MvQtCallAnswer(quint64 peer, qint32 callId, const QString &name, QObject *parent)
        : QObject(parent)
        , m_peer(peer)
        , m_callId(callId)
        , m_name(name)
    { }

    quint64 peer() const { return m_peer; }
    qint32 callId() const { return m_callId; }
    QString name() const { return m_name; }
    bool isCancelled() const { return m_cancelled; }
    void cancel() { m_cancelled = true; }

    Q_INVOKABLE void fulfil(const QVariant &value) { Q_EMIT settled(this, true, value); }
    Q_INVOKABLE void fail(const QString &message) { Q_EMIT settled(this, false, message); }

Q_SIGNALS:
    void settled(MvQtCallAnswer *answer, bool fulfilled, const QVariant &value);

private:
    const quint64 m_peer;
    const qint32 m_callId;
    const QString m_name;
    bool m_cancelled = false;
};

#endif // MVQTCALLANSWER_H
