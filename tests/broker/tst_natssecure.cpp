// SPDX-License-Identifier: BSD-3-Clause
// The NATS link made safe, against real nats-server processes that ask for
// a password or a token or speak TLS, and a real morvane-relay: with what
// the server asks for, the relay and the server application carry messages;
// without it they are refused with a warning, nothing is delivered, and no
// secret reaches a log line.

#include "common/testcertificates.h"
#include "natsfixture.h"

#include <QtCore/QRegularExpression>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtTest/QtTest>

namespace {

// Runs a table of broker set-ups, each with its own nats-server, relay and pair of QML documents.
// The server document reaches the relay through the broker, the client document connects to the
// relay's port, and a property value one way and a call the other way show whether the link
// carries. Where it must not, the test waits and then looks for the refusals in both logs. The
// application runs in the test process, so a message handler gathers its lines in logLines; the
// relay's are read from its stderr. initTestCase() writes the certificates and credentials files
// that the rows name, and init() and cleanup() give each row a fresh engine and an empty log.
const QString password = QStringLiteral("Pa55-w0rd-7f3c");
const QString wrongPassword = QStringLiteral("Wr0ng-9b1e");
// None of the three values contains another, so a hit in a log tells which of them got out.
const QString token = QStringLiteral("T0ken-c4d2");

// %BROKER% goes inside the quotes, while %SETTINGS% stands for whole property lines and may be
// empty. The root's joined, lastReport and lastError are what the C++ side reads; level 7 is the
// value that must arrive at the client.
const char serverDocument[] = R"(
import QtQml 2.15
import Morvane 2.2
QtObject {
    id: root
    property int joined: 0
    property string lastReport: ""
    property string lastError: ""
    property QtObject state: QtObject {
        property int level: 7
        function report(text) { root.lastReport = text }
    }
    property MorvaneEndpoint endpoint: MorvaneEndpoint {
        broker: "%BROKER%"
        %SETTINGS%
        objects: [root.state]
        onClientConnected: root.joined++
        onErrorOccurred: root.lastError = message
    }
}
)";

// level starts at -1, so a 7 can only have come from the server document. report() on the root is
// there for invokeMethod() and emits the mirror's signal, which should arrive as a call of the
// server's report(). The document names no broker: it knows only the relay's port.
const char clientDocument[] = R"(
import QtQml 2.15
import Morvane 2.2
QtObject {
    id: root
    property QtObject mirror: QtObject {
        property int level: -1
        signal report(string text)
    }
    function report(text) { mirror.report(text) }
    property MorvaneEndpoint endpoint: MorvaneEndpoint { objects: [root.mirror] }
    Component.onCompleted: endpoint.connect("127.0.0.1", %PORT%)
}
)";

// At file scope because a Qt message handler is a plain function and has no object to keep them
// in.
QStringList logLines;
QtMessageHandler previousHandler = nullptr;

// Every line is kept, and passed on so that QTest still sees it.
void keepMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Kept before QTest sees it, so lines that ignoreMessage() swallows are searched for secrets
    // as well.
    logLines.append(message);
    previousHandler(type, context, message);
}

QStringList matching(const QStringList &lines, const QString &pattern)
{
    // The pattern may match anywhere in a line. Literal text has to be escaped first, as the
    // search for secrets does.
    return lines.filter(QRegularExpression(pattern));
}

QString joinedLines(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n'));
}

} // namespace

class tst_NatsSecure : public QObject
{
    Q_OBJECT

private:
    // Made in init() and deleted in cleanup(), so no row sees the types or objects of another.
    QQmlEngine *m_engine = nullptr;
    // Owned here and deleted by cleanup(), also when a check has ended the test function early.
    QList<QObject *> m_objects;
    // Lives as long as the test object, since its directory holds the files of all rows.
    TestCertificates m_certificates;

    QObject *create(const QString &text)
    {
        QQmlComponent component(m_engine);
        // No such file has to exist; the URL only serves as the base address and as the name in
        // error messages.
        component.setData(text.toUtf8(), QUrl(QStringLiteral("file:///natssecure.qml")));
        QObject *object = component.create();
        if (!object)
            qWarning() << component.errors();
        // A null goes in too, which qDeleteAll() tolerates; the callers check the result with
        // QVERIFY.
        m_objects.append(object);
        return object;
    }

    QString expanded(QString text) const
    {
        // The rows are built from placeholders, so "%DIR%/ca.pem" becomes a path in this run's
        // certificate directory. text is a copy, as replace() changes it in place.
        return text.replace(QLatin1String("%DIR%"), m_certificates.path(QString()))
            .replace(QLatin1String("%PASSWORD%"), password)
            .replace(QLatin1String("%TOKEN%"), token)
            .replace(QLatin1String("%FINGERPRINT%"), m_certificates.fingerprint(QStringLiteral("server")));
    }
    QStringList expanded(QStringList list) const
    {
        // Each element is a QString, so the call picks the other overload and does not recurse.
        for (QString &text : list)
            text = expanded(text);
        return list;
    }

    bool writeFile(const QString &name, const QByteArray &contents, QFileDevice::Permissions permissions)
    {
        QFile file(m_certificates.path(name));
        // A short write counts as failure. The permissions come last and hold whatever the umask
        // is.
        return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size() &&
            file.setPermissions(permissions);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Skipping here skips every test function.
        if (!haveNatsServer())
            QSKIP("nats-server is not installed (tools/install-deps installs it)");
        // Comes before the files below, which are written to the directory of the certificates.
        QVERIFY2(m_certificates.create(), qPrintable(m_certificates.error()));
        const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        // A comment line and spaces around "=" here, none in the next file, so the rows cover both
        // ways of writing it.
        QVERIFY(writeFile(QStringLiteral("right.creds"),
                          "# the test's user\nuser = alice\npassword = " + password.toUtf8() + '\n', ownerOnly));
        QVERIFY(writeFile(QStringLiteral("wrong.creds"), "user=alice\npassword=" + wrongPassword.toUtf8() + '\n',
                          ownerOnly));
        QVERIFY(writeFile(QStringLiteral("token.creds"), "token=" + token.toUtf8() + '\n', ownerOnly));
        // The same user and password as right.creds: only the permissions differ, so a difference
        // in behaviour comes from them.
        QVERIFY(writeFile(QStringLiteral("shared.creds"), "user=alice\npassword=" + password.toUtf8() + '\n',
                          ownerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther));
        previousHandler = qInstallMessageHandler(keepMessage);
    }
    // After a skip previousHandler is still null, which makes Qt fall back to its default handler.
    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }
    void init()
    {
        // The number of refusals is counted per row, so lines of an earlier row must not remain.
        logLines.clear();
        m_engine = new QQmlEngine;
        m_engine->addImportPath(QStringLiteral(MORVANE_QML_DIR));
    }
    void cleanup()
    {
        // QML objects must not outlive their engine, hence this order.
        qDeleteAll(m_objects);
        m_objects.clear();
        delete m_engine;
    }

    void securedLink_data()
    {
        // Both programs get the same server and URL prefix but separate options, so a row can have
        // just one of them refused. Placeholders stay as they are until securedLink() expands
        // them.
        QTest::addColumn<QStringList>("natsArguments");
        // Before host:port in both URLs, with the relay's own options and the
        // server application's properties.
        QTest::addColumn<QString>("urlPrefix");
        QTest::addColumn<QStringList>("relayArguments");
        QTest::addColumn<QString>("applicationSettings");
        QTest::addColumn<bool>("carried");
        // What the application's log and errorOccurred say, and the relay's
        // log; empty: no refusal.
        QTest::addColumn<QString>("applicationRefusal");
        QTest::addColumn<QString>("relayRefusal");

        const QStringList userAndPassword {QStringLiteral("--user"), QStringLiteral("alice"), QStringLiteral("--pass"),
                                           password};
        const QStringList rightFile {QStringLiteral("--broker-credentials"), QStringLiteral("%DIR%/right.creds")};
        const QStringList wrongFile {QStringLiteral("--broker-credentials"), QStringLiteral("%DIR%/wrong.creds")};
        const QString appRight = QStringLiteral("brokerCredentials: \"%DIR%/right.creds\"");
        const QString appWrong = QStringLiteral("brokerCredentials: \"%DIR%/wrong.creds\"");
        // A regular expression: dots and brackets are escaped, and the port is \d+ because it is
        // picked at run time.
        const QString refusedCredentials = QStringLiteral(
            "the NATS server at 127\\.0\\.0\\.1:\\d+ refused the credentials \\('Authorization Violation'\\)");

        QTest::newRow("password from files")
            << userAndPassword << "nats://" << rightFile << appRight << true << QString() << QString();
        // The credentials stand in the address alone: no option for the relay and no property for
        // the application.
        QTest::newRow("password in the URLs") << userAndPassword << "nats://alice:%PASSWORD%@" << QStringList()
                                              << QString() << true << QString() << QString();
        QTest::newRow("token in the URLs") << QStringList {QStringLiteral("--auth"), token} << "nats://%TOKEN%@"
                                           << QStringList() << QString() << true << QString() << QString();
        QTest::newRow("token from files")
            << QStringList {QStringLiteral("--auth"), token} << "nats://"
            << QStringList {QStringLiteral("--broker-credentials"), QStringLiteral("%DIR%/token.creds")}
            << QStringLiteral("brokerCredentials: \"%DIR%/token.creds\"") << true << QString() << QString();
        // The one kind of row that carries and still expects a line in the application's log: a
        // warning, not a refusal, so lastError must stay empty.
        QTest::newRow("world-readable file")
            << userAndPassword << "nats://" << rightFile << QStringLiteral("brokerCredentials: \"%DIR%/shared.creds\"")
            << true << QStringLiteral("shared\\.creds\" can be read by every user") << QString();
        QTest::newRow("wrong password") << userAndPassword << "nats://" << wrongFile << appWrong << false
                                        << refusedCredentials << refusedCredentials;
        // In this row and the next one side gets through, and its log must show no refusal, which
        // proves that each side reports only its own.
        QTest::newRow("only the relay refused")
            << userAndPassword << "nats://" << wrongFile << appRight << false << QString() << refusedCredentials;
        QTest::newRow("only the application refused")
            << userAndPassword << "nats://" << rightFile << appWrong << false << refusedCredentials << QString();
        const QString noneGiven = QStringLiteral("asks for credentials and none were given");
        QTest::newRow("no credentials") << userAndPassword << "nats://" << QStringList() << QString() << false
                                        << noneGiven << noneGiven;

        const QStringList tlsServer {QStringLiteral("--tls"), QStringLiteral("--tlscert"),
                                     QStringLiteral("%DIR%/server.pem"), QStringLiteral("--tlskey"),
                                     QStringLiteral("%DIR%/server.key")};
        const QStringList rightCa {QStringLiteral("--broker-ca"), QStringLiteral("%DIR%/ca.pem")};
        const QString appCa = QStringLiteral("caCertificates: [\"%DIR%/ca.pem\"]");
        // The closing .+ demands that a reason follows the colon.
        const QString handshakeFailed =
            QStringLiteral("the TLS handshake with the NATS server at 127\\.0\\.0\\.1:\\d+ failed: .+");
        QTest::newRow("tls, right CA") << tlsServer << "tls://" << rightCa << appCa << true << QString() << QString();
        // The address does not ask for TLS but the server does, and the link has to come up
        // encrypted with the CA checked.
        QTest::newRow("nats:// upgraded by tls_required")
            << tlsServer << "nats://" << rightCa << appCa << true << QString() << QString();
        // No CA is given, so the fingerprint alone has to vouch for the server's certificate.
        QTest::newRow("tls, pinned") << tlsServer << "tls://"
                                     << QStringList {QStringLiteral("--broker-fingerprint"),
                                                     QStringLiteral("%FINGERPRINT%")}
                                     << QStringLiteral("peerFingerprints: [\"%FINGERPRINT%\"]") << true << QString()
                                     << QString();
        // The two settings are separate QML properties and need a line break between them.
        QTest::newRow("tls and password") << tlsServer + userAndPassword << "tls://" << rightCa + rightFile
                                          << appCa + QLatin1Char('\n') + appRight << true << QString() << QString();
        QTest::newRow("tls, wrong CA") << tlsServer << "tls://"
                                       << QStringList {QStringLiteral("--broker-ca"),
                                                       QStringLiteral("%DIR%/otherca.pem")}
                                       << QStringLiteral("caCertificates: [\"%DIR%/otherca.pem\"]") << false
                                       << handshakeFailed << handshakeFailed;
        // The test's own CA is not among those of the system, so with no CA given the certificate
        // must not be accepted.
        QTest::newRow("tls, the system's CAs")
            << tlsServer << "tls://" << QStringList() << QString() << false << handshakeFailed << handshakeFailed;
        // Expects an end to the attempt: going on in clear text would carry the message and fail
        // the row.
        const QString plainServer = QStringLiteral("does not offer TLS, which its tls:// address asks for");
        QTest::newRow("tls:// to a server in clear text")
            << QStringList() << "tls://" << rightCa << appCa << false << plainServer << plainServer;

        // --tlsverify makes the server ask the clients for a certificate too, one that ca.pem has
        // signed.
        const QStringList verifyingServer = tlsServer +
            QStringList {QStringLiteral("--tlsverify"), QStringLiteral("--tlscacert"), QStringLiteral("%DIR%/ca.pem")};
        QTest::newRow("mutual tls") << verifyingServer << "tls://"
                                    << rightCa +
                QStringList {QStringLiteral("--broker-certificate"), QStringLiteral("%DIR%/client.pem"),
                             QStringLiteral("--broker-private-key"), QStringLiteral("%DIR%/client.key")}
                                    << appCa +
                QStringLiteral("\ncertificate: \"%DIR%/client.pem\"\nprivateKey: \"%DIR%/client.key\"")
                                    << true << QString() << QString();
        // Under TLS 1.3 the server refuses the missing certificate after the
        // client's side of the handshake; under 1.2 during it.
        const QString noClientCertificate =
            QStringLiteral("NATS server at 127\\.0\\.0\\.1:\\d+ (closed the connection before accepting it|failed)");
        // The CA is right, so the missing client certificate is the only thing left to refuse.
        QTest::newRow("mutual tls without a certificate")
            << verifyingServer << "tls://" << rightCa << appCa << false << noClientCertificate << noClientCertificate;
    }

    void securedLink()
    {
        QFETCH(QStringList, natsArguments);
        QFETCH(QString, urlPrefix);
        QFETCH(QStringList, relayArguments);
        QFETCH(QString, applicationSettings);
        QFETCH(bool, carried);
        QFETCH(QString, applicationRefusal);
        QFETCH(QString, relayRefusal);

        NatsNode nats;
        // Set before start(), which copies the arguments into the command line.
        nats.extraArguments = expanded(natsArguments);
        QVERIFY(nats.start());
        const QString broker = expanded(urlPrefix) + QStringLiteral("127.0.0.1:%1/secure").arg(nats.port);
        RelayProcess relay;
        // Must be set before start(), which chooses the channel mode by it; forwarded output could
        // not be read back below.
        relay.keepLog = true;
        // Has to succeed in the refused rows as well: the relay prints its listening port whether
        // or not the broker lets it in.
        QVERIFY(relay.start(broker, 1, expanded(relayArguments)));
        QObject *server = create(QString::fromLatin1(serverDocument)
                                     .replace(QLatin1String("%BROKER%"), broker)
                                     .replace(QLatin1String("%SETTINGS%"), expanded(applicationSettings)));
        QVERIFY(server);
        // Created last, as relay.port is known only once the relay has started.
        QObject *client =
            create(QString::fromLatin1(clientDocument).replace(QLatin1String("%PORT%"), QString::number(relay.port)));
        QVERIFY(client);
        QObject *mirror = client->property("mirror").value<QObject *>();

        if (carried) {
            // The server's 7 replaces the mirror's -1 once the whole way through broker and relay
            // works.
            QTRY_COMPARE_WITH_TIMEOUT(mirror->property("level").toInt(), 7, 10000);
            // The other direction, tried only when the link is known to be up. A QML function
            // without types takes its arguments as QVariant.
            QMetaObject::invokeMethod(client, "report", Q_ARG(QVariant, QStringLiteral("safe")));
            QTRY_COMPARE(server->property("lastReport").toString(), QStringLiteral("safe"));
            QCOMPARE(server->property("lastError").toString(), QString());
        } else {
            // Long enough for several attempts, each refused.
            QTest::qWait(2000);
            // Both ends are checked: the client got no value and the server saw no client join.
            QCOMPARE(mirror->property("level").toInt(), -1);
            QCOMPARE(server->property("joined").toInt(), 0);
        }

        const QStringList applicationLog = logLines;
        if (applicationRefusal.isEmpty()) {
            // Limited to lines of MvQtNatsClient, as the log holds everything that the test
            // process prints.
            QVERIFY2(matching(applicationLog, QStringLiteral("MvQtNatsClient: .*(refused|failed|closed)")).isEmpty(),
                     qPrintable(joinedLines(applicationLog)));
        } else {
            const QStringList refusals = matching(applicationLog, applicationRefusal);
            QVERIFY2(!refusals.isEmpty(), qPrintable(joinedLines(applicationLog)));
            // The world-readable row has a line to find but no refusal, so it skips the checks on
            // lastError and on retries.
            if (!carried) {
                QVERIFY(server->property("lastError").toString().contains(QRegularExpression(applicationRefusal)));
                // Tried again, but backing off: not every 100 ms.
                QVERIFY2(refusals.size() >= 2 && refusals.size() <= 6, qPrintable(joinedLines(refusals)));
                QVERIFY2(refusals.constFirst().contains(QRegularExpression(QStringLiteral("trying again in \\d+ ms"))),
                         qPrintable(refusals.constFirst()));
            }
        }
        // Holds only what the relay wrote after start(), on the channel that keepLog kept apart.
        const QStringList relayLog =
            QString::fromLocal8Bit(relay.process.readAllStandardError()).split(QLatin1Char('\n'));
        // No class name is needed in this pattern, since the whole output is the relay's own.
        if (relayRefusal.isEmpty())
            QVERIFY2(matching(relayLog, QStringLiteral("refused|failed|closed")).isEmpty(),
                     qPrintable(joinedLines(relayLog)));
        else
            QVERIFY2(!matching(relayLog, relayRefusal).isEmpty(), qPrintable(joinedLines(relayLog)));

        // All three are looked for in every row, also in those that use none of them, and in the
        // refused rows above all, where an error text could quote the address or the file.
        for (const QString &secret : {password, wrongPassword, token}) {
            QVERIFY2(matching(applicationLog, QRegularExpression::escape(secret)).isEmpty(),
                     qPrintable(joinedLines(applicationLog)));
            QVERIFY2(matching(relayLog, QRegularExpression::escape(secret)).isEmpty(),
                     qPrintable(joinedLines(relayLog)));
        }
    }

    // Whatever an address holds before its "@", a warning about it does not
    // show; and a credentials file that is not one is refused without
    // quoting a line of it.
    void secretsStayOutOfMessages()
    {
        // Has to be registered before the message comes. It also fails the test if no such warning
        // appears.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot join the broker")));
        // A list of three addresses, two of them with the password before the "@": one well
        // formed, one with a scheme that is neither nats nor tls. A message that quotes either has
        // to leave that part out.
        QObject *server =
            create(QString::fromLatin1(serverDocument)
                       .replace(QLatin1String("%BROKER%"),
                                QStringLiteral("nats://alice:%1@127.0.0.1:1,ftp://x:%1,y@h").arg(password))
                       .replace(QLatin1String("%SETTINGS%"), QString()));
        QVERIFY(server);
        // Waits for a text first, because an empty lastError would pass the next check without
        // proving anything.
        QTRY_VERIFY(!server->property("lastError").toString().isEmpty());
        QVERIFY2(!server->property("lastError").toString().contains(password),
                 qPrintable(server->property("lastError").toString()));

        // The only line is the bare password with no key before it, so a message that quoted the
        // bad line would give it away. Owner-only permissions keep the warning about readable
        // files out of this case.
        QVERIFY(writeFile(QStringLiteral("bad.creds"), password.toUtf8() + '\n',
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("line 1 of the credentials file")));
        QObject *refused = create(QString::fromLatin1(serverDocument)
                                      .replace(QLatin1String("%BROKER%"), QStringLiteral("nats://127.0.0.1:1"))
                                      .replace(QLatin1String("%SETTINGS%"),
                                               expanded(QStringLiteral("brokerCredentials: \"%DIR%/bad.creds\""))));
        QVERIFY(refused);
        // The line number is enough to find the mistake without showing the line.
        QTRY_VERIFY(refused->property("lastError").toString().contains(QLatin1String("line 1")));
        QVERIFY(!refused->property("lastError").toString().contains(password));
        // An unusable credentials file must stop the endpoint rather than let it go on without
        // credentials.
        QVERIFY(!refused->property("endpoint").value<QObject *>()->property("listening").toBool());

        // Covers both halves of the test, as init() emptied the log before the first.
        for (const QString &line : qAsConst(logLines))
            QVERIFY2(!line.contains(password), qPrintable(line));
    }
};

QTEST_MAIN(tst_NatsSecure)
#include "tst_natssecure.moc"
