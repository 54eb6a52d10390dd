// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTOUTGOINGCHECK_H
#define MVQTOUTGOINGCHECK_H

#include "serialization/mvqtabstractsignalserializer.h"
#include "serialization/mvqtvaluecodec.h"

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

Verdict inspectValues(const QVariant *values, int count, QString *reason);

// The values of one message: MaximumArguments, of which those up to the first invalid
// one are sent, as the serializer has it. A message of scalars, which nearly
// every one is, is known good at the cost of a type compare per value.
inline Verdict inspect(const QVariant *values, QString *reason)
{
    constexpr int Arguments = MvQtAbstractSignalSerializer::MaximumArguments;
    for (int i = 0; i < Arguments && values[i].isValid(); ++i) {
        if (!MvQtValueCodec::isCommonScalar(MvQtValueCodec::typeOf(values[i]))) {
            int count = i + 1;
            while (count < Arguments && values[count].isValid())
                ++count;
            return inspectValues(values, count, reason);
        }
    }
    return Common;
}

} // namespace MvQtOutgoingCheck

#endif // MVQTOUTGOINGCHECK_H
