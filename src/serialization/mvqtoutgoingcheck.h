// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTOUTGOINGCHECK_H
#define MVQTOUTGOINGCHECK_H

#include <QtCore/QString>
#include <QtCore/QVariant>

// What a sender learns about its values before it writes them: whether a
// receiver would refuse the frame for its number of values, of map entries
// or its nesting (counted as MvQtVariantLoader counts them on receipt), or
// for a value that cannot be written at all (a QObject pointer goes out as a
// type id without a value). Common values are known to be readable; a frame
// with any other value must be read back before it can be trusted.
namespace MvQtOutgoingCheck {

enum Verdict {
    Common, // only common values, within every limit
    Uncommon, // within the counts, but holds other values: read the frame back
    Refused // *reason says why
};

Verdict inspect(const QVariant *values, int count, QString *reason);

} // namespace MvQtOutgoingCheck

#endif // MVQTOUTGOINGCHECK_H
