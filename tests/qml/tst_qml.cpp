// SPDX-License-Identifier: BSD-3-Clause
#include "common/logrecorder.h"

#include <QtCore/QObject>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/qqml.h>
#include <QtQuickTest/quicktest.h>

#include <memory>

// What the documents need from the host: ports to use and a way to tell that
// a call logged nothing (Qt Quick Test can only expect warnings, not their
// absence).
class TestHost : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // A loopback port that nothing listens on right now. The element's own
    // port is not visible to QML, so documents listen on one of these.
    Q_INVOKABLE int freePort() const
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return 0;
        const int port = probe.serverPort();
        probe.close();
        return port;
    }

    // Keeps what is logged from now on until stopRecording(), which returns
    // it. Meanwhile no line reaches Qt Test: ignoreWarning() cannot match.
    Q_INVOKABLE void startRecording() { m_log = std::make_unique<LogRecorder>(); }
    Q_INVOKABLE QStringList stopRecording()
    {
        const QStringList lines = m_log ? m_log->texts() : QStringList();
        m_log.reset();
        return lines;
    }

private:
    std::unique_ptr<LogRecorder> m_log;
};

// An application type with a readable property that has no change signal:
// binding can set it from the network but has nothing to forward.
class Dial : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QVariant position READ position WRITE setPosition)

public:
    using QObject::QObject;

    QVariant position() const { return m_position; }
    void setPosition(const QVariant &position) { m_position = position; }

private:
    QVariant m_position;
};

class Setup : public QObject
{
    Q_OBJECT

public:
    Setup() { qmlRegisterType<Dial>("MorvaneTestSupport", 1, 0, "Dial"); }

public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->addImportPath(QStringLiteral(MORVANE_QML_DIR));
        engine->rootContext()->setContextProperty(QStringLiteral("testHost"), new TestHost(engine));
    }
};

QUICK_TEST_MAIN_WITH_SETUP(qml, Setup)

#include "tst_qml.moc"
