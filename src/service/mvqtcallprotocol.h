// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTCALLPROTOCOL_H
#define MVQTCALLPROTOCOL_H

#include "serialization/mvqtabstractsignalserializer.h"

#include <QtCore/QString>
#include <QtCore/QVariant>

// The frames that carry calls between endpoints, and what every part that
// writes or shows them needs to agree on. They are ordinary messages whose
// names start with '@', which no JavaScript or C++ identifier does: an
// element that knows nothing of them finds nothing bound and keeps the peer.
//
//   @hello        [int version, QVariantMap features]   first frame, both roles
//   @call:NAME    [int id, up to seven arguments]
//   @reply        [int id, result]     (no result: a function without one)
//   @error        [int id, QString code, QString message]
//   @cancel       [int id]
namespace MvQtCallProtocol {

constexpr int Version = 1;
// The call id takes the first of a frame's eight values.
constexpr int MaximumArguments = MvQtAbstractSignalSerializer::MaximumArguments - 1;

inline QLatin1String helloName()
{
    return QLatin1String("@hello");
}
inline QLatin1String callPrefix()
{
    return QLatin1String("@call:");
}
inline QLatin1String replyName()
{
    return QLatin1String("@reply");
}
inline QLatin1String errorName()
{
    return QLatin1String("@error");
}
inline QLatin1String cancelName()
{
    return QLatin1String("@cancel");
}
inline QLatin1String callsFeature()
{
    return QLatin1String("calls");
}

inline bool isProtocolName(const QString &name)
{
    return name.startsWith(QLatin1Char('@'));
}

// The codes of a failed call, in @error frames and in the caller's Error.
inline QLatin1String unboundError()
{
    return QLatin1String("unbound");
}
inline QLatin1String refusedError()
{
    return QLatin1String("refused");
}
inline QLatin1String thrownError()
{
    return QLatin1String("thrown");
}
inline QLatin1String unsendableError()
{
    return QLatin1String("unsendable");
}
inline QLatin1String busyError()
{
    return QLatin1String("busy");
}
// Told by the caller's own endpoint, never sent.
inline QLatin1String timeoutError()
{
    return QLatin1String("timeout");
}
inline QLatin1String disconnectedError()
{
    return QLatin1String("disconnected");
}
inline QLatin1String unsupportedError()
{
    return QLatin1String("unsupported");
}
inline QLatin1String invalidError()
{
    return QLatin1String("invalid");
}

// A call id is a positive 32-bit number of any integer type; false for
// anything else.
bool readCallId(const QVariant &value, qint32 *id);

// Whether every value can be written and read back by a receiver, as far as
// the types go: no QObject, nothing without a stream operator. why names
// the first that cannot.
bool isSendable(const QVariant &value, QString *why);

// A number, a bool, a text or a byte array: every receiver reads it, and a
// frame of eight of them holds far fewer values than any limit.
bool isScalar(const QVariant &value);

} // namespace MvQtCallProtocol

#endif // MVQTCALLPROTOCOL_H
