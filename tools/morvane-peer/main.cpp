// SPDX-License-Identifier: BSD-3-Clause
// morvane-peer: talks to Morvane applications from a terminal or a script.
// It decodes with the library's own serializer and value loader, so what it
// shows and refuses is what an element would read and refuse.

#include "peercommands.h"

#include "service/mvqtcallprotocol.h"

#include <QtCore/QCoreApplication>

#include <cstdio>

namespace {

// Printed after Options by --help. The limits and exit codes in it are plain text, so a change to
// one of them in the code has to be repeated here.
const char Usage[] = R"(Commands:
  listen [--bind ADDR] PORT       Be a server on ADDR (default 127.0.0.1) and
                                  PORT (0: any free port, printed on stderr).
                                  Prints every frame a client sends as
                                  {"client": ID, "name": ..., "values": [...]};
                                  lines on stdin go to every client.
  connect HOST:PORT               Be a client. Prints every frame that
                                  arrives as {"name": ..., "values": [...]},
                                  sends every line read from stdin; ends
                                  --wait ms after stdin ends.
  send HOST:PORT NAME [VALUE...]  Send one message, each VALUE a JSON text,
                                  then close the connection.
  call HOST:PORT NAME [VALUE...]  Call the function NAME of a Morvane 2.2
                                  endpoint with the VALUEs (at most seven)
                                  and print its result as JSON (null for
                                  none), or {"code": ..., "message": ...}
                                  when the call is rejected (exit code 7).
  watch [--bind ADDR] LISTEN_PORT HOST:PORT
                                  Relay between clients that connect to
                                  LISTEN_PORT and the server HOST:PORT,
                                  unchanged, printing both directions with
                                  "client": ID, "from": "client"|"server".
  decode [FILE]                   Decode the frames of FILE (or stdin): raw
                                  bytes, or hex text with "#" comment lines.

Input lines: {"name": "hello", "values": ["me", 3]} or hello "me" 3.
JSON integers become int (qlonglong beyond 32 bits), other numbers double,
texts QString, arrays QVariantList, objects QVariantMap, null an invalid
value (which ends a message's values). With --typed every value, in and out,
is {"<Qt type>": value}: {"int": 1}, {"double": 1.0}, {"QColor": "#ffff0000"},
{"QPointF": [1.0, 2.0]}, and any other type the hex of its QDataStream bytes;
without it the output tags only what JSON would lose.

Limits, the same as an element's:
  An input line holds at most 32 MiB (33554432 bytes, line break not
  counted); a longer one is skipped, with a note, and not sent.
  A frame body holds at most 16 MiB (16777216 bytes), in and out.
  The hex bytes of a --typed value are read as an element reads a value
  from a frame: a container whose count the bytes cannot hold, nesting over
  64, over 100000 values or 1500 map entries, a type an element refuses
  (QEasingCurve, CBOR and JSON values, most QtGui types) or a time zone the
  system does not offer make the value refused.
  watch holds at most 64 MiB (67108864 bytes) for a side that does not read
  what the other sends; beyond that it drops that side, with a note, and
  closes the other.

Exit codes:
  0  done
  1  the file or stdin cannot be read
  2  usage error
  3  bad JSON, an input line over 32 MiB, or a message that cannot be sent
     (over 8 values, over 16 MiB)
  4  connection refused, host not found, timed out, or port not available
  5  connection lost: the peer or the network ended it
  6  invalid frame: bytes that an element would refuse, in a frame or in a
     --typed value, or a cut-off frame
  7  call: the call was rejected (its error, a timeout, or a peer that
     answers no calls)
connect skips a bad input line, goes on, and ends with the code of the
first one; listen skips it too.
)";

// Returns the exit code, so that a caller can report and end in one statement. Writes to stderr,
// which keeps stdout free for results.
int usageError(const QString &message)
{
    std::fprintf(stderr, "morvane-peer: %s (see --help)\n", qPrintable(message));
    return ExitUsage;
}

// True for 0 to 65535. *port is written in either case, so it counts only on true: "70000" leaves
// 4464 there and returns false, "abc" leaves 0. Port 0 passes, as listen takes it for any free
// port.
bool readPort(const QString &text, quint16 *port)
{
    bool ok = false;
    const uint number = text.toUInt(&ok);
    *port = quint16(number);
    return ok && number <= 65535;
}

// args.at(0) is the command word itself, so one PORT makes two entries; the other run functions
// count the same way. The exit code is whatever the command passes to the event loop when it ends.
int runListen(const QStringList &args, const QHostAddress &bind, const PeerOptions &options)
{
    quint16 port = 0;
    if (args.size() != 2 || !readPort(args.at(1), &port))
        return usageError(QStringLiteral("listen takes one PORT"));
    // Lives on the stack until exec() returns, so it outlasts every event it handles.
    PeerListenCommand command(options);
    // Without a listening port no event would ever end the loop, so it is not entered.
    if (!command.start(bind, port))
        return ExitConnectionRefused;
    return QCoreApplication::exec();
}

int runWatch(const QStringList &args, const QHostAddress &bind, const PeerOptions &options)
{
    quint16 port = 0;
    QString host;
    quint16 hostPort = 0;
    // The size test comes first because at() must not be called beyond the end of the list.
    if (args.size() != 3 || !readPort(args.at(1), &port) || !peerSplitTarget(args.at(2), &host, &hostPort))
        return usageError(QStringLiteral("watch takes LISTEN_PORT HOST:PORT"));
    PeerWatchCommand command(options);
    if (!command.start(bind, port, host, hostPort))
        return ExitConnectionRefused;
    return QCoreApplication::exec();
}

int runConnect(const QStringList &args, int lingerMs, const PeerOptions &options)
{
    QString host;
    quint16 port = 0;
    if (args.size() != 2 || !peerSplitTarget(args.at(1), &host, &port))
        return usageError(QStringLiteral("connect takes HOST:PORT"));
    PeerConnectCommand command(options, lingerMs);
    // Unlike a server's start(), this yields no result to test here; the outcome of connecting
    // arrives as the code that exec() returns.
    command.start(host, port);
    return QCoreApplication::exec();
}

// The VALUE arguments from index 3 on; ExitOk, or the code to end with.
int readValueArguments(const QStringList &args, const PeerOptions &options, QVariantList *values)
{
    // Stops at the first bad value, leaving the earlier ones in *values; callers then give up
    // without using them. Indexes 0 to 2 are the command, the target and NAME.
    for (int i = 3; i < args.size(); ++i) {
        QVariant value;
        PeerJson::Error error;
        if (!PeerJson::readValue(args.at(i), options.form, &value, &error)) {
            printNote(QStringLiteral("value %1 is %2: %3: %4")
                          .arg(i - 2)
                          .arg(error.refused ? QStringLiteral("refused") : QStringLiteral("not JSON"), error.message,
                               PeerJson::shortened(args.at(i))));
            // Text that is not JSON and a value that an element would refuse are different errors
            // to a script, so they get different codes.
            return error.refused ? ExitInvalidFrame : ExitBadJson;
        }
        values->append(value);
    }
    return ExitOk;
}

// Checks the name, the values and their number before it connects, so a call that cannot be made
// never reaches the peer.
int runCall(const QStringList &args, int timeoutMs, const PeerOptions &options)
{
    QString host;
    quint16 port = 0;
    if (args.size() < 3 || !peerSplitTarget(args.at(1), &host, &port))
        return usageError(QStringLiteral("call takes HOST:PORT NAME [VALUE...]"));
    const QString &name = args.at(2);
    // Names that the call protocol keeps for itself are refused, since the peer could not tell
    // them from its own messages.
    if (name.isEmpty() || MvQtCallProtocol::isProtocolName(name))
        return usageError(QStringLiteral("call takes a NAME that does not start with \"@\""));
    QVariantList values;
    // Relies on ExitOk being 0: any other code ends the command here, after readValueArguments()
    // has printed the reason.
    if (const int code = readValueArguments(args, options, &values))
        return code;
    if (values.size() > MvQtCallProtocol::MaximumArguments) {
        printNote(QStringLiteral("not sent: a call carries at most %1 values, not %2")
                      .arg(MvQtCallProtocol::MaximumArguments)
                      .arg(values.size()));
        return ExitBadJson;
    }
    PeerCallCommand command(options, name, values, timeoutMs);
    command.start(host, port);
    return QCoreApplication::exec();
}

// Encodes the whole message before it connects, so one that is too large or has too many values
// opens no connection.
int runSend(const QStringList &args, const PeerOptions &options)
{
    QString host;
    quint16 port = 0;
    if (args.size() < 3 || !peerSplitTarget(args.at(1), &host, &port))
        return usageError(QStringLiteral("send takes HOST:PORT NAME [VALUE...]"));
    QVariantList values;
    if (const int code = readValueArguments(args, options, &values))
        return code;
    QByteArray frame;
    QString error;
    if (!encodeMessage(args.at(2), values, &frame, &error)) {
        printNote(QStringLiteral("not sent: %1").arg(error));
        return ExitBadJson;
    }
    // Gets the finished frame, so nothing about the message can fail once the connection is open.
    PeerSendCommand command(options, frame);
    command.start(host, port);
    return QCoreApplication::exec();
}

// The options that every command shares. Written by hand rather than with
// QCommandLineParser, which takes a negative number value for an option.
struct CommandLine
{
    bool help = false;
    PeerOptions options;
    // Kept as text, like wait and timeout below. main() converts and checks all three, so a
    // default takes the same path as a value the user gave.
    QString bind = QStringLiteral("127.0.0.1");
    QString wait = QStringLiteral("0");
    QString timeout = QStringLiteral("30000");
    // What is left after the options, in order, with the command word first. Options may stand
    // before, between or after these.
    QStringList args;
    // Set by the first mistake, which also ends the parsing.
    QString error;
};

// Expects an argument that starts with "-" and looks at the character after it: "-5" and "-.5" are
// numbers, "-x" is not. "-1abc" passes too and is left for the JSON reader to refuse.
bool looksLikeNumber(const QString &arg)
{
    return arg.size() > 1 && (arg.at(1).isDigit() || arg.at(1) == QLatin1Char('.'));
}

CommandLine parseCommandLine(const QStringList &arguments)
{
    CommandLine line;
    bool optionsEnded = false;
    // Index 0 is the program's own name.
    for (int i = 1; i < arguments.size(); ++i) {
        const QString arg = arguments.at(i);
        // A lone "-" is an ordinary argument, and so is everything after "--".
        if (optionsEnded || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-") || looksLikeNumber(arg)) {
            line.args.append(arg);
            continue;
        }
        // "--bind=::1" splits into "--bind" and "::1". Without "=" the option is the whole
        // argument.
        const int equals = arg.indexOf(QLatin1Char('='));
        const QString option = equals < 0 ? arg : arg.left(equals);
        // Takes the text after "=" or else the next argument, moving the loop's own index past it.
        // That argument is taken even if it starts with "-": "--wait -5" stores "-5", which main()
        // then refuses as negative.
        auto value = [&](QString *target) {
            if (equals >= 0)
                *target = arg.mid(equals + 1);
            else if (i + 1 < arguments.size())
                *target = arguments.at(++i);
            else
                line.error = QStringLiteral("%1 needs a value").arg(option);
        };
        // Options without a value are compared with the whole argument, so "--typed=x" is reported
        // as unknown instead of losing the "x". If an option is repeated, the last one counts.
        if (arg == QLatin1String("--"))
            optionsEnded = true;
        else if (arg == QLatin1String("-h") || arg == QLatin1String("--help"))
            line.help = true;
        else if (arg == QLatin1String("--typed"))
            line.options.form = PeerJson::Typed;
        else if (arg == QLatin1String("--frames"))
            line.options.showFrames = true;
        else if (option == QLatin1String("--bind"))
            value(&line.bind);
        else if (option == QLatin1String("--wait"))
            value(&line.wait);
        else if (option == QLatin1String("--timeout"))
            value(&line.timeout);
        else
            line.error = QStringLiteral("unknown option %1").arg(arg);
        if (!line.error.isEmpty())
            break;
    }
    return line;
}

// Printed before Usage. The defaults named here repeat those in CommandLine and have to be kept
// equal to them.
const char Options[] = R"(Usage: morvane-peer [options] COMMAND ...
Talks to Morvane applications over TCP, decoding with Morvane's own decoder.

Options:
  -h, --help     Shows this help.
  --typed        Every value, in and out, as {"<Qt type>": value}.
  --frames       Adds each frame's bytes, in hex, as "frame".
  --bind ADDR    Address to listen on (listen, watch; default 127.0.0.1).
  --wait MS      connect: how long to go on after stdin ends (default 0).
  --timeout MS   call: how long to wait for the answer (default 30000;
                 0 waits for ever).
  --             Ends the options (for a value such as -x).

)";

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("morvane-peer"));
    // The decoder's warnings say why a frame is refused; one line each.
    qSetMessagePattern(QStringLiteral("morvane-peer: %{message}"));

    // Uses Qt's list, not argv, so the arguments are already decoded to QString.
    const CommandLine line = parseCommandLine(QCoreApplication::arguments());
    // Comes before the help, so "--help --bogus" is a usage error.
    if (!line.error.isEmpty())
        return usageError(line.error);
    if (line.help) {
        std::printf("%s%s", Options, Usage);
        return ExitOk;
    }
    // Parses numeric addresses and looks up no names: "localhost" gives a null address and is
    // refused. Checked for every command, even one that does not listen.
    const QHostAddress address(line.bind);
    if (address.isNull())
        return usageError(QStringLiteral("--bind takes an IPv4 or IPv6 address, not %1").arg(line.bind));
    bool ok = false;
    // toInt() yields 0 for bad text, which would pass as a valid time, so ok has to be tested too.
    // Each conversion sets it anew.
    const int lingerMs = line.wait.toInt(&ok);
    if (!ok || lingerMs < 0)
        return usageError(QStringLiteral("--wait takes a number of milliseconds"));
    const int timeoutMs = line.timeout.toInt(&ok);
    if (!ok || timeoutMs < 0)
        return usageError(QStringLiteral("--timeout takes a number of milliseconds"));

    const QStringList &args = line.args;
    const PeerOptions &options = line.options;
    // value() gives an empty string for an empty list, where at(0) would be out of range. The
    // empty command matches none below and ends as "no command given".
    const QString command = args.value(0);
    if (command == QLatin1String("listen"))
        return runListen(args, address, options);
    if (command == QLatin1String("watch"))
        return runWatch(args, address, options);
    if (command == QLatin1String("connect"))
        return runConnect(args, lingerMs, options);
    if (command == QLatin1String("send"))
        return runSend(args, options);
    if (command == QLatin1String("call"))
        return runCall(args, timeoutMs, options);
    if (command == QLatin1String("decode")) {
        // The command word and one FILE make two entries.
        if (args.size() > 2)
            return usageError(QStringLiteral("decode takes at most one FILE"));
        // Without a FILE this passes an empty name. The result is the exit code directly, as no
        // event loop is started here.
        return peerDecode(args.value(1), options);
    }
    return usageError(command.isEmpty() ? QStringLiteral("no command given")
                                        : QStringLiteral("unknown command %1").arg(command));
}
