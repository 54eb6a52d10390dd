// SPDX-License-Identifier: BSD-3-Clause
#include "metaobject/mvqtmetaobject.h"

#include "logging/mvqtlogging.h"
#include "metaobject/mvqtboundfunction.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaMethod>
#include <QtCore/QMetaType>

#include <cstring>

// Turns signature texts and Q_ARG() values into bound functions and connects them to signals by
// method index. bind() looks the method up, counts the arguments, checks them against the
// parameter types and only then creates the function. A placeholder borrows the method's own
// parameter type at that stage, because its signal is not known until connect() has it checked.
// The text helpers at the end give both the lookups and the message names one normalized form.
const char *const MvQtMetaObject::PlaceholderTypeName = "MvQtBoundArgument";

namespace {

constexpr int MaximumArguments = MvQtBoundFunctionBase::MaximumArguments;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Arguments fill positions from the first; the first one without a type name ends them.
int boundArgumentCount(const QGenericArgument *arguments)
{
    int count = 0;
    // A default QGenericArgument has a null name. With val0 and val2 given but val1 left out, the
    // count is 1 and val2 is ignored.
    while (count < MaximumArguments && arguments[count].name())
        ++count;
    return count;
}

// "2" followed by what a slot taking exactly the bound arguments would be called.
QByteArray providedSignature(const char *method, const QGenericArgument *arguments, int count,
                             const QList<QByteArray> &parameterTypes)
{
    // For "1setValue(int,QString)" with a placeholder and a QString value this gives
    // "2setValue(int,QString)". The caller must have made sure that count does not exceed
    // parameterTypes.size(), as at() requires a valid index.
    QByteArray provided = "2" + MvQtMetaObject::methodName(method) + '(';
    for (int position = 0; position < count; ++position) {
        if (position > 0)
            provided += ',';
        // Taking the parameter's own type makes a placeholder match at its position, so the check
        // in bind() really tests the fixed values.
        provided += MvQtMetaObject::isPlaceholder(arguments[position]) ? parameterTypes.at(position)
                                                                       : QByteArray(arguments[position].name());
    }
    provided += ')';
    return QMetaObject::normalizedSignature(provided.constData());
}

// Fixed values are copied by their meta-types, so each one must have a known type.
bool copyableFixedValues(const QGenericArgument *arguments, int count, int *typeIds)
{
    for (int position = 0; position < count; ++position) {
        if (MvQtMetaObject::isPlaceholder(arguments[position]))
            continue;
        // Entries of placeholders are left untouched; bind() does not read them.
        typeIds[position] = QMetaType::type(arguments[position].name());
        if (typeIds[position] == QMetaType::UnknownType) {
            qCWarning(lcMorvaneMetaObject)
                << "MvQtMetaObject::bind: cannot copy argument of unknown type " << arguments[position].name();
            return false;
        }
    }
    return true;
}

// Drops the code digit, as SIGNAL() writes it; an empty text has none to drop.
const char *withoutFirstCharacter(const char *text)
{
    return (text && *text) ? text + 1 : "";
}

} // namespace

MvQtBoundFunction *MvQtMetaObject::bind(QObject *object, const char *method, QGenericArgument val0,
                                        QGenericArgument val1, QGenericArgument val2, QGenericArgument val3,
                                        QGenericArgument val4, QGenericArgument val5, QGenericArgument val6,
                                        QGenericArgument val7, QGenericArgument val8, QGenericArgument val9)
{
    if (!object) {
        qCWarning(lcMorvaneMetaObject) << "MvQtMetaObject::bind: cannot connect to null QObject";
        return nullptr;
    }
    const QGenericArgument arguments[MaximumArguments] = {val0, val1, val2, val3, val4, val5, val6, val7, val8, val9};

    // This text keeps its code digit and serves the argument check and the warning. The lookup
    // needs the form without the digit, because a meta-object lists its methods that way.
    const QByteArray normalized = QMetaObject::normalizedSignature(method);
    const int methodIndex = object->metaObject()->indexOfMethod(normalizedMethod(method).constData());
    if (methodIndex < 0) {
        qCWarning(lcMorvaneMetaObject) << "MvQtMetaObject::bind: no such method " << normalized;
        return nullptr;
    }
    const QList<QByteArray> parameterTypes = object->metaObject()->method(methodIndex).parameterTypes();

    const int count = boundArgumentCount(arguments);
    // This has to come before providedSignature(), which indexes parameterTypes by argument
    // position.
    if (count > parameterTypes.size()) {
        qCWarning(lcMorvaneMetaObject) << "MvQtMetaObject::bind: too many arguments passed to " << method;
        return nullptr;
    }

    const QByteArray provided = providedSignature(method, arguments, count, parameterTypes);
    // The method stands in the signal's place and the provided text in the slot's, so the provided
    // types must equal the leading parameters while later ones may stay unbound: "(int)" passes
    // against "(int,QString)", "(QString)" does not. Only the text after "(" is compared.
    if (!QMetaObject::checkConnectArgs(normalized.constData(), provided.constData())) {
        qCWarning(lcMorvaneMetaObject) << "MvQtMetaObject::bind: provided parameters "
                                       << provided.mid(provided.indexOf('(')) << " is incompatible with " << method;
        return nullptr;
    }

    int typeIds[MaximumArguments] = {};
    if (!copyableFixedValues(arguments, count, typeIds))
        return nullptr;

    // Created after the last check that can fail, so the early returns have nothing to delete.
    auto *function = new MvQtBoundSlot(object);
    for (int position = 0; position < count; ++position) {
        if (MvQtMetaObject::isPlaceholder(arguments[position])) {
            function->bindPlaceholder(position, arguments[position], parameterTypes.at(position));
        } else {
            // Q_ARG() only points at the caller's value, which may be a temporary that dies with
            // the calling statement. The function outlives that, so it needs a copy of its own.
            void *copy = QMetaType::create(typeIds[position], arguments[position].data());
            function->bindFixedValue(position, arguments[position].name(), typeIds[position], copy);
        }
    }
    function->m_signature = method;
    return function;
}

bool MvQtMetaObject::connect(QObject *sender, const char *signal, MvQtBoundFunction *function, Qt::ConnectionType type)
{
    if (!sender) {
        qCWarning(lcMorvaneMetaObject) << "MvQtMetaObject::connect: null sender";
        return false;
    }
    if (!function) {
        qCWarning(lcMorvaneMetaObject) << "MvQtMetaObject::connect: null function";
        return false;
    }

    const QByteArray normalized = QMetaObject::normalizedSignature(signal);
    // The first character goes whatever it is: "2changed(int)" becomes "changed(int)", but a text
    // without a code digit loses its first letter and is normally not found.
    const QByteArray signalText = withoutFirstCharacter(normalized.constData());
    const QMetaObject *senderMeta = sender->metaObject();
    const int signalIndex = senderMeta->indexOfMethod(signalText.constData());
    // Connecting by index does not check the method type, and a slot's index
    // would be taken for some other signal of the sender's class.
    if (signalIndex < 0 || senderMeta->method(signalIndex).methodType() != QMetaMethod::Signal) {
        qCWarning(lcMorvaneMetaObject) << "MvQtMetaObject::connect: no such signal: "
                                       << QByteArray(withoutFirstCharacter(signal));
        return false;
    }
    // Done before connecting, so placeholders that do not fit leave no connection behind. A
    // function that is not a MvQtBoundFunctionBase skips this check.
    const auto *base = dynamic_cast<const MvQtBoundFunctionBase *>(function);
    if (base && !base->placeholdersFit(senderMeta->method(signalIndex), signalText))
        return false;

    // MvQtBoundFunction declares no methods, so the first index past QObject's
    // is free: it is the function's single dynamic slot.
    const QMetaObject::Connection connection =
        QMetaObject::connect(sender, signalIndex, function, QObject::staticMetaObject.methodCount(), type, nullptr);
    return bool(connection);
}

// placeholder(3) carries the pointer value 3. The position is not range-checked here, as the
// signal is still unknown.
QGenericArgument MvQtMetaObject::placeholder(int position)
{
    // The position travels in the data pointer, which is never dereferenced.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return QGenericArgument(PlaceholderTypeName, reinterpret_cast<const void *>(qintptr(position)));
}

bool MvQtMetaObject::isSignature(const char *text)
{
    // An empty text stops at the digit test, since its first character is the terminating zero.
    // "2changed(int)" passes, while "changed(int)" and "2nd" do not.
    return text && isDigit(text[0]) && std::strchr(text, '(') && std::strchr(text, ')');
}

// "2changed( int )" becomes "changed(int)", while "2nd place" has a digit but no parentheses and
// is returned unchanged.
QString MvQtMetaObject::messageName(const QString &name)
{
    // Only a leading code digit can make a signature, and few names have one:
    // the others are not converted at all.
    if (name.isEmpty() || name.at(0).unicode() > 0x7f || !isDigit(char(name.at(0).unicode())))
        return name;
    const QByteArray latin1Name = name.toLatin1();
    if (!isSignature(latin1Name.constData()))
        return name;
    return QString::fromUtf8(normalizedMethod(latin1Name.constData()));
}

QByteArray MvQtMetaObject::normalizedMethod(const char *text)
{
    QByteArray normalized = QMetaObject::normalizedSignature(text ? text : "");
    // At most one digit is removed, and a null text gives an empty result.
    if (!normalized.isEmpty() && isDigit(normalized.at(0)))
        normalized.remove(0, 1);
    return normalized;
}

QByteArray MvQtMetaObject::methodName(const char *text)
{
    const QByteArray method = normalizedMethod(text);
    const int parenthesis = method.indexOf('(');
    // "1setValue(int)" gives "setValue"; a text without a parenthesis is returned whole.
    return parenthesis < 0 ? method : method.left(parenthesis);
}

bool MvQtMetaObject::isPlaceholder(const QGenericArgument &argument)
{
    // The names are compared by content, not by address, so an equal string stored elsewhere
    // matches too. An argument left at its default has no name and is no placeholder.
    return argument.name() && qstrcmp(argument.name(), PlaceholderTypeName) == 0;
}
