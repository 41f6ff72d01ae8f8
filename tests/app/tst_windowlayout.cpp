/*
 * Checks the firmware-update window's static form: its frame, grid and nested box layouts,
 * spacers, label and button texts, fonts, size policies, progress range, style sheet and
 * translation context. The same in-process virtual pen backend is installed once so constructing
 * the window does not touch real hardware. Each test gets a new, unshown window from init, and
 * tests that need geometry or pixels show it themselves. Data-driven tests fetch one expected
 * widget or layout per row and find it by object name, while MarkingTranslator wraps the form's
 * texts in angle brackets to reveal which of them went through translation.
 */
#include "app/vxfirmwareupdategui.h"
#include "platform/platform.h"
#include "virtualpen/inprocess/inprocessbackend.h"
#include "virtualpen/virtualpen.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QStatusBar>
#include <QToolBar>
#include <QTranslator>
#include <QtTest>

#include <memory>

namespace {

// Expected both as the window's title and as the title label's text.
const QString windowTitle = QStringLiteral("VX Zaro Pen Firmware Update Utility");

// Marks every text of one context so the test sees which texts went through translation.
class MarkingTranslator : public QTranslator
{
public:
    // Loads no file, so this override keeps the translator from reporting itself empty.
    bool isEmpty() const override { return false; }
    QString translate(const char *context, const char *sourceText, const char *disambiguation,
                      int n) const override
    {
        // Marks only plain texts of the form's context. Disambiguated texts, plural lookups (n
        // other than -1) and other contexts get an empty string, which leaves their source text in
        // place.
        if (qstrcmp(context, "VxFirmwareUpdateGuiClass") != 0 || disambiguation || n != -1)
            return QString();
        // Wraps the source text, so Close becomes <Close>.
        return QStringLiteral("<%1>").arg(QString::fromUtf8(sourceText));
    }
};

// Describes one item of a box layout: a widget's object name or "spacer WxH".
QString describe(QLayoutItem *item)
{
    // A spacer is described by its size hint, so a 40 by 20 spacer reads spacer 40x20. An item
    // that is none of widget, spacer or layout reads as a question mark.
    if (QWidget *widget = item->widget())
        return widget->objectName();
    if (QSpacerItem *spacer = item->spacerItem())
        return QStringLiteral("spacer %1x%2").arg(spacer->sizeHint().width()).arg(spacer->sizeHint().height());
    if (QLayout *layout = item->layout())
        return QStringLiteral("layout ") + layout->objectName();
    return QStringLiteral("?");
}

} // namespace

// Registered so both types can serve as QTest data columns.
Q_DECLARE_METATYPE(QSizePolicy::Policy)
Q_DECLARE_METATYPE(QMargins)

class TestWindowLayout : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void windowFrame();
    void setupNamesOnlyAnUnnamedWindow_data();
    void setupNamesOnlyAnUnnamedWindow();
    void gridRows_data();
    void gridRows();
    void boxLayouts_data();
    void boxLayouts();
    void spacersExpandHorizontally();
    void labels_data();
    void labels();
    void buttons_data();
    void buttons();
    void buttonsStayFixedWhateverTheWindowSize_data();
    void buttonsStayFixedWhateverTheWindowSize();
    void progressBarRunsTo108();
    void messageLabelStartsEmpty();
    void styleSheetWhitensOnlyTheCentralWidget();
    void layoutTextsUseTheFormsTranslationContext();

private:
    template<typename T>
    T *find(const QString &name) const
    {
        // Searches all of the window's descendants and returns null when no object of type T has
        // that name.
        return window->findChild<T *>(name);
    }

    // Set only on a successful initialize, so cleanupTestCase uninitializes only a platform that
    // came up.
    bool platformUp = false;
    std::unique_ptr<VxFirmwareUpdateGui> window;
};

void TestWindowLayout::initTestCase()
{
    // Bluetooth works and no pen is on: the message line has nothing to say.
    platform::installBackend(
        std::make_shared<virtualpen::InProcessBackend>(std::make_shared<virtualpen::VirtualPen>()));
    platformUp = platform::initialize();
}

void TestWindowLayout::init()
{
    // Left unshown; tests that need a mapped window, real geometry or pixels call show themselves.
    window = std::make_unique<VxFirmwareUpdateGui>();
}

void TestWindowLayout::cleanup()
{
    window.reset();
}

void TestWindowLayout::cleanupTestCase()
{
    if (platformUp)
        platform::uninitialize();
}

void TestWindowLayout::windowFrame()
{
    QCOMPARE(window->metaObject()->className(), "VxFirmwareUpdateGui");
    QCOMPARE(window->objectName(), QStringLiteral("VxFirmwareUpdateGuiClass"));
    QCOMPARE(window->windowTitle(), windowTitle);
    // Checked again after showing, so the platform's placement of the window must not change its
    // 480 by 300 size.
    QCOMPARE(window->size(), QSize(480, 300));
    QCOMPARE(window->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(window->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(window->sizePolicy().horizontalStretch(), 0);
    QCOMPARE(window->sizePolicy().verticalStretch(), 0);
    QVERIFY(window->parentWidget() == nullptr);
    QVERIFY(window->windowIcon().isNull());

    // No menu, tool or status bar is created, so the central widget alone fills the window.
    QVERIFY(window->findChildren<QMenuBar *>().isEmpty());
    QVERIFY(window->findChildren<QToolBar *>().isEmpty());
    QVERIFY(window->findChildren<QStatusBar *>().isEmpty());

    QWidget *central = find<QWidget>(QStringLiteral("centralWidget"));
    QVERIFY(central);
    QCOMPARE(window->centralWidget(), central);
    QCOMPARE(central->metaObject()->className(), "QWidget");

    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QCOMPARE(window->size(), QSize(480, 300));
}

void TestWindowLayout::setupNamesOnlyAnUnnamedWindow_data()
{
    QTest::addColumn<QString>("presetName");
    QTest::addColumn<QString>("expectedName");
    QTest::newRow("fresh window") << QString() << QStringLiteral("VxFirmwareUpdateGuiClass");
    QTest::newRow("named window") << QStringLiteral("mainWindow") << QStringLiteral("mainWindow");
}

void TestWindowLayout::setupNamesOnlyAnUnnamedWindow()
{
    QFETCH(QString, presetName);
    QFETCH(QString, expectedName);
    // A bare QMainWindow set up with the generated form shows the naming rule: an empty object
    // name becomes the form's class name, and a preset name is kept.
    QMainWindow bare;
    bare.setObjectName(presetName);
    Ui_VxFirmwareUpdateGuiClass form;
    form.setupUi(&bare);
    QCOMPARE(bare.objectName(), expectedName);
}

void TestWindowLayout::gridRows_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("layoutName");
    QTest::addColumn<QString>("layoutClass");
    QTest::addColumn<int>("stretch");
    QTest::newRow("title") << 0 << QStringLiteral("horizontalLayout_2") << QStringLiteral("QHBoxLayout") << 1;
    QTest::newRow("texts") << 1 << QStringLiteral("verticalLayout_2") << QStringLiteral("QVBoxLayout") << 3;
    QTest::newRow("progress") << 2 << QStringLiteral("verticalLayout") << QStringLiteral("QVBoxLayout") << 1;
    QTest::newRow("buttons") << 3 << QStringLiteral("horizontalLayout") << QStringLiteral("QHBoxLayout") << 1;
}

void TestWindowLayout::gridRows()
{
    QFETCH(int, row);
    QFETCH(QString, layoutName);
    QFETCH(QString, layoutClass);
    QFETCH(int, stretch);

    auto *grid = find<QGridLayout>(QStringLiteral("gridLayout"));
    QVERIFY(grid);
    // The central widget's layout is a single-column grid of four rows, each holding exactly one
    // nested box layout.
    QCOMPARE(window->centralWidget()->layout(), grid);
    QCOMPARE(grid->count(), 4);
    QCOMPARE(grid->rowCount(), 4);
    QCOMPARE(grid->columnCount(), 1);
    QCOMPARE(grid->spacing(), 3);
    QCOMPARE(grid->contentsMargins(), QMargins(6, 6, 6, 6));

    auto *nested = find<QLayout>(layoutName);
    QVERIFY(nested);
    QCOMPARE(nested->metaObject()->className(), layoutClass.toLatin1());
    const int index = grid->indexOf(nested);
    // indexOf gives -1 unless the layout is a direct item of the grid.
    QVERIFY(index >= 0);
    int itemRow = -1, itemColumn = -1, rowSpan = -1, columnSpan = -1;
    grid->getItemPosition(index, &itemRow, &itemColumn, &rowSpan, &columnSpan);
    QCOMPARE(itemRow, row);
    QCOMPARE(itemColumn, 0);
    QCOMPARE(rowSpan, 1);
    QCOMPARE(columnSpan, 1);
    QCOMPARE(grid->itemAt(index)->alignment(), Qt::Alignment());
    // Stretches of 1, 3, 1 and 1 split extra height by sixths: with 60 spare pixels the text row
    // gets 30 and each other row gets 10.
    QCOMPARE(grid->rowStretch(row), stretch);
}

void TestWindowLayout::boxLayouts_data()
{
    QTest::addColumn<QString>("layoutName");
    QTest::addColumn<int>("spacing");
    QTest::addColumn<QMargins>("margins");
    QTest::addColumn<QStringList>("items");
    // The title row centres its label between two expanding spacers.
    QTest::newRow("title row") << QStringLiteral("horizontalLayout_2") << 6 << QMargins()
                               << QStringList{QStringLiteral("spacer 56x20"), QStringLiteral("label"),
                                              QStringLiteral("spacer 46x20")};
    QTest::newRow("texts") << QStringLiteral("verticalLayout_2") << 3 << QMargins(2, 2, 2, 2)
                           << QStringList{QStringLiteral("label_2"), QStringLiteral("label_3"),
                                          QStringLiteral("label_4")};
    QTest::newRow("progress") << QStringLiteral("verticalLayout") << 0 << QMargins()
                              << QStringList{QStringLiteral("progressBar"), QStringLiteral("messageLabel")};
    QTest::newRow("buttons") << QStringLiteral("horizontalLayout") << 6 << QMargins()
                             << QStringList{QStringLiteral("pairingButton"), QStringLiteral("spacer 40x20"),
                                            QStringLiteral("upgradeButton"), QStringLiteral("exitButton")};
}

void TestWindowLayout::boxLayouts()
{
    QFETCH(QString, layoutName);
    QFETCH(int, spacing);
    QFETCH(QMargins, margins);
    QFETCH(QStringList, items);

    auto *box = find<QBoxLayout>(layoutName);
    QVERIFY(box);
    QCOMPARE(box->spacing(), spacing);
    QCOMPARE(box->contentsMargins(), margins);

    QStringList actual;
    // Every item must have zero stretch and no alignment of its own, and every widget must be a
    // direct child of the central widget.
    for (int i = 0; i < box->count(); ++i) {
        actual << describe(box->itemAt(i));
        QCOMPARE(box->stretch(i), 0);
        QCOMPARE(box->itemAt(i)->alignment(), Qt::Alignment());
        if (QWidget *widget = box->itemAt(i)->widget())
            QCOMPARE(widget->parentWidget(), window->centralWidget());
    }
    QCOMPARE(actual, items);
}

void TestWindowLayout::spacersExpandHorizontally()
{
    int spacers = 0;
    for (QBoxLayout *box : window->findChildren<QBoxLayout *>()) {
        for (int i = 0; i < box->count(); ++i) {
            if (QSpacerItem *spacer = box->itemAt(i)->spacerItem()) {
                ++spacers;
                QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
                QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
            }
        }
    }
    // Two spacers sit in the title row and one in the button row, where it pushes Update and Close
    // away from Pairing.
    QCOMPARE(spacers, 3);
}

void TestWindowLayout::labels_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("pointSize");
    QTest::addColumn<QSizePolicy::Policy>("horizontal");
    QTest::addColumn<QSizePolicy::Policy>("vertical");
    QTest::addColumn<bool>("wordWrap");
    QTest::addColumn<Qt::Alignment>("alignment");

    // QLabel's default alignment, kept by every label except the centred title.
    const Qt::Alignment labelDefault = Qt::AlignLeft | Qt::AlignVCenter;
    QTest::newRow("title") << QStringLiteral("label") << windowTitle << 16 << QSizePolicy::Preferred
                           << QSizePolicy::Preferred << false << Qt::Alignment(Qt::AlignCenter);
    QTest::newRow("welcome") << QStringLiteral("label_2")
                             << QStringLiteral("Welcome to the VX zaro pen firmware update utility.") << 10
                             << QSizePolicy::Preferred << QSizePolicy::Fixed << false << labelDefault;
    QTest::newRow("instructions")
        << QStringLiteral("label_3")
        << QStringLiteral("The utility will allow you to update the VX zaro pen firmware. Please pairing the "
                          "VX zaro pen before upgrading firmware.")
        << 10 << QSizePolicy::Preferred << QSizePolicy::Preferred << true << labelDefault;
    QTest::newRow("warning")
        << QStringLiteral("label_4")
        << QStringLiteral("Important - The update my take several minutes to complete. Please don't move  or "
                          "charge the battery during upgrading. And the pen needs to re-pairing after "
                          "upgrading firmware.")
        << 10 << QSizePolicy::Preferred << QSizePolicy::Preferred << true << labelDefault;
    QTest::newRow("message") << QStringLiteral("messageLabel") << QString() << 10 << QSizePolicy::Preferred
                             << QSizePolicy::Preferred << false << labelDefault;
}

void TestWindowLayout::labels()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(int, pointSize);
    QFETCH(QSizePolicy::Policy, horizontal);
    QFETCH(QSizePolicy::Policy, vertical);
    QFETCH(bool, wordWrap);
    QFETCH(Qt::Alignment, alignment);

    auto *label = find<QLabel>(name);
    QVERIFY(label);
    QCOMPARE(label->text(), text);
    QCOMPARE(label->font().family(), QStringLiteral("Arial"));
    QCOMPARE(label->font().pointSize(), pointSize);
    // Weight 50 is QFont::Normal on Qt 5's weight scale.
    QCOMPARE(label->font().weight(), 50);
    QVERIFY(!label->font().italic());
    QVERIFY(!label->font().underline());
    QCOMPARE(label->sizePolicy().horizontalPolicy(), horizontal);
    QCOMPARE(label->sizePolicy().verticalPolicy(), vertical);
    QCOMPARE(label->sizePolicy().horizontalStretch(), 0);
    QCOMPARE(label->sizePolicy().verticalStretch(), 0);
    QCOMPARE(label->wordWrap(), wordWrap);
    QCOMPARE(label->alignment(), alignment);
}

void TestWindowLayout::buttons_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::newRow("pairing") << QStringLiteral("pairingButton") << QStringLiteral("Pairing");
    QTest::newRow("update") << QStringLiteral("upgradeButton") << QStringLiteral("Update");
    QTest::newRow("close") << QStringLiteral("exitButton") << QStringLiteral("Close");
}

void TestWindowLayout::buttons()
{
    QFETCH(QString, name);
    QFETCH(QString, text);

    auto *button = find<QPushButton>(name);
    QVERIFY(button);
    QCOMPARE(button->text(), text);
    QVERIFY(button->isEnabled());
    QVERIFY(!button->isHidden());
    QCOMPARE(button->font().family(), QStringLiteral("Arial"));
    QCOMPARE(button->font().pointSize(), 10);
    QCOMPARE(button->font().weight(), 50);
    QCOMPARE(button->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(button->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(button->sizePolicy().horizontalStretch(), 0);
    QCOMPARE(button->sizePolicy().verticalStretch(), 0);
    // Equal minimum and maximum fix each button at 80 by 30 whatever the layout offers.
    QCOMPARE(button->minimumSize(), QSize(80, 30));
    QCOMPARE(button->maximumSize(), QSize(80, 30));
}

void TestWindowLayout::buttonsStayFixedWhateverTheWindowSize_data()
{
    QTest::addColumn<QSize>("windowSize");
    QTest::newRow("designed size") << QSize(480, 300);
    QTest::newRow("larger") << QSize(900, 700);
    QTest::newRow("narrower") << QSize(400, 260);
}

void TestWindowLayout::buttonsStayFixedWhateverTheWindowSize()
{
    QFETCH(QSize, windowSize);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->resize(windowSize);
    // QTRY_COMPARE waits for the resize to take effect. The window cannot shrink below its minimum
    // size hint, so the narrow row is compared with the requested size expanded to that hint.
    QTRY_COMPARE(window->size(), windowSize.expandedTo(window->minimumSizeHint()));
    // Makes the layout place the children now instead of on a later event loop pass, so the
    // geometry read below is current.
    window->centralWidget()->layout()->activate();
    for (const char *name : {"pairingButton", "upgradeButton", "exitButton"})
        QCOMPARE(find<QPushButton>(QLatin1String(name))->size(), QSize(80, 30));

    // One row, in the order Pairing, Update, Close, with Update and Close kept together.
    const QRect pairing = find<QPushButton>(QStringLiteral("pairingButton"))->geometry();
    const QRect update = find<QPushButton>(QStringLiteral("upgradeButton"))->geometry();
    const QRect close = find<QPushButton>(QStringLiteral("exitButton"))->geometry();
    QCOMPARE(update.top(), pairing.top());
    QCOMPARE(close.top(), pairing.top());
    // Only the order is checked here, because the expanding spacer between Pairing and Update
    // changes that gap with the window width.
    QVERIFY(pairing.right() < update.left());
    // QRect::right is left plus width minus 1, so close.left minus update.right minus 1 is the gap
    // in pixels, which must equal the row's spacing of 6.
    QCOMPARE(close.left() - update.right() - 1, 6);
}

void TestWindowLayout::progressBarRunsTo108()
{
    auto *bar = find<QProgressBar>(QStringLiteral("progressBar"));
    QVERIFY(bar);
    QCOMPARE(bar->minimum(), 0);
    // With a maximum of 108, a value of 100 still leaves the bar short of full, and only 108 fills
    // it.
    QCOMPARE(bar->maximum(), 108);
    QCOMPARE(bar->value(), 0);
    QVERIFY(!bar->isTextVisible());

    bar->setValue(100);
    QCOMPARE(bar->value(), 100);
    QVERIFY(bar->value() < bar->maximum());
    bar->setValue(108);
    QCOMPARE(bar->value(), 108);
}

void TestWindowLayout::messageLabelStartsEmpty()
{
    auto *message = find<QLabel>(QStringLiteral("messageLabel"));
    QVERIFY(message);
    QVERIFY(message->text().isEmpty());
    QCOMPARE(message->parentWidget(), window->centralWidget());
}

void TestWindowLayout::styleSheetWhitensOnlyTheCentralWidget()
{
    const QString expected = QStringLiteral("QWidget#centralWidget{\nbackground-color: white;\n}");
    QCOMPARE(window->centralWidget()->styleSheet(), expected);
    // Counting the two newlines, the exact string is 49 characters long.
    QCOMPARE(window->centralWidget()->styleSheet().size(), 49);
    QVERIFY(window->styleSheet().isEmpty());
    for (QWidget *child : window->centralWidget()->findChildren<QWidget *>())
        QVERIFY2(child->styleSheet().isEmpty(), qPrintable(child->objectName()));

    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const QImage central = window->centralWidget()->grab().toImage();
    // A pixel just inside the central widget's corner must be painted white.
    QCOMPARE(central.pixelColor(1, 1), QColor(Qt::white));

    // The selector names the central widget alone: a button keeps its own face.
    auto *pairing = find<QPushButton>(QStringLiteral("pairingButton"));
    const QImage button = pairing->grab().toImage();
    // Sampled 4 pixels above the button's bottom edge at its horizontal middle, so the button's
    // own face, not the central widget's background, is what gets read.
    QVERIFY(button.pixelColor(button.width() / 2, button.height() - 4) != QColor(Qt::white));
}

void TestWindowLayout::layoutTextsUseTheFormsTranslationContext()
{
    // The translator must be installed before the window is built, because the form translates its
    // texts at setup. The texts stay marked after the translator is removed.
    window.reset();
    MarkingTranslator translator;
    QVERIFY(QCoreApplication::installTranslator(&translator));
    window = std::make_unique<VxFirmwareUpdateGui>();
    QCoreApplication::removeTranslator(&translator);

    QCOMPARE(window->windowTitle(), QStringLiteral("<%1>").arg(windowTitle));
    for (const char *name : {"label", "label_2", "label_3", "label_4"}) {
        const QString text = find<QLabel>(QLatin1String(name))->text();
        QVERIFY2(text.startsWith(QLatin1Char('<')) && text.endsWith(QLatin1Char('>')), qPrintable(text));
    }
    for (const char *name : {"pairingButton", "upgradeButton", "exitButton"}) {
        const QString text = find<QPushButton>(QLatin1String(name))->text();
        QVERIFY2(text.startsWith(QLatin1Char('<')) && text.endsWith(QLatin1Char('>')), qPrintable(text));
    }
    // The message label gets no text from the form, so nothing in it is marked.
    QVERIFY(find<QLabel>(QStringLiteral("messageLabel"))->text().isEmpty());
}

QTEST_MAIN(TestWindowLayout)
#include "tst_windowlayout.moc"
