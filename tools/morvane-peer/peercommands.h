// SPDX-License-Identifier: BSD-3-Clause
#ifndef PEERCOMMANDS_H
#define PEERCOMMANDS_H

#include "peerwire.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtNetwork/QHostAddress>

QT_BEGIN_NAMESPACE
class QSocketNotifier;
class QTcpServer;
class QTcpSocket;
class QTimer;
QT_END_NAMESPACE

// The longest input line, without its line break: the hex of any value that
// fits in a frame fits in a line.
constexpr int MaximumLineSize = int(2 * MvQtAbstractSignalSerializer::MaximumFrameSize);

// Standard input, one line at a time, read from the event loop. A line over
// MaximumLineSize is skipped up to its line break as it arrives, so that
// input of any length costs time in proportion and memory within the limit.
class PeerStdinLines : public QObject
{
    Q_OBJECT
public:
    explicit PeerStdinLines(QObject *parent = nullptr);

Q_SIGNALS:
    void lineRead(const QString &line);
    // lineNumber counts from 1, blank lines included.
    void lineTooLong(qint64 lineNumber);
    void finished();

private:
    void readMore();
    void take(const char *bytes, int size);
    void endLine();

    QSocketNotifier *m_notifier;
    QByteArray m_partial;
    qint64 m_lineNumber = 1;
    bool m_skipping = false;
};

// What every command has: options, and one way to end with an exit code.
class PeerCommand : public QObject
{
    Q_OBJECT
public:
    explicit PeerCommand(const PeerOptions &options, QObject *parent = nullptr);

protected:
    void finish(int code);
    // Standard input, whose over-long lines are reported and remembered.
    PeerStdinLines *readStdin();
    // Parses one input line into a frame; a bad line is reported and remembered.
    bool frameFromLine(const QString &line, QByteArray *frame);
    // The exit code that the first bad input line asks for, once input is done.
    int inputExitCode() const { return m_inputFailure; }

    PeerOptions m_options;

private:
    void inputFailed(int code);

    int m_inputFailure = ExitOk;
    bool m_finished = false;
};

// connect HOST:PORT: a client that prints what arrives and sends stdin's lines.
class PeerConnectCommand : public PeerCommand
{
    Q_OBJECT
public:
    PeerConnectCommand(const PeerOptions &options, int lingerMs, QObject *parent = nullptr);
    void start(const QString &host, quint16 port);

private:
    void connected();
    void readFrames();
    void lost();
    void socketError();
    void inputEnded();
    void sendLine(const QString &line);
    void closeWhenWritten();

    QTcpSocket *m_socket;
    QTimer *m_connectTimer;
    PeerFrameReader m_reader;
    QString m_target;
    int m_lingerMs;
    bool m_open = false;
    bool m_closing = false;
};

// send HOST:PORT NAME [VALUE...]: one frame, then a clean close.
class PeerSendCommand : public PeerCommand
{
    Q_OBJECT
public:
    PeerSendCommand(const PeerOptions &options, const QByteArray &frame, QObject *parent = nullptr);
    void start(const QString &host, quint16 port);

private:
    void socketError();
    void written();

    QTcpSocket *m_socket;
    QTimer *m_connectTimer;
    QByteArray m_frame;
    QString m_target;
    bool m_open = false;
    bool m_sent = false;
};

// call HOST:PORT NAME [VALUE...]: greets, makes one call and prints its
// result, or the error that rejected it.
class PeerCallCommand : public PeerCommand
{
    Q_OBJECT
public:
    PeerCallCommand(const PeerOptions &options, const QString &name, const QVariantList &arguments, int timeoutMs,
                    QObject *parent = nullptr);
    void start(const QString &host, quint16 port);

private:
    void opened();
    void readFrames();
    void handle(const PeerFrame &frame);
    void reject(const QString &code, const QString &message);
    void socketError();

    QTcpSocket *m_socket;
    QTimer *m_timer;
    PeerFrameReader m_reader;
    QString m_name;
    QVariantList m_arguments;
    QString m_target;
    int m_timeoutMs;
    bool m_open = false;
    bool m_greeted = false;
    bool m_done = false;
};

// listen PORT: a server that prints what every client sends and sends
// stdin's lines to all of them.
class PeerListenCommand : public PeerCommand
{
    Q_OBJECT
public:
    explicit PeerListenCommand(const PeerOptions &options, QObject *parent = nullptr);
    bool start(const QHostAddress &address, quint16 port);

private:
    struct Client
    {
        quint64 id = 0;
        PeerFrameReader reader;
    };
    void accept();
    void readFrames(QTcpSocket *socket);
    void gone(QTcpSocket *socket);
    void sendLine(const QString &line);

    QTcpServer *m_server;
    QHash<QTcpSocket *, Client *> m_clients;
    quint64 m_lastId = 0;
};

// watch LISTEN_PORT HOST:PORT: a relay that passes every byte on unchanged
// and prints the frames of both directions.
class PeerWatchCommand : public PeerCommand
{
    Q_OBJECT
public:
    explicit PeerWatchCommand(const PeerOptions &options, QObject *parent = nullptr);
    bool start(const QHostAddress &address, quint16 port, const QString &host, quint16 hostPort);

private:
    struct Pair
    {
        quint64 id = 0;
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> server;
        QByteArray waiting; // from the client, before the server answered
        PeerFrameReader fromClient;
        PeerFrameReader fromServer;
        bool serverOpen = false;
    };
    void accept();
    void relay(Pair *pair, bool fromClient);
    void show(Pair *pair, bool fromClient, const QByteArray &bytes);
    void serverOpened(Pair *pair);
    void serverFailed(Pair *pair);
    void closed(Pair *pair, bool clientSide);
    void dropIfOverLimit(Pair *pair, bool clientSide);
    void release(Pair *pair, bool clientSide);

    QTcpServer *m_server;
    QString m_host;
    quint16 m_hostPort = 0;
    quint64 m_lastId = 0;
};

// decode [FILE]: the frames of a file or of stdin, raw bytes or hex text.
int peerDecode(const QString &path, const PeerOptions &options);

// Splits HOST:PORT ("[::1]:7755" for IPv6); false when it does not parse.
bool peerSplitTarget(const QString &text, QString *host, quint16 *port);

#endif // PEERCOMMANDS_H
