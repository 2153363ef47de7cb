#include "storage/app_paths.h"
#include "storage/database.h"

#include <QCoreApplication>
#include <QTextStream>

#include <sys/prctl.h>

// Until the window exists, the program opens (and if need be creates or migrates) the store and
// says where it lives.
int main(int argc, char **argv)
{
    // The process holds the vault key and the inference server's key in memory: it writes no core
    // dump and other programs of the user may not attach to it.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    QCoreApplication app(argc, argv);
    try {
        Database database(AppPaths::supportDirectory());
        QTextStream(stdout) << "Tolvane: local storage is ready at " << database.path() << "\n";
    } catch (const Error &error) {
        QTextStream(stderr) << "Could not open local storage: " << error.message() << "\n";
        return 1;
    }
    return 0;
}
