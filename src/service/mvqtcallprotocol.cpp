// SPDX-License-Identifier: BSD-3-Clause
#include "service/mvqtcallprotocol.h"

#include "serialization/mvqtvaluecodec.h"

#include <QtCore/QVariantHash>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

namespace MvQtCallProtocol {

// On false, *id may already hold the number that was read: zero or a negative number converts
// first and is refused only then, so a caller must check the result before using *id.
bool readCallId(const QVariant &value, qint32 *id)
{
    return MvQtValueCodec::toInt32(value, id) && *id > 0;
}

bool isScalar(const QVariant &value)
{
    return MvQtValueCodec::isCommonScalar(value.userType()) || value.userType() == QMetaType::Nullptr;
}

// Walks containers depth first and stops at the first refusal: in {"a": [1, object]} the map leads
// to the list, 1 passes, the object fails, and false goes up through both outer calls. *why is
// written only where a value is refused; a true result leaves it as it was.
bool isSendable(const QVariant &value, QString *why)
{
    const int type = value.userType();
    switch (type) {
    case QMetaType::QVariantList: {
        const QVariantList list = value.toList();
        for (const QVariant &element : list) {
            if (!isSendable(element, why))
                return false;
        }
        return true;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        // Iterating a map gives its values only; the keys are plain strings and need no check.
        for (const QVariant &element : map) {
            if (!isSendable(element, why))
                return false;
        }
        return true;
    }
    case QMetaType::QVariantHash: {
        const QVariantHash hash = value.toHash();
        for (const QVariant &element : hash) {
            if (!isSendable(element, why))
                return false;
        }
        return true;
    }
    default:
        break;
    }
    // QVariant::save() writes the type id of these and then nothing, which
    // every reader refuses.
    const QMetaType::TypeFlags pointers = QMetaType::PointerToQObject | QMetaType::PointerToGadget |
        QMetaType::SharedPointerToQObject | QMetaType::WeakPointerToQObject | QMetaType::TrackingPointerToQObject;
    if (QMetaType::typeFlags(type) & pointers) {
        *why = QStringLiteral("a value of type %1 cannot be sent").arg(QString::fromLatin1(value.typeName()));
        return false;
    }
    return true;
}

} // namespace MvQtCallProtocol
