#include "storage/app_paths.h"
#include "storage/database.h"

#include <QCoreApplication>
#include <QTextStream>

// Until the window exists, the program opens (and if need be creates or migrates) the store and
// says where it lives.
int main(int argc, char **argv)
{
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
