// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTLOGGING_H
#define MVQTLOGGING_H

#include <QtCore/QLoggingCategory>
#include <QtCore/QString>

// One category per layer, so that QT_LOGGING_RULES filters Morvane's output
// as it filters any Qt module's: "morvane.*.debug=false" silences every debug
// line, also those that MVQT_RPCSERVICE_DEBUG does not gate.
Q_DECLARE_LOGGING_CATEGORY(lcMorvanePlugin) // morvane.plugin
Q_DECLARE_LOGGING_CATEGORY(lcMorvaneService) // morvane.service
Q_DECLARE_LOGGING_CATEGORY(lcMorvaneTransport) // morvane.transport
Q_DECLARE_LOGGING_CATEGORY(lcMorvaneSerialization) // morvane.serialization
Q_DECLARE_LOGGING_CATEGORY(lcMorvaneMetaObject) // morvane.metaobject

namespace MvQtLogging {

// The process-wide switch of the gated debug lines: on when
// MVQT_RPCSERVICE_DEBUG holds a base-10 integer other than 0. Every element
// constructor reads it again, so the most recently constructed element
// decides for all.
bool debugSwitch();
void readDebugSwitch();

// Text in double quotes for a warning, cut after maximumLength characters
// (with "..."): a peer or a setting may hand over any amount of it.
QString quoted(const QString &text, int maximumLength);

} // namespace MvQtLogging

// A debug line written only while the switch is on and the category lets
// debug lines through; otherwise nothing is formatted.
#define mvqtGatedDebug(category)                                                                                       \
    for (bool mvqtGatedDebugOn = MvQtLogging::debugSwitch() && category().isDebugEnabled(); mvqtGatedDebugOn;          \
         mvqtGatedDebugOn = false)                                                                                     \
    QMessageLogger(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, QT_MESSAGELOG_FUNC, category().categoryName()).debug()

#endif // MVQTLOGGING_H
