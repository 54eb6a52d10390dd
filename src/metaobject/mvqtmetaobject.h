// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTMETAOBJECT_H
#define MVQTMETAOBJECT_H

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>

class MvQtBoundFunction;

// Static helpers around Qt's meta-object system: bound functions, and the
// signature texts that bindings and message names are written in.
class MvQtMetaObject
{
public:
    // The type name that marks a placeholder argument.
    static const char *const PlaceholderTypeName; // "MvQtBoundArgument"

    // A new function, child of object, that calls method (a full signature,
    // with or without Qt's code digit) with the given arguments: fixed values
    // made with Q_ARG, which are copied now, or placeholder()s. Null on failure.
    static MvQtBoundFunction *
    bind(QObject *object, const char *method, QGenericArgument val0 = QGenericArgument(),
         QGenericArgument val1 = QGenericArgument(), QGenericArgument val2 = QGenericArgument(),
         QGenericArgument val3 = QGenericArgument(), QGenericArgument val4 = QGenericArgument(),
         QGenericArgument val5 = QGenericArgument(), QGenericArgument val6 = QGenericArgument(),
         QGenericArgument val7 = QGenericArgument(), QGenericArgument val8 = QGenericArgument(),
         QGenericArgument val9 = QGenericArgument());

    // Connects sender's signal, written with its code digit as SIGNAL() writes
    // it, to function. Placeholders are checked against the signal here.
    static bool connect(QObject *sender, const char *signal, MvQtBoundFunction *function,
                        Qt::ConnectionType type = Qt::AutoConnection);

    // A placeholder for the signal's argument at position (1 is the first).
    static QGenericArgument placeholder(int position);
    static bool isPlaceholder(const QGenericArgument &argument);

    // True for a code-prefixed signature: non-empty, a leading digit, "(" and ")".
    static bool isSignature(const char *text);
    // The normalized signature without a leading code digit.
    static QByteArray normalizedMethod(const char *text);
    // The name under which a message travels: a code-prefixed signature is
    // sent normalized, any other name as it is.
    static QString messageName(const QString &name);
    // normalizedMethod() cut before its first "(".
    static QByteArray methodName(const char *text);
};

#endif // MVQTMETAOBJECT_H
