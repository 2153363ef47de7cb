#include "app/app_model.h"
#include "storage/database.h"

#include <QApplication>
#include <QMessageBox>
#include <QTextStream>

#include <sys/prctl.h>

#include <memory>

// Until the window exists, the program starts the application model (which opens, creates or
// migrates the store in the data folder) and says where the store lives.
int main(int argc, char **argv)
{
    // The process holds the vault key and the inference server's key in memory: it writes no core
    // dump and other programs of the user may not attach to it.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    QApplication app(argc, argv);
    std::unique_ptr<AppModel> model;
    try {
        model = std::make_unique<AppModel>();
    } catch (const Error &error) {
        // The message already reads "Could not open local storage: " + the description.
        QTextStream(stderr) << error.message() << "\n";
        const QString platform = QGuiApplication::platformName();
        if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
            return 1;
        auto *box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Tolvane"), error.message());
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(box, &QMessageBox::finished, &app, [] { QCoreApplication::exit(1); });
        box->open();
        return app.exec();
    }
    QTextStream(stdout) << "Tolvane: local storage is ready at " << model->database().path() << "\n";
    return 0;
}
