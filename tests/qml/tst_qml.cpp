// SPDX-License-Identifier: BSD-3-Clause
#include "common/logrecorder.h"
#include "common/testcertificates.h"

#include <QtCore/QDataStream>
#include <QtCore/QFileInfo>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QtEndian>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQml/qqml.h>
#include <QtQuickTest/quicktest.h>

#include <memory>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

    // A loopback port where a connection attempt hangs: its listener never
    // accepts and its queue is full, so the kernel drops every further SYN.
    // 0 when that cannot be set up.
    Q_INVOKABLE int stalledPort()
    {
        closeStalled();
        m_stalledListener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_stalledListener < 0 || ::bind(m_stalledListener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            ::listen(m_stalledListener, 0) != 0 ||
            ::getsockname(m_stalledListener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            closeStalled();
            return 0;
        }
        const quint16 port = ntohs(address.sin_port);
        for (int i = 0; i < 3; ++i) {
            m_fillers.push_back(std::make_unique<QTcpSocket>());
            m_fillers.back()->connectToHost(QHostAddress::LocalHost, port);
        }
        // The first fills the queue; the others wait behind it.
        if (!m_fillers.front()->waitForConnected(3000)) {
            closeStalled();
            return 0;
        }
        return port;
    }
    Q_INVOKABLE void closeStalled()
    {
        m_fillers.clear();
        if (m_stalledListener >= 0)
            ::close(m_stalledListener);
        m_stalledListener = -1;
    }
    ~TestHost() override { closeStalled(); }

    // A loopback HTTP server that answers nothing and counts the
    // connections made to it: what a peer could make the host fetch.
    Q_INVOKABLE int startHttpRecorder()
    {
        m_httpConnections = 0;
        m_http.close();
        QObject::disconnect(&m_http, nullptr, this, nullptr);
        QObject::connect(&m_http, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_http.nextPendingConnection()) {
                ++m_httpConnections;
                socket->deleteLater();
            }
        });
        return m_http.listen(QHostAddress::LocalHost, 0) ? m_http.serverPort() : 0;
    }
    Q_INVOKABLE int httpConnections() const { return m_httpConnections; }

    // Keeps what is logged from now on until stopRecording(), which returns
    // it. Meanwhile no line reaches Qt Test: ignoreWarning() cannot match.
    Q_INVOKABLE void startRecording() { m_log = std::make_unique<LogRecorder>(); }
    Q_INVOKABLE QStringList stopRecording()
    {
        const QStringList lines = m_log ? m_log->texts() : QStringList();
        m_log.reset();
        return lines;
    }
    // The same, warnings and worse only.
    Q_INVOKABLE QStringList stopRecordingWarnings()
    {
        QStringList warnings;
        if (m_log) {
            for (const LogRecorder::Line &line : m_log->lines()) {
                if (line.type != QtDebugMsg && line.type != QtInfoMsg)
                    warnings.append(line.text);
            }
        }
        m_log.reset();
        return warnings;
    }

private:
    std::unique_ptr<LogRecorder> m_log;
    QTcpServer m_http;
    int m_httpConnections = 0;
    int m_stalledListener = -1;
    std::vector<std::unique_ptr<QTcpSocket>> m_fillers;
};

// A peer that speaks raw frames: it sees keep-alives, which an element skips,
// and sends only what a test tells it to. It is either a client (connectTo)
// or a server of one connection (listen).
class RawPeer : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool connected READ isConnected NOTIFY changed)
    Q_PROPERTY(int emptyFrames READ emptyFrames NOTIFY changed)
    Q_PROPERTY(QStringList names READ names NOTIFY changed)
    // Every name in arrival order, the endpoint's own frames included.
    Q_PROPERTY(QStringList allNames READ allNames NOTIFY changed)
    Q_PROPERTY(QStringList frames READ frames NOTIFY changed)
    Q_PROPERTY(int connections READ connections NOTIFY changed)
    // The endpoint's own frames (names that start with '@'), kept apart.
    Q_PROPERTY(QStringList protocolNames READ protocolNames NOTIFY changed)
    // The features of the last greeting received.
    Q_PROPERTY(QVariantMap greeting READ greeting NOTIFY changed)

public:
    using QObject::QObject;

    bool isConnected() const { return m_socket && m_socket->state() == QAbstractSocket::ConnectedState; }
    int emptyFrames() const { return m_emptyFrames; }
    QStringList names() const { return m_names; }
    QStringList allNames() const { return m_allNames; }
    // Every frame but the keep-alives, in hex.
    QStringList frames() const { return m_frames; }
    int connections() const { return m_connections; }
    QStringList protocolNames() const { return m_protocolNames; }
    QVariantMap greeting() const { return m_greeting; }

    Q_INVOKABLE void connectTo(int port)
    {
        adopt(new QTcpSocket(this));
        m_socket->connectToHost(QHostAddress::LocalHost, quint16(port));
    }
    // Listens on a free loopback port, keeps the latest connection; 0 on failure.
    Q_INVOKABLE int listen()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                ++m_connections;
                adopt(socket);
                if (!m_onAccept.isEmpty())
                    socket->write(m_onAccept);
            }
        });
        return m_server.listen(QHostAddress::LocalHost, 0) ? m_server.serverPort() : 0;
    }
    Q_INVOKABLE void sendEmptyFrame()
    {
        if (m_socket)
            m_socket->write(QByteArray(4, '\0'));
    }
    Q_INVOKABLE void sendBytes(const QString &hex)
    {
        if (m_socket)
            m_socket->write(QByteArray::fromHex(hex.toLatin1()));
    }
    // A greeting as an endpoint sends it, with the given keep-alive interval.
    Q_INVOKABLE QString greetingHex(int keepAliveMs) const
    {
        QVariantMap features;
        features.insert(QStringLiteral("keepAlive"), keepAliveMs);
        QByteArray frame(4, '\0');
        QDataStream out(&frame, QIODevice::WriteOnly);
        out.device()->seek(4);
        out << QByteArray("@hello") << qint8(2) << QVariant(1) << QVariant(features);
        qToLittleEndian<quint32>(quint32(frame.size() - 4), frame.data());
        return QString::fromLatin1(frame.toHex());
    }
    Q_INVOKABLE void greet(int keepAliveMs) { sendBytes(greetingHex(keepAliveMs)); }
    // What every connection accepted from now on is sent first.
    Q_INVOKABLE void sendOnAccept(const QString &hex) { m_onAccept = QByteArray::fromHex(hex.toLatin1()); }
    // Connections wait in the kernel's queue, accepted by nobody: a frozen
    // process looks like this from outside.
    Q_INVOKABLE void stopAccepting() { m_server.pauseAccepting(); }
    // Ends the connection at once, as a crashed peer would.
    Q_INVOKABLE void abort()
    {
        if (m_socket)
            m_socket->abort();
    }

Q_SIGNALS:
    void changed();

private:
    void adopt(QTcpSocket *socket)
    {
        delete m_socket.data();
        m_socket = socket;
        m_buffer.clear();
        socket->setParent(this);
        QObject::connect(socket, &QIODevice::readyRead, this, &RawPeer::readFrames);
        QObject::connect(socket, &QAbstractSocket::stateChanged, this, &RawPeer::changed);
        Q_EMIT changed();
    }
    // Counts keep-alives and keeps the name of every other frame.
    void readFrames()
    {
        m_buffer += m_socket->readAll();
        while (m_buffer.size() >= 4) {
            const quint32 length = qFromLittleEndian<quint32>(m_buffer.constData());
            if (quint32(m_buffer.size()) < 4 + length)
                break;
            if (length == 0) {
                ++m_emptyFrames;
            } else if (length >= 4) {
                const quint32 nameLength = qFromBigEndian<quint32>(m_buffer.constData() + 4);
                const QString name = QString::fromUtf8(m_buffer.mid(8, int(qMin(nameLength, length - 4))));
                m_allNames.append(name);
                m_frames.append(QString::fromLatin1(m_buffer.left(int(4 + length)).toHex()));
                if (name.startsWith(QLatin1Char('@')))
                    takeProtocolFrame(name, m_buffer.left(int(4 + length)));
                else
                    m_names.append(name);
            }
            m_buffer.remove(0, int(4 + length));
        }
        Q_EMIT changed();
    }

    void takeProtocolFrame(const QString &name, const QByteArray &frame)
    {
        m_protocolNames.append(name);
        if (name != QLatin1String("@hello"))
            return;
        QDataStream in(frame.mid(4));
        QByteArray utf8Name;
        qint8 count = 0;
        QVariant version;
        QVariant features;
        in >> utf8Name >> count >> version >> features;
        m_greeting = features.toMap();
    }

    QTcpServer m_server;
    QPointer<QTcpSocket> m_socket;
    QByteArray m_buffer;
    int m_emptyFrames = 0;
    int m_connections = 0;
    QStringList m_names;
    QStringList m_protocolNames;
    QStringList m_allNames;
    QVariantMap m_greeting;
    QByteArray m_onAccept;
    QStringList m_frames;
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

// The certificates of tests/common/testcertificates.h, made once for the run,
// by name: tls.pem("server"), tls.key("server"), tls.fingerprint("self").
class TestTls : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString error READ error CONSTANT)
    Q_PROPERTY(QString folder READ folder CONSTANT)
    Q_PROPERTY(QString passphrase READ passphrase CONSTANT)

public:
    TestTls(const TestCertificates *certificates, QObject *parent)
        : QObject(parent)
        , m_certificates(certificates)
    { }

    // Empty when the certificates were made.
    QString error() const { return m_certificates->error(); }
    QString folder() const { return QFileInfo(m_certificates->path(QStringLiteral("any"))).absolutePath(); }
    QString passphrase() const { return TestCertificates::passphrase(); }
    Q_INVOKABLE QString pem(const QString &name) const { return m_certificates->pem(name); }
    Q_INVOKABLE QString key(const QString &name) const { return m_certificates->key(name); }
    Q_INVOKABLE QString path(const QString &fileName) const { return m_certificates->path(fileName); }
    Q_INVOKABLE QString fingerprint(const QString &name) const { return m_certificates->fingerprint(name); }

private:
    const TestCertificates *m_certificates;
};

class Setup : public QObject
{
    Q_OBJECT

public:
    Setup()
    {
        qmlRegisterType<Dial>("MorvaneTestSupport", 1, 0, "Dial");
        qmlRegisterType<RawPeer>("MorvaneTestSupport", 1, 0, "RawPeer");
    }

public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->addImportPath(QStringLiteral(MORVANE_QML_DIR));
        engine->rootContext()->setContextProperty(QStringLiteral("testHost"), new TestHost(engine));
        if (!m_certificates) {
            m_certificates = std::make_unique<TestCertificates>();
            m_certificates->create();
        }
        engine->rootContext()->setContextProperty(QStringLiteral("tls"), new TestTls(m_certificates.get(), engine));
    }

private:
    std::unique_ptr<TestCertificates> m_certificates;
};

QUICK_TEST_MAIN_WITH_SETUP(qml, Setup)

#include "tst_qml.moc"
