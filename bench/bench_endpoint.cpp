// SPDX-License-Identifier: BSD-3-Clause
// What the 2.1 endpoint costs on the receiving path next to the 2.0 element:
// a loopback client sends a burst of small frames, each dispatched to a bound
// C++ slot, and the program reports frames per second until the last one has
// been dispatched. The endpoint runs its hooks on every frame (the sender's
// id, the check for unbound names); with keepAlive on it also follows every
// peer's traffic, and with allowedNames it looks each name up once more.
//
// Usage: bench_endpoint [frames per burst] [rounds] [case]
// With a case (its number in the table, from 0) only that one runs, for an
// instruction count under callgrind.

#include "serialization/mvqtdatastreamsignalserializer.h"
#include "service/morvaneendpoint.h"
#include "transport/mvqttcpconnectionmanager.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtNetwork/QTcpSocket>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

namespace {

constexpr qint64 CaseTimeoutMs = 120000;

class Counter : public QObject
{
    Q_OBJECT

public:
    int count = 0;

public Q_SLOTS:
    void ping(const QVariant &) { ++count; }
};

// Frames per second of one burst; 0 when it did not arrive in time.
double burst(MorvanePlugin &element, const QByteArray &frames, int frameCount)
{
    Counter counter;
    element.connectSlot(QStringLiteral("ping"), &counter, "ping(QVariant)", Qt::AutoConnection);
    if (!element.listen(QStringLiteral("127.0.0.1"), 0))
        return 0;
    const auto *manager = qobject_cast<MvQtTcpConnectionManager *>(element.connectionManager());
    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), manager->serverPort());
    if (!client.waitForConnected(5000))
        return 0;
    QElapsedTimer clock;
    clock.start();
    client.write(frames);
    while (counter.count < frameCount && clock.elapsed() < CaseTimeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const qint64 ns = clock.nsecsElapsed();
    element.stopListening();
    element.disconnectAll();
    return counter.count < frameCount ? 0 : frameCount * 1e9 / double(ns);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    // The drops at the end of each burst log; only the figures count here.
    qputenv("QT_LOGGING_RULES", "morvane.*=false");
    QCoreApplication app(argc, argv);
    const int frameCount = argc > 1 ? QByteArray(argv[1]).toInt() : 200000;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 5;

    MvQtDataStreamSignalSerializer serializer;
    const QByteArray frame = serializer.serialize(QStringLiteral("ping"), 42);
    QByteArray frames;
    frames.reserve(frame.size() * frameCount);
    for (int i = 0; i < frameCount; ++i)
        frames += frame;

    struct Case
    {
        const char *name;
        std::function<std::unique_ptr<MorvanePlugin>()> make;
    };
    const Case cases[] = {
        {"2.0 element", [] { return std::make_unique<MorvanePlugin>(); }},
        {"2.1 endpoint", [] { return std::make_unique<MorvaneEndpoint>(); }},
        {"2.1 endpoint, keepAlive 1000 ms",
         [] {
             auto endpoint = std::make_unique<MorvaneEndpoint>();
             endpoint->setKeepAlive(1000);
             return std::unique_ptr<MorvanePlugin>(std::move(endpoint));
         }},
        {"2.1 endpoint, allowedNames [ping]",
         [] {
             auto endpoint = std::make_unique<MorvaneEndpoint>();
             endpoint->setAllowedNames({QStringLiteral("ping")});
             return std::unique_ptr<MorvanePlugin>(std::move(endpoint));
         }},
    };
    std::printf("%d frames of %d bytes per burst, median of %d rounds\n", frameCount, int(frame.size()), rounds);
    std::printf("%-34s %14s\n", "receiver", "frames/s");
    // Rounds take turns, so that a slower spell of the machine hits every case.
    std::vector<std::vector<double>> rates(std::size(cases));
    const int only = argc > 3 ? QByteArray(argv[3]).toInt() : -1;
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < std::size(cases); ++i) {
            if (only >= 0 && size_t(only) != i)
                continue;
            const std::unique_ptr<MorvanePlugin> element = cases[i].make();
            rates[i].push_back(burst(*element, frames, frameCount));
        }
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        if (!rates[i].empty())
            std::printf("%-34s %14.0f\n", cases[i].name, median(rates[i]));
    }
    return 0;
}

#include "bench_endpoint.moc"
