// SPDX-License-Identifier: BSD-3-Clause
// The choice of NATS client: the Qt-native one of the core against libnats
// with its messages handed to the Qt thread, as an endpoint would need them.
// Publishes N messages of 64 bytes through a nats-server on loopback and
// counts them back in the same thread; prints rate and CPU per message.
// Usage: bench_nats nats://127.0.0.1:PORT [N]

#include "broker/mvqtnatsclient.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>

#include <nats/nats.h>
#include <sys/resource.h>

#include <cstdio>

namespace {

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void report(const char *what, int count, qint64 ns, double cpu)
{
    std::printf("%-34s %8d msgs  %9.0f msgs/s  %6.2f us CPU/msg\n", what, count, count * 1e9 / double(ns),
                cpu * 1e6 / count);
}

struct Receiver : QObject
{
    int count = 0;
};

void onMessage(natsConnection *, natsSubscription *, natsMsg *msg, void *closure)
{
    auto *receiver = static_cast<Receiver *>(closure);
    const QByteArray payload(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
    natsMsg_Destroy(msg);
    QMetaObject::invokeMethod(
        receiver,
        [receiver, payload] {
            Q_UNUSED(payload)
            ++receiver->count;
        },
        Qt::QueuedConnection);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString url = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("nats://127.0.0.1:4222");
    const int total = argc > 2 ? atoi(argv[2]) : 200000;
    const QByteArray payload(64, 'x');

    { // Qt-native: one publisher and one subscriber connection, one thread.
        MvQtNatsClient publisher;
        MvQtNatsClient subscriber;
        publisher.setServers({url});
        subscriber.setServers({url});
        int received = 0;
        QObject::connect(&subscriber, &MvQtNatsClient::received, [&](int, const QByteArray &, const QByteArray &) {
            if (++received == total)
                app.quit();
        });
        subscriber.subscribe("bench.qt");
        subscriber.open();
        publisher.open();
        QElapsedTimer clock;
        double cpu = 0;
        QObject::connect(&publisher, &MvQtNatsClient::connected, [&] {
            QTimer::singleShot(200, [&] {
                cpu = cpuSeconds();
                clock.start();
                for (int i = 0; i < total; ++i) {
                    publisher.publish("bench.qt", payload);
                    if (i % 1000 == 0)
                        QCoreApplication::processEvents();
                }
            });
        });
        QTimer::singleShot(60000, &app, &QCoreApplication::quit);
        app.exec();
        report("Qt-native client (Qt socket)", received, clock.nsecsElapsed(), cpuSeconds() - cpu);
    }
    { // libnats: its reader thread hands each message to the Qt thread.
        natsConnection *connection = nullptr;
        if (natsConnection_ConnectTo(&connection, url.toUtf8().constData()) != NATS_OK) {
            std::fprintf(stderr, "libnats: cannot connect\n");
            return 1;
        }
        Receiver receiver;
        natsSubscription *subscription = nullptr;
        natsConnection_Subscribe(&subscription, connection, "bench.c", onMessage, &receiver);
        natsSubscription_SetPendingLimits(subscription, -1, -1);
        natsConnection_Flush(connection);
        const double cpu = cpuSeconds();
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < total; ++i) {
            natsConnection_Publish(connection, "bench.c", payload.constData(), payload.size());
            if (i % 1000 == 0)
                QCoreApplication::processEvents();
        }
        natsConnection_Flush(connection);
        QElapsedTimer limit;
        limit.start();
        while (receiver.count < total && limit.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        report("libnats 3.4, handed to Qt thread", receiver.count, clock.nsecsElapsed(), cpuSeconds() - cpu);
        natsSubscription_Destroy(subscription);
        natsConnection_Destroy(connection);
        nats_Close();
    }
    return 0;
}
