// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTBOUNDFUNCTION_H
#define MVQTBOUNDFUNCTION_H

#include "metaobject/mvqtclasscache.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPair>

#include <array>

class QMetaMethod;

// A small object between a signal and a method that supplies the method's
// arguments itself: values fixed at binding time, and placeholders that pick an
// argument of the signal at each emission. It lets a signal that carries
// nothing, such as readyRead(), call a method that needs more, such as a data
// handler that needs the id of the client.
//
// Made by MvQtMetaObject::bind() as a child of the target object and attached
// to signals with MvQtMetaObject::connect().
class MvQtBoundFunction : public QObject
{
    Q_OBJECT

public:
    explicit MvQtBoundFunction(QObject *parent = nullptr);
    ~MvQtBoundFunction() override;

    virtual bool call(Qt::ConnectionType type, QGenericReturnArgument ret, QGenericArgument val0 = QGenericArgument(),
                      QGenericArgument val1 = QGenericArgument(), QGenericArgument val2 = QGenericArgument(),
                      QGenericArgument val3 = QGenericArgument(), QGenericArgument val4 = QGenericArgument(),
                      QGenericArgument val5 = QGenericArgument(), QGenericArgument val6 = QGenericArgument(),
                      QGenericArgument val7 = QGenericArgument(), QGenericArgument val8 = QGenericArgument(),
                      QGenericArgument val9 = QGenericArgument()) = 0;
};

// Holds the bound arguments and turns an activation into a call(). Has no
// meta-object of its own: its single dynamic slot is served by qt_metacall.
class MvQtBoundFunctionBase : public MvQtBoundFunction
{
public:
    static constexpr int MaximumArguments = 10;

    ~MvQtBoundFunctionBase() override;
    int qt_metacall(QMetaObject::Call c, int id, void **argv) override;

protected:
    explicit MvQtBoundFunctionBase(QObject *parent);

    // At each placeholder position, the target's parameter type name there.
    QByteArray placeholderTypes[MaximumArguments];
    // As bound: a fixed value points to this function's own copy; a
    // placeholder carries the signal argument position in its data pointer.
    QGenericArgument boundArguments[MaximumArguments];
    // As handed to call(): placeholders are rewritten at every activation.
    QGenericArgument callArguments[MaximumArguments];

private:
    friend class MvQtMetaObject;

    // Takes ownership of copy, a value of typeId made by QMetaType::create().
    void bindFixedValue(int position, const char *typeName, int typeId, void *copy);
    void bindPlaceholder(int position, const QGenericArgument &placeholder, const QByteArray &parameterType);
    void resolvePlaceholders(void **argv);
    // bind() cannot see the signal, so placeholders are checked when connecting.
    bool placeholdersFit(const QMetaMethod &signal, const QByteArray &signalText) const;

    // Fixed values whose function was deleted by the very method it called:
    // that method may still read them through its parameters, so they are
    // destroyed once the outermost activation has returned.
    struct OrphanedValues
    {
        ~OrphanedValues();
        QList<QPair<int, void *>> values; // type id, copy
    };

    // Our own copies of the type names of fixed values, so that the copies can
    // be destroyed by their types whatever became of the caller's strings.
    QByteArray m_fixedTypeNames[MaximumArguments];
    int m_fixedTypeIds[MaximumArguments] = {};
    // Set while an activation runs: where the destructor leaves the copies.
    OrphanedValues *m_orphanage = nullptr;
};

// Calls a method of its parent by name with the bound arguments.
class MvQtBoundSlot : public MvQtBoundFunctionBase
{
public:
    ~MvQtBoundSlot() override;

    bool call(Qt::ConnectionType type, QGenericReturnArgument ret, QGenericArgument val0 = QGenericArgument(),
              QGenericArgument val1 = QGenericArgument(), QGenericArgument val2 = QGenericArgument(),
              QGenericArgument val3 = QGenericArgument(), QGenericArgument val4 = QGenericArgument(),
              QGenericArgument val5 = QGenericArgument(), QGenericArgument val6 = QGenericArgument(),
              QGenericArgument val7 = QGenericArgument(), QGenericArgument val8 = QGenericArgument(),
              QGenericArgument val9 = QGenericArgument()) override;

private:
    friend class MvQtMetaObject;
    explicit MvQtBoundSlot(QObject *parent);

    int resolve(const QObject *target, const QGenericArgument *arguments);

    // The target method exactly as it was passed to bind().
    QByteArray m_signature;

    // The method that the last call found, so that calls with the same
    // argument types on the same class look nothing up: what
    // QMetaObject::invokeMethod() would find each time. A new parent, or a
    // parent with another meta-object, is checked by the class-cache rule.
    struct ResolvedMethod
    {
        std::array<MvQtClassMember, 1> members;
        // Empty until a call has resolved the method: a client's trigger
        // costs little while the client is idle.
        QList<QByteArray> typeNames;
    };
    MvQtClassEntry<ResolvedMethod> m_resolved;
    QByteArray m_methodName;
};

#endif // MVQTBOUNDFUNCTION_H
