// SPDX-License-Identifier: BSD-3-Clause
// morvane-qml-host: runs one QML file with the Morvane module on the import
// path, the way an application would load it. It links no part of Morvane:
// the module comes in through "import Morvane 2.0" like for any user.

#include "qmlhost.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>
#include <QtGui/QGuiApplication>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>

#include <cstdio>
#include <memory>

namespace {

constexpr int UsageError = 2;
constexpr int LoadError = 3;

struct HostOptions
{
    QString file;
    QStringList importPaths;
    int port = 0;
    int duration = 0;
    QString address = QStringLiteral("127.0.0.1");
    // --set name=value: more context properties, strings, for the QML file's own settings.
    QVariantMap settings;
};

const char HeadlessOption[] = "--headless";

// Decided before any option parsing, since the kind of application object
// has to exist first: a QCoreApplication needs no display or platform plugin.
bool wantsHeadless(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], HeadlessOption) == 0)
            return true;
    }
    return false;
}

std::unique_ptr<QCoreApplication> createApplication(int &argc, char *argv[])
{
    if (wantsHeadless(argc, argv))
        return std::make_unique<QCoreApplication>(argc, argv);
    return std::make_unique<QGuiApplication>(argc, argv);
}

bool readNumber(const QCommandLineParser &parser, const QString &name, int minimum, int maximum, int *value)
{
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    const int number = parser.value(name).toInt(&ok);
    if (!ok || number < minimum || number > maximum) {
        std::fprintf(stderr, "morvane-qml-host: --%s takes a number from %d to %d\n", qPrintable(name), minimum,
                     maximum);
        return false;
    }
    *value = number;
    return true;
}

bool parseOptions(const QCoreApplication &app, HostOptions *options)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Runs a QML file that imports Morvane. Exit code: 0, or the code the QML passes to Qt.exit(); "
                       "2 for a usage error, 3 when the file does not load."));
    parser.addHelpOption();
    parser.addOption({{QStringLiteral("I"), QStringLiteral("import")},
                      QStringLiteral("Adds <dir> to the QML import path (before the build's own qml folder)."),
                      QStringLiteral("dir")});
    parser.addOption({QStringLiteral("headless"),
                      QStringLiteral("Runs without a window system (no Qt Quick windows), for QML that needs none.")});
    parser.addOption(
        {QStringLiteral("port"), QStringLiteral("Port given to QML as \"port\" (default 0)."), QStringLiteral("n")});
    parser.addOption({QStringLiteral("duration"),
                      QStringLiteral("Milliseconds to run, given to QML as \"duration\"; 0 runs until QML quits "
                                     "(default 0)."),
                      QStringLiteral("ms")});
    parser.addOption({QStringLiteral("address"),
                      QStringLiteral("Address given to QML as \"address\" (default 127.0.0.1)."),
                      QStringLiteral("addr")});
    parser.addOption({QStringLiteral("set"),
                      QStringLiteral("Gives QML the string <value> as the context property <name> (repeatable)."),
                      QStringLiteral("name=value")});
    parser.addPositionalArgument(QStringLiteral("file"), QStringLiteral("The QML file to run."));
    parser.process(app);

    const QStringList files = parser.positionalArguments();
    if (files.size() != 1) {
        std::fprintf(stderr, "morvane-qml-host: give exactly one QML file (see --help)\n");
        return false;
    }
    options->file = files.first();
    options->importPaths = parser.values(QStringLiteral("import"));
    if (parser.isSet(QStringLiteral("address")))
        options->address = parser.value(QStringLiteral("address"));
    const QStringList settings = parser.values(QStringLiteral("set"));
    for (const QString &setting : settings) {
        const int equals = setting.indexOf(QLatin1Char('='));
        if (equals <= 0) {
            std::fprintf(stderr, "morvane-qml-host: --set takes name=value\n");
            return false;
        }
        options->settings.insert(setting.left(equals), setting.mid(equals + 1));
    }
    return readNumber(parser, QStringLiteral("port"), 0, 65535, &options->port) &&
        readNumber(parser, QStringLiteral("duration"), 0, 24 * 3600 * 1000, &options->duration);
}

void publish(QQmlContext *context, QmlHost *host, const QVariantMap &settings)
{
    for (auto it = settings.constBegin(); it != settings.constEnd(); ++it)
        context->setContextProperty(it.key(), it.value());
    context->setContextProperty(QStringLiteral("host"), host);
    context->setContextProperty(QStringLiteral("port"), host->port());
    context->setContextProperty(QStringLiteral("duration"), host->duration());
    context->setContextProperty(QStringLiteral("address"), host->address());
}

// A QML directory named relative to the host's own folder (or absolute), used
// only when it holds the module.
void addModuleBesideHost(QQmlEngine *engine, const QString &qmlDir)
{
    const QString dir = QDir::cleanPath(QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(qmlDir));
    if (QFileInfo::exists(dir + QStringLiteral("/Morvane/qmldir")))
        engine->addImportPath(dir);
}

void printErrors(const QList<QQmlError> &errors)
{
    for (const QQmlError &error : errors)
        std::fprintf(stderr, "%s\n", qPrintable(error.toString()));
}

} // namespace

int main(int argc, char *argv[])
{
    // One line per event, without the "qml: " category in front of every
    // console.log(); QT_MESSAGE_PATTERN still overrides this.
    qSetMessagePattern(QStringLiteral(
        "%{if-warning}Warning: %{endif}%{if-critical}Critical: %{endif}%{if-fatal}Fatal: %{endif}%{message}"));

    const std::unique_ptr<QCoreApplication> app = createApplication(argc, argv);
    app->setApplicationName(QStringLiteral("morvane-qml-host"));

    HostOptions options;
    if (!parseOptions(*app, &options))
        return UsageError;

    QQmlEngine engine;
    // addImportPath() puts a path in front: the -I folders go before the
    // module beside the host, the installed one before the build tree's.
    addModuleBesideHost(&engine, QStringLiteral(MORVANE_BUILD_QML_DIR));
    addModuleBesideHost(&engine, QStringLiteral(MORVANE_INSTALLED_QML_DIR));
    for (const QString &dir : qAsConst(options.importPaths))
        engine.addImportPath(dir);

    QmlHost host(options.port, options.duration, options.address);
    publish(engine.rootContext(), &host, options.settings);
    QObject::connect(&engine, &QQmlEngine::quit, &host, &QmlHost::quit);
    QObject::connect(&engine, &QQmlEngine::exit, &host, &QmlHost::exit);

    QQmlComponent component(&engine, QUrl::fromLocalFile(QFileInfo(options.file).absoluteFilePath()));
    // Declared after the engine, so the scene goes before the engine does.
    std::unique_ptr<QObject> root(component.isReady() ? component.create() : nullptr);
    if (!root) {
        std::fprintf(stderr, "morvane-qml-host: cannot load %s\n", qPrintable(options.file));
        printErrors(component.errors());
        return LoadError;
    }

    host.start();
    return app->exec();
}
