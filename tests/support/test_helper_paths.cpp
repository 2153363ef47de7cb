/*
 * Checks how HelperPaths finds helper programs: in its own helper folder first, then on PATH
 * unless the caller passes false, with an empty result for names that contain a slash. The first
 * test compares that folder with the one named in TOLVANE_HELPER_DIR. The second puts the same
 * helper name in both places, which means changing this process's PATH and writing into the real
 * helper folder; its last steps put both back.
 */
#include "support/helper_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

class TestHelperPaths : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The build lays out bin/ and libexec/tolvane/ as an install does and says where it put the
    // helpers; this test program runs from a folder beside libexec.
    void helperFolderIsTheOneTheBuildFills()
    {
        const QString built = qEnvironmentVariable("TOLVANE_HELPER_DIR");
        QVERIFY2(!built.isEmpty(), "run through ctest, which names the build's helper folder");
        const QString found = HelperPaths::helperDirectory();
        QVERIFY2(QDir::isAbsolutePath(found), qPrintable(found));
        QCOMPARE(found, QDir::cleanPath(found));
        // Canonical paths have links resolved, so two spellings of one folder compare equal.
        QCOMPARE(QDir(found).canonicalPath(), QDir(built).canonicalPath());
        // The real runtime the build placed there is found there, without PATH.
        QCOMPARE(QFileInfo(HelperPaths::find(QStringLiteral("llama-server"), false)).canonicalFilePath(),
                 QFileInfo(built + QStringLiteral("/llama-server")).canonicalFilePath());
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
        // So far the file is only on PATH, so the same name gives nothing once PATH is left out.
        QCOMPARE(HelperPaths::find(QStringLiteral("tolvane-test-helper"), false), QString());

        QDir().mkpath(HelperPaths::helperDirectory());
        const QString local = HelperPaths::helperDirectory() + QStringLiteral("/tolvane-test-helper");
        // QFile::copy does not overwrite, so this fails if the helper folder already holds a file
        // of this name.
        QVERIFY(QFile::copy(onPath, local));
        QFile(local).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(HelperPaths::find(QStringLiteral("tolvane-test-helper")), local);
        QFile::remove(local);
        qputenv("PATH", oldPath);
    }

    void namesWithASlashAreRefused()
    {
        QCOMPARE(HelperPaths::find(QStringLiteral("../bin/sh")), QString());
        // An existing absolute path: the empty result comes from the slash, not from a missing
        // file.
        QCOMPARE(HelperPaths::find(QStringLiteral("/bin/sh")), QString());
    }
};

QTEST_GUILESS_MAIN(TestHelperPaths)
#include "test_helper_paths.moc"
