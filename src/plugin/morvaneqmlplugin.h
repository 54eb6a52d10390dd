// SPDX-License-Identifier: BSD-3-Clause
#ifndef MORVANEQMLPLUGIN_H
#define MORVANEQMLPLUGIN_H

#include <QtQml/QQmlExtensionPlugin>

class MorvanePlugin;

// Registers the module's one element, "MorvaneQmlPlugin" 2.0. Holds nothing
// that the elements depend on.
class MorvaneQmlPlugin : public QQmlExtensionPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QQmlExtensionInterface/1.0")

public:
    explicit MorvaneQmlPlugin(QObject *parent = nullptr);
    ~MorvaneQmlPlugin() override;

    void registerTypes(const char *uri) override;

    // Creates a parentless element, for hosts that reach the plugin object
    // through its meta-object; it is deleted when the application quits.
    Q_INVOKABLE void init();

private:
    MorvanePlugin *service = nullptr;
};

#endif // MORVANEQMLPLUGIN_H
