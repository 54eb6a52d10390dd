// SPDX-License-Identifier: BSD-3-Clause
#include "service/mvqtapplicationmembers.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLibraryInfo>
#include <QtCore/QMetaMethod>
#include <QtCore/QMetaObject>
#include <QtCore/QObject>

#if defined(Q_OS_UNIX)
#include <dlfcn.h>
#endif

namespace {

// The file that holds this address, or an empty text for memory that no
// loaded file maps (a meta-object that QML built at run time).
QString fileHolding(const void *address)
{
#if defined(Q_OS_UNIX)
    Dl_info info {};
    if (dladdr(address, &info) != 0 && info.dli_fname)
        return QFile::decodeName(info.dli_fname);
#else
    Q_UNUSED(address)
#endif
    return QString();
}

bool isUnder(const QString &path, const QString &directory)
{
    if (directory.isEmpty())
        return false;
    const QString prefix = QDir::cleanPath(directory) + QLatin1Char('/');
    return path.startsWith(prefix);
}

// Qt's QML modules live under its import directory in folders named Qt...
// (QtQuick, QtQml, Qt/labs); a third party's module there is not Qt's.
bool isQtModulePlugin(const QString &path)
{
    const QString imports = QLibraryInfo::location(QLibraryInfo::Qml2ImportsPath);
    if (!isUnder(path, imports))
        return false;
    const QString relative = path.mid(QDir::cleanPath(imports).size() + 1);
    return relative.startsWith(QLatin1String("Qt"));
}

bool isQtFile(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QString file = canonical.isEmpty() ? path : canonical;
    const QString name = QFileInfo(file).fileName();
    if (name.startsWith(QLatin1String("libQt5")) || name.startsWith(QLatin1String("libQt6")))
        return true;
    return isQtModulePlugin(file) || isQtModulePlugin(path) ||
        isUnder(file, QLibraryInfo::location(QLibraryInfo::PluginsPath));
}

} // namespace

bool MvQtApplicationMembers::isApplicationClass(const QMetaObject *meta)
{
    const QString file = fileHolding(meta);
    return file.isEmpty() || !isQtFile(file);
}

int MvQtApplicationMembers::firstMethod(const QMetaObject *meta)
{
    return qMax(meta->methodOffset(), QObject::staticMetaObject.methodCount());
}

int MvQtApplicationMembers::firstProperty(const QMetaObject *meta)
{
    return qMax(meta->propertyOffset(), QObject::staticMetaObject.propertyCount());
}

bool MvQtApplicationMembers::isPrivateMethod(const QMetaMethod &method)
{
    return method.name().startsWith("_q_");
}
