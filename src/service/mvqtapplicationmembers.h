// SPDX-License-Identifier: BSD-3-Clause
#ifndef MVQTAPPLICATIONMEMBERS_H
#define MVQTAPPLICATIONMEMBERS_H

class QMetaMethod;
struct QMetaObject;

// Which members of a bound object a peer may reach: only those that the
// application declared, in a QML document or in a C++ class of its own.
// A plain Loader, Timer or Item declares nothing of the application's, and
// binding its C++ class would hand a peer Qt's own machinery: a Loader's
// source fetches and runs whatever URL the peer names.
namespace MvQtApplicationMembers {

// False for a class whose meta-object Qt itself ships: one in a Qt library
// (libQt5*) or in a plugin of Qt's own modules. A QML document's
// meta-object is built at run time and is the application's.
bool isApplicationClass(const QMetaObject *meta);

// The first method and property that the object's own class declares;
// QObject's members (deleteLater among them) come before both even for a
// class without a meta-object of its own.
int firstMethod(const QMetaObject *meta);
int firstProperty(const QMetaObject *meta);

// Qt's private slots (Q_PRIVATE_SLOT, named _q_...) are plumbing, never API.
bool isPrivateMethod(const QMetaMethod &method);

} // namespace MvQtApplicationMembers

#endif // MVQTAPPLICATIONMEMBERS_H
