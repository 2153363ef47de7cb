/*
 * Tests how AppPaths finds, creates and empties the data folders, against real folders on disk.
 * Before each test init() points XDG_DATA_HOME into a new temporary folder, so a test builds its
 * own tree, calls AppPaths and then looks at modes, entries or the thrown FileSystemError. The
 * permission tests hold a FilePermissionsEnforced object during the call, as root would otherwise
 * get past the modes they set.
 */
#include "fixtures/file_permissions.h"
#include "fixtures/thrown.h"

#include "storage/app_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// Uses lstat, so a link would give its own mode and not its target's. The mask strips the file
// type: a folder with st_mode 040700 gives 0700. If lstat fails, the zeroed struct makes the
// result 0, which matches none of the expected modes.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

// A failing QVERIFY2 returns from this helper and not from the test that called it; the failure is
// still recorded.
void writeFile(const QString &path, const QByteArray &content = "x")
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(content);
}

QStringList entries(const QString &folder)
{
    // Hidden and System are both needed: without them dot files and dangling links would be left
    // out, and a folder that still holds them would look empty. Sorting by name lets callers
    // compare with a fixed list.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

} // namespace

class TestStorageAppPaths : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        m_home.reset(new QTemporaryDir);
        // Neither "data" nor "share" exists yet, so a test that needs them must make them or leave
        // that to AppPaths.
        qputenv("XDG_DATA_HOME", m_home->filePath(QStringLiteral("data/share")).toUtf8());
    }

    void dataFolderIsCreatedPrivateWithItsParents()
    {
        const QString expected = m_home->filePath(QStringLiteral("data/share/Tolvane"));
        QCOMPARE(AppPaths::supportDirectory(), expected);
        QVERIFY(QFileInfo(expected).isDir());
        QCOMPARE(modeOf(expected), mode_t(0700));
        // The parent is checked too: a folder made on the way must be as private as the last one.
        QCOMPARE(modeOf(m_home->filePath(QStringLiteral("data/share"))), mode_t(0700));
        // Every call is fine with the folder already there.
        QCOMPARE(AppPaths::supportDirectory(), expected);

        QCOMPARE(AppPaths::directory(QStringLiteral("Models")), expected + QStringLiteral("/Models"));
        QCOMPARE(modeOf(expected + QStringLiteral("/Models")), mode_t(0700));
        QCOMPARE(AppPaths::directory(QStringLiteral("Models")), expected + QStringLiteral("/Models"));
    }

    void existingFoldersKeepTheirMode()
    {
        const QString folder = m_home->filePath(QStringLiteral("data/share/Tolvane"));
        QVERIFY(QDir().mkpath(folder));
        // chmod sets the mode exactly, whatever the umask is. 0750 differs from the 0700 given to
        // new folders, so a call that reset the mode would show.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0750) == 0);
        AppPaths::supportDirectory();
        QCOMPARE(modeOf(folder), mode_t(0750));
    }

    void withoutXdgDataHomeTheHomeFolderIsUsed_data()
    {
        QTest::addColumn<QByteArray>("xdg");
        QTest::newRow("unset") << QByteArray();
        QTest::newRow("relative, so ignored") << QByteArray("relative/share");
    }
    void withoutXdgDataHomeTheHomeFolderIsUsed()
    {
        QFETCH(QByteArray, xdg);
        // HOME belongs to the whole process. It is put back before the comparisons, because a
        // failing QCOMPARE returns at once and would leave later tests with the temporary home.
        const QByteArray oldHome = qgetenv("HOME");
        qputenv("HOME", m_home->path().toUtf8());
        // The row without a value removes the variable altogether; the other row sets it to a path
        // with no leading slash.
        if (xdg.isEmpty())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", xdg);
        const QString path = AppPaths::supportDirectory();
        qputenv("HOME", oldHome);
        QCOMPARE(path, m_home->filePath(QStringLiteral(".local/share/Tolvane")));
        QVERIFY(QFileInfo(path).isDir());
    }

    void aFileInTheWayIsAnError()
    {
        QVERIFY(QDir().mkpath(m_home->filePath(QStringLiteral("data/share"))));
        writeFile(m_home->filePath(QStringLiteral("data/share/Tolvane")));
        // The file stands where the parent of "Images" has to be, so the system refuses with
        // ENOTDIR and not with EEXIST.
        const auto error = thrown<FileSystemError>([] { AppPaths::directory(QStringLiteral("Images")); });
        QVERIFY2(error, "a file in place of the data folder was accepted");
        QCOMPARE(error->kind(), FileSystemError::Kind::create);
        QVERIFY2(error->message().contains(qt_error_string(ENOTDIR)), qPrintable(error->message()));
    }

    void aFolderThatCannotBeWrittenIsAnError()
    {
        const QString parent = m_home->filePath(QStringLiteral("data/share"));
        QVERIFY(QDir().mkpath(parent));
        // 0500 leaves the folder readable and searchable but takes away the right to add entries,
        // so making "Tolvane" in it gives EACCES.
        QVERIFY(::chmod(QFile::encodeName(parent).constData(), 0500) == 0);
        FilePermissionsEnforced enforced;
        if (!enforced.active())
            QSKIP("file permissions cannot be enforced here");
        const auto error = thrown<FileSystemError>([] { AppPaths::supportDirectory(); });
        QVERIFY2(error, "created a folder inside a read-only folder");
        QCOMPARE(error->errorNumber(), EACCES);
        QCOMPARE(error->message(), parent + QStringLiteral("/Tolvane: ") + qt_error_string(EACCES));
    }

    void removeContentsEmptiesEverythingInside()
    {
        const QString folder = m_home->filePath(QStringLiteral("Models"));
        // Dot names at several depths check that hidden entries are found during the descent as
        // well as at the top.
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/nested/deeper/.hidden-folder")));
        writeFile(folder + QStringLiteral("/model.gguf"));
        writeFile(folder + QStringLiteral("/.hidden"));
        writeFile(folder + QStringLiteral("/nested/deeper/.hidden-folder/file"));
        writeFile(folder + QStringLiteral("/nested/.partial"));
        AppPaths::removeContents(folder);
        QVERIFY(QFileInfo(folder).isDir());
        QCOMPARE(entries(folder), QStringList());
    }

    void removeContentsOfAnEmptyFolder()
    {
        const QString folder = m_home->filePath(QStringLiteral("Empty"));
        QVERIFY(QDir().mkpath(folder));
        AppPaths::removeContents(folder);
        QVERIFY(QFileInfo(folder).isDir());
        QCOMPARE(entries(folder), QStringList());
    }

    void linksAreRemovedAndWhatTheyPointToSurvives()
    {
        const QString outside = m_home->filePath(QStringLiteral("outside"));
        QVERIFY(QDir().mkpath(outside + QStringLiteral("/inner")));
        writeFile(outside + QStringLiteral("/keep.txt"));
        writeFile(outside + QStringLiteral("/inner/keep-too.txt"));
        writeFile(m_home->filePath(QStringLiteral("lone-file.txt")));

        const QString folder = m_home->filePath(QStringLiteral("Scripts"));
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/sub")));
        // The links cover a folder, a file, a link one level down and a target that does not
        // exist. Following either folder link while deleting would empty "outside", and testing
        // the dangling one by its target would miss it.
        QVERIFY(QFile::link(outside, folder + QStringLiteral("/to-folder")));
        QVERIFY(QFile::link(m_home->filePath(QStringLiteral("lone-file.txt")), folder + QStringLiteral("/.to-file")));
        QVERIFY(QFile::link(outside, folder + QStringLiteral("/sub/deep-link")));
        QVERIFY(QFile::link(m_home->filePath(QStringLiteral("missing")), folder + QStringLiteral("/dangling")));

        AppPaths::removeContents(folder);
        QCOMPARE(entries(folder), QStringList());
        QCOMPARE(entries(outside), (QStringList{QStringLiteral("inner"), QStringLiteral("keep.txt")}));
        QCOMPARE(entries(outside + QStringLiteral("/inner")), QStringList{QStringLiteral("keep-too.txt")});
        QVERIFY(QFileInfo::exists(m_home->filePath(QStringLiteral("lone-file.txt"))));
    }

    void removeContentsOfAMissingFolderFails()
    {
        const QString folder = m_home->filePath(QStringLiteral("nowhere"));
        // A missing folder is an error of kind "list", unlike an empty one, which succeeds without
        // doing anything.
        QVERIFY_THROWS_ERROR(FileSystemError, AppPaths::removeContents(folder), FileSystemError::Kind::list,
                             folder + QStringLiteral(": ") + qt_error_string(ENOENT));
    }

    void theFirstFailureStopsAndIsThrown()
    {
        const QString folder = m_home->filePath(QStringLiteral("Images"));
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/stuck")));
        writeFile(folder + QStringLiteral("/stuck/file"));
        const QByteArray stuck = QFile::encodeName(folder + QStringLiteral("/stuck"));
        // Deleting an entry needs write permission on the folder that holds it. With 0500 on
        // "stuck" its file can be listed but not removed.
        QVERIFY(::chmod(stuck.constData(), 0500) == 0);
        {
            // The block ends the object's life before the checks below, so the capabilities are
            // back by then.
            FilePermissionsEnforced enforced;
            if (!enforced.active())
                QSKIP("file permissions cannot be enforced here");
            const auto error = thrown<FileSystemError>([&] { AppPaths::removeContents(folder); });
            QVERIFY2(error, "removed a file from a read-only folder");
            QCOMPARE(error->kind(), FileSystemError::Kind::remove);
            // The error names the nested file that could not be removed, not the folder passed in.
            QCOMPARE(error->path(), folder + QStringLiteral("/stuck/file"));
            QVERIFY(error->message().endsWith(qt_error_string(EACCES)));
        }
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/stuck/file")));
        ::chmod(stuck.constData(), 0700);
    }

private:
    // Replaced by init() for each test, which deletes the previous test's folder.
    std::unique_ptr<QTemporaryDir> m_home;
};

QTEST_GUILESS_MAIN(TestStorageAppPaths)
#include "test_app_paths.moc"
