// SPDX-License-Identifier: BSD-3-Clause
#include "peercommands.h"

#include "service/mvqtcallprotocol.h"
#include "service/mvqtlimits.h"
#include "transport/mvqtsocketerror.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// A connection that neither opens nor fails gets this long.
constexpr int ConnectTimeoutMs = 10000;

// Brackets mark off an IPv6 address so that its own colons cannot be taken for the one before the
// port: "::1" and 7755 give "[::1]:7755", while "localhost" and 7755 give "localhost:7755".
// peerSplitTarget() reads the same form back.
QString describe(const QString &host, quint16 port)
{
    return host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]:%2").arg(host).arg(port)
                                           : QStringLiteral("%1:%2").arg(host).arg(port);
}

QString peerOf(const QTcpSocket *socket)
{
    return describe(socket->peerAddress().toString(), socket->peerPort());
}

} // namespace

// ---- stdin ----

PeerStdinLines::PeerStdinLines(QObject *parent)
    : QObject(parent)
    , m_notifier(new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &PeerStdinLines::readMore);
}

// Runs each time the notifier reports stdin readable and does one read per call, so sockets and
// timers get their turn between chunks. A chunk may hold part of a line or many lines; take() and
// endLine() carry the state from one call to the next.
void PeerStdinLines::readMore()
{
    char chunk[65536];
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof(chunk));
    // An interrupted or momentarily empty read is not the end of input. The notifier stays enabled
    // and calls again.
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (got <= 0) {
        // At end of file the descriptor stays readable, so an enabled notifier would fire again
        // and again and finished() would be emitted more than once.
        m_notifier->setEnabled(false);
        endLine(); // the last line may lack its line break
        Q_EMIT finished();
        return;
    }
    // Each byte is looked at once: a line that comes in many reads is not
    // searched again from its start.
    const char *at = chunk;
    const char *const end = chunk + got;
    while (at < end) {
        const auto *lineBreak = static_cast<const char *>(std::memchr(at, '\n', size_t(end - at)));
        // Without a line break in the rest of the chunk, everything up to its end goes to the
        // partial line, which the next read continues.
        take(at, int((lineBreak ? lineBreak : end) - at));
        if (!lineBreak)
            break;
        endLine();
        at = lineBreak + 1;
    }
}

// Adds a piece to the current line, or discards it while an over-long line is being skipped.
// m_skipping stays set until endLine(), so lineTooLong() is emitted once per line however many
// pieces follow.
void PeerStdinLines::take(const char *bytes, int size)
{
    if (m_skipping)
        return;
    // Subtracting on the right keeps the sum of both sizes from overflowing an int. With 10 bytes
    // of room left, a piece of 10 still fits and makes a line of exactly MaximumLineSize; a piece
    // of 11 makes the line too long.
    if (m_partial.size() > MaximumLineSize - size) {
        m_skipping = true;
        m_partial.clear();
        Q_EMIT lineTooLong(m_lineNumber);
        return;
    }
    m_partial.append(bytes, size);
}

// Closes the current line and resets the state for the next one. Blank and skipped lines emit
// nothing but still count, so the numbers in lineTooLong() match those of the input. After a final
// line break the call at end of file finds an empty line and emits nothing.
void PeerStdinLines::endLine()
{
    if (!m_skipping && !m_partial.trimmed().isEmpty())
        Q_EMIT lineRead(QString::fromUtf8(m_partial));
    m_partial.clear();
    m_skipping = false;
    ++m_lineNumber;
}

// ---- common ----

PeerCommand::PeerCommand(const PeerOptions &options, QObject *parent)
    : QObject(parent)
    , m_options(options)
{ }

// Only asks the event loop to stop and then returns, so the caller's remaining statements still
// run, and so do signals they set off. Later calls change nothing, which lets several handlers
// report the same end. QCoreApplication::exit() has no effect before the event loop runs.
void PeerCommand::finish(int code)
{
    // The first reason to end is the one that counts.
    if (m_finished)
        return;
    m_finished = true;
    QCoreApplication::exit(code);
}

// The returned object is a child of the command and starts reading from the event loop. A caller
// that connects to lineRead() and finished() right after this call therefore misses no line.
PeerStdinLines *PeerCommand::readStdin()
{
    auto *input = new PeerStdinLines(this);
    connect(input, &PeerStdinLines::lineTooLong, this, [this](qint64 lineNumber) {
        printNote(QStringLiteral("not sent: line %1 is longer than %2 bytes; skipping it")
                      .arg(lineNumber)
                      .arg(MaximumLineSize));
        inputFailed(ExitBadJson);
    });
    return input;
}

// Reading and encoding share one error path: encodeMessage() runs only if the line was read, and
// either one leaves its text in error.message. A bad line does not end the command; it is noted,
// its exit code is kept by inputFailed(), and the next line is handled as usual.
bool PeerCommand::frameFromLine(const QString &line, QByteArray *frame)
{
    QString name;
    QVariantList values;
    PeerJson::Error error;
    if (PeerJson::readMessage(line, m_options.form, &name, &values, &error) &&
        encodeMessage(name, values, frame, &error.message))
        return true;
    printNote(QStringLiteral("not sent: %1: %2").arg(error.message, PeerJson::shortened(line.trimmed())));
    inputFailed(error.refused ? ExitInvalidFrame : ExitBadJson);
    return false;
}

// ExitOk stands for "no failure yet", so the first bad line decides the code. If a line fails with
// ExitBadJson and a later one with ExitInvalidFrame, inputExitCode() returns ExitBadJson.
void PeerCommand::inputFailed(int code)
{
    if (m_inputFailure == ExitOk)
        m_inputFailure = code;
}

// ---- connect ----

PeerConnectCommand::PeerConnectCommand(const PeerOptions &options, int lingerMs, QObject *parent)
    : PeerCommand(options, parent)
    , m_socket(new QTcpSocket(this))
    , m_connectTimer(new QTimer(this))
    , m_lingerMs(lingerMs)
{
    m_connectTimer->setSingleShot(true);
    connect(m_connectTimer, &QTimer::timeout, this, [this] {
        printNote(QStringLiteral("cannot connect to %1: timed out").arg(m_target));
        finish(ExitConnectionRefused);
    });
    connect(m_socket, &QTcpSocket::connected, this, &PeerConnectCommand::connected);
    connect(m_socket, &QTcpSocket::readyRead, this, &PeerConnectCommand::readFrames);
    connect(m_socket, &QTcpSocket::disconnected, this, &PeerConnectCommand::lost);
    connect(m_socket, mvqtSocketErrorSignal(), this, &PeerConnectCommand::socketError);
}

// Returns at once; the outcome arrives as connected(), socketError() or the timeout. m_target is
// set first because the notes of all three name it.
void PeerConnectCommand::start(const QString &host, quint16 port)
{
    m_target = describe(host, port);
    m_connectTimer->start(ConnectTimeoutMs);
    m_socket->connectToHost(host, port);
}

// Stdin is read only from here on, so no line is parsed before there is a connection to write it
// to. m_open makes later errors count as a lost connection instead of a failed connect.
void PeerConnectCommand::connected()
{
    m_connectTimer->stop();
    m_open = true;
    printNote(QStringLiteral("connected to %1").arg(m_target));
    PeerStdinLines *input = readStdin();
    connect(input, &PeerStdinLines::lineRead, this, &PeerConnectCommand::sendLine);
    connect(input, &PeerStdinLines::finished, this, &PeerConnectCommand::inputEnded);
}

void PeerConnectCommand::readFrames()
{
    m_reader.append(m_socket->readAll());
    PeerFrame frame;
    // One read may end in the middle of a frame or hold several, so the loop prints each whole
    // frame and m_reader keeps the rest for the next call.
    while (m_reader.next(&frame)) {
        if (frame.invalid) {
            printNote(QStringLiteral("invalid frame from %1 (%2); disconnecting")
                          .arg(m_target, QString::fromLatin1(frame.bytes.left(64).toHex())));
            // finish() comes before abort(), because abort() emits disconnected() during the call
            // and lost() would otherwise set ExitConnectionLost first.
            finish(ExitInvalidFrame);
            m_socket->abort();
            return;
        }
        printLine(frameLine(QByteArray(), frame, m_options));
    }
}

// Tells the two ends of a connection apart by m_closing. After this side began to close, the run
// ends with the code of the first bad input line, or ExitOk; before that, the close came from the
// server and counts as a loss.
void PeerConnectCommand::lost()
{
    if (m_closing) {
        finish(inputExitCode());
        return;
    }
    printNote(QStringLiteral("%1 ended the connection").arg(m_target));
    finish(ExitConnectionLost);
}

void PeerConnectCommand::socketError()
{
    if (m_closing || m_socket->error() == QAbstractSocket::RemoteHostClosedError)
        return; // disconnected() follows
    m_connectTimer->stop();
    printNote(QStringLiteral("%1 %2: %3")
                  .arg(m_open ? QStringLiteral("lost the connection to") : QStringLiteral("cannot connect to"),
                       m_target, m_socket->errorString()));
    finish(m_open ? ExitConnectionLost : ExitConnectionRefused);
}

void PeerConnectCommand::sendLine(const QString &line)
{
    QByteArray frame;
    if (frameFromLine(line, &frame))
        m_socket->write(frame);
}

void PeerConnectCommand::inputEnded()
{
    // What the server sends in answer still gets the linger time to arrive.
    QTimer::singleShot(m_lingerMs, this, &PeerConnectCommand::closeWhenWritten);
}

// Runs when the linger time after the end of stdin is over. m_closing must be set before the
// disconnect, since disconnected() can be emitted within that call and lost() reads the flag.
void PeerConnectCommand::closeWhenWritten()
{
    m_closing = true;
    // disconnectFromHost() writes what waits first; disconnected() then ends the run.
    m_socket->disconnectFromHost();
    // A socket that is already unconnected emits no further disconnected(), so the run has to be
    // ended here. If lost() has ended it already, finish() ignores this call.
    if (m_socket->state() == QAbstractSocket::UnconnectedState)
        finish(inputExitCode());
}

// ---- send ----

PeerSendCommand::PeerSendCommand(const PeerOptions &options, const QByteArray &frame, QObject *parent)
    : PeerCommand(options, parent)
    , m_socket(new QTcpSocket(this))
    , m_connectTimer(new QTimer(this))
    , m_frame(frame)
{
    m_connectTimer->setSingleShot(true);
    connect(m_connectTimer, &QTimer::timeout, this, [this] {
        printNote(QStringLiteral("cannot connect to %1: timed out").arg(m_target));
        finish(ExitConnectionRefused);
    });
    connect(m_socket, &QTcpSocket::connected, this, [this] {
        m_connectTimer->stop();
        m_open = true;
        m_socket->write(m_frame);
    });
    connect(m_socket, &QTcpSocket::bytesWritten, this, &PeerSendCommand::written);
    connect(m_socket, &QTcpSocket::disconnected, this, [this] {
        // A disconnect is the normal end once written() has set m_sent. Before that, part of the
        // frame may still be unsent, so the command ends with ExitConnectionLost.
        if (!m_sent)
            printNote(QStringLiteral("%1 ended the connection before the message was sent").arg(m_target));
        finish(m_sent ? ExitOk : ExitConnectionLost);
    });
    // What the other side sends meanwhile is not this command's business.
    connect(m_socket, &QTcpSocket::readyRead, this, [this] { m_socket->readAll(); });
    connect(m_socket, mvqtSocketErrorSignal(), this, &PeerSendCommand::socketError);
}

void PeerSendCommand::start(const QString &host, quint16 port)
{
    m_target = describe(host, port);
    m_connectTimer->start(ConnectTimeoutMs);
    m_socket->connectToHost(host, port);
}

// bytesWritten() may come several times for one frame, since the socket can pass it on in pieces.
// Only an empty write buffer means that all of it has gone to the system; m_sent then keeps later
// signals from closing again.
void PeerSendCommand::written()
{
    if (m_sent || m_socket->bytesToWrite() > 0)
        return;
    m_sent = true;
    m_socket->disconnectFromHost();
}

void PeerSendCommand::socketError()
{
    if (m_socket->error() == QAbstractSocket::RemoteHostClosedError)
        return; // disconnected() follows
    if (m_sent)
        return;
    m_connectTimer->stop();
    printNote(QStringLiteral("%1 %2: %3")
                  .arg(m_open ? QStringLiteral("lost the connection to") : QStringLiteral("cannot connect to"),
                       m_target, m_socket->errorString()));
    finish(m_open ? ExitConnectionLost : ExitConnectionRefused);
}

// ---- call ----

namespace {

// The id of the one call this command makes.
constexpr qint32 CallId = 1;
// As long as an endpoint waits for a peer's greeting.
constexpr int GreetingTimeoutMs = 2000;

} // namespace

// One timer guards three phases in turn, and the flags tell which one ran out: connecting until
// m_open, the greeting until m_greeted, then the call itself. Each phase restarts the timer with
// its own limit. m_done is set by the first outcome and silences the handlers that run after it.
PeerCallCommand::PeerCallCommand(const PeerOptions &options, const QString &name, const QVariantList &arguments,
                                 int timeoutMs, QObject *parent)
    : PeerCommand(options, parent)
    , m_socket(new QTcpSocket(this))
    , m_timer(new QTimer(this))
    , m_name(name)
    , m_arguments(arguments)
    , m_timeoutMs(timeoutMs)
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, [this] {
        if (!m_open) {
            printNote(QStringLiteral("cannot connect to %1: timed out").arg(m_target));
            finish(ExitConnectionRefused);
        } else if (!m_greeted) {
            reject(MvQtCallProtocol::unsupportedError(), QStringLiteral("the peer did not greet: it answers no calls"));
        } else {
            QByteArray cancel;
            QString error;
            if (encodeMessage(MvQtCallProtocol::cancelName(), {CallId}, &cancel, &error))
                m_socket->write(cancel);
            // reject() goes on to end the event loop, which would otherwise do the writing, so the
            // cancel message is pushed out now.
            m_socket->flush();
            reject(MvQtCallProtocol::timeoutError(),
                   QStringLiteral("\"%1\" did not answer within %2 ms").arg(m_name).arg(m_timeoutMs));
        }
    });
    connect(m_socket, &QTcpSocket::connected, this, &PeerCallCommand::opened);
    connect(m_socket, &QTcpSocket::readyRead, this, &PeerCallCommand::readFrames);
    connect(m_socket, &QTcpSocket::disconnected, this, [this] {
        if (m_done)
            return;
        printNote(QStringLiteral("%1 ended the connection before it answered").arg(m_target));
        m_done = true;
        finish(ExitConnectionLost);
    });
    connect(m_socket, mvqtSocketErrorSignal(), this, &PeerCallCommand::socketError);
}

void PeerCallCommand::start(const QString &host, quint16 port)
{
    m_target = describe(host, port);
    m_timer->start(ConnectTimeoutMs);
    m_socket->connectToHost(host, port);
}

// Sends the greeting but not yet the call, which handle() sends once the peer's greeting shows
// that it answers calls. Restarting the timer replaces what is left of the connect limit with the
// shorter greeting limit.
void PeerCallCommand::opened()
{
    m_open = true;
    QVariantMap features;
    features.insert(MvQtCallProtocol::callsFeature(), true);
    QByteArray hello;
    QString error;
    encodeMessage(MvQtCallProtocol::helloName(), {MvQtCallProtocol::Version, features}, &hello, &error);
    m_socket->write(hello);
    m_timer->start(GreetingTimeoutMs);
}

void PeerCallCommand::readFrames()
{
    m_reader.append(m_socket->readAll());
    PeerFrame frame;
    // m_done is tested before each frame because handle() may have finished the command with the
    // previous one; whatever was received after the answer is left unread.
    while (!m_done && m_reader.next(&frame)) {
        if (frame.invalid) {
            printNote(QStringLiteral("%1 sent an invalid frame").arg(m_target));
            m_done = true;
            finish(ExitInvalidFrame);
            return;
        }
        handle(frame);
    }
}

// Works in two steps. The first frame must be a greeting that offers calls, and it triggers the
// call; each later frame is looked at only if it carries this call's id. Other messages the peer
// sends in between are passed over silently.
void PeerCallCommand::handle(const PeerFrame &frame)
{
    if (!m_greeted) {
        // The features are the second value, as in the greeting that opened() sends. A missing
        // value or key converts to an empty map and then to false, so a short greeting counts as
        // offering no calls.
        const bool speaks = frame.name == MvQtCallProtocol::helloName() &&
            frame.values.value(1).toMap().value(MvQtCallProtocol::callsFeature()).toBool();
        if (!speaks) {
            reject(MvQtCallProtocol::unsupportedError(),
                   QStringLiteral("the peer answers no calls (an element of Morvane 2.0 or 2.1)"));
            return;
        }
        m_greeted = true;
        // The id goes in front of the caller's arguments: 5 and "a" are sent as 1, 5, "a". Replies
        // bring the same id back as their first value.
        QVariantList values {CallId};
        values += m_arguments;
        QByteArray call;
        QString error;
        if (!encodeMessage(MvQtCallProtocol::callPrefix() + m_name, values, &call, &error)) {
            printNote(QStringLiteral("not sent: %1").arg(error));
            m_done = true;
            finish(ExitBadJson);
            return;
        }
        m_socket->write(call);
        // A limit of zero or less means waiting without end. The timer must then be stopped, or
        // the greeting limit still running would reject the call.
        if (m_timeoutMs > 0)
            m_timer->start(m_timeoutMs);
        else
            m_timer->stop();
        return;
    }
    qint32 id = 0;
    if (!MvQtCallProtocol::readCallId(frame.values.value(0), &id) || id != CallId)
        return;
    if (frame.name == MvQtCallProtocol::replyName()) {
        m_done = true;
        m_timer->stop();
        // A reply without a second value yields an invalid QVariant, which is printed as null so
        // that every successful call prints a result line.
        const QVariant result = frame.values.value(1);
        printLine(result.isValid() ? PeerJson::write(result, m_options.form) : QByteArray("null"));
        m_socket->disconnectFromHost();
        finish(ExitOk);
    } else if (frame.name == MvQtCallProtocol::errorName()) {
        reject(frame.values.value(1).toString(), frame.values.value(2).toString());
    }
}

// Common end for errors sent by the peer and for those found here, such as a timeout or a missing
// greeting. m_done is set before the disconnect, because the disconnected() handler would
// otherwise report a lost connection and set its exit code first.
void PeerCallCommand::reject(const QString &code, const QString &message)
{
    m_done = true;
    m_timer->stop();
    printLine("{\"code\": " + PeerJson::writeString(code) + ", \"message\": " + PeerJson::writeString(message) + '}');
    printNote(QStringLiteral("call rejected: %1: %2").arg(code, message));
    m_socket->disconnectFromHost();
    finish(ExitCallRejected);
}

void PeerCallCommand::socketError()
{
    if (m_done || m_socket->error() == QAbstractSocket::RemoteHostClosedError)
        return; // disconnected() follows
    m_done = true;
    m_timer->stop();
    printNote(QStringLiteral("%1 %2: %3")
                  .arg(m_open ? QStringLiteral("lost the connection to") : QStringLiteral("cannot connect to"),
                       m_target, m_socket->errorString()));
    finish(m_open ? ExitConnectionLost : ExitConnectionRefused);
}

// ---- listen ----

PeerListenCommand::PeerListenCommand(const PeerOptions &options, QObject *parent)
    : PeerCommand(options, parent)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &PeerListenCommand::accept);
}

// Stdin is opened only after listening has succeeded. Port 0 lets the system choose a port, which
// is why the note on success asks the server for the real one. finished() is not connected, so the
// end of stdin does not stop the server.
bool PeerListenCommand::start(const QHostAddress &address, quint16 port)
{
    if (!m_server->listen(address, port)) {
        printNote(
            QStringLiteral("cannot listen on %1: %2").arg(describe(address.toString(), port), m_server->errorString()));
        return false;
    }
    printNote(QStringLiteral("listening on %1").arg(describe(address.toString(), m_server->serverPort())));
    PeerStdinLines *input = readStdin();
    connect(input, &PeerStdinLines::lineRead, this, &PeerListenCommand::sendLine);
    return true;
}

void PeerListenCommand::accept()
{
    // One newConnection() may stand for several waiting connections, so the queue is emptied. Each
    // client gets its own reader, because partial frames of different clients must not be mixed,
    // and an id that is not used again after it leaves.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        auto *client = new Client;
        client->id = ++m_lastId;
        m_clients.insert(socket, client);
        printNote(QStringLiteral("client %1 connected from %2").arg(client->id).arg(peerOf(socket)));
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrames(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { gone(socket); });
    }
}

void PeerListenCommand::readFrames(QTcpSocket *socket)
{
    Client *client = m_clients.value(socket);
    if (!client)
        return;
    client->reader.append(socket->readAll());
    const QByteArray prefix = "\"client\": " + QByteArray::number(client->id) + ", ";
    PeerFrame frame;
    while (client->reader.next(&frame)) {
        if (frame.invalid) {
            printNote(QStringLiteral("invalid frame from client %1 (%2); disconnecting it")
                          .arg(client->id)
                          .arg(QString::fromLatin1(frame.bytes.left(64).toHex())));
            // abort() emits disconnected() during the call, and gone() then deletes the client
            // together with the reader this loop uses. Nothing may touch either one afterwards,
            // hence the return.
            socket->abort();
            return;
        }
        printLine(frameLine(prefix, frame, m_options));
    }
}

// take() removes the entry before the client is deleted, so a repeated call finds nothing and
// returns. The socket is still emitting its signal here and may only be deleted later, from the
// event loop.
void PeerListenCommand::gone(QTcpSocket *socket)
{
    Client *client = m_clients.take(socket);
    if (!client)
        return;
    printNote(QStringLiteral("client %1 disconnected").arg(client->id));
    delete client;
    socket->deleteLater();
}

// The line is encoded once and the same frame goes to each client. A line that fails to parse is
// reported even when no client is connected.
void PeerListenCommand::sendLine(const QString &line)
{
    QByteArray frame;
    if (!frameFromLine(line, &frame))
        return;
    const QList<QTcpSocket *> sockets = m_clients.keys();
    if (sockets.isEmpty())
        printNote(QStringLiteral("no client to send to"));
    for (QTcpSocket *socket : sockets)
        socket->write(frame);
}

// ---- watch ----

PeerWatchCommand::PeerWatchCommand(const PeerOptions &options, QObject *parent)
    : PeerCommand(options, parent)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &PeerWatchCommand::accept);
}

bool PeerWatchCommand::start(const QHostAddress &address, quint16 port, const QString &host, quint16 hostPort)
{
    m_host = host;
    m_hostPort = hostPort;
    if (!m_server->listen(address, port)) {
        printNote(
            QStringLiteral("cannot listen on %1: %2").arg(describe(address.toString(), port), m_server->errorString()));
        return false;
    }
    printNote(QStringLiteral("listening on %1, relaying to %2")
                  .arg(describe(address.toString(), m_server->serverPort()), describe(host, hostPort)));
    return true;
}

// Each accepted client gets a Pair with its own connection to the host. The pair has no owner
// besides the handlers that capture its pointer, so release() must cut a socket's connections
// before the pair is deleted. connectToHost() comes last, when all handlers are in place.
void PeerWatchCommand::accept()
{
    while (QTcpSocket *client = m_server->nextPendingConnection()) {
        auto *pair = new Pair;
        pair->id = ++m_lastId;
        pair->client = client;
        pair->server = new QTcpSocket(this);
        printNote(QStringLiteral("client %1 connected from %2").arg(pair->id).arg(peerOf(client)));
        QTcpSocket *server = pair->server;
        connect(client, &QTcpSocket::readyRead, this, [this, pair] { relay(pair, true); });
        connect(server, &QTcpSocket::readyRead, this, [this, pair] { relay(pair, false); });
        connect(server, &QTcpSocket::connected, this, [this, pair] { serverOpened(pair); });
        connect(server, mvqtSocketErrorSignal(), this, [this, pair] { serverFailed(pair); });
        connect(client, &QTcpSocket::disconnected, this, [this, pair] { closed(pair, true); });
        connect(server, &QTcpSocket::disconnected, this, [this, pair] { closed(pair, false); });
        server->connectToHost(m_host, m_hostPort);
    }
}

// Reads from one side, passes the bytes to the other and only then decodes them for printing, so
// forwarding does not depend on whether they form valid frames. Client bytes that arrive before
// the host connection is open are kept in order in pair->waiting.
void PeerWatchCommand::relay(Pair *pair, bool fromClient)
{
    QTcpSocket *source = fromClient ? pair->client.data() : pair->server.data();
    QTcpSocket *target = fromClient ? pair->server.data() : pair->client.data();
    if (!source)
        return;
    const QByteArray bytes = source->readAll();
    if (fromClient && !pair->serverOpen)
        pair->waiting += bytes;
    else if (target)
        target->write(bytes);
    show(pair, fromClient, bytes);
    // Last: dropping a side may take the pair with it.
    dropIfOverLimit(pair, !fromClient);
}

void PeerWatchCommand::show(Pair *pair, bool fromClient, const QByteArray &bytes)
{
    PeerFrameReader &reader = fromClient ? pair->fromClient : pair->fromServer;
    const QByteArray side = fromClient ? "client" : "server";
    reader.append(bytes);
    const QByteArray prefix = "\"client\": " + QByteArray::number(pair->id) + ", \"from\": \"" + side + "\", ";
    PeerFrame frame;
    while (reader.next(&frame)) {
        if (frame.invalid) {
            // The relay stays transparent; only the printing stops.
            printNote(QStringLiteral("client %1: invalid frame from the %2 (%3); that direction is no longer decoded")
                          .arg(pair->id)
                          .arg(QString::fromLatin1(side), QString::fromLatin1(frame.bytes.left(64).toHex())));
            return;
        }
        printLine(frameLine(prefix, frame, m_options));
    }
}

// From now on relay() writes directly to the server. The kept bytes are written here first, so
// nothing that arrives later can overtake them.
void PeerWatchCommand::serverOpened(Pair *pair)
{
    pair->serverOpen = true;
    if (!pair->waiting.isEmpty())
        pair->server->write(pair->waiting);
    pair->waiting.clear();
}

void PeerWatchCommand::serverFailed(Pair *pair)
{
    if (pair->serverOpen || !pair->server)
        return; // an open connection that ends is handled by closed()
    printNote(QStringLiteral("client %1: cannot connect to %2: %3; dropping the client")
                  .arg(pair->id)
                  .arg(describe(m_host, m_hostPort), pair->server->errorString()));
    // Cuts the failed socket off from the pair, since it lives on until the event loop deletes it.
    // With the server pointer cleared, the client's own disconnect then finds no other side in
    // release(), which deletes the pair.
    disconnect(pair->server, nullptr, this, nullptr);
    pair->server->deleteLater();
    pair->server = nullptr;
    if (pair->client)
        pair->client->disconnectFromHost();
}

void PeerWatchCommand::closed(Pair *pair, bool clientSide)
{
    printNote(QStringLiteral("client %1: the %2 ended the connection")
                  .arg(pair->id)
                  .arg(clientSide ? QStringLiteral("client") : QStringLiteral("server")));
    release(pair, clientSide);
}

// A side that reads slower than the other writes would make the relay hold
// everything the other side sends; as an element with its send buffer, the
// relay holds at most the limit for it and then drops it.
void PeerWatchCommand::dropIfOverLimit(Pair *pair, bool clientSide)
{
    QTcpSocket *socket = clientSide ? pair->client.data() : pair->server.data();
    qint64 held = 0;
    // Before the server connection opens, the bytes wait in the pair and not in a socket, so they
    // are counted there. Holding exactly the limit is still allowed; one byte more drops the side.
    if (!clientSide && !pair->serverOpen)
        held = pair->waiting.size(); // the server has not answered yet
    else if (socket)
        held = socket->bytesToWrite();
    if (held <= MvQtLimits::DefaultSendBufferLimit)
        return;
    const QString side = clientSide ? QStringLiteral("client") : QStringLiteral("server");
    printNote(QStringLiteral("client %1: the %2 does not read what is sent to it: more than %3 bytes wait for it; "
                             "dropping it")
                  .arg(pair->id)
                  .arg(side)
                  .arg(MvQtLimits::DefaultSendBufferLimit));
    if (socket) {
        // The handlers are removed before abort(), which would otherwise run closed() during the
        // call. That could delete the pair while this method still needs it; release() is called
        // once, below, instead.
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
    }
    pair->waiting.clear();
    release(pair, clientSide);
}

// Runs once for each side that ends. The first call clears its own pointer and asks the other side
// to close; when that one disconnects, closed() leads back here, finds no other side and deletes
// the pair. Callers must not use the pair afterwards.
void PeerWatchCommand::release(Pair *pair, bool clientSide)
{
    QPointer<QTcpSocket> &gone = clientSide ? pair->client : pair->server;
    QPointer<QTcpSocket> &other = clientSide ? pair->server : pair->client;
    // Nothing it still emits may reach the pair, which goes with the last socket.
    if (gone) {
        disconnect(gone, nullptr, this, nullptr);
        gone->deleteLater();
    }
    gone = nullptr;
    if (other) {
        // What is still on its way to the other side is written first.
        other->disconnectFromHost();
        return;
    }
    delete pair;
}

// ---- decode ----

namespace {

// Hex text: blanks and line breaks between the digits, "#" comment lines,
// and an optional ">" (client to server) or "<" (server to client) in front
// of a line, as in the golden frames of the tests.
bool readHexText(const QByteArray &text, QByteArray *bytes, QVector<QPair<int, QByteArray>> *sides)
{
    const QList<QByteArray> lines = text.split('\n');
    for (QByteArray line : lines) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        if (line.startsWith('>') || line.startsWith('<')) {
            sides->append(qMakePair(bytes->size(), QByteArray(line.startsWith('>') ? "client" : "server")));
            line = line.mid(1);
        }
        QByteArray digits;
        for (const char c : qAsConst(line)) {
            if (QChar::fromLatin1(c).isSpace())
                continue;
            // The cast is needed because isxdigit() is undefined for negative values, which bytes
            // above 127 have where char is signed.
            if (!std::isxdigit(static_cast<unsigned char>(c)))
                return false;
            digits += c;
        }
        if (digits.size() % 2 != 0)
            return false;
        *bytes += QByteArray::fromHex(digits);
    }
    return true;
}

// The marks are in rising order, so the last one at or before the offset wins. With client at 0
// and server at 12, a frame at 5 is from the client and one at 12 from the server. A frame belongs
// to the side on which it starts; without marks there is no prefix.
QByteArray sidePrefix(const QVector<QPair<int, QByteArray>> &sides, int offset)
{
    QByteArray side;
    for (const auto &mark : sides) {
        if (mark.first <= offset)
            side = mark.second;
    }
    return side.isEmpty() ? QByteArray() : "\"from\": \"" + side + "\", ";
}

} // namespace

// Decodes synchronously, without the event loop, and returns the exit code itself. Frames ahead of
// a broken one are still printed before it fails.
int peerDecode(const QString &path, const PeerOptions &options)
{
    QFile file;
    const bool fromStdin = path.isEmpty() || path == QLatin1String("-");
    const bool opened =
        fromStdin ? file.open(stdin, QIODevice::ReadOnly) : (file.setFileName(path), file.open(QIODevice::ReadOnly));
    if (!opened) {
        printNote(
            QStringLiteral("cannot read %1: %2").arg(fromStdin ? QStringLiteral("stdin") : path, file.errorString()));
        return ExitInputError;
    }
    const QByteArray content = file.readAll();
    QByteArray bytes;
    QVector<QPair<int, QByteArray>> sides;
    if (!readHexText(content, &bytes, &sides)) {
        // Replaces whatever was decoded before the text turned out not to be hex. The marks go
        // too, since their offsets refer to those discarded bytes.
        bytes = content; // not hex text: the raw bytes of a capture
        sides.clear();
    }

    PeerFrameReader reader;
    reader.append(bytes);
    int offset = 0;
    PeerFrame frame;
    while (reader.next(&frame)) {
        if (frame.invalid) {
            printNote(QStringLiteral("invalid frame at byte %1 (%2)")
                          .arg(offset)
                          .arg(QString::fromLatin1(frame.bytes.left(64).toHex())));
            return ExitInvalidFrame;
        }
        printLine(frameLine(sidePrefix(sides, offset), frame, options));
        // Keeps the offset at the start of the next frame, which both the side lookup and the
        // error notes rely on.
        offset += frame.bytes.size();
    }
    if (reader.pending() > 0) {
        printNote(QStringLiteral("the last %1 bytes, from byte %2 on, are not a whole frame")
                      .arg(reader.pending())
                      .arg(offset));
        return ExitInvalidFrame;
    }
    return ExitOk;
}

// Writes host and port only on success. For "[::1]:7755" the last colon is at index 5, the name
// "[::1]" loses its brackets and the port is 7755; "::1:7755" is refused because it could be split
// in more than one way.
bool peerSplitTarget(const QString &text, QString *host, quint16 *port)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    // Covers both a missing colon (-1) and an empty host as in ":7755" (0).
    if (colon <= 0)
        return false;
    QString name = text.left(colon);
    if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
        name = name.mid(1, name.size() - 2);
    else if (name.contains(QLatin1Char(':')))
        return false; // an IPv6 address needs its brackets
    bool ok = false;
    const uint number = text.midRef(colon + 1).toUInt(&ok);
    // toUInt() accepts numbers beyond the range of a port, so 70000 has to be refused before the
    // cast would wrap it to 4464. The name can still be empty here, as in "[]:80".
    if (!ok || number == 0 || number > 65535 || name.isEmpty())
        return false;
    *host = name;
    *port = quint16(number);
    return true;
}
