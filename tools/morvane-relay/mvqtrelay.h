// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTRELAY_H
#define MVQTRELAY_H

#include "broker/mvqtbrokerprotocol.h"
#include "service/morvaneendpoint.h"

class MvQtRelayPrivate;
class MvQtNatsClient;

// A relay: an endpoint whose server role takes clients as any endpoint does
// and whose bindings are a server application on the far side of NATS. It
// forwards what its clients send, hands each of them what the application
// publishes (one frame, written to all), keeps the last value of every
// watched property for the catch-up of clients that come later, and tells
// the application of each client that comes or goes.
class MvQtRelay : public MorvaneEndpoint
{
    Q_OBJECT

public:
    MvQtRelay(quint32 relayId, const MvQtBroker::Address &address, QObject *parent = nullptr);
    ~MvQtRelay() override;

    void start();
    // Tells the application at once that each client goes, waiting at most
    // timeoutMs for NATS to take it, and leaves NATS: a relay that ends
    // cleanly spares the application the wait for its missed beats.
    void leave(int timeoutMs);
    MvQtNatsClient *natsClient() const;
    // Frames handed to clients since the start, for the figures.
    quint64 deliveries() const;

private:
    Q_DECLARE_PRIVATE(MvQtRelay)
};

#endif // MVQTRELAY_H
