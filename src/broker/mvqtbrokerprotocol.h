// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTBROKERPROTOCOL_H
#define MVQTBROKERPROTOCOL_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

// What the server application and the relays say to each other over NATS:
// the subjects of one subject space, the client ids that stay unique across
// relays, and the few bytes around Morvane frames. docs/scale-out.md has the
// table.
namespace MvQtBroker {

// A client's id at the server application: its relay's number above, the
// relay's own id for it below. Both fit in 53 bits, exact as a QML number.
constexpr int RelayShift = 32;
constexpr quint32 MaximumRelayId = (1u << 20) - 1;
constexpr int IdSize = 8;
// How often a relay says that it lives, and how long the server application
// waits before it takes the relay for gone.
constexpr int BeatIntervalMs = 1000;
constexpr int RelayLostMs = 3500;

inline quint64 globalId(quint32 relay, quint64 local)
{
    return (quint64(relay) << RelayShift) | (local & 0xffffffffu);
}
inline quint32 relayOf(quint64 id)
{
    return quint32(id >> RelayShift);
}
inline quint64 localOf(quint64 id)
{
    return id & 0xffffffffu;
}

// A message name as one or more subject tokens: letters, digits and
// "_-$:@" as they are, every other byte %XX, so that NATS's reserved
// characters never appear and two names never share a subject.
QByteArray subjectToken(const QByteArray &utf8Name);

struct Address
{
    QStringList servers; // nats:// or tls://, with user:password@ or token@ when given
    QByteArray space = QByteArrayLiteral("morvane");
};
// "nats://a:4222,tls://user:password@b:4222/space"; false when no server can
// be read.
bool parseAddress(const QString &text, Address *address);

QByteArray withId(quint64 id, const QByteArray &bytes);
// The id at the front of payload; false when it is too short.
bool takeId(const QByteArray &payload, quint64 *id);

// The name of the frame at offset of bytes (length, then the name's
// QByteArray); the frame's full size through *frameSize, 0 when bytes do not
// hold a whole frame.
QByteArray frameNameAt(const QByteArray &bytes, int offset, int *frameSize);
// Whole frames of bytes in pieces of at most limit bytes each; a frame that
// alone is larger is left out and counted in *refused.
QList<QByteArray> splitFrames(const QByteArray &bytes, int limit, int *refused);

} // namespace MvQtBroker

#endif // MVQTBROKERPROTOCOL_H
