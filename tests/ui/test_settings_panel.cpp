// The settings panel's frame (title, subtitle, size, closing), the prompt editors' exact text and
// the script library menu, on the real AppModel in a data folder of the test's own.
#include "settings_panel_helpers.h"

#include "engines/cartridge_engine.h"
#include "storage/database.h"
#include "ui/panels/form_section.h"
#include "ui/shared/editor_text.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTest>
#include <QWheelEvent>

namespace {

struct Store {
    qint64 work = 0;
    qint64 ideas = 0;
};

Store prepareStore(UiFixture &ui)
{
    ui.installDefaults();
    Store ids;
    ui.prepare([&](Database &db) {
        ids.work = db.addNode(std::nullopt, QStringLiteral("folder"), QStringLiteral("Work"));
        ids.ideas = db.addChat(ids.work, QStringLiteral("Ideas"));
    });
    return ids;
}

SettingsSheet sheetFor(const QString &scope, const Store &ids)
{
    if (scope == QLatin1String("folder"))
        return SettingsSheet::folder(ids.work);
    if (scope == QLatin1String("chat"))
        return SettingsSheet::chat(ids.ideas);
    if (scope == QLatin1String("gone folder"))
        return SettingsSheet::folder(ids.work + 1000);
    if (scope == QLatin1String("gone chat"))
        return SettingsSheet::chat(ids.ideas + 1000);
    return SettingsSheet::global();
}

QString labelText(SettingsSheetView *panel, const QString &name)
{
    auto *label = panel ? panel->findChild<QLabel *>(name) : nullptr;
    return label ? label->text() : QStringLiteral("<missing>");
}

// One notch of the mouse wheel over the widget's centre, delivered as the window system's own
// event is (a downward turn scrolls a form down).
void wheelDown(QWidget *widget)
{
    const QPoint centre = widget->rect().center();
    QWheelEvent wheel(centre, widget->mapToGlobal(centre), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    qApp->notify(widget, &wheel);
}

} // namespace

class TestSettingsPanel : public QObject {
    Q_OBJECT

private slots:
    void everySectionOfACardSharesOneLabelColumn_data();
    void everySectionOfACardSharesOneLabelColumn();
    void frame_data();
    void frame();
    void subtitleFollowsRename();
    void closing_data();
    void closing();
    void tallFormScrollsInsideFolderCard();
    void wheelScrollsPastControls_data();
    void wheelScrollsPastControls();
    void promptText_data();
    void promptText();
    void shiftReturnStoresLineFeed();
    void placeholderWhileEmpty();
    void libraryMenu_data();
    void libraryMenu();
    void importRefusesNonScript();
};

// The controls of every section of a card start at one x: one label column per card.
void TestSettingsPanel::everySectionOfACardSharesOneLabelColumn_data()
{
    QTest::addColumn<QString>("scope");
    QTest::newRow("global") << "global";
    QTest::newRow("folder") << "folder";
    QTest::newRow("chat") << "chat";
}

void TestSettingsPanel::everySectionOfACardSharesOneLabelColumn()
{
    QFETCH(QString, scope);
    UiFixture ui;
    const Store ids = prepareStore(ui);
    SettingsSheetView *panel = openPanel(ui, sheetFor(scope, ids));
    QVERIFY(panel);
    QSet<int> starts;
    int fields = 0;
    QTRY_VERIFY([&] {
        starts.clear();
        fields = 0;
        for (FormSection *section : panel->findChildren<FormSection *>()) {
            for (int row = 0; row < section->rows()->rowCount(); ++row) {
                QLayoutItem *label = section->rows()->itemAt(row, QFormLayout::LabelRole);
                QLayoutItem *field = section->rows()->itemAt(row, QFormLayout::FieldRole);
                if (!label || !label->widget() || !field || !field->widget() || !field->widget()->isVisible())
                    continue;
                starts.insert(field->widget()->mapTo(panel, QPoint(0, 0)).x());
                ++fields;
            }
        }
        return fields > 0 && starts.size() == 1;
    }());
}

void TestSettingsPanel::frame_data()
{
    QTest::addColumn<QString>("scope");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("subtitle");
    QTest::addColumn<int>("maximumHeight");
    QTest::newRow("global") << "global" << "Global settings" << "Applies to every folder and chat." << QWIDGETSIZE_MAX;
    QTest::newRow("folder") << "folder" << "Folder settings" << "Applies to Work and everything inside it." << 380;
    QTest::newRow("chat") << "chat" << "Chat settings" << "Applies only to Ideas." << 530;
    QTest::newRow("vanished folder") << "gone folder" << "Folder settings" << "Applies to this folder and everything inside it." << 380;
    QTest::newRow("vanished chat") << "gone chat" << "Chat settings" << "Applies only to this chat." << 530;
}

void TestSettingsPanel::frame()
{
    QFETCH(QString, scope);
    QFETCH(QString, title);
    QFETCH(QString, subtitle);
    QFETCH(int, maximumHeight);
    UiFixture ui;
    const Store ids = prepareStore(ui);
    SettingsSheetView *panel = openPanel(ui, sheetFor(scope, ids));
    QVERIFY(panel);
    QCOMPARE(labelText(panel, QStringLiteral("settingsTitle")), title);
    QCOMPARE(labelText(panel, QStringLiteral("settingsSubtitle")), subtitle);
    QCOMPARE(panel->width(), 600);
    QCOMPARE(panel->maximumHeight(), maximumHeight);
    QVERIFY(panel->height() <= maximumHeight);
    auto *close = panel->findChild<QToolButton *>(QStringLiteral("closeSettingsButton"));
    QVERIFY(close);
    QCOMPARE(close->toolTip(), QStringLiteral("Close settings"));
    QCOMPARE(close->accessibleName(), QStringLiteral("Close settings"));
    // A scope that vanished shows an empty form.
    if (scope.startsWith(QLatin1String("gone")))
        QVERIFY(!visibleChild(panel->form(), QStringLiteral("formSection")));
    else
        QVERIFY(visibleChild(panel->form(), QStringLiteral("formSection")));
}

void TestSettingsPanel::subtitleFollowsRename()
{
    UiFixture ui;
    const Store ids = prepareStore(ui);
    SettingsSheetView *panel = openPanel(ui, SettingsSheet::folder(ids.work));
    ui.model().renameNode(ids.work, QStringLiteral("R&D <b>x</b>"));
    QCOMPARE(labelText(panel, QStringLiteral("settingsSubtitle")), QStringLiteral("Applies to R&D <b>x</b> and everything inside it."));
    QCOMPARE(panel->findChild<QLabel *>(QStringLiteral("settingsSubtitle"))->textFormat(), Qt::PlainText);
}

void TestSettingsPanel::closing_data()
{
    QTest::addColumn<bool>("byEscape");
    QTest::newRow("Escape") << true;
    QTest::newRow("close button") << false;
}

void TestSettingsPanel::closing()
{
    QFETCH(bool, byEscape);
    UiFixture ui;
    const Store ids = prepareStore(ui);
    SettingsSheetView *panel = openPanel(ui, SettingsSheet::chat(ids.ideas));
    QVERIFY(panel);
    const QList<Node> nodes = ui.model().nodes();
    const QList<Chat> chats = ui.model().chats();
    const Pane pane = ui.state().pane();
    if (byEscape) {
        auto *editor = panel->findChild<QPlainTextEdit *>(QStringLiteral("chatPromptEditor"));
        editor->setFocus();
        QTest::keyClick(editor, Qt::Key_Escape);
    } else {
        QTest::mouseClick(panel->findChild<QToolButton *>(QStringLiteral("closeSettingsButton")), Qt::LeftButton);
    }
    QVERIFY(!ui.state().settingsSheet());
    QCOMPARE(ui.model().nodes(), nodes);
    QCOMPARE(ui.model().chats(), chats);
    QCOMPARE(ui.state().pane(), pane);
}

void TestSettingsPanel::tallFormScrollsInsideFolderCard()
{
    UiFixture ui;
    const Store ids = prepareStore(ui);
    ui.window().resize(1200, 900);
    SettingsSheetView *panel = openPanel(ui, SettingsSheet::folder(ids.work));
    QVERIFY(panel);
    QTRY_VERIFY(panel->height() > 200);
    QVERIFY(panel->height() <= 380);
    auto *scroll = panel->findChild<QScrollArea *>(QStringLiteral("settingsScroll"));
    QVERIFY(scroll);
    QVERIFY(scroll->widget()->sizeHint().height() > scroll->viewport()->height());
    QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
}

void TestSettingsPanel::wheelScrollsPastControls_data()
{
    QTest::addColumn<QString>("control");
    QTest::newRow("conversation context") << "contextPicker";
    QTest::newRow("maximum response") << "maximumResponsePicker";
    QTest::newRow("temperature") << "temperatureSlider";
}

void TestSettingsPanel::wheelScrollsPastControls()
{
    QFETCH(QString, control);
    UiFixture ui;
    prepareStore(ui);
    SettingsSheetView *panel = openPanel(ui, SettingsSheet::global());
    QVERIFY(panel);
    auto *scroll = panel->findChild<QScrollArea *>(QStringLiteral("settingsScroll"));
    auto *target = panel->findChild<QWidget *>(control);
    QVERIFY(scroll && target);
    scroll->ensureWidgetVisible(target);
    QScrollBar *bar = scroll->verticalScrollBar();
    QVERIFY(bar->maximum() > bar->value());
    const auto setting = [&] {
        return QList<double>{double(ui.model().contextTokens()), double(ui.model().maxResponseTokens()), ui.model().temperature()};
    };
    const QList<double> before = setting();
    const auto shown = [&] {
        if (auto *picker = qobject_cast<QComboBox *>(target))
            return picker->currentIndex();
        return static_cast<QSlider *>(target)->value();
    };
    const int shownBefore = shown();
    const int scrolledFrom = bar->value();

    // Passing under the pointer: the form scrolls, the setting stays.
    wheelDown(target);
    QCOMPARE(setting(), before);
    QCOMPARE(shown(), shownBefore);
    QVERIFY(bar->value() > scrolledFrom);
    QVERIFY(!target->hasFocus());

    // Focused with Tab, it takes the wheel.
    panel->window()->activateWindow();
    target->setFocus(Qt::TabFocusReason);
    QVERIFY(QTest::qWaitFor([&] { return target->hasFocus(); }, 20000));
    scroll->ensureWidgetVisible(target);
    const int scrolledTo = bar->value();
    wheelDown(target);
    QVERIFY(shown() != shownBefore);
    QVERIFY(setting() != before);
    QCOMPARE(bar->value(), scrolledTo);
}

void TestSettingsPanel::promptText_data()
{
    QTest::addColumn<QString>("scope");
    QTest::addColumn<bool>("typed");
    QTest::addColumn<QString>("text");
    const QList<std::pair<const char *, QString>> texts = {
        {"no-break space", QStringLiteral("a\u00A0b")},
        {"line separator", QStringLiteral("one\u2028two")},
        {"paragraph separator", QStringLiteral("one\u2029two")},
        {"tab", QStringLiteral("a\tb")},
        {"trailing newline", QStringLiteral("last line\n")},
        {"one space", QStringLiteral(" ")},
    };
    for (const char *scope : {"folder", "chat"}) {
        for (const bool typed : {false, true}) {
            for (const auto &[name, text] : texts)
                QTest::addRow("%s, %s, %s", scope, typed ? "typed" : "loaded", name) << QString::fromLatin1(scope) << typed << text;
        }
    }
}

void TestSettingsPanel::promptText()
{
    QFETCH(QString, scope);
    QFETCH(bool, typed);
    QFETCH(QString, text);
    // A paragraph separator in the editor is a line break: it is stored (and read back) as "\n".
    const QString stored = QString(text).replace(QChar(0x2029), QLatin1Char('\n'));
    UiFixture ui;
    const Store ids = prepareStore(ui);
    if (!typed) {
        ui.prepare([&](Database &db) {
            if (scope == QLatin1String("folder"))
                db.setNodePrompt(ids.work, text);
            else
                db.setChatFields(ids.ideas, {{Database::Column::prompt, text}});
        });
    }
    const bool folder = scope == QLatin1String("folder");
    SettingsSheetView *panel = openPanel(ui, folder ? SettingsSheet::folder(ids.work) : SettingsSheet::chat(ids.ideas));
    QVERIFY(panel);
    auto *editor = panel->findChild<QPlainTextEdit *>(folder ? QStringLiteral("folderPromptEditor") : QStringLiteral("chatPromptEditor"));
    QVERIFY(editor);
    if (typed) {
        editor->setFocus();
        editor->insertPlainText(text);
    }
    const auto storedPrompt = [&]() -> QString {
        if (folder) {
            for (const Node &node : ui.model().nodes())
                if (node.id == ids.work)
                    return node.prompt;
        } else {
            for (const Chat &chat : ui.model().chats())
                if (chat.id == ids.ideas)
                    return chat.prompt;
        }
        return QStringLiteral("<missing>");
    };
    QCOMPARE(storedPrompt(), typed ? stored : text);
    QCOMPARE(editorText(editor), stored);
}

void TestSettingsPanel::shiftReturnStoresLineFeed()
{
    UiFixture ui;
    const Store ids = prepareStore(ui);
    SettingsSheetView *panel = openPanel(ui, SettingsSheet::folder(ids.work));
    auto *editor = panel->findChild<QPlainTextEdit *>(QStringLiteral("folderPromptEditor"));
    QVERIFY(editor);
    editor->setFocus();
    QTest::keyClicks(editor, QStringLiteral("a"));
    QTest::keyClick(editor, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(editor, QStringLiteral("b"));
    QCOMPARE(ui.model().cartridgeFolder(ids.work), std::nullopt);
    for (const Node &node : ui.model().nodes()) {
        if (node.id == ids.work)
            QCOMPARE(node.prompt, QStringLiteral("a\nb"));
    }
}

void TestSettingsPanel::placeholderWhileEmpty()
{
    UiFixture ui;
    const Store ids = prepareStore(ui);
    SettingsSheetView *panel = openPanel(ui, SettingsSheet::chat(ids.ideas));
    auto *editor = panel->findChild<QPlainTextEdit *>(QStringLiteral("chatPromptEditor"));
    QVERIFY(editor);
    QCOMPARE(editor->placeholderText(), QStringLiteral("Added after the global and folder prompts"));
    QCOMPARE(editor->height(), 84);
    // The editor draws its placeholder exactly while its document is empty: compare pictures
    // (without the blinking cursor).
    editor->setFocus();
    editor->setCursorWidth(0);
    const QImage empty = editor->viewport()->grab().toImage();
    QTest::keyClick(editor, Qt::Key_Space);
    QCOMPARE(editorText(editor), QStringLiteral(" "));
    const QImage space = editor->viewport()->grab().toImage();
    QVERIFY(empty != space);
    QTest::keyClick(editor, Qt::Key_Backspace);
    QCOMPARE(editorText(editor), QString());
    QCOMPARE(editor->viewport()->grab().toImage(), empty);
}

void TestSettingsPanel::libraryMenu_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("empty library") << QStringList{} << QStringList{QStringLiteral("Import\u2026")};
    QTest::newRow("an ampersand") << QStringList{QStringLiteral("R&D.tolvane")}
                                  << QStringList{QStringLiteral("R&&D"), QStringLiteral("-"), QStringLiteral("Import\u2026")};
    QTest::newRow("two files") << QStringList{QStringLiteral("Beta.tolvane"), QStringLiteral("Alpha.tolvane")}
                               << QStringList{QStringLiteral("Alpha"), QStringLiteral("Beta"), QStringLiteral("-"), QStringLiteral("Import\u2026")};
}

void TestSettingsPanel::libraryMenu()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, entries);
    UiFixture ui;
    const Store ids = prepareStore(ui);
    // The library as the test wants it; the panel lists it when its Script section shows.
    const QString library = ui.model().cartridgeLibrary().directory();
    for (const QString &existing : QDir(library).entryList(QDir::Files))
        QVERIFY(QFile::remove(library + QLatin1Char('/') + existing));
    for (const QString &file : files) {
        QFile script(library + QLatin1Char('/') + file);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(UiFixture::validScript().toUtf8());
    }
    SettingsSheetView *panel = openPanel(ui, SettingsSheet::folder(ids.work));
    auto *menu = visibleChild<QPushButton>(panel, QStringLiteral("addScriptMenu"));
    QVERIFY(menu);
    QCOMPARE(entryTitles(menu->menu()), entries);
    // Names show as they are, without a mnemonic.
    for (const QAction *action : menu->menu()->actions())
        QVERIFY(QKeySequence::mnemonic(action->text()).isEmpty());
}

void TestSettingsPanel::importRefusesNonScript()
{
    UiFixture ui;
    const Store ids = prepareStore(ui);
    const QUrl notes = ui.writeFile(QStringLiteral("notes.txt"), "not a script");
    SettingsSheetView *panel = openPanel(ui, SettingsSheet::chat(ids.ideas));
    auto *menu = visibleChild<QPushButton>(panel, QStringLiteral("addScriptMenu"));
    QVERIFY(menu);
    QVERIFY(triggerEntry(menu->menu(), QStringLiteral("Import\u2026")));
    QFileDialog *dialog = nullptr;
    QVERIFY(QTest::qWaitFor([&] {
        dialog = qobject_cast<QFileDialog *>(UiFixture::visibleTopLevel(QStringLiteral("cartridgeFileDialog")));
        return dialog != nullptr;
    }, 5000));
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Choose a .tolvane or .tolvane.js script"));
    QCOMPARE(dialog->nameFilters(), QStringList{QStringLiteral("Tolvane scripts (*.tolvane *.tolvane.js)")});
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    QVERIFY(name);
    name->setText(notes.toLocalFile());
    QTest::keyClick(name, Qt::Key_Return);
    QTRY_VERIFY(!UiFixture::visibleTopLevel(QStringLiteral("cartridgeFileDialog")));
    QCOMPARE(ui.model().status(), CartridgeError::invalidFile().message());
    QVERIFY(ui.model().statusIsError());
    QVERIFY(ui.waitForScriptOperations());
    for (const Chat &chat : ui.model().chats()) {
        if (chat.id == ids.ideas)
            QVERIFY(chat.cartridgeSource.isEmpty());
    }
    // The panel stays open: Escape in the dialog closed only the dialog.
    QVERIFY(ui.state().settingsSheet());
}

QTEST_MAIN(TestSettingsPanel)

#include "test_settings_panel.moc"
