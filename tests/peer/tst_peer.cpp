// SPDX-License-Identifier: BSD-3-Clause
// morvane-peer as a user runs it: real processes, real sockets, real
// elements in morvane-qml-host, and the golden frames.
#include "common/goldenframes.h"
#include "common/loopback.h"

#include <QtCore/QDataStream>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <memory>

#include <sys/stat.h>

namespace {

// Upper limit in milliseconds for one wait. The helpers poll in steps of 100 ms or return as soon
// as their condition holds, so only a failing test takes this long.
constexpr int TimeoutMs = 20000;
// The limits that --help documents.
constexpr int LineLimit = 32 << 20;
// 64 << 20 is 67108864 and the line limit 32 << 20 is 33554432. help() looks for both numbers in
// the help text, and longInputLines() has the second one in its expected message, so these must
// change together.
constexpr qint64 RelayLimit = qint64(64) << 20;

// A process whose output is read line by line while the test waits for one.
class Program
{
public:
    // Starts the process at once. With merged set, stderr arrives in stdout: nextLine() then sees
    // both, and waitForError() would find nothing.
    Program(const QString &program, const QStringList &arguments, bool merged = false)
    {
        // The channel mode and the environment have to be set before start(), since the child gets
        // them when it is launched.
        if (merged)
            m_process.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Dates travel as the sender's wall clock; the golden ones were made in UTC.
        environment.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
        m_process.setProcessEnvironment(environment);
        // start() does not wait. A program that cannot be started shows up later, when a wait ends
        // early and gives an empty result.
        m_process.start(program, arguments);
    }
    // Also runs when a failed QVERIFY or QCOMPARE returns from the test early, so no listener or
    // element is left running.
    ~Program()
    {
        // Ends only the process this object started, by its own handle.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            // Waits for the killed process to be gone; destroying a QProcess that is still running
            // makes Qt warn.
            m_process.waitForFinished(TimeoutMs);
        }
    }

    // The Program keeps ownership. Read stderr through waitForError() or errors() rather than
    // here, or they will miss what was taken.
    QProcess *process() { return &m_process; }

    // Hands all of input to the process and closes its stdin; QProcess
    // writes only while the test waits on it.
    void writeAll(const QByteArray &input)
    {
        m_process.write(input);
        // The channel closes only after the buffered input has been written, so closing before the
        // loop loses nothing.
        m_process.closeWriteChannel();
        QElapsedTimer timer;
        timer.start();
        while (m_process.bytesToWrite() > 0 && timer.elapsed() < TimeoutMs)
            m_process.waitForBytesWritten(100);
    }

    // The next stdout line, or an empty one after the timeout.
    QByteArray nextLine()
    {
        QElapsedTimer timer;
        timer.start();
        // Waits for a whole line, not just for some bytes, so a line that arrives in pieces is not
        // cut.
        while (!m_process.canReadLine() && timer.elapsed() < TimeoutMs) {
            // waitForReadyRead() also returns false when its 100 ms pass without output, so only a
            // process that has ended stops the loop early.
            if (!m_process.waitForReadyRead(100) && m_process.state() == QProcess::NotRunning)
                break;
        }
        // After a timeout or an exit this returns what is there, possibly an unfinished line.
        // Because of trimmed(), a blank line of output looks the same as a timeout.
        return m_process.readLine().trimmed();
    }

    // Waits until stderr holds a match of pattern; the first group, if any.
    QString waitForError(const QString &pattern)
    {
        const QRegularExpression expression(pattern);
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < TimeoutMs) {
            // Reading empties the buffer of QProcess, so the text is collected here: a message may
            // arrive in two reads, and a later wait can still match what came earlier.
            m_errors += m_process.readAllStandardError();
            const QRegularExpressionMatch match = expression.match(QString::fromUtf8(m_errors));
            // A pattern with a group gives the group, such as the port after "listening on"; a
            // pattern without one gives the whole match.
            if (match.hasMatch())
                return match.lastCapturedIndex() > 0 ? match.captured(1) : match.captured(0);
            // Checked after reading and matching, so the last words of a process that has just
            // ended are still searched.
            if (m_process.state() == QProcess::NotRunning)
                break;
            // This waits for stdout, the current read channel. Text on stderr need not end the
            // wait, and the short step keeps the delay small.
            m_process.waitForReadyRead(100);
        }
        // Callers that wait for a port turn this null string into 0 with toUInt() and then fail on
        // port != 0.
        return QString();
    }

    // The negative results cannot be mistaken for a real exit code: -1 means that the wait for the
    // end failed, -2 that the process crashed.
    int exitCode()
    {
        if (!m_process.waitForFinished(TimeoutMs))
            return -1;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -2;
    }

    // waitForError() has already emptied part of the stream into m_errors, so the rest is appended
    // to it.
    QByteArray errors() { return m_errors + m_process.readAllStandardError(); }

private:
    QProcess m_process;
    // What waitForError() has read from stderr so far, matched or not.
    QByteArray m_errors;
};

QString peer()
{
    return QStringLiteral(MORVANE_PEER);
}

// A morvane-peer that listens on a free loopback port.
std::unique_ptr<Program> startListener(const QStringList &options, quint16 *port)
{
    // The options go in front of the command, as in "--typed listen 0". Port 0 lets the system
    // choose a free port, which the program then prints on stderr; if that line never comes, *port
    // becomes 0.
    auto listener =
        std::make_unique<Program>(peer(), options + QStringList {QStringLiteral("listen"), QStringLiteral("0")});
    *port = quint16(listener->waitForError(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)")).toUInt());
    return listener;
}

// The echo server element; *port is where it listens.
std::unique_ptr<Program> startEcho(quint16 *port)
{
    // The output is merged, so the element's announcement is found whichever stream it is written
    // to. The duration limits how long the host runs.
    auto host = std::make_unique<Program>(
        QStringLiteral(MORVANE_QML_HOST),
        QStringList {QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("0"),
                     QStringLiteral("--duration"), QStringLiteral("120000"), QStringLiteral(PEER_QML_DIR "/echo.qml")},
        true);
    const QRegularExpression listening(QStringLiteral("echo: listening on port (\\d+)"));
    QByteArray line;
    // Skips any other output before the announcement. An empty line ends the search too; then
    // nothing matches and *port becomes 0, which the callers check.
    do {
        line = host->nextLine();
    } while (!line.isEmpty() && !listening.match(QString::fromUtf8(line)).hasMatch());
    *port = quint16(listening.match(QString::fromUtf8(line)).captured(1).toUInt());
    return host;
}

// The callee endpoint of Morvane 2.2; *port is where it listens.
std::unique_ptr<Program> startCallee(quint16 *port)
{
    // Started like the echo element, with merged output and port 0, but with another QML file and
    // another announcement to wait for.
    auto host =
        std::make_unique<Program>(QStringLiteral(MORVANE_QML_HOST),
                                  QStringList {QStringLiteral("--headless"), QStringLiteral("--port"),
                                               QStringLiteral("0"), QStringLiteral("--duration"),
                                               QStringLiteral("120000"), QStringLiteral(PEER_QML_DIR "/callee.qml")},
                                  true);
    const QRegularExpression listening(QStringLiteral("callee: listening on port (\\d+)"));
    QByteArray line;
    // Ends at the announcement or at an empty line, and in the second case leaves 0 in *port.
    do {
        line = host->nextLine();
    } while (!line.isEmpty() && !listening.match(QString::fromUtf8(line)).hasMatch());
    *port = quint16(listening.match(QString::fromUtf8(line)).captured(1).toUInt());
    return host;
}

// The HOST:PORT form that the commands of morvane-peer take, on the loopback address.
QString target(quint16 port)
{
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

// The golden files that hold one frame.
QStringList singleFrameFiles()
{
    QStringList names;
    for (const QString &name : goldenFrameNames()) {
        GoldenFrames golden;
        // A file that cannot be read is left out without a word here; decodeGoldenFrames() is the
        // test that fails on it.
        if (readGoldenFrames(name, &golden) && golden.frames.size() == 1)
            names.append(name);
    }
    return names;
}

// The samples that the emitter element sends, by the name of their file.
QStringList emittedSamples()
{
    QStringList names = singleFrameFiles();
    names.removeAll(QStringLiteral("worked-example"));
    // What an endpoint writes of itself, not a value that QML sends.
    names.removeAll(QStringLiteral("greeting"));
    return names;
}

// Removes a leading field together with its separator and puts the brace back: with the prefix
// "client": 1 and its comma, {"client": 1, "name": "m"} becomes {"name": "m"}. A line without the
// prefix comes back unchanged, so calls for different prefixes can be nested.
QByteArray withoutPrefix(QByteArray line, const QByteArray &prefix)
{
    return line.startsWith("{" + prefix) ? "{" + line.mid(prefix.size() + 1) : line;
}

// Cuts the "frame" field off a line and gives its bytes.
QByteArray takeFrame(QByteArray *line)
{
    // The field is the last one on the line. Searching from the end keeps an equal text inside a
    // value from being taken for it.
    const int at = line->lastIndexOf(", \"frame\": \"");
    if (at < 0)
        return QByteArray();
    // 12 is the length of the text searched for above, and the final 2 are the closing quote and
    // brace. From {"name": "m", "frame": "0a"} this takes 0a and leaves {"name": "m"}.
    const QByteArray hex = line->mid(at + 12, line->size() - at - 12 - 2);
    *line = line->left(at) + '}';
    return QByteArray::fromHex(hex);
}

// Accepts one connection and gives all it sent until it closed.
QByteArray receiveUntilClosed(QTcpServer *server)
{
    // Without a connection the result is empty, and the caller's comparison fails.
    if (!server->waitForNewConnection(TimeoutMs))
        return QByteArray();
    std::unique_ptr<QTcpSocket> socket(server->nextPendingConnection());
    QByteArray received;
    QElapsedTimer timer;
    timer.start();
    // A peer that never closes ends the loop by the timer, and what came until then is returned.
    while (socket->state() == QAbstractSocket::ConnectedState && timer.elapsed() < TimeoutMs) {
        socket->waitForReadyRead(100);
        received += socket->readAll();
    }
    // Picks up bytes that arrived together with the close, after which the loop does not run
    // again.
    return received + socket->readAll();
}

// A QVariant holding a QDateTime in the zone of that id, as hex.
QByteArray dateTimeInZone(const QString &id)
{
    QByteArray zone;
    // QDataStream writes the id as Qt serializes a QString, a length and then the characters, and
    // it is appended as the last part of the value.
    QDataStream stream(&zone, QIODevice::WriteOnly);
    stream << id;
    return QByteArray("00000010"
                      "00"
                      "0000000000258a98"
                      "00a88888"
                      "03") +
        zone.toHex();
}

// The frames of m(1) and m(2) as an element writes them.
const QByteArray FrameM1 = QByteArray::fromHex("0f000000 00000001 6d 01 00000002 00 00000001");
// The first field gives the size of what follows it: 4 + 1 + 1 + 4 + 1 + 4 = 15, or 0f. The two
// frames differ only in their last byte, so a test can tell which message got through.
const QByteArray FrameM2 = QByteArray::fromHex("0f000000 00000001 6d 01 00000002 00 00000002");

} // namespace

// Runs morvane-peer against itself, against QML elements and against plain sockets held by the
// test. Helpers start the other side on a free port and wait for its announcement; the test then
// feeds stdin or a socket and compares output lines, raw frames, error texts and exit codes.
// Mostly no event loop runs here, so processes and sockets make progress only inside the waitFor
// calls. The golden files tie the directions together: the same frame has to decode to, and be
// made from, the same typed line.
class TestPeer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void decodeGoldenFrames_data();
    void decodeGoldenFrames();
    void elementSendsGoldenFrames();
    void typedInputGivesGoldenFrames();
    void plainInput_data();
    void plainInput();
    void connectToElement();
    void watchRelaysBothWays();
    void watchDropsSideThatDoesNotRead_data();
    void watchDropsSideThatDoesNotRead();
    void exitCodes_data();
    void exitCodes();
    void refusedTypedValues_data();
    void refusedTypedValues();
    void typedBytesStillSent_data();
    void typedBytesStillSent();
    void longInputLines_data();
    void longInputLines();
    void lostConnection();
    void callEndpoint_data();
    void callEndpoint();
    void callElementOfMorvane20();
    void invalidFrameFromServer();
    void help();

private:
    // Holds the FIFO and is removed together with the test object.
    QTemporaryDir m_directory;
    // Path of the FIFO that initTestCase() makes and the time zone row of
    // refusedTypedValues_data() names.
    QString m_fifo;
};

void TestPeer::initTestCase()
{
    QVERIFY(m_directory.isValid());
    // A reader that opens it blocks until a writer comes, which none does.
    m_fifo = m_directory.filePath(QStringLiteral("zone"));
    // Must succeed: without a FIFO at this path, opening it could not block and the time zone row
    // would prove nothing.
    QCOMPARE(mkfifo(QFile::encodeName(m_fifo).constData(), 0600), 0);
}

void TestPeer::decodeGoldenFrames_data()
{
    QTest::addColumn<QString>("name");
    for (const QString &name : goldenFrameNames())
        QTest::newRow(qPrintable(name)) << name;
}

// decode prints the typed lines of NAME.json for NAME.hex, and the same
// for the raw bytes of the frames.
void TestPeer::decodeGoldenFrames()
{
    QFETCH(QString, name);
    const QString file = goldenFramesDir() + QLatin1Char('/') + name + QStringLiteral(".hex");
    Program fromHex(peer(), {QStringLiteral("--typed"), QStringLiteral("decode"), file});
    QCOMPARE(fromHex.exitCode(), 0);
    const QList<QByteArray> expected = goldenJsonLines(name);
    // Guards against a missing or empty JSON file, for which the comparison would have nothing to
    // say.
    QVERIFY(!expected.isEmpty());
    QCOMPARE(fromHex.process()->readAllStandardOutput().trimmed().split('\n'), expected);

    GoldenFrames golden;
    QVERIFY(readGoldenFrames(name, &golden));
    // Without a file name, decode reads stdin, and it takes the raw bytes there instead of hex
    // text.
    Program fromBytes(peer(), {QStringLiteral("--typed"), QStringLiteral("decode")});
    fromBytes.process()->write(golden.stream());
    // decode finishes only when its input ends, so exitCode() would time out without this.
    fromBytes.process()->closeWriteChannel();
    QCOMPARE(fromBytes.exitCode(), 0);
    const QList<QByteArray> lines = fromBytes.process()->readAllStandardOutput().trimmed().split('\n');
    // Has to come before the loop, which uses the index of one list in the other.
    QCOMPARE(lines.size(), expected.size());
    // Raw bytes carry no direction.
    for (int i = 0; i < lines.size(); ++i)
        QCOMPARE(lines.at(i),
                 withoutPrefix(withoutPrefix(expected.at(i), "\"from\": \"client\", "), "\"from\": \"server\", "));
}

// What a real element sends for each QML value is the golden frame, and
// listen prints it as NAME.json says.
void TestPeer::elementSendsGoldenFrames()
{
    quint16 port = 0;
    // --typed makes the lines comparable with the JSON files, and --frames adds the raw bytes that
    // takeFrame() cuts off.
    const auto listener = startListener({QStringLiteral("--typed"), QStringLiteral("--frames")}, &port);
    QVERIFY(port != 0);
    Program emitter(QStringLiteral(MORVANE_QML_HOST),
                    {QStringLiteral("--port"), QString::number(port), QStringLiteral("--duration"),
                     QStringLiteral("120000"), QStringLiteral(PEER_QML_DIR "/emitter.qml")});
    // Waits for the element, since the lines written below need a connected client to go to.
    QVERIFY2(!listener->waitForError(QStringLiteral("client 1 connected")).isEmpty(), listener->errors());

    for (const QString &name : emittedSamples()) {
        // The listener sends each line of its stdin to the element, which answers with the sample
        // of that name. The answer is read before the next request, so every line belongs to its
        // own sample.
        listener->process()->write("emitValue {\"QString\": \"" + name.toUtf8() + "\"}\n");
        QByteArray line = listener->nextLine();
        // Also shortens line, which must happen before the comparison with the JSON text: the
        // golden lines have no frame field.
        const QByteArray frame = takeFrame(&line);
        GoldenFrames golden;
        QVERIFY(readGoldenFrames(name, &golden));
        // Compared as hex, so a failure shows readable bytes.
        QCOMPARE(frame.toHex(' '), golden.frames.first().toHex(' '));
        QCOMPARE(withoutPrefix(line, "\"client\": 1, "), goldenJsonLines(name).first());
    }
}

// The typed form loses nothing: the values of NAME.json, sent with --typed,
// make the golden frame again, byte for byte.
void TestPeer::typedInputGivesGoldenFrames()
{
    quint16 port = 0;
    // --typed is not needed on this side, because only the frame is compared.
    const auto listener = startListener({QStringLiteral("--frames")}, &port);
    QVERIFY(port != 0);
    for (const QString &name : singleFrameFiles()) {
        if (name == QLatin1String("skipped"))
            continue;
        // A golden JSON line is valid input as it stands: connect takes an object with name and
        // values as well as the short form.
        const QByteArray json = goldenJsonLines(name).first();
        // Every sample gets its own session. The client number in the listener's line therefore
        // grows, but it is not compared.
        Program sender(peer(), {QStringLiteral("--typed"), QStringLiteral("connect"), target(port)});
        sender.process()->write(json + '\n');
        // The end of stdin ends the session, and exit code 0 shows that the line was accepted and
        // sent.
        sender.process()->closeWriteChannel();
        QCOMPARE(sender.exitCode(), 0);
        QByteArray line = listener->nextLine();
        GoldenFrames golden;
        QVERIFY(readGoldenFrames(name, &golden));
        QCOMPARE(takeFrame(&line).toHex(' '), golden.frames.first().toHex(' '));
    }
}

void TestPeer::plainInput_data()
{
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QByteArray>("typed");
    // -2147483648 is the smallest value an int holds; the next row goes one below it.
    QTest::newRow("int") << QStringList {QStringLiteral("1"), QStringLiteral("-2147483648")}
                         << QByteArray(R"([{"int": 1}, {"int": -2147483648}])");
    // A whole number outside the int range, here above 2147483647 or below -2147483648, becomes a
    // qlonglong and not a double.
    QTest::newRow("qlonglong beyond 32 bits")
        << QStringList {QStringLiteral("3000000000"), QStringLiteral("-2147483649")}
        << QByteArray(R"([{"qlonglong": 3000000000}, {"qlonglong": -2147483649}])");
    // A decimal point or an exponent makes a double, even if the value is whole: 1e3 gives 1000.0.
    QTest::newRow("double") << QStringList {QStringLiteral("1.0"), QStringLiteral("1e3"), QStringLiteral("-0.5")}
                            << QByteArray(R"([{"double": 1.0}, {"double": 1000.0}, {"double": -0.5}])");
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds. The double
    // prints with its shortest exact digits, hence the rounded look.
    QTest::newRow("beyond 64 bits is a double") << QStringList {QStringLiteral("18446744073709551616")}
                                                << QByteArray(R"([{"double": 18446744073709552000.0}])");
    QTest::newRow("text") << QStringList {QStringLiteral(R"("a \"b\" \u00e9")")}
                          << QByteArray("[{\"QString\": \"a \\\"b\\\" \xc3\xa9\"}]");
    QTest::newRow("bool") << QStringList {QStringLiteral("true"), QStringLiteral("false")}
                          << QByteArray(R"([{"bool": true}, {"bool": false}])");
    // The types are chosen at every level, and a null inside a container is kept, unlike one
    // between the values.
    QTest::newRow("containers")
        << QStringList {QStringLiteral(R"([1, [], {"k": null}])")}
        << QByteArray(R"([{"QVariantList": [{"int": 1}, {"QVariantList": []}, {"QVariantMap": {"k": null}}]}])");
    // Everything from the first top-level null on is dropped, so 1, null, 2 sends just 1.
    QTest::newRow("null ends the values")
        << QStringList {QStringLiteral("1"), QStringLiteral("null"), QStringLiteral("2")}
        << QByteArray(R"([{"int": 1}])");
}

// send turns plain JSON into the types the issue's mapping names.
void TestPeer::plainInput()
{
    QFETCH(QStringList, values);
    QFETCH(QByteArray, typed);
    quint16 port = 0;
    const auto listener = startListener({QStringLiteral("--typed")}, &port);
    QVERIFY(port != 0);
    Program sender(peer(), QStringList {QStringLiteral("send"), target(port), QStringLiteral("m")} + values);
    QCOMPARE(sender.exitCode(), 0);
    // This is the listener's first connection, hence client 1.
    QCOMPARE(listener->nextLine(), QByteArray(R"({"client": 1, "name": "m", "values": )" + typed + '}'));
}

// A session with an element: lines in both forms go out, answers come back.
void TestPeer::connectToElement()
{
    quint16 port = 0;
    const auto echo = startEcho(&port);
    QVERIFY(port != 0);
    Program client(peer(), {QStringLiteral("connect"), target(port)});
    // The short form: the name, then JSON values separated by blanks, where a list or an object
    // counts as one value.
    client.process()->write("echo \"me\" 3 1.5 [1, \"a\"] {\"k\": true}\n");
    QCOMPARE(client.nextLine(), QByteArray(R"({"name": "echoed", "values": ["me", 3, 1.5, [1, "a"], {"k": true}]})"));
    // The same message kind in JSON form. The leading null ends the values, so the element gets
    // none and echoes an empty list.
    client.process()->write(R"({"name": "echo", "values": [null, 1]})"
                            "\n");
    QCOMPARE(client.nextLine(), QByteArray(R"({"name": "echoed", "values": []})"));
    client.process()->write("echo -1 3000000000\n");
    // -1 comes back as an int, but 3000000000 does not fit one and returns from QML as a double,
    // so it prints with .0.
    QCOMPARE(client.nextLine(), QByteArray(R"({"name": "echoed", "values": [-1, 3000000000.0]})"));
    client.process()->closeWriteChannel();
    QCOMPARE(client.exitCode(), 0);
}

// watch passes the bytes on unchanged and prints both directions.
void TestPeer::watchRelaysBothWays()
{
    quint16 echoPort = 0;
    const auto echo = startEcho(&echoPort);
    QVERIFY(echoPort != 0);
    // watch takes the port to listen on first and then the server it relays to.
    Program watch(peer(), {QStringLiteral("--typed"), QStringLiteral("watch"), QStringLiteral("0"), target(echoPort)});
    const quint16 port = quint16(watch.waitForError(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)")).toUInt());
    QVERIFY(port != 0);

    GoldenFrames golden;
    QVERIFY(readGoldenFrames(QStringLiteral("worked-example"), &golden));
    // The request as the element would get it, but named echo.
    const QByteArray request = QByteArray::fromHex("12000000 00000004 6563686f 01 00000002 00 00000001");
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(socket.waitForConnected(TimeoutMs));
    // Split in two writes: the relay must not depend on where reads end.
    socket.write(request.left(7));
    // Pushes the first 7 bytes out before the rest is queued, so that they are really two writes.
    QVERIFY(socket.waitForBytesWritten(TimeoutMs));
    socket.write(request.mid(7));
    // The name echoed is two letters longer than echo, so its length goes from 4 to 6 and the
    // frame size from 12 to 14 in hex.
    const QByteArray answer = QByteArray::fromHex("14000000 00000006 6563686f6564 01 00000002 00 00000001");
    QByteArray received;
    QElapsedTimer timer;
    timer.start();
    // The answer may arrive in pieces, so this reads until its length is reached or the time is
    // up.
    while (received.size() < answer.size() && timer.elapsed() < TimeoutMs) {
        socket.waitForReadyRead(100);
        received += socket.readAll();
    }
    QCOMPARE(received.toHex(' '), answer.toHex(' '));
    // The lines must come in the order in which the frames passed, each with the side that sent
    // it.
    QCOMPARE(watch.nextLine(),
             QByteArray(R"({"client": 1, "from": "client", "name": "echo", "values": [{"int": 1}]})"));
    QCOMPARE(watch.nextLine(),
             QByteArray(R"({"client": 1, "from": "server", "name": "echoed", "values": [{"int": 1}]})"));
}

void TestPeer::watchDropsSideThatDoesNotRead_data()
{
    QTest::addColumn<bool>("serverReads");
    // The flag also picks who writes: with false the client writes and the server does not read,
    // with true it is the other way round.
    QTest::newRow("server does not read") << false;
    QTest::newRow("client does not read") << true;
}

// The relay holds up to the limit for a side that does not read, then drops
// it and closes the other side, and goes on relaying for other clients.
void TestPeer::watchDropsSideThatDoesNotRead()
{
    QFETCH(bool, serverReads);
    QTcpServer upstream;
    // The test itself is the server here, so it can leave either socket unread.
    QVERIFY(upstream.listen(QHostAddress::LocalHost));
    Program watch(peer(), {QStringLiteral("watch"), QStringLiteral("0"), target(upstream.serverPort())});
    const quint16 port = quint16(watch.waitForError(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)")).toUInt());
    QVERIFY(port != 0);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(TimeoutMs));
    // The relay opens a connection to the server for its client; both ends are needed before the
    // flood begins.
    QVERIFY(upstream.waitForNewConnection(TimeoutMs));
    const std::unique_ptr<QTcpSocket> server(upstream.nextPendingConnection());

    // Nothing runs an event loop here, so the side that is not written to
    // never reads. The bytes begin with a length over the limit, after which
    // the relay only passes them on and prints nothing.
    QTcpSocket *writer = serverReads ? server.get() : &client;
    // ffffffff is 4294967295, far above the frame limit of 16777216.
    writer->write(QByteArray::fromHex("ffffffff"));
    const QByteArray chunk(1 << 20, '\0');
    qint64 pushed = 0;
    QElapsedTimer timer;
    timer.start();
    // The cap of 4 * 64 MiB ends the loop if the relay never drops anyone; the check for a closed
    // socket below then fails.
    while (writer->state() == QAbstractSocket::ConnectedState && pushed < 4 * RelayLimit &&
           timer.elapsed() < TimeoutMs) {
        // Keeps less than 5 MiB waiting in this process, so pushed stays close to what has really
        // left it.
        if (writer->bytesToWrite() < 4 * chunk.size()) {
            writer->write(chunk);
            pushed += chunk.size();
        }
        writer->waitForBytesWritten(100);
    }
    QVERIFY2(writer->state() != QAbstractSocket::ConnectedState, qPrintable(QString::number(pushed)));
    // The drop must not come before the limit. The sockets' own buffers take some bytes as well,
    // so the exact amount is not checked.
    QVERIFY(pushed > RelayLimit);
    const QString side = serverReads ? QStringLiteral("client") : QStringLiteral("server");
    const QString note = QStringLiteral("client 1: the %1 does not read what is sent to it: more than %2 bytes wait "
                                        "for it; dropping it")
                             .arg(side)
                             .arg(RelayLimit);
    // waitForError() takes a pattern, so the note is escaped to match literally.
    QVERIFY2(!watch.waitForError(QRegularExpression::escape(note)).isEmpty(), watch.errors());
    // Only the one client pair is dropped; the program itself has to keep running.
    QCOMPARE(watch.process()->state(), QProcess::Running);
}

void TestPeer::exitCodes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    // A loopback address where nothing listens. The rows with bad values use it too: they expect
    // code 3 and not 4, so the values must be checked before connecting.
    const QString closed = target(closedLoopbackPort());
    QTest::newRow("no command") << QStringList() << QByteArray() << 2 << QStringLiteral("no command given");
    QTest::newRow("unknown option") << QStringList {QStringLiteral("--nope"), QStringLiteral("decode")} << QByteArray()
                                    << 2 << QStringLiteral("unknown option --nope");
    QTest::newRow("bad target") << QStringList {QStringLiteral("send"), QStringLiteral("localhost"),
                                                QStringLiteral("x")}
                                << QByteArray() << 2 << QStringLiteral("send takes HOST:PORT");
    QTest::newRow("missing file") << QStringList {QStringLiteral("decode"), QStringLiteral("/nonexistent/frames")}
                                  << QByteArray() << 1 << QStringLiteral("cannot read /nonexistent/frames");
    QTest::newRow("bad JSON") << QStringList {QStringLiteral("send"), closed, QStringLiteral("m"), QStringLiteral("{1")}
                              << QByteArray() << 3 << QStringLiteral("value 1 is not JSON");
    QTest::newRow("a word is not JSON") << QStringList {QStringLiteral("send"), closed, QStringLiteral("m"),
                                                        QStringLiteral("me")}
                                        << QByteArray() << 3 << QStringLiteral("a text needs double quotes");
    // One value more than a message can carry.
    QTest::newRow("nine values") << QStringList {QStringLiteral("send"), closed,
                                                 QStringLiteral("m"),    QStringLiteral("1"),
                                                 QStringLiteral("2"),    QStringLiteral("3"),
                                                 QStringLiteral("4"),    QStringLiteral("5"),
                                                 QStringLiteral("6"),    QStringLiteral("7"),
                                                 QStringLiteral("8"),    QStringLiteral("9")}
                                 << QByteArray() << 3 << QStringLiteral("at most 8 values");
    QTest::newRow("unknown type") << QStringList {QStringLiteral("--typed"), QStringLiteral("send"), closed,
                                                  QStringLiteral("m"), QStringLiteral(R"({"QNope": 1})")}
                                  << QByteArray() << 3 << QStringLiteral("unknown type \"QNope\"");
    QTest::newRow("refused") << QStringList {QStringLiteral("send"), closed, QStringLiteral("m")} << QByteArray() << 4
                             << QStringLiteral("Connection refused");
    QTest::newRow("connect refused") << QStringList {QStringLiteral("connect"), closed} << QByteArray() << 4
                                     << QStringLiteral("cannot connect to");
    // The size field matches the 4 + 1 + 4 + 1 = 10 bytes that follow, so it is the content that
    // is refused and not a cut frame.
    QTest::newRow("invalid frame") << QStringList {QStringLiteral("decode")}
                                   << QByteArray::fromHex("0a000000 00000000 01 00000002 00") << 6
                                   << QStringLiteral("invalid frame at byte 0");
    // The size is little-endian: 01000001 is 16777217, one over the limit. Only one byte follows,
    // so the frame must be refused on its size alone.
    QTest::newRow("oversized frame") << QStringList {QStringLiteral("decode")} << QByteArray::fromHex("01000001 00")
                                     << 6 << QStringLiteral("over the limit of 16777216");
    // The type field 1d is 29 in decimal, the number the message names.
    QTest::newRow("refused type") << QStringList {QStringLiteral("decode")}
                                  << QByteArray::fromHex("0f000000 00000001 6d 01 0000001d 00 00000000") << 6
                                  << QStringLiteral("refusing a value of type 29");
    // Making a QBitmap at all aborts a program without a QGuiApplication.
    QTest::newRow("QBitmap") << QStringList {QStringLiteral("decode")}
                             << QByteArray::fromHex("13000000 00000001 6d 01 00000049 00 0000000000000000") << 6
                             << QStringLiteral("refusing a value of type 73");
    // The size 11 is 17 in decimal, which makes 21 bytes with the field itself, but only 20 are
    // given.
    QTest::newRow("cut short") << QStringList {QStringLiteral("decode")}
                               << QByteArray::fromHex("11000000 00000003 616263 01 00000002 00 000000") << 6
                               << QStringLiteral("the last 20 bytes, from byte 0 on, are not a whole frame");
}

// Every failure says what happened, with its own exit code.
void TestPeer::exitCodes()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(int, code);
    QFETCH(QString, message);
    Program program(peer(), arguments);
    program.process()->write(input);
    // decode has to see the end of its input, or the cut frame would just wait for more bytes.
    program.process()->closeWriteChannel();
    // Waits for the end of the process first, so its whole error text is there for the next check.
    QCOMPARE(program.exitCode(), code);
    QVERIFY2(program.errors().contains(message.toUtf8()), program.errors());
}

// Probes that crashed or hung morvane-peer while Qt's own reader read the
// bytes of a typed value. They are refused as an element refuses them in a
// frame, from the command line and from stdin, and on stdin the next line
// still goes out.
void TestPeer::refusedTypedValues_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("reason");
    // 7fffffff is 2147483647. The rows that use this text give such a count and no elements after
    // it.
    const QString tooMany = QStringLiteral("container of 2147483647 elements does not fit in the frame");
    QTest::newRow("QPolygon of 2^31-1 points (SIGSEGV)") << QByteArray(R"({"QPolygon": "7fffffff"})") << tooMany;
    QTest::newRow("QByteArrayList of 2^31-1 entries (SIGABRT)")
        << QByteArray(R"({"QByteArrayList": "7fffffff"})") << tooMany;
    QTest::newRow("QVariant holding a list of 2^31-1 values (SIGABRT)")
        << QByteArray(R"({"QVariant": "00000009 00 7fffffff"})") << tooMany;
    QTest::newRow("QBitmap (SIGABRT)") << QByteArray(R"({"QBitmap": ""})")
                                       << QStringLiteral("refusing a value of type 73");
    // 200000 times ten hex digits make a value of over two million characters, so
    // refusedTypedValues() sends it through stdin only.
    QTest::newRow("variants nested 200000 deep (SIGSEGV)")
        << QByteArray(R"({"QVariant": ")" + QByteArray("0000002900").repeated(200000) + R"(000000020000000001"})")
        << QStringLiteral("values nested deeper than 64");
    // A zone id is looked up as a file below this directory. The relative path leads out of it to
    // the FIFO, so opening the zone would block.
    const QString zone = QDir(QStringLiteral("/usr/share/zoneinfo")).relativeFilePath(m_fifo);
    QTest::newRow("QDateTime in a zone that names a FIFO (hang)")
        << QByteArray(R"({"QVariant": ")" + dateTimeInZone(zone) + R"("})")
        << QStringLiteral("refusing the time zone \"%1\"").arg(zone);
}

void TestPeer::refusedTypedValues()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, reason);
    // The name starts after the opening brace and quote, at index 2. In {"QPolygon": ...} the next
    // quote is at 10, which leaves 10 - 2 = 8 characters.
    const QByteArray typeName = value.mid(2, value.indexOf('"', 2) - 2);
    const QByteArray warning = "morvane-peer: {\"" + typeName + "\": ...}: " + reason.toUtf8() + '\n';
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));

    // Linux takes no argument over 128 KiB.
    if (value.size() < 100000) {
        Program sender(peer(),
                       {QStringLiteral("--typed"), QStringLiteral("send"), target(server.serverPort()),
                        QStringLiteral("m"), QString::fromUtf8(value)});
        QCOMPARE(sender.exitCode(), 6);
        // Uses startsWith() so that no other output, such as a warning from Qt's own reader, may
        // come first.
        QVERIFY2(sender.errors().startsWith(warning +
                                            "morvane-peer: value 1 is refused: an element refuses these "
                                            "bytes of a " +
                                            typeName + ": "),
                 sender.errors());
    }

    Program client(peer(), {QStringLiteral("--typed"), QStringLiteral("connect"), target(server.serverPort())});
    client.writeAll("m " + value + "\nm {\"int\": 2}\n");
    // Only the second line arrives. This also shows that send above never connected: its
    // connection would be first in the server's queue and would give no bytes.
    QCOMPARE(receiveUntilClosed(&server).toHex(' '), FrameM2.toHex(' '));
    // The session goes on after the refused line, but its exit code still reports the refusal.
    QCOMPARE(client.exitCode(), 6);
    QVERIFY2(client.errors().contains(warning + "morvane-peer: not sent: an element refuses these bytes of a " +
                                      typeName + ": m "),
             client.errors());
}

// What the loader takes goes out as it was given.
void TestPeer::typedBytesStillSent_data()
{
    QTest::addColumn<QByteArray>("value");
    // The counterpart of the refused rows: the same kinds of types with counts that fit their
    // bytes, which the checks must let through.
    QTest::newRow("QPolygon") << QByteArray(R"({"QPolygon": "000000010000000200000003"})");
    QTest::newRow("QBitArray") << QByteArray(R"({"QBitArray": "0000000305"})");
    QTest::newRow("QByteArrayList") << QByteArray(R"({"QByteArrayList": "000000020000000161ffffffff"})");
    QTest::newRow("QVariant holding a list") << QByteArray(R"({"QVariant": "000000090000000001000000020000000007"})");
}

void TestPeer::typedBytesStillSent()
{
    QFETCH(QByteArray, value);
    quint16 port = 0;
    const auto listener = startListener({QStringLiteral("--typed")}, &port);
    QVERIFY(port != 0);
    Program sender(peer(),
                   {QStringLiteral("--typed"), QStringLiteral("send"), target(port), QStringLiteral("m"),
                    QString::fromUtf8(value)});
    QCOMPARE(sender.exitCode(), 0);
    // The listener has to print the value exactly as it was typed, so the hex digits survive the
    // way out and back.
    QCOMPARE(listener->nextLine(), R"({"client": 1, "name": "m", "values": [)" + value + "]}");
}

void TestPeer::longInputLines_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("frames");
    QTest::addColumn<int>("code");
    // At the limit both messages arrive. One byte more costs the first message and sets exit code
    // 3, but the second one still arrives.
    QTest::newRow("at the limit") << LineLimit << FrameM1 + FrameM2 << 0;
    QTest::newRow("one byte over") << LineLimit + 1 << FrameM2 << 3;
}

// A line of the limit's size is read; one byte more and it is skipped up to
// its line break, and the next line is read again.
void TestPeer::longInputLines()
{
    QFETCH(int, size);
    QFETCH(QByteArray, frames);
    QFETCH(int, code);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    Program client(peer(), {QStringLiteral("connect"), target(server.serverPort())});
    QByteArray line = "m 1";
    // Pads with blanks after the value, so the line still means m 1 at any length. The size leaves
    // out the line break, which is added below.
    line += QByteArray(size - line.size(), ' ');
    client.writeAll(line + "\nm 2\n");
    QCOMPARE(receiveUntilClosed(&server).toHex(' '), frames.toHex(' '));
    QCOMPARE(client.exitCode(), code);
    const QByteArray note = "not sent: line 1 is longer than 33554432 bytes; skipping it";
    // The note must appear exactly when the row expects a failure, so the line at the limit is
    // also checked for its absence.
    QCOMPARE(client.errors().contains(note), code != 0);
}

// A server that goes away ends a session with "lost".
void TestPeer::callEndpoint_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("output");
    const QString add = QStringLiteral("add");
    QTest::newRow("result") << QStringList {add, QStringLiteral("2"), QStringLiteral("3")} << 0 << QByteArray("5");
    // With --typed both the arguments and the printed result use the typed form.
    QTest::newRow("typed") << QStringList {QStringLiteral("--typed"), add, QStringLiteral(R"({"int": 2})"),
                                           QStringLiteral(R"({"int": 3})")}
                           << 0 << QByteArray(R"({"int": 5})");
    // The result comes from a promise, so the call has to wait for it and print the value instead
    // of the promise.
    QTest::newRow("a promise") << QStringList {QStringLiteral("later"), QStringLiteral(R"({"k": [1, "a"]})")} << 0
                               << QByteArray(R"({"k": [1, "a"]})");
    QTest::newRow("thrown") << QStringList {QStringLiteral("fails"), QStringLiteral(R"("no")")} << 7
                            << QByteArray(R"({"code": "thrown", "message": "no"})");
    // Fails with the same exit code as a thrown error; the code field in the output tells them
    // apart.
    QTest::newRow("nothing bound")
        << QStringList {QStringLiteral("missing")} << 7
        << QByteArray(R"({"code": "unbound", "message": "nothing callable is bound to \"missing\""})");
}

// A call prints its result, or its error with exit code 7.
void TestPeer::callEndpoint()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QByteArray, output);
    quint16 port = 0;
    const auto callee = startCallee(&port);
    QVERIFY(port != 0);
    QStringList command = arguments;
    // The option has to stay in front of the command, so the rest is inserted behind it.
    const int at = command.first() == QLatin1String("--typed") ? 1 : 0;
    command.insert(at, target(port));
    command.insert(at, QStringLiteral("call"));
    Program call(peer(), command);
    // The result and the error object are both printed to stdout, so one check serves all rows.
    QCOMPARE(call.nextLine(), output);
    QCOMPARE(call.exitCode(), code);
}

// A 2.0 element never greets: the call is rejected within the greeting time.
void TestPeer::callElementOfMorvane20()
{
    quint16 port = 0;
    // The echo element stands for the 2.0 side here, as it sends no greeting.
    const auto echo = startEcho(&port);
    QVERIFY(port != 0);
    QElapsedTimer timer;
    timer.start();
    Program call(peer(), {QStringLiteral("call"), target(port), QStringLiteral("echo"), QStringLiteral("1")});
    QCOMPARE(call.exitCode(), 7);
    QVERIFY2(call.errors().contains("call rejected: unsupported"), call.errors());
    // The measured time includes the start of the process. The bound is half of TimeoutMs, so a
    // call that only gives up later fails the test.
    QVERIFY2(timer.elapsed() < 10000, QByteArray::number(timer.elapsed()));
}

void TestPeer::lostConnection()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    Program client(peer(), {QStringLiteral("connect"), target(server.serverPort())});
    QVERIFY(server.waitForNewConnection(TimeoutMs));
    QTcpSocket *socket = server.nextPendingConnection();
    // A whole frame: 4 + 1 + 1 = 6 bytes follow the size, the name m and no values.
    socket->write(QByteArray::fromHex("06000000 00000001 6d 00"));
    QVERIFY(socket->waitForBytesWritten(TimeoutMs));
    socket->disconnectFromHost();
    // What arrived before the connection ended must still be printed.
    QCOMPARE(client.nextLine(), QByteArray(R"({"name": "m", "values": []})"));
    // A lost connection has its own code, 5, although every frame before it was valid.
    QCOMPARE(client.exitCode(), 5);
    QVERIFY2(client.errors().contains("ended the connection"), client.errors());
}

void TestPeer::invalidFrameFromServer()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    Program client(peer(), {QStringLiteral("connect"), target(server.serverPort())});
    QVERIFY(server.waitForNewConnection(TimeoutMs));
    QTcpSocket *socket = server.nextPendingConnection();
    // Four bytes are enough: the size they give is over the limit, so the client must not wait for
    // the rest of the frame.
    socket->write(QByteArray::fromHex("ffffffff"));
    QVERIFY(socket->waitForBytesWritten(TimeoutMs));
    // The socket is still open here, so the client ends because of the frame, with code 6, and not
    // because of a lost connection.
    QCOMPARE(client.exitCode(), 6);
    QVERIFY2(client.errors().contains("invalid frame from 127.0.0.1"), client.errors());
}

void TestPeer::help()
{
    Program program(peer(), {QStringLiteral("--help")});
    QCOMPARE(program.exitCode(), 0);
    const QByteArray text = program.process()->readAllStandardOutput();
    // The two numbers are the line limit and the relay limit in bytes; they must match the
    // constants at the top.
    for (const char *word :
         {"listen", "connect", "send", "watch", "decode", "--typed", "--bind", "Exit codes", "33554432", "67108864"})
        QVERIFY2(text.contains(word), word);
}

// The test only starts processes and uses sockets, so it needs no GUI application.
QTEST_GUILESS_MAIN(TestPeer)
#include "tst_peer.moc"
