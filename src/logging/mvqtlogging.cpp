// SPDX-License-Identifier: BSD-3-Clause
#include "logging/mvqtlogging.h"

#include <QtCore/QByteArray>

Q_LOGGING_CATEGORY(lcMorvanePlugin, "morvane.plugin")
Q_LOGGING_CATEGORY(lcMorvaneService, "morvane.service")
Q_LOGGING_CATEGORY(lcMorvaneTransport, "morvane.transport")
Q_LOGGING_CATEGORY(lcMorvaneSerialization, "morvane.serialization")
Q_LOGGING_CATEGORY(lcMorvaneMetaObject, "morvane.metaobject")

namespace {

bool debugSwitchOn = false;

} // namespace

namespace MvQtLogging {

bool debugSwitch()
{
    return debugSwitchOn;
}

void readDebugSwitch()
{
    // A missing, empty, non-numeric or hexadecimal value counts as 0;
    // qEnvironmentVariableIntValue() would take "0x1" and "010" as numbers.
    bool ok = false;
    const int value = qgetenv("MVQT_RPCSERVICE_DEBUG").toInt(&ok, 10); // clazy:exclude=qgetenv
    debugSwitchOn = ok && value != 0;
}

QString quoted(const QString &text, int maximumLength)
{
    const QString shown = text.size() > maximumLength ? text.left(maximumLength) + QStringLiteral("...") : text;
    return QLatin1Char('"') + shown + QLatin1Char('"');
}

} // namespace MvQtLogging
