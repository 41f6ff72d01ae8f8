/*
 * Installs this build folder into a temporary prefix with cmake --install, then checks what lands
 * there: the exact file list, that programs can run, the icon sizes, the desktop entry's keys, the
 * metainfo's link to that entry, and what external validators say. runTool runs each external tool
 * with merged output and a time bound. readDesktopEntry and readMetainfo turn the installed files
 * into plain values that the tests compare. initTestCase must succeed first, because every later
 * test reads files from the prefix it fills.
 */
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

// What `cmake --install` lays out, installed from this build folder into a temporary prefix,
// and whether a desktop would make sense of it.
class tst_InstallLayout : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void installsExactlyTheseFiles();
    void programsAreExecutable_data();
    void programsAreExecutable();
    void bitmapIconsHaveTheirSize_data();
    void bitmapIconsHaveTheirSize();
    void desktopEntry_data();
    void desktopEntry();
    void desktopEntryStartsAnInstalledProgram();
    void metainfoDescribesTheDesktopEntry();
    void validatorsAccept_data();
    void validatorsAccept();

private:
    // Paths are relative to the prefix: "bin/vx-firmware-update" becomes that path under
    // prefix.path().
    QString installed(const QString &relativePath) const { return prefix.filePath(relativePath); }

    // QTemporaryDir removes the folder when it is destroyed, so the install lasts only as long as
    // this test object.
    QTemporaryDir prefix;
};

namespace {

// One id names the desktop entry, the metainfo file and the icons alike.
const QString appId = QStringLiteral(VX_APP_ID);
const QString desktopEntryPath = QStringLiteral("share/applications/%1.desktop").arg(appId);
const QString metainfoPath = QStringLiteral("share/metainfo/%1.metainfo.xml").arg(appId);
const QString program = QStringLiteral("vx-firmware-update");

// Installing or validating takes seconds; the bound only keeps a stuck tool from hanging ctest.
constexpr int toolBoundMs = 120000;

// Sorted so that it compares directly with the sorted listing of the prefix. The virtual pen
// program is expected only when VX_INSTALLS_VIRTUAL_PEN is true.
QStringList expectedFiles()
{
    QStringList files = {
        QStringLiteral("bin/vx-firmware-update"),
        desktopEntryPath,
        metainfoPath,
        QStringLiteral("share/icons/hicolor/scalable/apps/%1.svg").arg(appId),
        QStringLiteral("share/icons/hicolor/48x48/apps/%1.png").arg(appId),
        QStringLiteral("share/icons/hicolor/256x256/apps/%1.png").arg(appId),
        QStringLiteral("share/doc/vx-firmware-update/copyright"),
    };
    if (VX_INSTALLS_VIRTUAL_PEN)
        files << QStringLiteral("bin/vx-virtual-pen");
    files.sort();
    return files;
}

// The defaults (not exited normally, exit code -1) are what a run that never finished reports.
struct ToolRun
{
    bool exitedNormally = false;
    int exitCode = -1;
    QString output;
};

ToolRun runTool(const QString &tool, const QStringList &arguments)
{
    QProcess process;
    // Output and errors are merged, so a failure message includes the tool's error output too.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(tool, arguments);
    ToolRun run;
    // waitForFinished also returns false when the tool never started. The process is then killed
    // and waited for, and the output describes the failure instead.
    if (!process.waitForFinished(toolBoundMs)) {
        process.kill();
        process.waitForFinished();
        run.output = QStringLiteral("%1 did not finish: %2").arg(tool, process.errorString());
        return run;
    }
    run.exitedNormally = process.exitStatus() == QProcess::NormalExit;
    run.exitCode = process.exitCode();
    run.output = QString::fromLocal8Bit(process.readAll());
    return run;
}

// The key=value lines of the [Desktop Entry] group; other groups (actions) are not read.
QHash<QString, QString> readDesktopEntry(const QString &path)
{
    QHash<QString, QString> entry;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return entry;
    // inMainGroup starts false, so key lines before any group header are ignored.
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // A later header, such as an action group, turns reading off again.
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const int equals = line.indexOf(QLatin1Char('='));
        // equals > 0 skips lines with no '=' and lines with an empty key. Comment lines are
        // skipped even if they hold '='. A repeated key keeps its last value, because insert
        // overwrites.
        if (inMainGroup && equals > 0 && !line.startsWith(QLatin1Char('#')))
            entry.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return entry;
}

struct Metainfo
{
    QString id;
    QString desktopLaunchable;
    QStringList binaries;
    QStringList releaseVersions;
    int screenshotImages = 0;
    QString error;
};

// Keeps a stack of open element names and compares the joined path, such as
// component/provides/binary. Only elements at that exact nesting count.
Metainfo readMetainfo(const QString &path)
{
    Metainfo info;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        info.error = file.errorString();
        return info;
    }
    QXmlStreamReader xml(&file);
    QStringList elements;
    // Stops at the end of the document or at the first parse error, which is then recorded in
    // error.
    while (xml.readNext() != QXmlStreamReader::Invalid && !xml.atEnd()) {
        if (xml.isEndElement()) {
            elements.removeLast();
            continue;
        }
        if (!xml.isStartElement())
            continue;
        elements << xml.name().toString();
        const QString where = elements.join(QLatin1Char('/'));
        if (where == QLatin1String("component/releases/release")) {
            // A release is read only for its version attribute, and its end element pops it from
            // the stack as usual.
            info.releaseVersions << xml.attributes().value(QLatin1String("version")).toString();
        } else if (where == QLatin1String("component/id")) {
            // readElementText consumes the end element, so the name must be popped here by hand.
            // Otherwise the stack would keep it and no later path would match.
            info.id = xml.readElementText();
            elements.removeLast();
        } else if (where == QLatin1String("component/launchable")
                   && xml.attributes().value(QLatin1String("type")) == QLatin1String("desktop-id")) {
            info.desktopLaunchable = xml.readElementText();
            elements.removeLast();
        } else if (where == QLatin1String("component/provides/binary")) {
            info.binaries << xml.readElementText();
            elements.removeLast();
        } else if (where == QLatin1String("component/screenshots/screenshot/image")) {
            // Only screenshot images with non-empty text are counted.
            if (!xml.readElementText().isEmpty())
                ++info.screenshotImages;
            elements.removeLast();
        }
    }
    if (xml.hasError())
        info.error = xml.errorString();
    return info;
}

} // namespace

void tst_InstallLayout::initTestCase()
{
    QVERIFY(prefix.isValid());
    // Installs with the build's own cmake. A failure shows the tool's output as the message, and
    // every later test depends on this install.
    const ToolRun install = runTool(QStringLiteral(VX_CMAKE_COMMAND),
                                    {QStringLiteral("--install"), QStringLiteral(VX_BUILD_DIR),
                                     QStringLiteral("--prefix"), prefix.path()});
    QVERIFY2(install.exitedNormally && install.exitCode == 0, qPrintable(install.output));
}

// Nothing missing, and nothing else: no static library, test or generated file leaks in.
void tst_InstallLayout::installsExactlyTheseFiles()
{
    QStringList files;
    // Hidden and system files are listed too, so a stray dotfile also fails the comparison.
    QDirIterator it(prefix.path(), QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(prefix.path()).relativeFilePath(it.next());
    files.sort();
    QCOMPARE(files, expectedFiles());
}

void tst_InstallLayout::programsAreExecutable_data()
{
    QTest::addColumn<QString>("path");
    // Rows come from the bin/ entries of the expected list, so the virtual pen program is checked
    // only when it is installed.
    for (const QString &file : expectedFiles()) {
        if (file.startsWith(QLatin1String("bin/")))
            QTest::newRow(qPrintable(file)) << file;
    }
}

void tst_InstallLayout::programsAreExecutable()
{
    QFETCH(QString, path);
    QVERIFY2(QFileInfo(installed(path)).isExecutable(), qPrintable(path));
}

void tst_InstallLayout::bitmapIconsHaveTheirSize_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("48x48") << 48;
    QTest::newRow("256x256") << 256;
}

void tst_InstallLayout::bitmapIconsHaveTheirSize()
{
    QFETCH(int, size);
    const QString path = QStringLiteral("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(appId);
    const QImage image(installed(path));
    QCOMPARE(image.size(), QSize(size, size));
    QVERIFY(image.hasAlphaChannel());
}

void tst_InstallLayout::desktopEntry_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("Type") << QStringLiteral("Type") << QStringLiteral("Application");
    // Without arguments: the utility has no command-line options.
    QTest::newRow("Exec") << QStringLiteral("Exec") << program;
    // The icon theme finds the installed icons by this name.
    QTest::newRow("Icon") << QStringLiteral("Icon") << appId;
    QTest::newRow("Terminal") << QStringLiteral("Terminal") << QStringLiteral("false");
    // On X11 the window is matched to its entry by WM_CLASS, which Qt takes from the program's
    // file name; the entry's own name differs.
    QTest::newRow("StartupWMClass") << QStringLiteral("StartupWMClass") << program;
    QTest::newRow("Categories") << QStringLiteral("Categories") << QStringLiteral("System;");
    // Shown in menus: absent means false.
    QTest::newRow("NoDisplay") << QStringLiteral("NoDisplay") << QString();
}

void tst_InstallLayout::desktopEntry()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    const QHash<QString, QString> entry = readDesktopEntry(installed(desktopEntryPath));
    // An empty hash means the file could not be opened or has no [Desktop Entry] keys. That is
    // caught here, before a single value is compared.
    QVERIFY(!entry.isEmpty());
    QCOMPARE(entry.value(key), value);
}

// Exec is looked up on PATH, which holds the prefix's bin folder.
void tst_InstallLayout::desktopEntryStartsAnInstalledProgram()
{
    const QString exec = readDesktopEntry(installed(desktopEntryPath)).value(QStringLiteral("Exec"));
    QVERIFY(!exec.isEmpty());
    // Exec is joined to bin/ as a bare name. An Exec holding a path or arguments would not name an
    // executable there.
    QVERIFY2(QFileInfo(installed(QStringLiteral("bin/") + exec)).isExecutable(), qPrintable(exec));
}

void tst_InstallLayout::metainfoDescribesTheDesktopEntry()
{
    const Metainfo info = readMetainfo(installed(metainfoPath));
    QVERIFY2(info.error.isEmpty(), qPrintable(info.error));
    // Software centres join the metainfo to its desktop entry by these two.
    QCOMPARE(info.id, appId);
    // The desktop-id must be the entry's file name, appId plus ".desktop".
    QCOMPARE(info.desktopLaunchable, QFileInfo(desktopEntryPath).fileName());
    QCOMPARE(info.binaries, QStringList{program});
    QCOMPARE(info.screenshotImages, 1);
    // Releases are listed newest first; a new version needs its release entry.
    QVERIFY(!info.releaseVersions.isEmpty());
    QCOMPARE(info.releaseVersions.first(), QStringLiteral(VX_PROJECT_VERSION));
}

void tst_InstallLayout::validatorsAccept_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("file");
    QTest::newRow("desktop entry") << QStringLiteral("desktop-file-validate") << QStringList()
                                   << desktopEntryPath;
    // No network: the screenshot's address is checked for form, not fetched.
    QTest::newRow("metainfo") << QStringLiteral("appstreamcli")
                              << QStringList{QStringLiteral("validate"), QStringLiteral("--no-net")}
                              << metainfoPath;
}

void tst_InstallLayout::validatorsAccept()
{
    QFETCH(QString, tool);
    QFETCH(QStringList, arguments);
    QFETCH(QString, file);
    const QString toolPath = QStandardPaths::findExecutable(tool);
    // A validator that is not installed skips the row instead of failing it.
    if (toolPath.isEmpty())
        QSKIP(qPrintable(tool + QStringLiteral(" is not installed (scripts/install-deps installs it)")));
    // The installed file is appended as the last argument, after the row's own arguments.
    const ToolRun run = runTool(toolPath, arguments << installed(file));
    QVERIFY2(run.exitedNormally && run.exitCode == 0, qPrintable(run.output));
}

QTEST_GUILESS_MAIN(tst_InstallLayout)
#include "tst_installlayout.moc"
