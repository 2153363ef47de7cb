// Changes the sealed state of part of the store in $XDG_DATA_HOME and reports its progress on
// standard output, so that a test can kill it while the change is under way.
//   storage_lock_child lock <folder id> <vault key in hex>
//   storage_lock_child unlock <folder id> <vault key in hex>
//   storage_lock_child move <chat id> <folder id> <vault key in hex>
// It writes "started" just before the change and "done" once the call has returned.
#include "storage/app_paths.h"
#include "storage/database.h"

#include <QByteArray>
#include <QCoreApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const bool move = std::strcmp(argv[1], "move") == 0;
    const bool lock = std::strcmp(argv[1], "lock") == 0;
    if (argc != (move ? 5 : 4) || !(move || lock || std::strcmp(argv[1], "unlock") == 0))
        return 2;
    const qint64 id = QByteArray(argv[2]).toLongLong();
    const qint64 folder = move ? QByteArray(argv[3]).toLongLong() : id;
    auto key = SecretKey::fromBytes(QByteArray::fromHex(argv[argc - 1]));
    if (!key)
        return 2;
    try {
        Database db(AppPaths::supportDirectory());
        db.setVaultKey(*key);
        std::fputs("started\n", stdout);
        std::fflush(stdout);
        if (move)
            db.moveChat(id, folder);
        else
            db.setFolderLocked(folder, lock);
        std::fputs("done\n", stdout);
        std::fflush(stdout);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
