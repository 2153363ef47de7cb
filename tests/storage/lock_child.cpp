// Locks one folder of the store in $XDG_DATA_HOME and reports its progress on standard output,
// so that a test can kill it while the lock is under way.
//   storage_lock_child <folder id> <vault key in hex>
#include "storage/app_paths.h"
#include "storage/database.h"

#include <QByteArray>
#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const qint64 folder = QByteArray(argv[1]).toLongLong();
    auto key = SecretKey::fromBytes(QByteArray::fromHex(argv[2]));
    if (!key)
        return 2;
    try {
        Database db(AppPaths::supportDirectory());
        db.setVaultKey(*key);
        std::fputs("locking\n", stdout);
        std::fflush(stdout);
        db.setFolderLocked(folder, true);
        std::fputs("done\n", stdout);
        std::fflush(stdout);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
