// SPDX-License-Identifier: BSD-3-Clause
#ifndef PEERWIRE_H
#define PEERWIRE_H

#include "peerjson.h"

#include "serialization/mvqtdatastreamsignalserializer.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVariant>

// The exit codes, one per kind of failure, so that scripts can tell them apart.
enum PeerExitCode {
    ExitOk = 0,
    ExitInputError = 1, // a file that cannot be read
    ExitUsage = 2, // the command line
    ExitBadJson = 3, // a line or a value that is not a message, or one that cannot be sent
    ExitConnectionRefused = 4, // refused, not found, timed out, or the port cannot be taken
    ExitConnectionLost = 5, // the peer or the network ended an open connection
    ExitInvalidFrame = 6, // bytes that are not a frame, or a frame cut short
    ExitCallRejected = 7 // call: the peer answered with an error, or cannot answer calls
};

// One frame as it came: its message, or why it is not one, and its bytes.
struct PeerFrame
{
    bool invalid = false;
    QString name;
    QVariantList values;
    QByteArray bytes;
};

// Cuts frames out of the bytes of one direction of one connection, with the
// library's own decoder, so what it accepts and refuses is what an element
// accepts and refuses.
class PeerFrameReader
{
public:
    void append(const QByteArray &bytes);
    // Takes the next frame. False while no whole frame is there; an oversized
    // or unreadable frame comes back with invalid set, after which the
    // reader holds nothing and stays broken.
    bool next(PeerFrame *frame);
    bool broken() const { return m_broken; }
    // Bytes of a frame that has begun and not ended.
    int pending() const { return m_bytes.size() - m_offset; }

private:
    MvQtDataStreamSignalSerializer m_serializer;
    QByteArray m_bytes;
    int m_offset = 0;
    bool m_broken = false;
};

struct PeerOptions
{
    PeerJson::Form form = PeerJson::Plain;
    bool showFrames = false;
};

// The JSON line of one frame; prefix holds the fields that come first
// ("client": 1, ...), already written.
QByteArray frameLine(const QByteArray &prefix, const PeerFrame &frame, const PeerOptions &options);

// The frame of a message, or false with *error set: more than eight values,
// or a frame larger than a receiver takes.
bool encodeMessage(const QString &name, const QVariantList &values, QByteArray *frame, QString *error);

void printLine(const QByteArray &line);
void printNote(const QString &text);

#endif // PEERWIRE_H
