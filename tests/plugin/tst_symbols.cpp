// SPDX-License-Identifier: BSD-3-Clause
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtTest/QTest>

// The library's dynamic symbol table as the dynamic linker sees it: the static
// core and inlined Qt templates must not leak anything beyond the two entry
// points that Qt's plugin loader resolves.
class tst_Symbols : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void onlyPluginEntryPointsAreExported();
};

void tst_Symbols::onlyPluginEntryPointsAreExported()
{
    const QString readelf = QStandardPaths::findExecutable(QStringLiteral("readelf"));
    if (readelf.isEmpty())
        QSKIP("readelf (binutils) is not installed");

    QProcess process;
    process.start(readelf,
                  {QStringLiteral("--dyn-syms"), QStringLiteral("-W"),
                   QStringLiteral(MORVANE_MODULE_DIR "/libmorvaneqmlplugin.so")});
    QVERIFY2(process.waitForFinished(10000), qPrintable(process.errorString()));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());

    // Rows: Num: Value Size Type Bind Vis Ndx Name
    QStringList exported;
    const QList<QByteArray> lines = process.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 8 || !fields.at(0).endsWith(':'))
            continue;
        const QByteArray &bind = fields.at(4);
        const QByteArray &section = fields.at(6);
        if (bind == "LOCAL" || bind == "Bind" || section == "UND")
            continue;
        exported.append(QString::fromLatin1(fields.at(7)));
    }
    exported.sort();
    QCOMPARE(exported, QStringList({QStringLiteral("qt_plugin_instance"), QStringLiteral("qt_plugin_query_metadata")}));
}

QTEST_GUILESS_MAIN(tst_Symbols)

#include "tst_symbols.moc"
