#include "support/helper_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestHelperPaths : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void helperFolderLiesBesideTheProgramFolder()
    {
        const QString expected = QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../libexec/tolvane"));
        QCOMPARE(HelperPaths::helperDirectory(), expected);
    }

    void helperFolderFirstThenPath()
    {
        QTemporaryDir pathDir;
        const QString onPath = pathDir.filePath(QStringLiteral("tolvane-test-helper"));
        QFile f(onPath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n");
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QByteArray oldPath = qgetenv("PATH");
        qputenv("PATH", pathDir.path().toLocal8Bit() + ':' + oldPath);
        QCOMPARE(HelperPaths::find(QStringLiteral("tolvane-test-helper")), onPath);
        QCOMPARE(HelperPaths::find(QStringLiteral("tolvane-test-helper"), false), QString());

        QDir().mkpath(HelperPaths::helperDirectory());
        const QString local = HelperPaths::helperDirectory() + QStringLiteral("/tolvane-test-helper");
        QVERIFY(QFile::copy(onPath, local));
        QFile(local).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(HelperPaths::find(QStringLiteral("tolvane-test-helper")), local);
        QFile::remove(local);
        qputenv("PATH", oldPath);
    }

    void namesWithASlashAreRefused()
    {
        QCOMPARE(HelperPaths::find(QStringLiteral("../bin/sh")), QString());
        QCOMPARE(HelperPaths::find(QStringLiteral("/bin/sh")), QString());
    }
};

QTEST_GUILESS_MAIN(TestHelperPaths)
#include "test_helper_paths.moc"
