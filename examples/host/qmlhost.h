// SPDX-License-Identifier: BSD-3-Clause
#ifndef QMLHOST_H
#define QMLHOST_H

#include <QtCore/QObject>
#include <QtCore/QString>

// What the host program tells the QML file it runs, and how that file ends
// the run. Published to QML as the context property "host"; its values are
// also published one by one ("port", "duration", "address").
//
// A run ends at the first of: Qt.exit(code) or Qt.quit() from QML, or the end
// of the duration. At the end of the duration timeUp() is emitted first, so
// QML can still choose the exit code with Qt.exit(code); otherwise it is 0.
class QmlHost : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int port READ port CONSTANT)
    Q_PROPERTY(int duration READ duration CONSTANT)
    Q_PROPERTY(QString address READ address CONSTANT)

public:
    QmlHost(int port, int duration, const QString &address, QObject *parent = nullptr);

    int port() const { return m_port; }
    // Run time in milliseconds; 0 runs until QML quits.
    int duration() const { return m_duration; }
    QString address() const { return m_address; }

    void start();

public Q_SLOTS:
    void exit(int code);
    void quit() { exit(0); }

Q_SIGNALS:
    void timeUp();

private:
    void finish();

    const int m_port;
    const int m_duration;
    const QString m_address;
    bool m_exiting = false;
};

#endif // QMLHOST_H
