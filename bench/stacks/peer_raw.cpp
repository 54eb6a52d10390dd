// SPDX-License-Identifier: BSD-3-Clause
// The floor of the stack comparison: QTcpSocket and one reused QDataStream a
// side, writing and reading the frames that Morvane puts on the wire (a
// little-endian length, the name, a count byte, the values as QVariants).
// It also plays the bare ends of the workloads where the other side's stack
// does not matter: the sink of the fan-out and memory workloads, and the
// writer of the bursts.
//
// Usage: raw-bench-peer role=server|client|sink|writer work=WORKLOAD [key=value...]
// (see bench_stacks, which starts it).

#include "benchpeer.h"

#include <QtCore/QBuffer>
#include <QtCore/QDataStream>
#include <QtCore/QVariant>
#include <QtCore/QtEndian>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <memory>
#include <vector>

using namespace BenchPeer;

namespace {

// Encodes every frame into one buffer through one stream.
class FrameWriter
{
public:
    FrameWriter()
        : m_device(&m_frame)
        , m_stream(&m_device)
    {
        m_device.open(QIODevice::WriteOnly);
    }

    QByteArray frame(const QByteArray &name, int value)
    {
        // Rewinding overwrites the previous frame in place and doesn't shorten m_frame, so after a
        // 60-byte frame a 22-byte one still leaves 60 bytes there. That is why the size is taken
        // from pos() and not from m_frame.size().
        m_device.seek(0);
        // Holds the place of the length, which is known only once the body is written and is
        // patched in below. For "tick" with an int the body is 8 bytes of name, 1 of count and 9
        // of QVariant, so the length says 18 and the frame takes 22.
        m_stream.writeRawData("\0\0\0\0", 4);
        m_stream << name << quint8(1) << QVariant(value);
        const qint64 size = m_device.pos();
        qToLittleEndian<qint32>(qint32(size - 4), m_frame.data());
        // Borrows the bytes of m_frame without copying them. The result holds only until the next
        // call of either frame(), which overwrites them.
        return QByteArray::fromRawData(m_frame.constData(), int(size));
    }

    QByteArray frame(const QByteArray &name, const QVariantList &values)
    {
        m_device.seek(0);
        m_stream.writeRawData("\0\0\0\0", 4);
        // The count travels as one byte, so a list may hold at most 255 values.
        m_stream << name << quint8(values.size());
        for (const QVariant &value : values)
            m_stream << value;
        const qint64 size = m_device.pos();
        qToLittleEndian<qint32>(qint32(size - 4), m_frame.data());
        return QByteArray::fromRawData(m_frame.constData(), int(size));
    }

private:
    QByteArray m_frame;
    QBuffer m_device;
    QDataStream m_stream;
};

// Cuts frames from what a socket delivered, through one stream over one
// receive buffer, and hands each message's name and first value on.
class FrameReader
{
public:
    FrameReader()
        : m_device(&m_data)
        , m_stream(&m_device)
    {
        // feed() changes m_data behind the device's back, so a read-ahead copy inside the device
        // would go stale.
        m_device.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    template<typename Handler>
    void feed(const QByteArray &bytes, Handler &&handle)
    {
        m_data.append(bytes);
        // The device position is the reader's memory between calls: it marks the first byte not
        // yet consumed, and each pass below starts at a length prefix.
        qint64 start = m_device.pos();
        while (m_data.size() - start >= 4) {
            const qint64 length = qFromLittleEndian<qint32>(m_data.constData() + start);
            // An incomplete frame stays in m_data, with the position untouched, until a later
            // feed() brings the rest. With 20 of a tick's 22 bytes present, 20 - 0 - 4 = 16 is
            // less than 18, so the loop stops.
            if (length < 0 || m_data.size() - start - 4 < length)
                break;
            m_device.seek(start + 4);
            QByteArray name;
            quint8 count = 0;
            // Every value is read, as a receiver of the message would.
            QVariant values[8];
            m_stream >> name >> count;
            for (int i = 0; i < qMin(int(count), 8); ++i)
                m_stream >> values[i];
            start += 4 + length;
            // Goes to the end of the frame by its length, not by what was decoded, so values past
            // the eighth are skipped and the next frame is still found. A frame without values
            // hands on an invalid QVariant.
            m_device.seek(start);
            handle(name, values[0]);
        }
        // Keep the buffer small: drop what was read once it is a good share.
        if (start > 0 && start >= m_data.size() / 2) {
            // With 30 bytes held and 22 read, the last 8 move to the front. The position has to
            // return to 0 with them, or the next feed() would start in the middle of a frame.
            m_data.remove(0, int(start));
            m_device.seek(0);
        }
    }

private:
    QByteArray m_data;
    QBuffer m_device;
    QDataStream m_stream;
};

// One end of a benchmark, driven by the Channel: it reports "ready" or "connected", starts on
// onGo, and says "done" when its own counters reach the expected total. The role picks listening
// or connecting, and the workload picks who writes first. After that, the socket reads keep the
// exchange going.
class RawPeer : public QObject
{
public:
    // Options and channel are kept by reference and must outlive the peer. The two callbacks use
    // m_writer and the first socket, so they may run only after construction and once a connection
    // exists.
    RawPeer(const Options &options, Channel &channel)
        : m_options(options)
        , m_channel(channel)
        , m_role(options.text("role"))
        , m_work(options.text("work"))
        , m_count(options.number("count"))
        , m_clients(options.number("clients", 1))
        , m_stream(options)
        , m_streamSender(m_stream, channel, [this](int, int n) { sendStream(n); })
        , m_changes(options, channel,
                    [this](double stamp) { m_sockets.front()->write(m_writer.frame("stamp", QVariantList {stamp})); })
        , m_watch(channel)
    { }

    // False means that the server could not listen. For the other roles true only means that
    // connecting has begun; a failure there ends the process later, with exit code 2.
    bool start()
    {
        if (m_role == QLatin1String("server"))
            return startServer();
        return startClients();
    }

private:
    bool startServer()
    {
        const quint16 port = quint16(m_options.number("port"));
        if (!m_server.listen(QHostAddress::LocalHost, port))
            return false;
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] { accept(); });
        // Baseline for reportMemory(), taken before any connection is accepted.
        m_rssAtStart = rssKiB();
        // The driver's command can come before the last connection is accepted, so both commands
        // wait for the full number of clients.
        m_channel.onGo = [this] { whenAllArrived([this] { serverGo(); }); };
        m_channel.onMeasure = [this] { whenAllArrived([this] { reportMemory(); }); };
        // Port 0 lets the system choose, so the actual port is reported. This comes last, when the
        // handlers are already in place.
        m_channel.say("ready port=" + QByteArray::number(m_server.serverPort()));
        return true;
    }

    void accept()
    {
        // One newConnection signal can stand for several waiting connections, so the queue is
        // drained.
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            m_sockets.push_back(socket);
            QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serverRead(socket); });
        }
        if (int(m_sockets.size()) >= m_clients && m_whenArrived) {
            // Taken out and cleared before the call, so that it runs once and may itself register
            // another wait.
            auto pending = std::move(m_whenArrived);
            m_whenArrived = nullptr;
            pending();
        }
    }

    // Holds a single continuation: a second call made while still waiting replaces the first.
    void whenAllArrived(std::function<void()> next)
    {
        if (int(m_sockets.size()) >= m_clients)
            next();
        else
            m_whenArrived = std::move(next);
    }

    // In the other workloads the server does nothing here and only answers what it reads.
    void serverGo()
    {
        if (m_work == QLatin1String("oneway") || m_work == QLatin1String("fanout"))
            sendTicks();
        else if (m_work == QLatin1String("stream"))
            m_streamSender.go();
        else if (m_work == QLatin1String("property"))
            m_changes.go();
    }

    void sendStream(int n)
    {
        const QVariantList values = m_stream.mixed ? Stream::mixedValues()
            : m_stream.shape == Stream::Blob       ? QVariantList {m_stream.payload()}
                                                   : QVariantList {m_stream.single()};
        // Encoded once and written n times, so the cost of encoding is not repeated for each
        // message. A mixed stream takes precedence over the shape.
        const QByteArray frame = m_writer.frame(m_stream.signalName(), values);
        for (int i = 0; i < n; ++i)
            m_sockets.front()->write(frame);
    }

    void serverRead(QTcpSocket *socket)
    {
        m_reader.feed(socket->readAll(), [this, socket](const QByteArray &name, const QVariant &value) {
            if (name == "ack" && m_work == QLatin1String("stream")) {
                m_streamSender.acknowledged();
                return;
            }
            if (name != "tick")
                return;
            ++m_received;
            if (m_work == QLatin1String("pingpong")) {
                // m_received already includes this tick: with a warmup of 100, the 101st tick
                // starts the measurement.
                if (m_received == m_options.number("warmup") + 1)
                    m_channel.markStart();
                socket->write(m_writer.frame("tock", value.toInt()));
                return;
            }
            countReceived();
            // Acknowledges each full burst; with burst=50 that is after ticks 50, 100 and so on.
            // The writer waits for this before it sends the next one.
            if (m_work == QLatin1String("burst") && m_received % m_options.number("burst") == 0)
                socket->write(m_writer.frame("ack", m_received));
        });
    }

    void reportMemory()
    {
        m_channel.result("rss_kib", rssKiB());
        // Growth since the baseline, in bytes per client: 2000 KiB more with 100 clients gives
        // 20480. qMax() keeps a client count of 0 from dividing by zero.
        m_channel.result("rss_per_client_b", (rssKiB() - m_rssAtStart) * 1024 / qMax(1, m_clients));
        m_channel.say("done");
    }

    // Both one-way directions and the fan-out: one frame per message, written
    // to every connection.
    void sendTicks()
    {
        m_channel.markStart();
        m_channel.result("send_start_ns", wallNs());
        m_loop.reset(new BurstLoop(
            m_count,
            [this](int first, int count) {
                for (int i = first; i < first + count; ++i) {
                    // Encoded once per message, whatever the number of connections: ten clients
                    // cost one encoding and ten writes.
                    const QByteArray frame = m_writer.frame("tick", i);
                    for (QTcpSocket *socket : m_sockets)
                        socket->write(frame);
                }
            },
            nullptr, this));
        m_loop->start();
    }

    // Expects m_received to be raised by one just before each call, since both tests are for
    // equality. With a count of 1 the same message is first and last.
    void countReceived()
    {
        if (m_received == 1) {
            m_channel.markStart();
            m_channel.result("recv_first_ns", wallNs());
        }
        if (m_received == m_count) {
            m_channel.result("recv_last_ns", wallNs());
            m_channel.say("done");
        }
    }

    bool startClients()
    {
        m_channel.onGo = [this] { clientGo(); };
        connectSome();
        return true;
    }

    // A few connections at a time, the next ones once these are up: many at
    // once overflow the server's backlog, and a lost handshake is retried
    // only after seconds.
    static constexpr int ConnectionsAtOnce = 50;

    void connectSome()
    {
        const quint16 port = quint16(m_options.number("port"));
        // With 120 clients the socket count goes to 50, then 100, then 120.
        const int until = qMin(m_clients, int(m_sockets.size()) + ConnectionsAtOnce);
        while (int(m_sockets.size()) < until) {
            auto *socket = new QTcpSocket(this);
            m_sockets.push_back(socket);
            QObject::connect(socket, &QTcpSocket::connected, this, [this] {
                // The total is tested first, so the last batch reports "connected". Otherwise, a
                // count equal to the sockets created means that the whole batch is up and the next
                // may start.
                if (++m_connected == m_clients)
                    m_channel.say("connected");
                else if (m_connected == int(m_sockets.size()))
                    connectSome();
            });
            QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { clientRead(socket); });
            QObject::connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket] {
                // A connection that ends once the workload ran is the driver's quit.
                if (m_connected >= m_clients)
                    return;
                std::fprintf(stderr, "raw peer: %s\n", qPrintable(socket->errorString()));
                QCoreApplication::exit(2);
            });
            socket->connectToHost(QHostAddress::LocalHost, port);
        }
    }

    // The writer role is tested before the workload. A client that matches no branch just waits
    // for frames.
    void clientGo()
    {
        if (m_role == QLatin1String("writer")) {
            writeBurst();
        } else if (m_work == QLatin1String("oneway")) {
            sendTicks();
        } else if (m_work == QLatin1String("pingpong")) {
            m_trips.reset(new RoundTrips(m_options.number("warmup"), m_count));
            ping(0);
        }
    }

    // Sends one tick; its "tock" brings clientRead() back here with n + 1, so one trip is under
    // way at a time. The start is marked before the write, so the first measured trip is covered
    // in full.
    void ping(int n)
    {
        if (m_trips->measuring(n))
            m_channel.markStart();
        if (m_trips->sending(n))
            m_sockets.front()->write(m_writer.frame("tick", n));
    }

    void writeBurst()
    {
        const int burst = m_options.number("burst");
        // Built on the first call, before the start time is taken, and reused for later bursts,
        // which repeat the values 0 to burst - 1. Appending copies each frame out of the writer's
        // shared buffer.
        if (m_burstFrames.isEmpty()) {
            for (int i = 0; i < burst; ++i)
                m_burstFrames += m_writer.frame("tick", i);
        }
        if (m_acks == 0)
            m_channel.result("send_start_ns", wallNs());
        m_sockets.front()->write(m_burstFrames);
    }

    void clientRead(QTcpSocket *socket)
    {
        const QByteArray bytes = socket->readAll();
        if (m_role == QLatin1String("sink")) {
            // The same bytes whatever stack wrote them: count, do not decode.
            m_sunk += bytes.size();
            // All connections add to one total: 1000 messages of 22 bytes to 50 clients make
            // 1,100,000. "frame" has to be the whole size on the wire, length prefix included, as
            // the test is for equality. The qint64 comes first so that the product is computed in
            // 64 bits.
            if (m_sunk == qint64(m_count) * m_clients * m_options.number("frame")) {
                m_channel.result("recv_last_ns", wallNs());
                m_channel.say("done");
            }
            return;
        }
        m_reader.feed(bytes, [this](const QByteArray &name, const QVariant &value) {
            if (name == "stamp") {
                m_watch.arrived(value.toDouble());
            } else if (name == m_stream.signalName()) {
                // streamReceived() decides when an acknowledgement is due; the server passes it to
                // its StreamSender.
                if (streamReceived(m_stream, m_channel, ++m_received))
                    m_sockets.front()->write(m_writer.frame("ack", m_received));
            } else if (name == "tick") {
                ++m_received;
                countReceived();
            } else if (name == "tock") {
                m_trips->answered(value.toInt());
                if (m_trips->complete()) {
                    m_trips->report(m_channel);
                    m_channel.say("done");
                } else {
                    ping(value.toInt() + 1);
                }
            } else if (name == "ack") {
                // Each acknowledgement either ends the run or releases the next burst, so the
                // writer has one burst outstanding at a time.
                if (++m_acks == m_options.number("bursts")) {
                    m_channel.result("recv_last_ns", wallNs());
                    m_channel.say("done");
                } else {
                    writeBurst();
                }
            }
        });
    }

    const Options &m_options;
    Channel &m_channel;
    const QString m_role;
    const QString m_work;
    const int m_count;
    const int m_clients;
    QTcpServer m_server;
    // The sockets belong to this object as their QObject parent. Entries are not removed on
    // disconnect, so the size counts connections made, not those still open.
    std::vector<QTcpSocket *> m_sockets;
    std::function<void()> m_whenArrived;
    std::unique_ptr<BurstLoop> m_loop;
    std::unique_ptr<RoundTrips> m_trips;
    const Stream m_stream;
    StreamSender m_streamSender;
    PropertyChanges m_changes;
    PropertyWatch m_watch;
    FrameWriter m_writer;
    FrameReader m_reader;
    QByteArray m_burstFrames;
    qint64 m_rssAtStart = 0;
    qint64 m_sunk = 0;
    int m_connected = 0;
    // Messages received over all connections together, not per socket.
    int m_received = 0;
    int m_acks = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    raiseFileLimit();
    QCoreApplication app(argc, argv);
    const Options options(app.arguments().mid(1));
    Channel channel;
    // Declared after the options and channel it refers to, so it is destroyed before them.
    RawPeer peer(options, channel);
    if (!peer.start()) {
        std::fprintf(stderr, "raw peer: cannot start\n");
        return 1;
    }
    return app.exec();
}
