// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTRPCSERVICEINTROSPECTOR_H
#define MVQTRPCSERVICEINTROSPECTOR_H

#include "metaobject/mvqtclasscache.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMultiHash>
#include <QtCore/QObject>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <array>

class MorvanePlugin;
class MvQtBindingRegistry;

// The receiving end of every bound signal. Each signal binding is one Qt
// connection, made by index, to a dynamic slot id above this object's own
// methods; qt_metacall maps the id back to its message names and turns the
// signal's arguments into QVariants for the element's call(). What it knows
// of classes it keeps in a class cache (MvQtClassCache), and the objects it
// binds are watched by the m_registry, which reports their destruction.
class MvQtRPCServiceIntrospector : public QObject
{
public:
    // A message carries at most this many values.
    static constexpr int MaximumArguments = 8;

    // Where a fired signal goes: what MorvanePlugin::call() does, for a name
    // that is already in the form call() would give it.
    class Sender
    {
    public:
        // name and utf8Name may belong to a binding that application code
        // removes: they are read before anything that may run such code.
        virtual void sendMessage(const QString &name, const QByteArray &utf8Name, const QVariant *values) = 0;
        // Whether anything may be bound under this message name; false after
        // a warning.
        virtual bool mayBindName(const QString &name)
        {
            Q_UNUSED(name)
            return true;
        }

    protected:
        ~Sender() = default;
    };

    MvQtRPCServiceIntrospector(MorvanePlugin *service, MvQtBindingRegistry *m_registry, Sender *m_messageSender);
    ~MvQtRPCServiceIntrospector() override;

    bool connectSignal(QObject *object, const char *signature, const QString &messageName);
    int qt_metacall(QMetaObject::Call call, int id, void **argv) override;
    void removeSignalBindings(QObject *object);
    // Drops the records of an object that is being destroyed; its connections
    // go with it, and its meta-object can no longer be asked.
    void forgetSender(QObject *object);

private:
    typedef QPair<QObject *, QByteArray> ObjectKey;

    // A signal of a class, by its normalized signature.
    struct SignalOfClass
    {
        std::array<MvQtClassMember, 1> members;
        int typeListIndex;
    };
    // One signal binding: the signal, its argument types and the message it
    // sends, made ready for the wire when the binding is made.
    struct BoundSignal
    {
        int signalIndex;
        int typeListIndex;
        QString messageName;
        QByteArray utf8Name;
    };

    // The eight values of one fired signal, as sendMessage() takes them:
    // only those that the signal carries are made and destroyed, once per
    // message.
    class SignalValues
    {
    public:
        SignalValues(const QList<int> &types, int count, void **argv);
        ~SignalValues();
        Q_DISABLE_COPY(SignalValues)

        QVariant *data() { return reinterpret_cast<QVariant *>(m_storage); }

    private:
        static QVariant valueOf(int type, const void *argument);

        alignas(QVariant) unsigned char m_storage[MaximumArguments * sizeof(QVariant)];
        int m_count;
    };

    const SignalOfClass *signalOfClass(QObject *object, const QByteArray &signature, const char *asWritten);

    void removeSlotId(int id);

    MvQtBindingRegistry *m_registry;
    Sender *m_messageSender;
    int m_nextSlotId;
    MvQtClassCache<QByteArray, SignalOfClass> m_signalsOfClasses;
    QList<QList<int>> m_argumentTypeLists;
    QMultiHash<ObjectKey, int> m_senderSlotIds;
    QHash<int, BoundSignal> m_boundSignals;
};

#endif // MVQTRPCSERVICEINTROSPECTOR_H
