#include "resources/desktop/desktopidentity.h"

#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QWindow>
#include <QtTest>

// The window icon travels in the executable; these tests see what main() hands to Qt.
class tst_DesktopIdentity : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void iconHasEveryRenderedSize();
    void everySizeIsARealDrawing_data();
    void everySizeIsARealDrawing();
    void applicationIdentityReachesNewWindows();
};

static const QList<QSize> renderedSizes = {QSize(48, 48), QSize(256, 256)};

void tst_DesktopIdentity::initTestCase()
{
    // Registers the icon's resources, which the bitmap test reads directly.
    QVERIFY(!desktop::applicationIcon().isNull());
}

void tst_DesktopIdentity::iconHasEveryRenderedSize()
{
    const QIcon icon = desktop::applicationIcon();
    QVERIFY(!icon.isNull());
    QCOMPARE(icon.availableSizes(), renderedSizes);
}

void tst_DesktopIdentity::everySizeIsARealDrawing_data()
{
    QTest::addColumn<QSize>("size");
    for (const QSize &size : renderedSizes)
        QTest::addRow("%dx%d", size.width(), size.height()) << size;
}

// Read as files, not through QIcon, which would scale a bitmap of the wrong size to fit. An
// empty or misrendered bitmap would pass for an icon in every other check.
void tst_DesktopIdentity::everySizeIsARealDrawing()
{
    QFETCH(QSize, size);
    const QImage image(QStringLiteral(":/VxFirmwareUpdateGui/icon/%1.png").arg(size.width()));
    QCOMPARE(image.size(), size);
    // The tile's corner is transparent and its middle opaque.
    QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    QCOMPARE(qAlpha(image.pixel(size.width() / 2, size.height() / 2)), 255);
}

void tst_DesktopIdentity::applicationIdentityReachesNewWindows()
{
    desktop::applyApplicationIdentity();
    QCOMPARE(QGuiApplication::desktopFileName(), desktop::applicationId());
    QVERIFY(!desktop::applicationId().endsWith(QLatin1String(".desktop")));
    QWindow window;
    QCOMPARE(window.icon().availableSizes(), renderedSizes);
}

QTEST_MAIN(tst_DesktopIdentity)
#include "tst_desktopidentity.moc"
