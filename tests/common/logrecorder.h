// SPDX-License-Identifier: BSD-3-Clause
#ifndef LOGRECORDER_H
#define LOGRECORDER_H

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QtGlobal>

#include <cstdio>

// Takes over Qt's message log while it exists and keeps every line, so that a
// test can show that nothing was written. It passes nothing on: lines that a
// test expects through QTest::ignoreMessage must be written while no recorder
// is in place. Recorders nest; each one puts back the handler it replaced.
class LogRecorder
{
public:
    struct Line
    {
        QtMsgType type;
        QString category;
        QString text;
    };

    LogRecorder()
        : m_outer(s_current)
    {
        s_current = this;
        m_previousHandler = qInstallMessageHandler(&LogRecorder::record);
    }
    ~LogRecorder()
    {
        qInstallMessageHandler(m_previousHandler);
        s_current = m_outer;
    }

    const QList<Line> &lines() const { return m_lines; }
    bool isEmpty() const { return m_lines.isEmpty(); }
    void clear() { m_lines.clear(); }

    QStringList texts() const
    {
        QStringList texts;
        for (const Line &line : m_lines)
            texts.append(line.text);
        return texts;
    }

    // The recorded lines in the form Qt's default handler would print them.
    QString describe() const
    {
        QStringList described;
        for (const Line &line : m_lines)
            described.append(QStringLiteral("%1: %2").arg(typeName(line.type), line.text));
        return described.join(QLatin1Char('\n'));
    }

private:
    Q_DISABLE_COPY(LogRecorder)

    static QString typeName(QtMsgType type)
    {
        switch (type) {
        case QtDebugMsg:
            return QStringLiteral("debug");
        case QtInfoMsg:
            return QStringLiteral("info");
        case QtWarningMsg:
            return QStringLiteral("warning");
        case QtCriticalMsg:
            return QStringLiteral("critical");
        case QtFatalMsg:
            return QStringLiteral("fatal");
        }
        return QString();
    }

    static void record(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        // Qt aborts after a fatal line; it must still be seen.
        if (type == QtFatalMsg)
            std::fprintf(stderr, "FATAL: %s\n", qPrintable(text));
        if (s_current)
            s_current->m_lines.append({type, QString::fromLatin1(context.category), text});
    }

    static inline LogRecorder *s_current = nullptr;
    LogRecorder *m_outer;
    QtMessageHandler m_previousHandler = nullptr;
    QList<Line> m_lines;
};

#endif // LOGRECORDER_H
