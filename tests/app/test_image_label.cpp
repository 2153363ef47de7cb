#include "app/image_label.h"

#include <QTest>

class TestImageLabel : public QObject {
    Q_OBJECT
private slots:
    void messageText_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("image");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("text");
        const QString none;
        const QString jpg = QStringLiteral("0F1E2D3C-0000-4000-8000-000000000000.jpg");
        QTest::newRow("no image") << QStringLiteral("Hello") << none << none << QStringLiteral("Hello");
        QTest::newRow("no image, a stale description") << QStringLiteral("Hello") << none << QStringLiteral("cat") << QStringLiteral("Hello");
        QTest::newRow("image alone") << none << jpg << none << QStringLiteral("[Image]");
        QTest::newRow("image with a description") << none << jpg << QStringLiteral("a cat") << QStringLiteral("[Image: a cat]");
        QTest::newRow("image, description and body") << QStringLiteral("Look") << jpg << QStringLiteral("a cat")
                                                     << QStringLiteral("[Image: a cat]\n\nLook");
        QTest::newRow("image and body") << QStringLiteral("Look") << jpg << none << QStringLiteral("[Image]\n\nLook");
    }
    void messageText()
    {
        QFETCH(QString, body);
        QFETCH(QString, image);
        QFETCH(QString, description);
        QFETCH(QString, text);
        Message message;
        message.role = QStringLiteral("user");
        message.body = body;
        message.image = image;
        message.imageDescription = description;
        QCOMPARE(::messageText(message), text);
    }
};

QTEST_GUILESS_MAIN(TestImageLabel)
#include "test_image_label.moc"
