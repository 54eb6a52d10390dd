// SPDX-License-Identifier: BSD-3-Clause
#include "metaobject/mvqtboundfunction.h"

#include "logging/mvqtlogging.h"
#include "metaobject/mvqtdeliveryguard.h"
#include "metaobject/mvqtmetaobject.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaMethod>
#include <QtCore/QMetaType>

namespace {

// The data pointer of a placeholder is a number, not an address: a value of 2 stands for the
// signal's second argument. It must not be dereferenced.
qintptr placeholderPosition(const QGenericArgument &argument)
{
    return reinterpret_cast<qintptr>(argument.data());
}

// Type ids are compared when both names are registered, so two registered names of one type match.
// If either is unknown, the normalized spellings decide: "const Foo &" and "Foo" are then the
// same.
bool sameType(const QByteArray &signalType, const QByteArray &methodType)
{
    const int signalTypeId = QMetaType::type(signalType.constData());
    const int methodTypeId = QMetaType::type(methodType.constData());
    if (signalTypeId != QMetaType::UnknownType && methodTypeId != QMetaType::UnknownType)
        return signalTypeId == methodTypeId;
    return QMetaObject::normalizedType(signalType.constData()) == QMetaObject::normalizedType(methodType.constData());
}

} // namespace

MvQtBoundFunction::MvQtBoundFunction(QObject *parent)
    : QObject(parent)
{ }

MvQtBoundFunction::~MvQtBoundFunction() = default;

MvQtBoundFunctionBase::MvQtBoundFunctionBase(QObject *parent)
    : MvQtBoundFunction(parent)
{ }

MvQtBoundFunctionBase::~MvQtBoundFunctionBase()
{
    for (int position = 0; position < MaximumArguments; ++position) {
        // Unknown is also the initial value of the ids, so positions that hold a placeholder or
        // were never bound are skipped here; they own no copy.
        if (m_fixedTypeIds[position] == QMetaType::UnknownType)
            continue;
        void *copy = const_cast<void *>(boundArguments[position].data());
        // The pointer is set only while qt_metacall() is running the call. Deleted at any other
        // time, the function destroys its copies at once.
        if (m_orphanage)
            m_orphanage->values.append(qMakePair(m_fixedTypeIds[position], copy));
        else
            QMetaType::destroy(m_fixedTypeIds[position], copy);
    }
}

// Runs as the outermost qt_metacall() returns. The list is empty unless the function was deleted
// during the call.
MvQtBoundFunctionBase::OrphanedValues::~OrphanedValues()
{
    for (const auto &value : qAsConst(values))
        QMetaType::destroy(value.first, value.second);
}

// Bind a position only once: a second binding would overwrite the pointer to the first copy
// without destroying it.
void MvQtBoundFunctionBase::bindFixedValue(int position, const char *typeName, int typeId, void *copy)
{
    m_fixedTypeNames[position] = typeName;
    m_fixedTypeIds[position] = typeId;
    // QGenericArgument keeps only the pointer to the name, so it has to point into the member
    // assigned above, which must not change afterwards.
    boundArguments[position] = QGenericArgument(m_fixedTypeNames[position].constData(), copy);
    // Set once for good, since resolvePlaceholders() passes over fixed values.
    callArguments[position] = boundArguments[position];
}

// The type id of this position stays unknown, so the destructor does not take the number in the
// data pointer for a copy to destroy.
void MvQtBoundFunctionBase::bindPlaceholder(int position, const QGenericArgument &placeholder,
                                            const QByteArray &parameterType)
{
    placeholderTypes[position] = parameterType;
    boundArguments[position] = QGenericArgument(MvQtMetaObject::PlaceholderTypeName, placeholder.data());
}

void MvQtBoundFunctionBase::resolvePlaceholders(void **argv)
{
    for (int position = 0; position < MaximumArguments; ++position) {
        if (!MvQtMetaObject::isPlaceholder(boundArguments[position]))
            continue;
        // The signal's argument is passed by pointer: placeholders cost no copy.
        const qintptr signalPosition = placeholderPosition(boundArguments[position]);
        // Position 2 reads argv[2], as argv[0] is the return value. The range is not checked here,
        // so placeholdersFit() must have accepted the signal before. The pointer is good only for
        // this activation.
        callArguments[position] = QGenericArgument(placeholderTypes[position].constData(), argv[signalPosition]);
    }
}

bool MvQtBoundFunctionBase::placeholdersFit(const QMetaMethod &signal, const QByteArray &signalText) const
{
    const QList<QByteArray> signalTypes = signal.parameterTypes();
    for (int position = 0; position < MaximumArguments; ++position) {
        if (!MvQtMetaObject::isPlaceholder(boundArguments[position]))
            continue;
        // Position 0 of a meta-call's arguments is the return value, not a signal argument.
        const qintptr signalPosition = placeholderPosition(boundArguments[position]);
        // For a signal with two parameters, positions 1 and 2 pass, and position 1 is compared
        // with signalTypes.at(0). The range tests come first because at() must not be given an
        // index outside the list.
        if (signalPosition < 1 || signalPosition > signalTypes.size() ||
            !sameType(signalTypes.at(int(signalPosition) - 1), placeholderTypes[position])) {
            qCWarning(lcMorvaneMetaObject)
                << "MvQtMetaObject::connect: placeholder " << int(signalPosition) << " does not fit " << signalText;
            return false;
        }
    }
    return true;
}

int MvQtBoundFunctionBase::qt_metacall(QMetaObject::Call c, int id, void **argv)
{
    // The base class handles the ids of its own methods and returns a negative id for them;
    // otherwise it subtracts their number, which leaves 0 for the dynamic slot.
    id = MvQtBoundFunction::qt_metacall(c, id, argv);
    if (id < 0 || c != QMetaObject::InvokeMetaMethod)
        return id;
    if (id != 0)
        return -1;

    resolvePlaceholders(argv);
    // The called method may delete this function: touch no member afterwards
    // unless it is still there. Its fixed values then live until here.
    OrphanedValues orphans;
    // The method may cause this function to be activated again before it returns. The inner
    // activation finds the pointer set and leaves it, so the copies go to the outermost list,
    // which outlives every nested call.
    const bool outermost = !m_orphanage;
    if (outermost)
        m_orphanage = &orphans;
    MvQtDeliveryGuard guard(this);
    // The arguments are passed by value, so a nested activation that rewrites callArguments does
    // not change those of this call.
    call(Qt::DirectConnection, QGenericReturnArgument(), callArguments[0], callArguments[1], callArguments[2],
         callArguments[3], callArguments[4], callArguments[5], callArguments[6], callArguments[7], callArguments[8],
         callArguments[9]);
    // The list is a local variable, so a surviving function must let go of it before this returns.
    // An inner activation must not, as the outer call still needs it.
    if (outermost && guard.isAlive())
        m_orphanage = nullptr;
    return -1;
}

MvQtBoundSlot::MvQtBoundSlot(QObject *parent)
    : MvQtBoundFunctionBase(parent)
{ }

MvQtBoundSlot::~MvQtBoundSlot() = default;

bool MvQtBoundSlot::call(Qt::ConnectionType type, QGenericReturnArgument ret, QGenericArgument val0,
                         QGenericArgument val1, QGenericArgument val2, QGenericArgument val3, QGenericArgument val4,
                         QGenericArgument val5, QGenericArgument val6, QGenericArgument val7, QGenericArgument val8,
                         QGenericArgument val9)
{
    const QGenericArgument arguments[MaximumArguments] = {val0, val1, val2, val3, val4, val5, val6, val7, val8, val9};
    QObject *target = parent();
    // Without a parent the index is -1, and the call goes on to invokeMethod(), which returns
    // false for a null object.
    const int index = target ? resolve(target, arguments) : -1;
    // On success the method has run and may have deleted this function.
    if (index >= 0) {
        if (target->metaObject()->method(index).invoke(target, type, ret, val0, val1, val2, val3, val4, val5, val6,
                                                       val7, val8, val9))
            return true;
    } else if (QMetaObject::invokeMethod(target, m_methodName.constData(), type, ret, val0, val1, val2, val3, val4,
                                         val5, val6, val7, val8, val9)) {
        // Qt's own lookup, which warns when nothing fits, decides.
        return true;
    }
    qCWarning(lcMorvaneMetaObject) << "MvQtBoundFunction: call to" << m_signature << "failed";
    return false;
}

// Found as QMetaObject::invokeMethod() finds it: the method's name and the
// arguments' type names, as written, then normalized; -1 when none fits.
int MvQtBoundSlot::resolve(const QObject *target, const QGenericArgument *arguments)
{
    // Extracted on the first call and then kept. The fallback in call() uses the name too, so
    // resolve() has to run before it.
    if (m_methodName.isNull())
        m_methodName = MvQtMetaObject::methodName(m_signature.constData());
    int count = 0;
    // The first argument without a type name ends the list, whatever follows it.
    while (count < MaximumArguments && qstrlen(arguments[count].name()) > 0)
        ++count;
    const QMetaObject *meta = target->metaObject();
    const ResolvedMethod &resolved = m_resolved.value;
    // The index test matters: holdsFor() does not check members with a negative index, so a failed
    // lookup would otherwise pass as a valid entry and never be repeated.
    bool same = resolved.members[0].index >= 0 && resolved.typeNames.size() == count;
    for (int i = 0; same && i < count; ++i)
        same = resolved.typeNames.at(i) == arguments[i].name();
    // Asked last, because it may have to go through the methods of the class, while the tests
    // above only compare short texts.
    if (same && m_resolved.holdsFor(target, meta))
        return resolved.members[0].index;

    // A method "onData" with arguments named "int" and "QByteArray" gives
    // "onData(int,QByteArray)".
    QByteArray method = m_methodName + '(';
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            method += ',';
        method += arguments[i].name();
    }
    method += ')';
    int index = meta->indexOfMethod(method.constData());
    // The second try costs a normalization, and is needed for type names written as "const QString
    // &", which the meta-object lists as "QString".
    if (index < 0)
        index = meta->indexOfMethod(QMetaObject::normalizedSignature(method.constData()).constData());
    ResolvedMethod found;
    found.members[0] = MvQtClassMember::ofMethod(meta, index);
    // Copied, since the names belong to the caller and may be gone by the next call.
    for (int i = 0; i < count; ++i)
        found.typeNames.append(QByteArray(arguments[i].name()));
    // The index was just looked up in the target's own meta-object, so the target can vouch for
    // the entry and the next call skips the check. A result of -1 is stored too, but leads to a
    // new lookup each time.
    m_resolved = MvQtClassEntry<ResolvedMethod>(meta, found, target);
    return index;
}
