// SPDX-License-Identifier: BSD-3-Clause
#ifndef NATSFIXTURE_H
#define NATSFIXTURE_H

// Real nats-server nodes and morvane-relay processes for the broker tests:
// each on ports of the loopback interface that the test picks, each ended by
// its own process object when the test is done.

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QTest>

#include <memory>
#include <vector>

inline quint16 freeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

inline bool waitForPort(quint16 port, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(200))
            return true;
        QTest::qWait(20);
    }
    return false;
}

class NatsNode
{
public:
    quint16 port = 0;
    quint16 clusterPort = 0;
    // Options of nats-server's own, such as --user or --tls.
    QStringList extraArguments;
    QProcess process;

    QString url() const { return QStringLiteral("nats://127.0.0.1:%1").arg(port); }

    // routes: the cluster ports of nodes that run already (empty: alone,
    // unless clustered is asked for).
    bool start(const QString &configFile = QString(), bool clustered = false, const QList<quint16> &routes = {})
    {
        port = freeLoopbackPort();
        QStringList arguments {QStringLiteral("-a"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                               QString::number(port)};
        if (!configFile.isEmpty())
            arguments << QStringLiteral("-c") << configFile;
        arguments += extraArguments;
        if (clustered) {
            clusterPort = freeLoopbackPort();
            arguments << QStringLiteral("--cluster") << QStringLiteral("nats://127.0.0.1:%1").arg(clusterPort)
                      << QStringLiteral("--cluster_name") << QStringLiteral("morvane-test");
            QStringList routeUrls;
            for (quint16 route : routes)
                routeUrls << QStringLiteral("nats://127.0.0.1:%1").arg(route);
            if (!routeUrls.isEmpty())
                arguments << QStringLiteral("--routes") << routeUrls.join(QLatin1Char(','));
        }
        m_arguments = arguments;
        return launch();
    }

    // Killed and started again on the same ports, as a node that comes back.
    bool restart()
    {
        kill();
        return launch();
    }

    void kill()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.kill();
        process.waitForFinished(5000);
    }

    ~NatsNode() { kill(); }

private:
    bool launch()
    {
        // Its log goes to stderr; a failing test shows its own.
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(QStringLiteral("nats-server"), m_arguments);
        return process.waitForStarted(5000) && waitForPort(port, 5000);
    }

    QStringList m_arguments;
};

class RelayProcess
{
public:
    quint16 port = 0;
    // Its log kept for readAllStandardError() rather than passed on.
    bool keepLog = false;
    QProcess process;

    bool start(const QString &broker, int id, const QStringList &extra = {})
    {
        const QString program = QStringLiteral(MORVANE_BIN_DIR "/morvane-relay");
        process.setProcessChannelMode(keepLog ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
        process.start(program,
                      QStringList {QStringLiteral("--broker"), broker, QStringLiteral("--listen"),
                                   QStringLiteral("127.0.0.1:0"), QStringLiteral("--id"), QString::number(id)} +
                          extra);
        if (!process.waitForStarted(5000))
            return false;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000 && !process.canReadLine())
            process.waitForReadyRead(100);
        const QByteArray line = process.readLine();
        const int at = line.lastIndexOf(' ');
        port = quint16(line.mid(at + 1).trimmed().toUInt());
        return port != 0;
    }

    void kill()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.kill();
        process.waitForFinished(5000);
    }

    ~RelayProcess() { kill(); }
};

// Whether nats-server can be run here at all: only then may a test skip.
inline bool haveNatsServer()
{
    return !QStandardPaths::findExecutable(QStringLiteral("nats-server")).isEmpty();
}

#endif // NATSFIXTURE_H
