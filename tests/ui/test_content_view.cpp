#include "ui/ui_fixture.h"

#include "storage/database.h"
#include "ui/main/settings_overlay.h"

#include <QStackedWidget>
#include <QPushButton>
#include <QTest>

class TestContentView : public QObject {
    Q_OBJECT

private slots:
    void gateShowsSetupWithoutChatModel();
};

void TestContentView::gateShowsSetupWithoutChatModel()
{
    UiFixture ui;
    ui.showWindow();
    QVERIFY(!ui.view().showsMainView());
    auto *skip = ui.find<QPushButton>(QStringLiteral("skipSetupButton"));
    QVERIFY(skip);
    skip->click();
    QVERIFY(ui.view().showsMainView());
}

QTEST_MAIN(TestContentView)
#include "test_content_view.moc"
