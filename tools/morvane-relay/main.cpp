// SPDX-License-Identifier: BSD-3-Clause
// morvane-relay: one relay between Morvane clients and a server application
// that is reached through NATS (docs/scale-out.md).

#include "mvqtrelay.h"

#include "broker/mvqtnatsclient.h"
#include "transport/mvqttlssettings.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <QtCore/QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// SIGTERM and SIGINT end the event loop through this pair, so that the relay
// leaves as on quit: a signal handler may only write a byte.
int signalPipe[2] = {-1, -1};

// Calls nothing but write(), which is allowed in a signal handler; QCoreApplication::quit() is
// not, so it is left to the notifier at the other end of the pair.
void onSignal(int)
{
    const char byte = 1;
    // The result is taken and dropped because the handler could do nothing about a failed write.
    const ssize_t written = ::write(signalPipe[0], &byte, 1);
    Q_UNUSED(written)
}

// Needs the application object first, as the notifier depends on its event dispatcher. A signal
// that comes before exec() is not lost: its byte waits in the socket and ends the loop once it
// runs.
bool quitOnSignals(QCoreApplication *app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return false;
    // The application owns the notifier, so it lives as long as the loop it has to end.
    auto *notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, &QCoreApplication::quit);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Lets system calls that a signal interrupts resume where the system supports it, instead of
    // failing with EINTR in code that does not expect it.
    action.sa_flags = SA_RESTART;
    // The second handler is installed only if the first one was, and false means that at least one
    // of the signals keeps its former action.
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

// How long a leaving relay waits for NATS to take its clients' departures.
constexpr int LeaveTimeoutMs = 2000;

} // namespace

// Checks the options, sets up the relay, opens the client port, starts NATS and runs the event
// loop, in this order. A bad option or setting ends with 2, a port that cannot be taken with 1,
// and otherwise the loop's own status is returned.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("morvane-relay"));
    // Not fatal: without the handlers the relay still works, but a signal ends it without reaching
    // leave() below.
    if (!quitOnSignals(&app))
        std::fprintf(stderr, "morvane-relay: cannot catch SIGTERM and SIGINT; ending by them drops its clients late\n");
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Carries Morvane clients to a server application over NATS."));
    parser.addHelpOption();
    const QCommandLineOption brokerOption(
        QStringLiteral("broker"),
        QStringLiteral("nats://host:port[,nats://host:port...][/space]; tls:// for TLS to NATS. "
                       "user:password@ or token@ before a host is accepted, but --broker-credentials keeps the "
                       "secret out of the process list."),
        QStringLiteral("address"));
    const QCommandLineOption brokerCredentialsOption(
        QStringLiteral("broker-credentials"),
        QStringLiteral("NATS: a file of user=NAME and password=SECRET lines, or a token=SECRET line (chmod 600)."),
        QStringLiteral("file"));
    const QCommandLineOption brokerCaOption(
        QStringLiteral("broker-ca"),
        QStringLiteral("NATS over TLS: the CA certificates (PEM) that the server's certificate must lead to; "
                       "default: the system's. May be given more than once."),
        QStringLiteral("file"));
    const QCommandLineOption brokerFingerprintOption(
        QStringLiteral("broker-fingerprint"),
        QStringLiteral("NATS over TLS: the SHA-256 fingerprint of a server certificate to accept in place of a CA's "
                       "word. May be given more than once."),
        QStringLiteral("hex"));
    const QCommandLineOption brokerCertificateOption(
        QStringLiteral("broker-certificate"),
        QStringLiteral("NATS over TLS: the relay's client certificate (PEM), for a server that verifies clients."),
        QStringLiteral("file"));
    const QCommandLineOption brokerKeyOption(QStringLiteral("broker-private-key"),
                                             QStringLiteral("NATS over TLS: the client certificate's key (PEM)."),
                                             QStringLiteral("file"));
    const QCommandLineOption listenOption(QStringLiteral("listen"),
                                          QStringLiteral("Address and port for clients (port 0: any free port, "
                                                         "printed); default 127.0.0.1:7755."),
                                          QStringLiteral("address:port"), QStringLiteral("127.0.0.1:7755"));
    const QCommandLineOption idOption(
        QStringLiteral("id"), QStringLiteral("This relay's number, 1 to 1048575, its own in the subject space."),
        QStringLiteral("number"));
    const QCommandLineOption keepAliveOption(QStringLiteral("keep-alive"),
                                             QStringLiteral("Keep-alive interval towards clients in ms (0: none)."),
                                             QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption sendLimitOption(QStringLiteral("send-buffer-limit"),
                                             QStringLiteral("Bytes that may wait for one client."),
                                             QStringLiteral("bytes"));
    const QCommandLineOption certificateOption(
        QStringLiteral("certificate"), QStringLiteral("TLS: the relay's certificate (PEM)."), QStringLiteral("file"));
    const QCommandLineOption keyOption(QStringLiteral("private-key"), QStringLiteral("TLS: its private key (PEM)."),
                                       QStringLiteral("file"));
    const QCommandLineOption webSocketsOption(
        QStringLiteral("websockets"),
        QStringLiteral("Also take WebSocket clients (ws://, or wss:// with TLS) on the listening port."));
    const QCommandLineOption originOption(QStringLiteral("allowed-origin"),
                                          QStringLiteral("A web page origin whose WebSocket clients are let in "
                                                         "(repeatable; \"*\": any, for tests only); without one, "
                                                         "browser pages are refused. Implies --websockets."),
                                          QStringLiteral("origin"));
    const QCommandLineOption statsOption(QStringLiteral("stats"),
                                         QStringLiteral("Print the frames handed to clients every this many ms."),
                                         QStringLiteral("ms"), QStringLiteral("0"));
    parser.addOptions({brokerOption, brokerCredentialsOption, brokerCaOption, brokerFingerprintOption,
                       brokerCertificateOption, brokerKeyOption, listenOption, idOption, keepAliveOption,
                       sendLimitOption, certificateOption, keyOption, webSocketsOption, originOption, statsOption});
    // Ends the program itself on --help or an unknown option, so the code below sees a command
    // line that parsed; the values are still unchecked text.
    parser.process(app);

    MvQtBroker::Address address;
    if (!MvQtBroker::parseAddress(parser.value(brokerOption), &address)) {
        std::fprintf(stderr, "morvane-relay: --broker nats://host:port[/space] is needed\n");
        return 2;
    }
    bool ok = false;
    const uint id = parser.value(idOption).toUInt(&ok);
    // toUInt() clears ok for text that is no number and for negative ones. Zero is refused
    // separately because it does parse.
    if (!ok || id == 0 || id > MvQtBroker::MaximumRelayId) {
        std::fprintf(stderr, "morvane-relay: --id 1..%u is needed\n", MvQtBroker::MaximumRelayId);
        return 2;
    }
    const QString listen = parser.value(listenOption);
    // The last colon is the one before the port, since an IPv6 address has colons of its own. In
    // [::1]:7755 it is at index 5, which leaves 7755 as the port and [::1] as the host.
    const int colon = listen.lastIndexOf(QLatin1Char(':'));
    const int port = listen.midRef(colon + 1).toInt(&ok);
    // colon is -1 without any colon and 0 without an address, so one test refuses both. Port 0
    // passes, as it asks for any free port.
    if (colon <= 0 || !ok || port < 0 || port > 65535) {
        std::fprintf(stderr, "morvane-relay: --listen address:port\n");
        return 2;
    }
    QString host = listen.left(colon);
    // Takes the brackets off an IPv6 address: [::1] has five characters, and the three from index
    // 1 on are ::1.
    if (host.startsWith(QLatin1Char('[')))
        host = host.mid(1, host.size() - 2);

    MvQtRelay relay(id, address);
    QString error;
    MvQtNatsClient::Credentials credentials;
    // Read before the relay starts, so a file that cannot be used ends the program before it
    // connects to NATS.
    if (parser.isSet(brokerCredentialsOption) &&
        !MvQtNatsClient::readCredentials(parser.value(brokerCredentialsOption), &credentials, &error)) {
        std::fprintf(stderr, "morvane-relay: %s\n", qPrintable(error));
        return 2;
    }
    relay.natsClient()->setCredentials(credentials);
    MvQtTlsSettings brokerTls;
    brokerTls.caCertificates = parser.values(brokerCaOption);
    brokerTls.peerFingerprints = parser.values(brokerFingerprintOption);
    brokerTls.certificate = parser.value(brokerCertificateOption);
    brokerTls.privateKey = parser.value(brokerKeyOption);
    // The settings are handed over as a whole, and a refusal ends the program with the reason
    // instead of going on without them.
    if (!relay.natsClient()->setTlsSettings(brokerTls, &error)) {
        std::fprintf(stderr, "morvane-relay: NATS over TLS: %s\n", qPrintable(error));
        return 2;
    }
    relay.setKeepAlive(parser.value(keepAliveOption).toInt());
    // Set only when asked for, so that the relay otherwise keeps its built-in limit.
    if (parser.isSet(sendLimitOption))
        relay.setSendBufferLimit(parser.value(sendLimitOption).toLongLong());
    // The certificate option is what turns TLS on towards clients; TLS towards NATS has its own
    // settings above and does not depend on it.
    if (parser.isSet(certificateOption)) {
        relay.setSecure(true);
        relay.setCertificate(parser.value(certificateOption));
        relay.setPrivateKey(parser.value(keyOption));
    }
    // An allowed origin has a meaning for WebSocket clients alone, so giving one turns them on as
    // well.
    relay.setWebSockets(parser.isSet(webSocketsOption) || parser.isSet(originOption));
    relay.setAllowedOrigins(parser.values(originOption));
    // Comes after the client-side settings above and before the port is opened.
    relay.componentComplete();
    // Done before start(), so a port that is taken ends the program before the relay shows up at
    // NATS.
    if (!relay.listen(host, port)) {
        std::fprintf(stderr, "morvane-relay: cannot listen on %s\n", qPrintable(listen));
        return 1;
    }
    relay.start();
    // Prints the port in use rather than the one asked for, because with port 0 the system chooses
    // it. The flush lets a script that waits for this line through a pipe read it at once.
    std::printf("morvane-relay %u: listening on port %d\n", id, relay.port());
    std::fflush(stdout);

    QTimer stats;
    const int statsMs = parser.value(statsOption).toInt();
    // With 0, the default, the timer is not started and no statistics are printed.
    if (statsMs > 0) {
        // The lambda holds the relay by reference. That holds up because the timer is declared
        // after the relay and so is destroyed before it.
        QObject::connect(&stats, &QTimer::timeout, &relay, [&relay] {
            // Deliveries are a running total since the start, not the number since the last line;
            // a rate is the difference of two lines.
            std::printf("morvane-relay: clients %d deliveries %llu\n", relay.clientCount(),
                        static_cast<unsigned long long>(relay.deliveries()));
            std::fflush(stdout);
        });
        stats.start(statsMs);
    }
    const int status = app.exec();
    // Reached on quit and on the two caught signals alike. It comes while the relay still has its
    // clients, whose departures it has to announce.
    relay.leave(LeaveTimeoutMs);
    return status;
}
