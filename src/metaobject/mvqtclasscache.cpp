// SPDX-License-Identifier: BSD-3-Clause
#include "metaobject/mvqtclasscache.h"

#include <QtCore/QMetaMethod>
#include <QtCore/QMetaProperty>

namespace {

bool isMethodIn(const QMetaObject *meta, int index, const QByteArray &signature)
{
    const int count = meta->methodCount();
    // The index comes from an earlier class that may have had more methods, so it is compared with
    // the count first.
    if (index >= count || meta->method(index).methodSignature() != signature)
        return false;
    // Names first: they are read in place, while a signature is built.
    const int nameLength = signature.indexOf('(');
    // Qt looks from the most derived class down, so a higher index wins: if the signature at index
    // 5 appears again at 12, a lookup would return 12 and the remembered 5 is stale.
    for (int later = index + 1; later < count; ++later) {
        const QMetaMethod method = meta->method(later);
        const QByteArray name = method.name();
        if (name.size() == nameLength && qstrncmp(name.constData(), signature.constData(), uint(nameLength)) == 0 &&
            method.methodSignature() == signature)
            return false;
    }
    return true;
}

// Not indexOfProperty(): an open meta-object, such as a QQmlPropertyMap's,
// makes the property that it is asked for.
bool isPropertyIn(const QMetaObject *meta, int index, const QByteArray &name)
{
    const int count = meta->propertyCount();
    if (index >= count || qstrcmp(meta->property(index).name(), name.constData()) != 0)
        return false;
    // As with methods, a property of the same name at a higher index would be found first.
    for (int later = index + 1; later < count; ++later) {
        if (qstrcmp(meta->property(later).name(), name.constData()) == 0)
            return false;
    }
    return true;
}

} // namespace

MvQtClassMember MvQtClassMember::ofMethod(const QMetaObject *meta, int methodIndex)
{
    // For an index of -1 Qt returns an invalid method with an empty signature, and the member
    // stays marked as not found.
    return MvQtClassMember(methodIndex, meta->method(methodIndex).methodSignature());
}

MvQtClassMember MvQtClassMember::ofProperty(const QMetaObject *meta, int propertyIndex)
{
    return MvQtClassMember(propertyIndex, meta->property(propertyIndex).name(), Property);
}

bool MvQtClassMember::isIn(const QMetaObject *meta) const
{
    if (index < 0)
        return false;
    return kind == Property ? isPropertyIn(meta, index, signature) : isMethodIn(meta, index, signature);
}
