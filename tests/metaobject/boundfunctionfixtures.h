// SPDX-License-Identifier: BSD-3-Clause
#ifndef BOUNDFUNCTIONFIXTURES_H
#define BOUNDFUNCTIONFIXTURES_H

#include "metaobject/mvqtboundfunction.h"

#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

// A value type that counts its live instances, to see copies made and destroyed.
struct CountedValue
{
    static inline int live = 0;

    explicit CountedValue(int value = 0)
        : value(value)
    {
        ++live;
    }
    CountedValue(const CountedValue &other)
        : value(other.value)
    {
        ++live;
    }
    CountedValue &operator=(const CountedValue &) = default;
    ~CountedValue() { --live; }

    int value;
};
Q_DECLARE_METATYPE(CountedValue)

// In a table of bind() arguments, stands for MvQtMetaObject::placeholder(position).
struct PlaceholderAt
{
    int position;
};
Q_DECLARE_METATYPE(PlaceholderAt)

// Deliberately not known to the meta-type system.
struct UnknownValue
{
};

// The object whose methods bound functions call; it records what arrived.
class Target : public QObject
{
    Q_OBJECT

public:
    QList<quint64> clientIds;
    QList<int> numbers;
    QStringList texts;
    QList<int> countedValues;
    int calls = 0;
    QPointer<MvQtBoundFunction> function;

public Q_SLOTS:
    void clientData(quint64 id) { clientIds.append(id); }
    void setText(const QString &text) { texts.append(text); }
    void takeNumber(int number) { numbers.append(number); }
    void numberAndText(int number, const QString &text)
    {
        numbers.append(number);
        texts.append(text);
    }
    void takeCounted(CountedValue counted) { countedValues.append(counted.value); }
    void takeUnknown(UnknownValue) { ++calls; }
    void needsArgument(int) { ++calls; }
    void overloaded(int) { }
    void overloaded() { ++calls; }
    // Deletes the very function that calls it, as a data handler does when it
    // drops its client, and only then reads the argument, which refers to the
    // function's own copy of the bound value.
    void deleteFunctionWith(const QString &text)
    {
        delete function;
        texts.append(text);
    }
};

// Declares a slot only. Connecting by index maps a base-class slot onto a signal
// of the derived class, so a slot taken for a signal would fire with readyRead().
class EmitterBase : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    void notASignal() { }
};

class Emitter : public EmitterBase
{
    Q_OBJECT

public:
    int receiverCount(const char *signal) const { return receivers(signal); }

Q_SIGNALS:
    void readyRead();
    void number(int number);
    void text(const QString &text);
    void numberAndText(int number, const QString &text);
};

#endif // BOUNDFUNCTIONFIXTURES_H
