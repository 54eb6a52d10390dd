// SPDX-License-Identifier: BSD-3-Clause
// What TLS costs over plain TCP, measured through the connection managers and
// the serializer over loopback: the time to set up a connection (for TLS, the
// handshake, until the server has announced the client), frames per second
// one way (small frames written one by one, and 1 MiB frames), and round trips
// per second of a ping-pong in which each side answers the other's frame.
//
// Both ends run in this one thread, as two elements of one application would,
// so every figure holds the work of both: encrypting and decrypting, encoding
// and decoding. The TLS certificates are made for the run with openssl (EC
// P-256, TLS 1.3 as Qt and OpenSSL choose it).
//
// Usage: bench_transport [small frames] [round trips]

#include "common/testcertificates.h"
#include "serialization/mvqtdatastreamsignalserializer.h"
#include "serialization/mvqtframebuffer.h"
#include "transport/mvqtsslconnectionmanager.h"
#include "transport/mvqtsslsocket.h"
#include "transport/mvqttlssettings.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QLoggingCategory>
#include <QtNetwork/QTcpSocket>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

constexpr int CaseTimeoutMs = 120000;
constexpr int Connections = 50;
constexpr int LargeFrames = 64;

// Runs the event loop until done() holds; false on timeout.
bool spinUntil(const std::function<bool()> &done)
{
    const QDeadlineTimer deadline(CaseTimeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// One transport: a server manager and a way to make connected clients.
struct Transport
{
    const char *name;
    std::unique_ptr<MvQtTcpConnectionManager> manager;
    std::function<QTcpSocket *()> connectClient;
};

// Counts the frames that arrive on a device, decoding each.
class FrameCounter : public QObject
{
public:
    FrameCounter(QIODevice *device, const MvQtAbstractSignalSerializer &serializer, std::function<void()> onFrame = {})
        : device(device)
        , serializer(serializer)
        , onFrame(std::move(onFrame))
    {
        QObject::connect(device, &QIODevice::readyRead, this, [this] { read(); });
    }

    qint64 frames = 0;
    bool failed = false;

private:
    void read()
    {
        buffer.append(this->device->readAll());
        while (buffer.status(serializer) == MvQtAbstractSignalSerializer::CompleteFrame) {
            if (buffer.takeDecodedFrame(serializer).kind != MvQtDecodedFrame::Message)
                failed = true;
            ++frames;
            if (onFrame)
                onFrame();
        }
        buffer.compact();
    }

    QIODevice *device;
    const MvQtAbstractSignalSerializer &serializer;
    std::function<void()> onFrame;
    MvQtFrameBuffer buffer;
};

// A client connected and announced; null on failure.
struct Connection
{
    std::unique_ptr<QTcpSocket> client;
    QIODevice *server = nullptr;
};

Connection open(Transport &transport)
{
    Connection connection;
    QIODevice *announced = nullptr;
    const QMetaObject::Connection watch =
        QObject::connect(transport.manager.get(), &MvQtAbstractConnectionManager::newConnection,
                         [&announced](QIODevice *device) { announced = device; });
    connection.client.reset(transport.connectClient());
    auto *tls = qobject_cast<QSslSocket *>(connection.client.get());
    const bool up = spinUntil([&] {
        const bool clientReady =
            tls ? tls->isEncrypted() : connection.client->state() == QAbstractSocket::ConnectedState;
        return announced && clientReady;
    });
    QObject::disconnect(watch);
    if (up)
        connection.server = announced;
    return connection;
}

void close(Transport &transport, Connection &connection)
{
    connection.client->disconnectFromHost();
    spinUntil([&] { return transport.manager->clientCount() == 0; });
    connection.client.reset();
}

double connectionsMs(Transport &transport)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < Connections; ++i) {
        Connection connection = open(transport);
        if (!connection.server)
            return -1;
        close(transport, connection);
    }
    return double(timer.nsecsElapsed()) / 1e6 / Connections;
}

// Frames per second from the client to the server, each written on its own.
double oneWay(Transport &transport, const QByteArray &frame, qint64 frames)
{
    const MvQtDataStreamSignalSerializer serializer;
    Connection connection = open(transport);
    if (!connection.server)
        return -1;
    FrameCounter counter(connection.server, serializer);
    QElapsedTimer timer;
    timer.start();
    qint64 written = 0;
    const qint64 batch = qMax<qint64>(1, (1 << 20) / frame.size());
    const bool done = spinUntil([&] {
        // Write in batches, so that the client's buffer stays bounded and both
        // ends take turns as they would in an application.
        if (written < frames && connection.client->bytesToWrite() < (4 << 20)) {
            for (qint64 i = 0; i < batch && written < frames; ++i, ++written)
                connection.client->write(frame);
        }
        return counter.frames == frames;
    });
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const bool ok = done && !counter.failed;
    close(transport, connection);
    return ok ? double(frames) / seconds : -1;
}

// Round trips per second: each side answers the frame it receives.
double pingPong(Transport &transport, const QByteArray &frame, qint64 trips)
{
    const MvQtDataStreamSignalSerializer serializer;
    Connection connection = open(transport);
    if (!connection.server)
        return -1;
    QIODevice *server = connection.server;
    QTcpSocket *client = connection.client.get();
    FrameCounter serverSide(server, serializer, [server, &frame] { server->write(frame); });
    qint64 completed = 0;
    FrameCounter clientSide(client, serializer, [&] {
        if (++completed < trips)
            client->write(frame);
    });
    QElapsedTimer timer;
    timer.start();
    client->write(frame);
    const bool done = spinUntil([&] { return completed == trips; });
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const bool ok = done && !serverSide.failed && !clientSide.failed;
    close(transport, connection);
    return ok ? double(trips) / seconds : -1;
}

void printRate(const char *label, double value, const char *unit)
{
    if (value < 0)
        std::printf("%-28s %14s\n", label, "failed");
    else
        std::printf("%-28s %14.0f %s\n", label, value, unit);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Every client that goes writes the manager's two client-count lines.
    QLoggingCategory::setFilterRules(QStringLiteral("morvane.transport.debug=false"));
    const QStringList arguments = app.arguments();
    const qint64 smallFrames = arguments.size() > 1 ? arguments.at(1).toLongLong() : 200000;
    const qint64 trips = arguments.size() > 2 ? arguments.at(2).toLongLong() : 20000;

    TestCertificates certificates;
    if (!QSslSocket::supportsSsl() || !certificates.create()) {
        std::fprintf(stderr, "bench_transport: no TLS: %s\n", qPrintable(certificates.error()));
        return 1;
    }
    MvQtTlsSettings serverSettings;
    serverSettings.certificate = certificates.pem(QStringLiteral("server"));
    serverSettings.privateKey = certificates.key(QStringLiteral("server"));
    MvQtTlsSettings clientSettings;
    clientSettings.caCertificates = QStringList {certificates.pem(QStringLiteral("ca"))};

    Transport tcp {"TCP", std::make_unique<MvQtTcpConnectionManager>(), {}};
    auto sslManager = std::make_unique<MvQtSslConnectionManager>();
    QString error;
    if (!sslManager->setTlsSettings(serverSettings, &error)) {
        std::fprintf(stderr, "bench_transport: %s\n", qPrintable(error));
        return 1;
    }
    Transport tls {"TLS", std::move(sslManager), {}};
    if (!tcp.manager->listen(QHostAddress::LocalHost, 0) || !tls.manager->listen(QHostAddress::LocalHost, 0)) {
        std::fprintf(stderr, "bench_transport: cannot listen on the loopback\n");
        return 1;
    }
    const quint16 tcpPort = tcp.manager->serverPort();
    tcp.connectClient = [tcpPort] {
        auto *socket = new QTcpSocket;
        socket->connectToHost(QHostAddress::LocalHost, tcpPort);
        return socket;
    };
    const quint16 tlsPort = tls.manager->serverPort();
    tls.connectClient = [tlsPort, &clientSettings] {
        MvQtSslSocket *socket = MvQtSslSocket::createClient(clientSettings, nullptr, nullptr);
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), tlsPort, QStringLiteral("localhost"));
        return socket;
    };

    const MvQtDataStreamSignalSerializer serializer;
    const QByteArray small = serializer.serialize(QStringLiteral("valueChanged"), 42, QStringLiteral("hello"));
    const QByteArray large = serializer.serialize(QStringLiteral("blob"), QByteArray(1 << 20, 'x'));

    std::printf("small frame: %d bytes; large frame: %d bytes; %lld small frames, %d large, %lld round trips\n",
                int(small.size()), int(large.size()), smallFrames, LargeFrames, trips);
    for (Transport *transport : {&tcp, &tls}) {
        std::printf("== %s\n", transport->name);
        const double setUp = connectionsMs(*transport);
        if (setUp < 0)
            std::printf("%-28s %14s\n", "connection set-up", "failed");
        else
            std::printf("%-28s %14.2f ms\n", "connection set-up", setUp);
        printRate("one way, small frames", oneWay(*transport, small, smallFrames), "frames/s");
        const double largeRate = oneWay(*transport, large, LargeFrames);
        printRate("one way, 1 MiB frames", largeRate < 0 ? largeRate : largeRate * large.size() / (1 << 20), "MiB/s");
        printRate("ping-pong, small frames", pingPong(*transport, small, trips), "round trips/s");
    }
    return 0;
}
