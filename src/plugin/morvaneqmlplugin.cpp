#include "morvaneqmlplugin.h"

#include "service/morvaneplugin.h"

#include <QtCore/QDebug>
#include <QtQml/qqml.h>

MorvaneQmlPlugin::MorvaneQmlPlugin(QObject *parent)
    : QQmlExtensionPlugin(parent)
{ }

MorvaneQmlPlugin::~MorvaneQmlPlugin() = default;

void MorvaneQmlPlugin::registerTypes(const char *uri)
{
    qmlRegisterType<MorvanePlugin>(uri, 2, 0, "MorvaneQmlPlugin");
}

void MorvaneQmlPlugin::init()
{
    // Overwritten, not deleted: the element belongs to whoever asked for it.
    service = new MorvanePlugin;
    qDebug("init was called");
}
