// SPDX-License-Identifier: BSD-3-Clause
#ifndef GOLDENFRAMES_H
#define GOLDENFRAMES_H

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStringList>

// The golden frames of tests/data/frames: NAME.hex holds one frame per line
// in hex, after a "#" line that says what they mean; a line may start with
// ">" (client to server) or "<" (server to client). NAME.json beside it is
// what `morvane-peer --typed decode` prints for them.
struct GoldenFrames
{
    QString name;
    QString meaning;
    QList<QByteArray> frames;
    QList<char> sides; // '>', '<' or ' ' for each frame

    QByteArray stream() const
    {
        QByteArray bytes;
        for (const QByteArray &frame : frames)
            bytes += frame;
        return bytes;
    }
};

inline QString goldenFramesDir()
{
    return QStringLiteral(MORVANE_FRAMES_DIR);
}

inline QStringList goldenFrameNames()
{
    QStringList names;
    const QStringList files = QDir(goldenFramesDir()).entryList({QStringLiteral("*.hex")}, QDir::Files, QDir::Name);
    for (const QString &file : files)
        names.append(file.chopped(4));
    return names;
}

// False when the file is missing or holds anything but comments and hex.
inline bool readGoldenFrames(const QString &name, GoldenFrames *golden)
{
    QFile file(goldenFramesDir() + QLatin1Char('/') + name + QStringLiteral(".hex"));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    golden->name = name;
    for (QByteArray line : file.readAll().split('\n')) {
        line = line.trimmed();
        if (line.startsWith('#')) {
            if (golden->meaning.isEmpty())
                golden->meaning = QString::fromUtf8(line.mid(1).trimmed());
            continue;
        }
        if (line.isEmpty())
            continue;
        char side = ' ';
        if (line.startsWith('>') || line.startsWith('<')) {
            side = line.at(0);
            line = line.mid(1);
        }
        const QByteArray digits = line.simplified().replace(' ', "");
        if (digits.isEmpty() || digits.size() % 2 != 0 || QByteArray::fromHex(digits).toHex() != digits.toLower())
            return false;
        golden->frames.append(QByteArray::fromHex(digits));
        golden->sides.append(side);
    }
    return !golden->meaning.isEmpty() && !golden->frames.isEmpty();
}

// The lines of NAME.json, one per frame.
inline QList<QByteArray> goldenJsonLines(const QString &name)
{
    QFile file(goldenFramesDir() + QLatin1Char('/') + name + QStringLiteral(".json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

#endif // GOLDENFRAMES_H
