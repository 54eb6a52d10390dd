// SPDX-License-Identifier: BSD-3-Clause
#include "broker/mvqtbrokerprotocol.h"

#include <QtCore/QUrl>
#include <QtCore/QtEndian>

namespace MvQtBroker {

namespace {

// Builds and reads what passes between the server application and the relays: subjects, server
// addresses, id prefixes and runs of length-prefixed frames. parseAddress() sends the address's
// path through subjectToken(), so a space is one subject token whatever it contains. withId()
// writes the eight bytes that takeId() reads back, and splitFrames() steps from frame to frame by
// the size frameNameAt() reports. The functions share no state.
bool keptAsIs(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
        c == '$' || c == ':' || c == '@';
}

} // namespace

// "a.b" becomes "a%2Eb". "%" itself becomes "%25", so the lone "%" for an empty name can't equal
// the token of another name.
QByteArray subjectToken(const QByteArray &utf8Name)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray token;
    token.reserve(utf8Name.size());
    for (char c : utf8Name) {
        if (keptAsIs(c)) {
            token += c;
        } else {
            token += '%';
            token += hex[(uchar(c) >> 4) & 0xf];
            token += hex[uchar(c) & 0xf];
        }
    }
    // An empty token is no subject at all.
    return token.isEmpty() ? QByteArrayLiteral("%") : token;
}

// One unreadable entry fails the whole call, with servers perhaps partly filled. The last entry
// with a path sets the space; without one it stays as the caller had it.
bool parseAddress(const QString &text, Address *address)
{
    address->servers.clear();
    const QStringList entries = text.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &entry : entries) {
        QUrl url(entry.trimmed());
        const bool natsScheme = url.scheme() == QLatin1String("nats") || url.scheme() == QLatin1String("tls");
        if (!url.isValid() || !natsScheme || url.host().isEmpty())
            return false;
        const QString path = url.path().mid(1);
        // The scheme (TLS or not) and the credentials stay with the server.
        url.setPath(QString());
        url.setPort(url.port(4222));
        address->servers.append(url.toString(QUrl::FullyEncoded));
        if (!path.isEmpty())
            address->space = subjectToken(path.toUtf8());
    }
    return !address->servers.isEmpty();
}

QByteArray withId(quint64 id, const QByteArray &bytes)
{
    QByteArray payload(IdSize + bytes.size(), Qt::Uninitialized);
    qToBigEndian(id, payload.data());
    memcpy(payload.data() + IdSize, bytes.constData(), size_t(bytes.size()));
    return payload;
}

bool takeId(const QByteArray &payload, quint64 *id)
{
    if (payload.size() < IdSize)
        return false;
    *id = qFromBigEndian<quint64>(payload.constData());
    return true;
}

QByteArray frameNameAt(const QByteArray &bytes, int offset, int *frameSize)
{
    *frameSize = 0;
    if (bytes.size() - offset < 4)
        return QByteArray();
    const qint32 body = qFromLittleEndian<qint32>(bytes.constData() + offset);
    if (body < 0 || qint64(body) > qint64(bytes.size() - offset - 4))
        return QByteArray();
    *frameSize = 4 + body;
    // The size is already set, so splitFrames() can step over a whole frame that has no name.
    if (body < 4)
        return QByteArray();
    // The frame's length is little-endian, the name's is QDataStream's big-endian, where
    // 0xffffffff marks a null QByteArray.
    const quint32 nameSize = qFromBigEndian<quint32>(bytes.constData() + offset + 4);
    if (nameSize == 0xffffffffu || qint64(nameSize) > qint64(body) - 4)
        return QByteArray();
    return QByteArray(bytes.constData() + offset + 8, int(nameSize));
}

QList<QByteArray> splitFrames(const QByteArray &bytes, int limit, int *refused)
{
    QList<QByteArray> pieces;
    *refused = 0;
    int start = 0;
    int offset = 0;
    while (offset < bytes.size()) {
        int size = 0;
        frameNameAt(bytes, offset, &size);
        if (size == 0)
            break;
        if (size > limit) {
            if (offset > start)
                pieces.append(bytes.mid(start, offset - start));
            ++*refused;
            offset += size;
            start = offset;
            continue;
        }
        // With limit 10 and frames of 4, 5 and 6 bytes, the third would make 15, so a piece of 9
        // is cut and the third starts the next.
        if (offset + size - start > limit) {
            pieces.append(bytes.mid(start, offset - start));
            start = offset;
        }
        offset += size;
    }
    if (offset > start)
        pieces.append(bytes.mid(start, offset - start));
    return pieces;
}

} // namespace MvQtBroker
