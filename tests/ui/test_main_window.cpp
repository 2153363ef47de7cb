#include "ui/ui_fixture.h"

#include <QTest>

class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    void minimumSize();
};

void TestMainWindow::minimumSize()
{
    UiFixture ui;
    ui.installDefaults();
    MainWindow &window = ui.showWindow();
    window.resize(400, 300);
    QTest::qWait(50);
    QVERIFY(ui.view().width() >= 850);
    QVERIFY(ui.view().height() >= 600);
}

QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
