// SPDX-License-Identifier: BSD-3-Clause
#include "common/logrecorder.h"
#include "common/processlimits.h"
#include "common/testcertificates.h"
#include "logging/mvqtwarningthrottle.h"
#include "serialization/mvqtdatastreamsignalserializer.h"
#include "transport/mvqtsslconnectionmanager.h"
#include "transport/mvqtsslsocket.h"
#include "transport/mvqttlssettings.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <algorithm>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

// addColumn() and QFETCH carry the settings inside a QVariant, which needs the type declared here,
// outside the unnamed namespace and before its first use.
Q_DECLARE_METATYPE(MvQtTlsSettings)

namespace {

// An upper bound for waits, not a delay: each wait ends as soon as its condition holds, so a
// generous value costs time only when a test fails.
constexpr int TimeoutMs = 5000;
// Short, so that the stalled peers of these tests are let go quickly.
constexpr int ShortHandshakeMs = 300;

// Loads the settings before listening, since listen() refuses without a certificate and key.
// Returns false when either step fails, but writes a warning only for the settings;
// plainPeerDropped() relies on the plain false to tell that an address cannot be used.
bool startServer(MvQtSslConnectionManager &manager, const MvQtTlsSettings &settings,
                 const QHostAddress &address = QHostAddress::LocalHost)
{
    QString error;
    if (!manager.setTlsSettings(settings, &error)) {
        qWarning("cannot load the server's settings: %s", qPrintable(error));
        return false;
    }
    // Port 0 lets the system pick a free one, so tests cannot collide on a fixed number; callers
    // read it back with serverPort().
    return manager.listen(address, 0);
}

std::unique_ptr<MvQtSslSocket> connectClient(const MvQtTlsSettings &settings, quint16 port,
                                             const QString &peerName = QStringLiteral("localhost"),
                                             const QString &host = QStringLiteral("127.0.0.1"))
{
    QString error;
    std::unique_ptr<MvQtSslSocket> socket(MvQtSslSocket::createClient(settings, nullptr, &error));
    if (!socket) {
        qWarning("cannot load the client's settings: %s", qPrintable(error));
        return socket;
    }
    socket->connectToHostEncrypted(host, port, peerName);
    return socket;
}

// What a receiver of newConnection saw at that moment.
struct Announcement
{
    QIODevice *device = nullptr;
    quint64 id = 0;
    bool encrypted = false;
    int pendingHandshakes = -1;
};

// Appends one entry per newConnection(), sampled while the signal is being delivered, so that
// later changes cannot hide a client announced too early. The list is held by pointer and has to
// exist whenever the manager can still announce.
void followAnnouncements(MvQtSslConnectionManager &manager, QList<Announcement> *announcements)
{
    QObject::connect(
        &manager, &MvQtAbstractConnectionManager::newConnection, &manager,
        [&manager, announcements](QIODevice *device, qulonglong id) {
            // A device that is no QSslSocket gives null here and is recorded as not encrypted
            // instead of crashing the test.
            const auto *socket = qobject_cast<QSslSocket *>(device);
            announcements->append({device, id, socket && socket->isEncrypted(), manager.pendingHandshakeCount()});
        });
}

// Reads one whole frame from device; false when none came in time or more
// than one frame's bytes came.
bool receiveFrame(QIODevice *device, const MvQtDataStreamSignalSerializer &serializer, MvQtMessage *message)
{
    QByteArray buffer;
    const QDeadlineTimer deadline(TimeoutMs);
    for (;;) {
        // Reads before it waits: bytes that arrived before this call raise no new readyRead(), so
        // waiting first could time out with the whole frame already there.
        buffer += device->readAll();
        if (serializer.check(buffer)) {
            *message = serializer.deserialize(buffer);
            // deserialize() takes the frame's bytes out of buffer, so whatever is left belongs to
            // something after the frame.
            return buffer.isEmpty();
        }
        // The spy is made only after the buffer was found incomplete. No event loop runs between
        // readAll() and wait(), so no arrival slips through in between.
        QSignalSpy readyRead(device, &QIODevice::readyRead);
        // The deadline covers the whole frame, not each piece. It can run out between the two
        // calls on this line, and the lower bound of 1 then still gives wait() a positive time.
        if (deadline.hasExpired() || !readyRead.wait(int(qMax<qint64>(1, deadline.remainingTime()))))
            return false;
    }
}

// File paths go into patterns, where a character such as the dot in "missing.pem" would otherwise
// match anything.
QString escaped(const QString &text)
{
    return QRegularExpression::escape(text);
}

// The exact warning the manager writes for a peer on the IPv4 loopback. The reason is put in last,
// so a percent sign within it is not taken for a place marker.
QString handshakeFailure(quint16 port, const QString &reason)
{
    return QStringLiteral("MvQtSslConnectionManager: TLS handshake with peer at 127.0.0.1:%1 failed: %2")
        .arg(port)
        .arg(reason);
}

// A subclass whose createSocket() makes sockets without TLS.
class PlainSocketManager : public MvQtSslConnectionManager
{
protected:
    // The manager cannot run a handshake on what this returns and refuses the connection with a
    // warning of its own, which warningsAboutPeersAreRateLimited() uses as a second kind of
    // warning.
    QIODevice *createSocket(qintptr socketDescriptor) override
    {
        auto *socket = new QTcpSocket(this);
        socket->setSocketDescriptor(socketDescriptor);
        return socket;
    }
};

// Raw TCP connections that never send a byte, a few more at every tick; the
// oldest are closed so that at most keepOpen stay open.
class StalledFlood : public QObject
{
public:
    // Nothing is opened until start(). The ticks come from the event loop, so the flood advances
    // only while the test is waiting for something, and stands still during the test's own code.
    StalledFlood(quint16 port, int keepOpen, int perTick)
        : m_port(port)
        , m_keepOpen(keepOpen)
        , m_perTick(perTick)
    {
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, this, &StalledFlood::tick);
    }
    void start() { m_timer.start(); }
    void stop() { m_timer.stop(); }
    int opened() const { return m_opened; }

private:
    void tick()
    {
        for (int i = 0; i < m_perTick; ++i) {
            // Removing the oldest socket destroys it and so closes its connection. With keepOpen
            // 120 and perTick 2, the first 60 ticks fill the queue; from then on each tick opens
            // two and closes two, and the size stays at 120.
            if (int(m_sockets.size()) >= m_keepOpen)
                m_sockets.pop_front();
            m_sockets.push_back(std::make_unique<QTcpSocket>());
            m_sockets.back()->connectToHost(QHostAddress::LocalHost, m_port);
            // Counts attempts, since connectToHost() returns before the connection is made. The
            // server may have taken in fewer than opened() says.
            ++m_opened;
        }
    }

    quint16 m_port;
    int m_keepOpen;
    int m_perTick;
    int m_opened = 0;
    QTimer m_timer;
    std::deque<std::unique_ptr<QTcpSocket>> m_sockets;
};

// Carries connections to the server and holds back what the server answers
// until release(): clients stuck after their hello, as behind a slow link.
class HoldingRelay : public QObject
{
public:
    // The server's port is stored and the signal connected before listening starts, because
    // carry() needs both as soon as the first client arrives.
    bool listen(quint16 serverPort)
    {
        m_serverPort = serverPort;
        QObject::connect(&m_listener, &QTcpServer::newConnection, this, &HoldingRelay::carry);
        return m_listener.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_listener.serverPort(); }
    // The port each connection to the server comes from, in order.
    QList<quint16> serverSidePorts() const
    {
        // The server sees the relay's socket as its peer, not the client's. Its warnings and
        // handshakeFailed() reports therefore name these ports.
        QList<quint16> ports;
        for (const Leg &leg : m_legs)
            ports.append(leg.serverSidePort);
        return ports;
    }
    // Counts the connections for which an answer of the server is being held, which shows that the
    // server has read that client's hello. It is of use only before release(), which empties the
    // held bytes and lets later ones pass straight through.
    int answered() const
    {
        return int(std::count_if(m_legs.cbegin(), m_legs.cend(), [](const Leg &leg) { return !leg.held.isEmpty(); }));
    }
    void release()
    {
        // Cleared before the held bytes are written. No event loop runs in this method, so bytes
        // that arrive later are passed on only after the held ones, and each stream keeps its
        // order.
        m_holding = false;
        for (Leg &leg : m_legs)
            leg.client->write(std::exchange(leg.held, QByteArray()));
    }

private:
    // One carried connection. The leg owns neither socket: client is the accepted one and belongs
    // to the listener, server is the outgoing one and is a child of the relay.
    struct Leg
    {
        QTcpSocket *client;
        QTcpSocket *server;
        quint16 serverSidePort;
        QByteArray held;
    };

    void carry()
    {
        QTcpSocket *client = m_listener.nextPendingConnection();
        auto *server = new QTcpSocket(this);
        // The receivers below keep the index and not a reference, because m_legs may move its
        // elements when it grows. Legs are never removed, so an index stays valid as long as the
        // relay.
        const int index = int(m_legs.size());
        m_legs.push_back({client, server, 0, QByteArray()});
        // Only the direction towards the server is open from the start. The hello gets there, and
        // the handshake then stops because the answer stays here.
        QObject::connect(client, &QIODevice::readyRead, server, [client, server] { server->write(client->readAll()); });
        QObject::connect(server, &QIODevice::readyRead, this, [this, index] {
            Leg &leg = m_legs[size_t(index)];
            if (m_holding)
                leg.held += leg.server->readAll();
            else
                leg.client->write(leg.server->readAll());
        });
        // The end of one side is passed on to the other. A client whose handshake the server drops
        // thus sees its own connection close, even though it talks only to the relay.
        QObject::connect(server, &QAbstractSocket::disconnected, client, &QAbstractSocket::disconnectFromHost);
        QObject::connect(client, &QAbstractSocket::disconnected, server, &QAbstractSocket::disconnectFromHost);
        server->connectToHost(QHostAddress::LocalHost, m_serverPort);
        // Blocks until the connection stands, because the local port read below is not known
        // before that.
        QVERIFY(server->waitForConnected(TimeoutMs));
        m_legs.back().serverSidePort = server->localPort();
    }

    QTcpServer m_listener;
    quint16 m_serverPort = 0;
    bool m_holding = true;
    std::vector<Leg> m_legs;
};

} // namespace

// Real managers and real sockets talk over the loopback within one thread, so both ends of a
// handshake advance only while a test runs the event loop, mostly inside the QTRY macros. The
// certificates are made once and shared; everything else is built anew in each test.
class tst_SslConnectionManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void settings_data();
    void settings();
    void listenNeedsCertificateAndKey();
    void accepted_data();
    void accepted();
    void framesFlowBothWays();
    void clientLeaves_data();
    void clientLeaves();
    void refused_data();
    void refused();
    void plainPeerDropped_data();
    void plainPeerDropped();
    void clientHandshakeFails_data();
    void clientHandshakeFails();
    void destroyedFromReceiver_data();
    void destroyedFromReceiver();
    void handshakesDroppedForNewcomers_data();
    void handshakesDroppedForNewcomers();
    void realClientsGetThroughStalledFlood();
    void warningsAboutPeersAreRateLimited();

private:
    // Settings that present the named certificate with its key. They hold file paths, not
    // contents, so a missing or wrong file shows only when the settings are loaded.
    MvQtTlsSettings identity(const QString &name) const
    {
        MvQtTlsSettings settings;
        settings.certificate = certs.pem(name);
        settings.privateKey = certs.key(name);
        return settings;
    }
    // Settings that trust one CA and present nothing: a client that checks the server and stays
    // anonymous itself.
    MvQtTlsSettings trusting(const QString &authority) const
    {
        MvQtTlsSettings settings;
        settings.caCertificates = QStringList {certs.pem(authority)};
        return settings;
    }
    // Trusts a CA and presents a certificate as well. It serves both roles: a client with a
    // certificate of its own, or a server that checks its clients against that CA.
    MvQtTlsSettings trusting(const QString &authority, const QString &name) const
    {
        MvQtTlsSettings settings = identity(name);
        settings.caCertificates = QStringList {certs.pem(authority)};
        return settings;
    }

    // Filled by initTestCase(). The data functions read paths and fingerprints from it too, which
    // works because they run after that.
    TestCertificates certs;
};

void tst_SslConnectionManager::initTestCase()
{
    // A skip in here skips all tests of the class, and it comes first so that no certificates are
    // made in vain.
    if (!QSslSocket::supportsSsl())
        QSKIP("Qt was built without TLS support");
    QVERIFY2(certs.create(), qPrintable(certs.error()));
}

// Each test starts with fresh windows of the warning throttle, whatever the
// last one wrote.
void tst_SslConnectionManager::init()
{
    MvQtWarningThrottle::setLimit(MvQtWarningThrottle::DefaultLinesPerWindow, MvQtWarningThrottle::DefaultWindowMs);
}

void tst_SslConnectionManager::settings_data()
{
    QTest::addColumn<MvQtTlsSettings>("settings");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("error"); // a pattern; empty: loads

    const int server = MvQtTlsSettings::ServerRole;
    const int client = MvQtTlsSettings::ClientRole;
    const QString missing = certs.path(QStringLiteral("missing.pem"));
    // One variable is reused for many rows. Streaming it into a row copies it, so later edits do
    // not reach earlier rows, but whatever is not reset carries over to the next.
    MvQtTlsSettings settings;

    QTest::newRow("server: certificate and key") << identity(QStringLiteral("server")) << server << QString();
    settings = identity(QStringLiteral("server"));
    // The same two files as in the row above, named by file: URLs, which have to load just like
    // plain paths.
    settings.certificate = QUrl::fromLocalFile(settings.certificate).toString();
    settings.privateKey = QUrl::fromLocalFile(settings.privateKey).toString();
    QTest::newRow("server: file: URLs") << settings << server << QString();
    QTest::newRow("client: nothing, the system's CAs") << MvQtTlsSettings() << client << QString();
    QTest::newRow("client: a CA and its own certificate")
        << trusting(QStringLiteral("ca"), QStringLiteral("client")) << client << QString();

    // The same empty settings load in the client role above: only a server must have a certificate
    // and a key.
    QTest::newRow("server: nothing") << MvQtTlsSettings() << server
                                     << QStringLiteral("^the server role needs a certificate and a private key$");
    settings = identity(QStringLiteral("server"));
    settings.privateKey = missing;
    QTest::newRow("missing key file")
        << settings << server
        << QStringLiteral("^cannot read the private key \"%1\": No such file or directory$").arg(escaped(missing));
    settings = identity(QStringLiteral("client"));
    settings.certificate = missing;
    QTest::newRow("missing certificate file")
        << settings << client
        << QStringLiteral("^cannot read the certificate \"%1\": No such file or directory$").arg(escaped(missing));
    settings = MvQtTlsSettings();
    settings.privateKey = certs.key(QStringLiteral("client"));
    QTest::newRow("key without certificate")
        << settings << client << QStringLiteral("^a private key was given without a certificate$");
    settings = identity(QStringLiteral("server"));
    // The file exists and can be read, so this row gets past the missing-file error and reaches
    // the check of the contents. The row after it swaps the files the other way round.
    settings.certificate = certs.key(QStringLiteral("server"));
    QTest::newRow("certificate file holds a key")
        << settings << server
        << QStringLiteral("^the certificate \"%1\" holds no PEM certificate$").arg(escaped(settings.certificate));
    settings = identity(QStringLiteral("server"));
    settings.privateKey = certs.pem(QStringLiteral("server"));
    QTest::newRow("key file holds a certificate")
        << settings << server
        << QStringLiteral("^the private key \"%1\" is not an RSA, EC or DSA key in PEM form$")
               .arg(escaped(settings.privateKey));

    settings = identity(QStringLiteral("server"));
    settings.privateKey = certs.path(QStringLiteral("server-encrypted.key"));
    QTest::newRow("encrypted key, no passphrase")
        << settings << server
        << QStringLiteral("^the private key \"%1\" is encrypted and no passphrase was given$")
               .arg(escaped(settings.privateKey));
    // Goes on from the row before: still the encrypted key, with only the passphrase changed. The
    // next row changes it once more, to the right one.
    settings.privateKeyPassphrase = QStringLiteral("battery staple");
    QTest::newRow("encrypted key, wrong passphrase")
        << settings << server
        << QStringLiteral("^cannot decrypt the private key \"%1\": wrong passphrase$")
               .arg(escaped(settings.privateKey));
    settings.privateKeyPassphrase = TestCertificates::passphrase();
    QTest::newRow("encrypted key, right passphrase") << settings << server << QString();

    settings = trusting(QStringLiteral("ca"));
    // The first CA file in the list is good, so this shows that one unreadable entry makes the
    // whole load fail instead of being skipped.
    settings.caCertificates.append(missing);
    QTest::newRow("missing CA file")
        << settings << client
        << QStringLiteral("^cannot read the CA certificate \"%1\": No such file or directory$").arg(escaped(missing));
    settings = MvQtTlsSettings();
    // A full fingerprint has 64 hex digits in pairs joined by colons, 95 characters in all. The
    // first 40 characters are 13 pairs with their colons and one digit more, which makes 27
    // digits.
    settings.peerFingerprints = QStringList {certs.fingerprint(QStringLiteral("self")).left(40)};
    QTest::newRow("fingerprint too short")
        << settings << client
        << QStringLiteral("^the peer fingerprint \".+\" is not a SHA-256 fingerprint \\(64 hex digits\\)$");
    // Exactly 64 characters, so the length is right and only the check for hex digits can turn it
    // down.
    settings.peerFingerprints = QStringList {QString(64, QLatin1Char('g'))};
    QTest::newRow("fingerprint not hex") << settings << client
                                         << QStringLiteral("^the peer fingerprint \"g+\" is not a SHA-256 fingerprint");
    settings = identity(QStringLiteral("server"));
    // Names under .invalid never resolve, so the row does not depend on a network; the URL has to
    // be turned down for not being local.
    settings.certificate = QStringLiteral("https://example.invalid/server.pem");
    QTest::newRow("remote URL") << settings << server
                                << QStringLiteral(
                                       "^the certificate \"https://example.invalid/server.pem\" is not a local file$");
}

// The caller warns with the error text, so the loader itself writes nothing,
// and no text ever holds the passphrase.
void tst_SslConnectionManager::settings()
{
    QFETCH(MvQtTlsSettings, settings);
    QFETCH(int, role);
    QFETCH(QString, error);

    LogRecorder log;
    // Filled in beforehand to show that a successful load clears the text, so a caller never reads
    // an error left from an earlier attempt.
    QString errorText = QStringLiteral("stale");
    const QSslConfiguration configuration = settings.configuration(MvQtTlsSettings::Role(role), &errorText);

    QCOMPARE(log.texts(), QStringList());
    if (error.isEmpty()) {
        QCOMPARE(errorText, QString());
        QVERIFY(!configuration.isNull());
        // Checked in both directions: a key that was given must be there, and a client without one
        // must not have one. The certificate is treated the same way.
        QCOMPARE(configuration.privateKey().isNull(), settings.privateKey.isEmpty());
        QCOMPARE(configuration.localCertificate().isNull(), settings.certificate.isEmpty());
        return;
    }
    // A failed load hands back a null configuration, so a caller that overlooks the error text
    // does not get half-loaded settings.
    QVERIFY(configuration.isNull());
    QVERIFY2(QRegularExpression(error).match(errorText).hasMatch(), qPrintable(errorText));
    // The guard is needed because every string contains the empty one, which would make the check
    // fail for each row without a passphrase.
    if (!settings.privateKeyPassphrase.isEmpty())
        QVERIFY(!errorText.contains(settings.privateKeyPassphrase));
}

// Goes through three states of one manager: nothing loaded, where listen() refuses; good settings
// loaded; and then a failed reload, which must leave the good ones in force.
void tst_SslConnectionManager::listenNeedsCertificateAndKey()
{
    MvQtSslConnectionManager manager;
    QTest::ignoreMessage(QtWarningMsg,
                         "MvQtSslConnectionManager::listen: no certificate and private key to listen with");
    QVERIFY(!manager.listen(QHostAddress::LocalHost, 0));
    QVERIFY(!manager.isListening());

    QString error;
    QVERIFY(manager.setTlsSettings(identity(QStringLiteral("server")), &error));
    MvQtTlsSettings broken = identity(QStringLiteral("server"));
    broken.privateKey = certs.path(QStringLiteral("missing.key"));
    // Returns false and says why, but does not touch the configuration loaded just above, with
    // which the manager then listens.
    QVERIFY(!manager.setTlsSettings(broken, &error));
    QVERIFY(error.startsWith(QStringLiteral("cannot read the private key")));
    // The settings that loaded are kept.
    QVERIFY(manager.listen(QHostAddress::LocalHost, 0));
    QVERIFY(!manager.sslConfiguration().privateKey().isNull());
}

void tst_SslConnectionManager::accepted_data()
{
    QTest::addColumn<MvQtTlsSettings>("server");
    QTest::addColumn<MvQtTlsSettings>("client");
    QTest::addColumn<QString>("peerName");
    QTest::addColumn<QString>("clientCertificate"); // what the server sees; empty: none

    const QString localhost = QStringLiteral("localhost");
    QTest::newRow("server certificate from a trusted CA")
        << identity(QStringLiteral("server")) << trusting(QStringLiteral("ca")) << localhost << QString();

    MvQtTlsSettings encrypted = identity(QStringLiteral("server"));
    encrypted.privateKey = certs.path(QStringLiteral("server-encrypted.key"));
    encrypted.privateKeyPassphrase = TestCertificates::passphrase();
    QTest::newRow("server key under a passphrase")
        << encrypted << trusting(QStringLiteral("ca")) << localhost << QString();

    // Pinned: no CA, and another host name than the one connected to.
    MvQtTlsSettings pinning;
    // The first pin belongs to another certificate and only the second to the one presented, so a
    // match with any listed fingerprint is enough. The second is also in lower case, to show that
    // case does not count.
    pinning.peerFingerprints =
        QStringList {certs.fingerprint(QStringLiteral("server")), certs.fingerprint(QStringLiteral("self")).toLower()};
    QTest::newRow("pinned self-signed server, colons, lower case")
        << identity(QStringLiteral("self")) << pinning << localhost << QString();
    // The second argument leaves out the colons, so both ways of writing a fingerprint are
    // covered.
    pinning.peerFingerprints = QStringList {certs.fingerprint(QStringLiteral("self"), false).toUpper()};
    QTest::newRow("pinned self-signed server, bare hex, upper case")
        << identity(QStringLiteral("self")) << pinning << localhost << QString();

    // Here the CA in the server's settings is for judging clients. The server's own certificate is
    // checked by the client, through the CA in the client's settings.
    MvQtTlsSettings mutual = trusting(QStringLiteral("ca"), QStringLiteral("server"));
    mutual.requireClientCertificate = true;
    QTest::newRow("mutual TLS, client certificate from the CA")
        << mutual << trusting(QStringLiteral("ca"), QStringLiteral("client")) << localhost << QStringLiteral("client");

    MvQtTlsSettings pinsClient = identity(QStringLiteral("server"));
    // requireClientCertificate stays unset: pins alone make the server ask for a certificate. A
    // refused row shows that a client without one is then turned away.
    pinsClient.peerFingerprints = QStringList {certs.fingerprint(QStringLiteral("self"))};
    MvQtTlsSettings selfClient = trusting(QStringLiteral("ca"), QStringLiteral("self"));
    QTest::newRow("server pins the client's self-signed certificate")
        << pinsClient << selfClient << localhost << QStringLiteral("self");
}

// The client is announced once its handshake is over, never before, and
// nothing is written on the way.
void tst_SslConnectionManager::accepted()
{
    QFETCH(MvQtTlsSettings, server);
    QFETCH(MvQtTlsSettings, client);
    QFETCH(QString, peerName);
    QFETCH(QString, clientCertificate);

    MvQtSslConnectionManager manager;
    QVERIFY(startServer(manager, server));
    QList<Announcement> announced;
    followAnnouncements(manager, &announced);
    QSignalSpy failed(&manager, &MvQtSslConnectionManager::handshakeFailed);
    LogRecorder log;

    const std::unique_ptr<MvQtSslSocket> socket = connectClient(client, manager.serverPort(), peerName);
    QVERIFY(socket);
    // Made after connectClient() and still early enough, because the handshake needs the event
    // loop, which has not run since.
    QSignalSpy clientFailed(socket.get(), &MvQtSslSocket::handshakeFailed);
    // Either end may finish first, so both are awaited before anything is compared.
    QTRY_VERIFY_WITH_TIMEOUT(socket->isEncrypted() && !announced.isEmpty(), TimeoutMs);

    QCOMPARE(announced.size(), 1);
    const Announcement &announcement = announced.constFirst();
    QVERIFY(announcement.encrypted);
    // The count was taken inside newConnection() and is already 0: the socket leaves the pending
    // handshakes before it is announced, so a receiver never finds it in both places.
    QCOMPARE(announcement.pendingHandshakes, 0);
    // A client's ID is the address of its device, so it is unique only among the devices that
    // exist at the same time.
    QCOMPARE(announcement.id, quint64(quintptr(announcement.device)));
    QCOMPARE(manager.clientIDs(), QList<quint64> {announcement.id});
    auto *device = qobject_cast<QSslSocket *>(announcement.device);
    QVERIFY(device);
    // The manager owns the socket after the announcement too; a receiver must not delete it as its
    // own.
    QCOMPARE(device->parent(), &manager);
    // A server that asked for no certificate sees a null one, which is what the rows with an empty
    // name expect.
    QCOMPARE(device->peerCertificate(),
             clientCertificate.isEmpty() ? QSslCertificate() : certs.certificate(clientCertificate));
    QCOMPARE(failed.size(), 0);
    QCOMPARE(clientFailed.size(), 0);
    QCOMPARE(log.texts(), QStringList());
}

// Through the real serializer, with a frame larger than a TLS record.
void tst_SslConnectionManager::framesFlowBothWays()
{
    MvQtSslConnectionManager manager;
    QVERIFY(startServer(manager, identity(QStringLiteral("server"))));
    QList<Announcement> announced;
    followAnnouncements(manager, &announced);
    const std::unique_ptr<MvQtSslSocket> socket = connectClient(trusting(QStringLiteral("ca")), manager.serverPort());
    QVERIFY(socket);
    QTRY_VERIFY_WITH_TIMEOUT(socket->isEncrypted() && announced.size() == 1, TimeoutMs);
    QIODevice *device = announced.constFirst().device;
    const MvQtDataStreamSignalSerializer serializer;
    // 1 << 20 is 1048576 bytes and a TLS record carries at most 16384, so the frame needs more
    // than 64 records. It will not come in one piece, and receiveFrame() has to gather it.
    const QByteArray large(1 << 20, 'x');

    socket->write(serializer.serialize(QStringLiteral("hello"), 42, QStringLiteral("from the client"), large));
    MvQtMessage message;
    QVERIFY(receiveFrame(device, serializer, &message));
    QCOMPARE(message.first, QStringLiteral("hello"));
    QCOMPARE(message.second, (QList<QVariant> {42, QStringLiteral("from the client"), large}));

    // The answer goes out through the announced device, so the same socket is used for reading and
    // for writing on the server's side.
    device->write(serializer.serialize(QStringLiteral("welcome"), QVariantMap {{QStringLiteral("n"), 1.5}}));
    QVERIFY(receiveFrame(socket.get(), serializer, &message));
    QCOMPARE(message.first, QStringLiteral("welcome"));
    QCOMPARE(message.second, (QList<QVariant> {QVariantMap {{QStringLiteral("n"), 1.5}}}));
}

void tst_SslConnectionManager::clientLeaves_data()
{
    QTest::addColumn<bool>("managerDrops");
    QTest::newRow("peer closes") << false;
    QTest::newRow("manager drops the client") << true;
}

// Once entered, a TLS client is lost as a TCP one is: one disconnected()
// with its id, and its socket goes.
void tst_SslConnectionManager::clientLeaves()
{
    QFETCH(bool, managerDrops);
    MvQtSslConnectionManager manager;
    QVERIFY(startServer(manager, identity(QStringLiteral("server"))));
    QList<Announcement> announced;
    followAnnouncements(manager, &announced);
    const std::unique_ptr<MvQtSslSocket> socket = connectClient(trusting(QStringLiteral("ca")), manager.serverPort());
    QVERIFY(socket);
    QTRY_VERIFY_WITH_TIMEOUT(socket->isEncrypted() && announced.size() == 1, TimeoutMs);
    const quint64 id = announced.constFirst().id;
    // Turns null when the socket is deleted, which is how the test sees that the manager does not
    // keep the sockets of lost clients.
    const QPointer<QIODevice> device = announced.constFirst().device;
    QSignalSpy disconnected(&manager, &MvQtAbstractConnectionManager::disconnected);

    // Expected in both rows, since a peer that closes goes through the manager's disconnect() as
    // well. The ID is known only now, so the line with the list has to be put together at run
    // time.
    QTest::ignoreMessage(QtDebugMsg, "client count is:  1");
    QTest::ignoreMessage(QtDebugMsg, QByteArray("list of client ids:  (" + QByteArray::number(id) + ')').constData());
    if (managerDrops) {
        // The socket's own report of its end comes back for an id now gone.
        QTest::ignoreMessage(QtDebugMsg, "client count is:  0");
        QTest::ignoreMessage(QtDebugMsg, "list of client ids:  ()");
        QTest::ignoreMessage(QtWarningMsg, "MvQtAbstractConnectionManager::disconnect: client ID not in use");
        manager.disconnect(id);
    } else {
        socket->disconnectFromHost();
    }

    // Index 1 of the signal holds the ID; the device at index 0 is not read, as it may be deleted
    // by now.
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, TimeoutMs);
    QCOMPARE(disconnected.at(0).at(1).toULongLong(), id);
    QTRY_VERIFY_WITH_TIMEOUT(device.isNull(), TimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, TimeoutMs);
    // Compared once more after the waits, so that a second signal caused by the socket's own
    // report would be noticed.
    QCOMPARE(disconnected.size(), 1);
    QCOMPARE(manager.clientCount(), 0);
}

void tst_SslConnectionManager::refused_data()
{
    QTest::addColumn<MvQtTlsSettings>("server");
    QTest::addColumn<MvQtTlsSettings>("client");
    QTest::addColumn<QString>("peerName");
    QTest::addColumn<QString>("serverReason"); // a pattern
    QTest::addColumn<QString>("clientReason"); // a pattern; empty: the client's handshake may finish first

    const QString localhost = QStringLiteral("localhost");
    // What the server reports when it is the client that gives up: it sees only the end of the
    // connection, while the real cause is in clientReason.
    const QString anything = QStringLiteral("^The remote host closed the connection$");
    const MvQtTlsSettings server = identity(QStringLiteral("server"));
    // Still holds the place for the fingerprint, which each row fills in. Hex digits and colons
    // mean nothing special in a pattern, so no escaping is needed; the parentheses around them are
    // escaped here.
    const QString notPinned = QStringLiteral("the peer's certificate is not pinned \\(SHA-256 %1\\)");

    QTest::newRow("client trusts another CA")
        << server << trusting(QStringLiteral("otherca")) << localhost << anything
        << QStringLiteral("^The issuer certificate of a locally looked up certificate could not be found$");
    QTest::newRow("host name mismatch")
        << server << trusting(QStringLiteral("ca")) << QStringLiteral("elsewhere") << anything
        << QStringLiteral("^The host name did not match any of the valid hosts for this certificate$");
    MvQtTlsSettings pinsSelf;
    pinsSelf.peerFingerprints = QStringList {certs.fingerprint(QStringLiteral("self"))};
    QTest::newRow("server's fingerprint not pinned")
        << server << pinsSelf << localhost << anything
        << notPinned.arg(certs.fingerprint(QStringLiteral("server")).toLower());
    // A CA that vouches for the server does not make up for a missing pin.
    MvQtTlsSettings pinsSelfTrustsCA = trusting(QStringLiteral("ca"));
    pinsSelfTrustsCA.peerFingerprints = pinsSelf.peerFingerprints;
    QTest::newRow("server's fingerprint not pinned, its CA trusted")
        << server << pinsSelfTrustsCA << localhost << anything
        << notPinned.arg(certs.fingerprint(QStringLiteral("server")).toLower());

    MvQtTlsSettings mutual = trusting(QStringLiteral("ca"), QStringLiteral("server"));
    mutual.requireClientCertificate = true;
    // In this row and the ones below, the server is the one that refuses. In TLS 1.3 a client
    // regards its handshake as over before the server has judged its certificate, so no client
    // reason is given.
    QTest::newRow("no client certificate when required")
        << mutual << trusting(QStringLiteral("ca")) << localhost
        << QStringLiteral("^The peer did not present any certificate$") << QString();
    QTest::newRow("client certificate from another CA")
        << mutual << trusting(QStringLiteral("ca"), QStringLiteral("stranger")) << localhost
        << QStringLiteral("^The issuer certificate of a locally looked up certificate could not be found$")
        << QString();
    MvQtTlsSettings pinsClient = identity(QStringLiteral("server"));
    pinsClient.peerFingerprints = pinsSelf.peerFingerprints;
    QTest::newRow("client's fingerprint not pinned")
        << pinsClient << trusting(QStringLiteral("ca"), QStringLiteral("client")) << localhost
        << notPinned.arg(certs.fingerprint(QStringLiteral("client")).toLower()) << QString();
    // The counterpart of the accepted row with a pinned client: the server asks for a certificate
    // because of the pins, and a client that sends none is turned away.
    QTest::newRow("no client certificate when the server pins")
        << pinsClient << trusting(QStringLiteral("ca")) << localhost
        << QStringLiteral("^The peer did not present any certificate$") << QString();
}

// Refused on whichever side finds the fault, each with its own reason; the
// server writes one warning naming the peer, and never announces it.
void tst_SslConnectionManager::refused()
{
    QFETCH(MvQtTlsSettings, server);
    QFETCH(MvQtTlsSettings, client);
    QFETCH(QString, peerName);
    QFETCH(QString, serverReason);
    QFETCH(QString, clientReason);

    MvQtSslConnectionManager manager;
    QVERIFY(startServer(manager, server));
    QSignalSpy announced(&manager, &MvQtAbstractConnectionManager::newConnection);
    QSignalSpy failed(&manager, &MvQtSslConnectionManager::handshakeFailed);
    // Held by pointer so that recording can be ended by hand, once the lines are copied and before
    // they are compared.
    auto log = std::make_unique<LogRecorder>();

    const std::unique_ptr<MvQtSslSocket> socket = connectClient(client, manager.serverPort(), peerName);
    QVERIFY(socket);
    quint16 clientPort = 0;
    // Noted as soon as the connection stands, because localPort() goes back to 0 when the socket
    // closes, and by the time of the checks it has.
    QObject::connect(socket.get(), &QAbstractSocket::connected, [&] { clientPort = socket->localPort(); });
    QSignalSpy clientFailed(socket.get(), &MvQtSslSocket::handshakeFailed);
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, TimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, TimeoutMs);
    const QStringList lines = log->texts();
    log.reset();

    // One line for both ends together: the client reports its failure through the signal alone and
    // writes nothing.
    QCOMPARE(lines.size(), 1);
    const QRegularExpression warning(
        QStringLiteral("^MvQtSslConnectionManager: TLS handshake with peer at 127\\.0\\.0\\.1:%1 failed: (.+)$")
            .arg(clientPort));
    const QRegularExpressionMatch match = warning.match(lines.constFirst());
    QVERIFY2(match.hasMatch(), qPrintable(lines.constFirst()));
    QVERIFY2(QRegularExpression(serverReason).match(match.captured(1)).hasMatch(), qPrintable(match.captured(1)));
    // The arguments of handshakeFailed() are the peer's address, its port, the socket error and
    // the reason. The address, the port and the reason must agree with the warning.
    QCOMPARE(failed.at(0).at(0).value<QHostAddress>(), QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(failed.at(0).at(1).value<quint16>(), clientPort);
    QCOMPARE(failed.at(0).at(3).toString(), match.captured(1));
    QCOMPARE(announced.size(), 0);
    QCOMPARE(manager.clientCount(), 0);
    QCOMPARE(manager.pendingHandshakeCount(), 0);
    // Without an expected reason the client is not judged at all, since it may have counted itself
    // as connected before it was refused.
    if (!clientReason.isEmpty()) {
        QCOMPARE(clientFailed.size(), 1);
        // The client's socket reports a different signature from the manager: just the error and
        // the reason.
        QCOMPARE(clientFailed.at(0).at(0).value<QAbstractSocket::SocketError>(),
                 QAbstractSocket::SslHandshakeFailedError);
        const QString reason = clientFailed.at(0).at(1).toString();
        QVERIFY2(QRegularExpression(clientReason).match(reason).hasMatch(), qPrintable(reason));
    }
}

void tst_SslConnectionManager::plainPeerDropped_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("reason"); // a pattern

    const QByteArray frame = MvQtDataStreamSignalSerializer().serialize(QStringLiteral("hello"), 1);
    // The bytes of a plain frame are read as the start of a TLS record, where they do not give a
    // valid version.
    const QString wrongVersion = QStringLiteral("^Error during SSL handshake: .*wrong version number$");
    QTest::newRow("sends a frame") << QStringLiteral("127.0.0.1") << frame
                                   << int(QAbstractSocket::SslHandshakeFailedError) << wrongVersion;
    QTest::newRow("sends a frame over IPv6")
        << QStringLiteral("::1") << frame << int(QAbstractSocket::SslHandshakeFailedError) << wrongVersion;
    // With nothing sent there is nothing to find wrong, so only the handshake timeout can end this
    // connection, and the error is a timeout instead.
    QTest::newRow("sends nothing") << QStringLiteral("127.0.0.1") << QByteArray()
                                   << int(QAbstractSocket::SocketTimeoutError)
                                   << QStringLiteral("^no TLS handshake within %1 ms$").arg(ShortHandshakeMs);
}

// A peer that does not speak TLS is never announced, is let go, and the
// server goes on serving others.
void tst_SslConnectionManager::plainPeerDropped()
{
    QFETCH(QString, host);
    QFETCH(QByteArray, sent);
    QFETCH(int, error);
    QFETCH(QString, reason);

    const QHostAddress address(host);
    MvQtSslConnectionManager manager;
    // Set before listening, so that it holds for the first connection already.
    manager.setHandshakeTimeout(ShortHandshakeMs);
    if (!startServer(manager, identity(QStringLiteral("server")), address)) {
        if (address.protocol() == QAbstractSocket::IPv6Protocol)
            QSKIP("No IPv6 loopback on this machine");
        QFAIL("Cannot listen on the IPv4 loopback");
    }
    QList<Announcement> announced;
    followAnnouncements(manager, &announced);
    QSignalSpy failed(&manager, &MvQtSslConnectionManager::handshakeFailed);
    auto log = std::make_unique<LogRecorder>();

    QTcpSocket plain;
    plain.connectToHost(address, manager.serverPort());
    QVERIFY(plain.waitForConnected(TimeoutMs));
    // Read while the connection stands; after the server has let the peer go, the socket gives 0.
    const quint16 plainPort = plain.localPort();
    // Writes nothing in the row with the empty array, which leaves a connection that is open and
    // silent.
    plain.write(sent);
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, TimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(plain.state(), QAbstractSocket::UnconnectedState, TimeoutMs);
    const QStringList lines = log->texts();
    log.reset();

    QCOMPARE(failed.at(0).at(2).value<QAbstractSocket::SocketError>(), QAbstractSocket::SocketError(error));
    QVERIFY2(QRegularExpression(reason).match(failed.at(0).at(3).toString()).hasMatch(),
             qPrintable(failed.at(0).at(3).toString()));
    // An IPv6 address stands in brackets so that the port can be told from it: peer ::1 on port
    // 50000 is written as [::1]:50000.
    QCOMPARE(lines,
             QStringList {QStringLiteral("MvQtSslConnectionManager: TLS handshake with peer at %1:%2 failed: %3")
                              .arg(address.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[::1]") : host)
                              .arg(plainPort)
                              .arg(failed.at(0).at(3).toString())});
    QVERIFY(announced.isEmpty());
    QCOMPARE(manager.pendingHandshakeCount(), 0);

    // A proper client on the same manager, to show that the failed peer left nothing behind that
    // blocks the next one.
    const std::unique_ptr<MvQtSslSocket> socket =
        connectClient(trusting(QStringLiteral("ca")), manager.serverPort(), QStringLiteral("localhost"), host);
    QVERIFY(socket);
    QTRY_COMPARE_WITH_TIMEOUT(announced.size(), 1, TimeoutMs);
    QVERIFY(announced.constFirst().encrypted);
}

void tst_SslConnectionManager::clientHandshakeFails_data()
{
    QTest::addColumn<bool>("serverCloses");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("reason");

    QTest::newRow("server says nothing") << false << int(QAbstractSocket::SocketTimeoutError)
                                         << QStringLiteral("no TLS handshake within %1 ms").arg(ShortHandshakeMs);
    // Unlike the silent server, this one ends the connection itself, so the client must report
    // that at once and not wait for its timeout.
    QTest::newRow("server closes") << true << int(QAbstractSocket::RemoteHostClosedError)
                                   << QStringLiteral("The remote host closed the connection");
}

// The client role's side of a server that does not speak TLS.
void tst_SslConnectionManager::clientHandshakeFails()
{
    QFETCH(bool, serverCloses);
    QFETCH(int, error);
    QFETCH(QString, reason);

    QTcpServer plainServer;
    QVERIFY(plainServer.listen(QHostAddress::LocalHost, 0));
    // The accepted socket is never written to. When serverCloses is set it hangs up on the first
    // bytes it gets, the client's hello; otherwise it stays open until the client gives up.
    QObject::connect(&plainServer, &QTcpServer::newConnection, [&] {
        QTcpSocket *accepted = plainServer.nextPendingConnection();
        if (serverCloses)
            QObject::connect(accepted, &QIODevice::readyRead, accepted, &QAbstractSocket::disconnectFromHost);
    });
    QString errorText;
    // Made by hand and not with connectClient(), because the timeout and the spies have to be in
    // place before the connection starts.
    const std::unique_ptr<MvQtSslSocket> socket(
        MvQtSslSocket::createClient(trusting(QStringLiteral("ca")), nullptr, &errorText));
    QVERIFY2(socket, qPrintable(errorText));
    socket->setHandshakeTimeout(ShortHandshakeMs);
    QSignalSpy failed(socket.get(), &MvQtSslSocket::handshakeFailed);
    QSignalSpy encrypted(socket.get(), &QSslSocket::encrypted);
    socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), plainServer.serverPort(), QStringLiteral("localhost"));

    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, TimeoutMs);
    QCOMPARE(failed.at(0).at(0).value<QAbstractSocket::SocketError>(), QAbstractSocket::SocketError(error));
    QCOMPARE(failed.at(0).at(1).toString(), reason);
    QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, TimeoutMs);
    // Closing after a failure is itself an end of the connection; it must not be reported as a
    // second failure.
    QCOMPARE(failed.size(), 1);
    QCOMPARE(encrypted.size(), 0);
}

// The moment at which the manager goes: inside newConnection(), inside handshakeFailed(), or by a
// direct call while a peer has connected but not sent anything.
enum class DestroyedWhen { ClientAnnounced, HandshakeFailed, HandshakePending };
Q_DECLARE_METATYPE(DestroyedWhen)

void tst_SslConnectionManager::destroyedFromReceiver_data()
{
    QTest::addColumn<DestroyedWhen>("when");
    QTest::newRow("client announced") << DestroyedWhen::ClientAnnounced;
    QTest::newRow("handshake failed") << DestroyedWhen::HandshakeFailed;
    QTest::newRow("handshake pending") << DestroyedWhen::HandshakePending;
}

// A receiver may delete the manager from inside a socket's own signal, and
// the manager may go while handshakes are under way: the sockets must
// outlive their deliveries, and nothing may reach the manager afterwards.
void tst_SslConnectionManager::destroyedFromReceiver()
{
    QFETCH(DestroyedWhen, when);
    QPointer<MvQtSslConnectionManager> manager = new MvQtSslConnectionManager;
    QVERIFY(startServer(*manager, identity(QStringLiteral("server"))));
    const quint16 port = manager->serverPort();
    // Reads the QPointer at the time of the call. It is null once the manager is gone, and
    // deleting null does nothing, so a second call would be harmless.
    const auto destroyManager = [&] { delete manager.data(); };
    QObject::connect(manager, &MvQtAbstractConnectionManager::newConnection, destroyManager);
    QObject::connect(manager, &MvQtSslConnectionManager::handshakeFailed, destroyManager);

    std::unique_ptr<MvQtSslSocket> tlsClient;
    QTcpSocket plainClient;
    if (when == DestroyedWhen::ClientAnnounced) {
        tlsClient = connectClient(trusting(QStringLiteral("ca")), port);
        QVERIFY(tlsClient);
    } else {
        plainClient.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(plainClient.waitForConnected(TimeoutMs));
        // Makes sure that the server has taken in the peer; otherwise the manager could go before
        // it had any handshake under way.
        QTRY_COMPARE_WITH_TIMEOUT(manager->pendingHandshakeCount(), 1, TimeoutMs);
    }
    if (when == DestroyedWhen::HandshakeFailed) {
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^MvQtSslConnectionManager: TLS handshake with")));
        // Makes the handshake fail, which leads to handshakeFailed() and from there to the
        // deletion of the manager within its own signal.
        plainClient.write("not TLS at all");
    } else if (when == DestroyedWhen::HandshakePending) {
        // The peer that the manager's own end cut off is not warned about.
        LogRecorder log;
        destroyManager();
        // Carries out the deletions that were put off with deleteLater() while the log is still
        // recording, so anything the sockets write as they go is caught.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(log.texts(), QStringList());
    }

    QTRY_VERIFY_WITH_TIMEOUT(manager.isNull(), TimeoutMs);
    QAbstractSocket *client = tlsClient ? static_cast<QAbstractSocket *>(tlsClient.get()) : &plainClient;
    // The peer has to see its connection close as well, which shows that no socket of the server
    // outlives the manager for good.
    QTRY_COMPARE_WITH_TIMEOUT(client->state(), QAbstractSocket::UnconnectedState, TimeoutMs);
    // Runs whatever deletions are still outstanding inside this test, so a late use of the deleted
    // manager would show up here and not in the next one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void tst_SslConnectionManager::handshakesDroppedForNewcomers_data()
{
    QTest::addColumn<int>("cap");
    QTest::addColumn<int>("heldClients"); // real clients whose hello the server has answered
    QTest::addColumn<int>("silentPeers"); // connections that send nothing, opened after them
    QTest::addColumn<int>("heldDropped"); // the oldest held clients that are let go

    // 1 + 12 connections against 4 places make 9 drops, all of them silent peers. The held client
    // and the last 3 silent ones remain.
    QTest::newRow("silent newcomers take the places of silent peers") << 4 << 1 << 12 << 0;
    // 4 + 3 connections against 4 places make 3 drops. The first silent peer finds only clients
    // that spoke and replaces the oldest; the second and the third each replace the silent one
    // before them.
    QTest::newRow("every place held by a client that spoke: the oldest goes, then the silent") << 4 << 4 << 3 << 1;
}

// Beyond the cap a newcomer takes the place of the oldest peer that has sent
// nothing, or else of the oldest of all; the peer it replaces is reported as
// a failed handshake, and a client that had said hello finishes when its
// answer reaches it.
void tst_SslConnectionManager::handshakesDroppedForNewcomers()
{
    QFETCH(int, cap);
    QFETCH(int, heldClients);
    QFETCH(int, silentPeers);
    QFETCH(int, heldDropped);

    MvQtSslConnectionManager manager;
    QCOMPARE(manager.maxPendingHandshakes(), MvQtSslConnectionManager::DefaultMaxPendingHandshakes);
    manager.setMaxPendingHandshakes(cap);
    QVERIFY(startServer(manager, identity(QStringLiteral("server"))));
    QSignalSpy announced(&manager, &MvQtAbstractConnectionManager::newConnection);
    QSignalSpy failed(&manager, &MvQtSslConnectionManager::handshakeFailed);
    // The held clients connect through the relay, so their handshakes stay pending on the server
    // after their hello; connected directly, they would finish before the places run out.
    HoldingRelay relay;
    QVERIFY(relay.listen(manager.serverPort()));
    auto log = std::make_unique<LogRecorder>();

    std::vector<std::unique_ptr<MvQtSslSocket>> clients;
    for (int i = 0; i < heldClients; ++i) {
        clients.push_back(connectClient(trusting(QStringLiteral("ca")), relay.port()));
        QVERIFY(clients.back());
        // Waiting for the answer makes sure that the server counts this client as one that has
        // spoken, and fixes the order of arrival among the held ones.
        QTRY_COMPARE_WITH_TIMEOUT(relay.answered(), i + 1, TimeoutMs);
    }
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    QList<quint16> silentPorts;
    // A connection the server has taken in is either pending or failed, so the sum of the two
    // tells when the newest has arrived. In the first row, after the fifth silent peer, that is 4
    // pending and 2 failed, 6 in all.
    for (int i = 0; i < silentPeers; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        silent.back()->connectToHost(QHostAddress::LocalHost, manager.serverPort());
        QVERIFY(silent.back()->waitForConnected(TimeoutMs));
        silentPorts.append(silent.back()->localPort());
        // One at a time, so that the order of arrival is known.
        QTRY_COMPARE_WITH_TIMEOUT(manager.pendingHandshakeCount() + failed.size(), heldClients + i + 1, TimeoutMs);
    }
    QCOMPARE(manager.pendingHandshakeCount(), cap);
    const int dropped = heldClients + silentPeers - cap;
    QCOMPARE(failed.size(), dropped);

    const QList<quint16> heldPorts = relay.serverSidePorts();
    // The expected victims in order: first the oldest held clients, then the oldest silent peers.
    // In the second row these are one held port and the first two silent ones.
    QList<quint16> expectedPorts = heldPorts.mid(0, heldDropped);
    for (int i = 0; i < dropped - heldDropped; ++i)
        expectedPorts.append(silentPorts.at(i));
    const QString reason =
        QStringLiteral("dropped to make room for a newer connection (at most %1 handshakes at a time)").arg(cap);
    QList<quint16> droppedPorts;
    QStringList expectedLines;
    // qAsConst() keeps the loop from detaching the spy's list, which is a Qt container shared on
    // copy.
    for (const QList<QVariant> &report : qAsConst(failed)) {
        droppedPorts.append(report.at(1).value<quint16>());
        QCOMPARE(report.at(2).value<QAbstractSocket::SocketError>(), QAbstractSocket::SocketResourceError);
        QCOMPARE(report.at(3).toString(), reason);
        expectedLines.append(handshakeFailure(droppedPorts.constLast(), reason));
    }
    // Compares the order too, not just the set, since which peer goes first is the point of the
    // test.
    QCOMPARE(droppedPorts, expectedPorts);
    // One line per drop, which holds only while the drops stay within the throttle's lines per
    // window. Many more silent peers would bring a summary in place of single lines.
    QCOMPARE(log->texts(), expectedLines);
    log.reset();

    relay.release();
    for (int i = 0; i < heldClients; ++i) {
        // The clients were made in order of arrival, so the first heldDropped of them are the ones
        // that lost their places; the others need only the released answer to finish.
        MvQtSslSocket *client = clients.at(size_t(i)).get();
        if (i < heldDropped)
            QTRY_COMPARE_WITH_TIMEOUT(client->state(), QAbstractSocket::UnconnectedState, TimeoutMs);
        else
            QTRY_VERIFY_WITH_TIMEOUT(client->isEncrypted(), TimeoutMs);
    }
    QTRY_COMPARE_WITH_TIMEOUT(announced.size(), heldClients - heldDropped, TimeoutMs);
}

// The probe of a server that stalled peers would starve: far more of them
// than it has descriptors for, coming all the time. With a cap of 8, each real
// mutual-TLS client gets through in well under the handshake timeout, for
// which stalled peers would otherwise hold every place and the queue.
void tst_SslConnectionManager::realClientsGetThroughStalledFlood()
{
    const int cap = 8;
    const int stalledOpen = 120;
    const int clientCount = 7;
    // Half the timeout: a client that had to wait for a stalled peer to time out would miss this
    // limit.
    const int clientWaitMs = MvQtSslSocket::DefaultHandshakeTimeoutMs / 2;

    MvQtSslConnectionManager manager;
    manager.setMaxPendingHandshakes(cap);
    // Mutual TLS makes the server's part longer, as it also has to receive and check the client's
    // certificate while the flood presses on its place.
    MvQtTlsSettings server = trusting(QStringLiteral("ca"), QStringLiteral("server"));
    server.requireClientCertificate = true;
    QVERIFY(startServer(manager, server));
    QSignalSpy announced(&manager, &MvQtAbstractConnectionManager::newConnection);
    QSignalSpy failed(&manager, &MvQtSslConnectionManager::handshakeFailed);
    auto log = std::make_unique<LogRecorder>();

    // Made first, so that reading their files does not compete for
    // descriptors: a client elsewhere would have its own.
    std::vector<std::unique_ptr<MvQtSslSocket>> clients;
    for (int i = 0; i < clientCount; ++i) {
        QString error;
        clients.emplace_back(
            MvQtSslSocket::createClient(trusting(QStringLiteral("ca"), QStringLiteral("client")), nullptr, &error));
        QVERIFY2(clients.back(), qPrintable(error));
    }
    QList<qint64> waits;
    {
        // Both ends of every stalled connection are in this process: without
        // a cap the server's ends alone would take the descriptors left.
        const ScopedDescriptorLimit limit(rlim_t(openDescriptorCount() + stalledOpen + 48));
        // The limit adds 120 + 48 to the descriptors already open. The flood's own ends take up to
        // 120; at most 8 pending server ends and both ends of the 7 real clients, 22 in all, have
        // to fit into the 48.
        QVERIFY(limit.isSet());
        StalledFlood flood(manager.serverPort(), stalledOpen, 2);
        flood.start();
        // Waits for 240 attempts, twice what the flood keeps open, so that old connections are
        // already being replaced when the first real client comes.
        QTRY_VERIFY_WITH_TIMEOUT(flood.opened() >= 2 * stalledOpen, TimeoutMs);
        for (int i = 0; i < clientCount; ++i) {
            QElapsedTimer waited;
            waited.start();
            MvQtSslSocket *client = clients.at(size_t(i)).get();
            client->connectToHostEncrypted(QStringLiteral("127.0.0.1"), manager.serverPort(),
                                           QStringLiteral("localhost"));
            // Needs the client's end encrypted and the server's announcement. The clients come one
            // after another and stay connected, so the number of announcements is i + 1 after
            // client i.
            QVERIFY(QTest::qWaitFor([&] { return client->isEncrypted() && announced.size() == i + 1; }, clientWaitMs));
            waits.append(waited.elapsed());
            QVERIFY(manager.pendingHandshakeCount() <= cap);
        }
        // The total must pass 2 * 120 + 8 = 248, which shows that stalled peers kept coming while
        // the real clients were being served.
        QVERIFY2(flood.opened() > 2 * stalledOpen + cap, qPrintable(QString::number(flood.opened())));
    }
    QVERIFY(failed.size() > stalledOpen);

    // Every drop is written or counted, once the summary still owed is out;
    // and the server never ran short of descriptors.
    MvQtWarningThrottle::setLimit(MvQtWarningThrottle::DefaultLinesPerWindow, MvQtWarningThrottle::DefaultWindowMs);
    // Captures the number of warnings that a summary line stands for.
    const QRegularExpression summary(
        QStringLiteral("^MvQtSslConnectionManager: (\\d+) more warnings about failed TLS handshakes suppressed"));
    // Adds up single warnings and the counts of the summaries. Ten written lines and one summary
    // of 25 more, for example, stand for 35 drops.
    int reported = 0;
    for (const LogRecorder::Line &line : log->lines()) {
        const QRegularExpressionMatch match = summary.match(line.text);
        if (match.hasMatch())
            reported += match.captured(1).toInt();
        else if (line.text.startsWith(QStringLiteral("MvQtSslConnectionManager: TLS handshake with")))
            ++reported;
        else
            QFAIL(qPrintable(line.text));
    }
    // Equal only when no drop was lost between the lines and the summaries and none was counted
    // twice.
    QCOMPARE(reported, int(failed.size()));
    log.reset();
    // Sorted for the figures below: of the 7 waits, index 7 / 2 = 3 is the fourth and so the
    // median, and the last is the longest.
    std::sort(waits.begin(), waits.end());
    qInfo("%d stalled peers dropped; the clients waited %lld ms at the median, %lld ms at most", int(failed.size()),
          waits.at(waits.size() / 2), waits.constLast());
}

// A flood of refused connections within one window writes a few lines and,
// once the window is over, one line with the count of the others, also when
// the flood has stopped. Every refusal still reaches handshakeFailed(); the
// first warning of another kind shows meanwhile, and the next window shows
// lines again.
void tst_SslConnectionManager::warningsAboutPeersAreRateLimited()
{
    const int linesPerWindow = 4;
    const int windowMs = 1000;
    const int floodSize = 24;
    MvQtWarningThrottle::setLimit(linesPerWindow, windowMs);
    // Runs on every way out, including the early return of a failed check, so the small limit does
    // not leak out of this test. Being declared before the managers, it runs after they are gone.
    const auto restore = qScopeGuard([] {
        MvQtWarningThrottle::setLimit(MvQtWarningThrottle::DefaultLinesPerWindow, MvQtWarningThrottle::DefaultWindowMs);
    });
    MvQtSslConnectionManager manager;
    QVERIFY(startServer(manager, identity(QStringLiteral("server"))));
    PlainSocketManager plainManager;
    // This manager needs a certificate and key as well, even though its sockets never use them,
    // because listen() refuses without.
    QVERIFY(startServer(plainManager, identity(QStringLiteral("server"))));
    QSignalSpy failed(&manager, &MvQtSslConnectionManager::handshakeFailed);
    auto log = std::make_unique<LogRecorder>();

    const QByteArray notTls("GET / HTTP/1.0\r\n\r\n");
    std::vector<std::unique_ptr<QTcpSocket>> peers;
    for (int i = 0; i < floodSize; ++i) {
        peers.push_back(std::make_unique<QTcpSocket>());
        peers.back()->connectToHost(QHostAddress::LocalHost, manager.serverPort());
        // Does not wait for the connection: the socket keeps the bytes and sends them once it is
        // connected.
        peers.back()->write(notTls);
    }
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), floodSize, TimeoutMs);
    QTcpSocket withoutTls;
    withoutTls.connectToHost(QHostAddress::LocalHost, plainManager.serverPort());
    // Four refusals and one warning of the other kind make 5 lines. That the fifth appears while
    // the first kind is used up shows that each kind has a limit of its own.
    QTRY_COMPARE_WITH_TIMEOUT(log->lines().size(), linesPerWindow + 1, TimeoutMs);
    // The sixth line is the summary. No further peer connects before it, so it has to come from
    // the end of the window itself, and two windows, 2000 ms, are allowed for it.
    QTRY_COMPARE_WITH_TIMEOUT(log->lines().size(), linesPerWindow + 2, 2 * windowMs);

    const QList<LogRecorder::Line> lines = log->lines();
    const QRegularExpression refusal(
        QStringLiteral("^MvQtSslConnectionManager: TLS handshake with peer at 127\\.0\\.0\\.1:(\\d+) failed: "
                       "Error during SSL handshake: .+$"));
    for (int i = 0; i < linesPerWindow; ++i) {
        QCOMPARE(lines.at(i).type, QtWarningMsg);
        const QRegularExpressionMatch match = refusal.match(lines.at(i).text);
        QVERIFY2(match.hasMatch(), qPrintable(lines.at(i).text));
        // The lines written are those of the first four failures in order, not a selection from
        // the whole flood.
        QCOMPARE(match.captured(1).toUShort(), failed.at(i).at(1).value<quint16>());
    }
    QCOMPARE(lines.at(linesPerWindow).text,
             QStringLiteral("MvQtSslConnectionManager: refusing a connection without TLS"));
    QCOMPARE(lines.at(linesPerWindow + 1).type, QtWarningMsg);
    QCOMPARE(lines.at(linesPerWindow + 1).category, QStringLiteral("morvane.transport"));
    // The count is 24 - 4 = 20: only the refusals left out, without the four that were written and
    // without the other kind of warning.
    QCOMPARE(lines.at(linesPerWindow + 1).text,
             QStringLiteral("MvQtSslConnectionManager: %1 more warnings about failed TLS handshakes suppressed "
                            "(at most %2 per %3 ms)")
                 .arg(floodSize - linesPerWindow)
                 .arg(linesPerWindow)
                 .arg(windowMs));

    // One more refusal after the summary, in a new window: it must be written in full again, as
    // the seventh line.
    QTcpSocket next;
    next.connectToHost(QHostAddress::LocalHost, manager.serverPort());
    QVERIFY(next.waitForConnected(TimeoutMs));
    const quint16 nextPort = next.localPort();
    next.write(notTls);
    QTRY_COMPARE_WITH_TIMEOUT(log->lines().size(), linesPerWindow + 3, TimeoutMs);
    const QRegularExpressionMatch match = refusal.match(log->lines().constLast().text);
    QVERIFY2(match.hasMatch(), qPrintable(log->lines().constLast().text));
    QCOMPARE(match.captured(1).toUShort(), nextPort);
}

// Provides a QCoreApplication, whose event loop the sockets and timers need, and does without a
// display.
QTEST_GUILESS_MAIN(tst_SslConnectionManager)
#include "tst_sslconnectionmanager.moc"
