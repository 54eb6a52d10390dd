// SPDX-License-Identifier: BSD-3-Clause
#include "morvaneqmlplugin.h"

#include "logging/mvqtlogging.h"
#include "service/morvaneendpoint.h"
#include "service/morvanelistmodel.h"
#include "service/morvaneplugin.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>
#include <QtQml/qqml.h>

MorvaneQmlPlugin::MorvaneQmlPlugin(QObject *parent)
    : QQmlExtensionPlugin(parent)
{ }

MorvaneQmlPlugin::~MorvaneQmlPlugin() = default;

void MorvaneQmlPlugin::registerTypes(const char *uri)
{
    qmlRegisterType<MorvanePlugin>(uri, 2, 0, "MorvaneQmlPlugin");
    // Only under 2.1: a 2.0 document sees exactly the 2.0 module. Revision 2
    // of the endpoint's members is visible from 2.2 on.
    qmlRegisterType<MorvaneEndpoint>(uri, 2, 1, "MorvaneEndpoint");
    // Revision 2 (calls, readOnly, peer info), under 2.2 only.
    qmlRegisterType<MorvaneEndpoint, 2>(uri, 2, 2, "MorvaneEndpoint");
    qmlRegisterType<MorvaneListModel>(uri, 2, 2, "MorvaneListModel");
}

void MorvaneQmlPlugin::init()
{
    // Overwritten, not deleted: an earlier element may still be in use. None
    // of them is reachable from outside, so each goes when the application
    // quits (deferred deletions still run after aboutToQuit).
    service = new MorvanePlugin;
    if (QCoreApplication *app = QCoreApplication::instance())
        QObject::connect(app, &QCoreApplication::aboutToQuit, service, &QObject::deleteLater);
    // Written every time, whatever MVQT_RPCSERVICE_DEBUG says.
    qCDebug(lcMorvanePlugin, "init was called");
}
