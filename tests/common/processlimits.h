// SPDX-License-Identifier: BSD-3-Clause
#ifndef PROCESSLIMITS_H
#define PROCESSLIMITS_H

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QtGlobal>

#include <sys/resource.h>
#include <unistd.h>

// Raises the soft limit on open descriptors to at least needed, within the
// hard limit. False when the hard limit is lower.
inline bool raiseDescriptorLimit(rlim_t needed)
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= needed)
        return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed)
        return false;
    limit.rlim_cur = needed;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Holds the soft limit on open descriptors at a given number while it
// exists, within the hard limit, and then puts the old one back: a process
// short of descriptors, without opening them all first.
class ScopedDescriptorLimit
{
public:
    explicit ScopedDescriptorLimit(rlim_t soft)
    {
        m_set = getrlimit(RLIMIT_NOFILE, &m_previous) == 0;
        rlimit limit = m_previous;
        limit.rlim_cur = (limit.rlim_max == RLIM_INFINITY || soft <= limit.rlim_max) ? soft : limit.rlim_max;
        m_set = m_set && setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    ~ScopedDescriptorLimit()
    {
        if (m_set)
            setrlimit(RLIMIT_NOFILE, &m_previous);
    }
    bool isSet() const { return m_set; }

private:
    Q_DISABLE_COPY(ScopedDescriptorLimit)
    rlimit m_previous {};
    bool m_set = false;
};

inline int openDescriptorCount()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

// Resident memory in bytes, -1 when unknown.
inline qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * sysconf(_SC_PAGESIZE) : -1;
}

// The kernel's cap on a listening socket's queue.
inline int kernelListenBacklog()
{
    QFile file(QStringLiteral("/proc/sys/net/core/somaxconn"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : 0;
}

#endif // PROCESSLIMITS_H
