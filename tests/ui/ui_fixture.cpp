#include "ui/ui_fixture.h"

#include "storage/model_catalogue.h"

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QFile>
#include <QImage>
#include <QMimeData>
#include <QPushButton>
#include <QTest>

UiFixture::UiFixture() = default;

UiFixture::~UiFixture()
{
    // Alerts and dialogs left open belong to the window; they go with it.
    m_tolvane.reset();
}

void UiFixture::installModel(const QString &id) const
{
    const std::optional<ModelSpec> spec = ModelSpec::withID(id);
    if (!spec)
        qFatal("no catalogue entry %s", qPrintable(id));
    QDir().mkpath(app.modelsFolder());
    QFile file(app.modelsFolder() + QLatin1Char('/') + spec->fileName);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(spec->byteCount))
        qFatal("cannot write the model file %s", qPrintable(file.fileName()));
}

void UiFixture::installDefaults() const
{
    installModel(QStringLiteral("qwen-0.8b"));
    if (const auto projector = ModelSpec::projector(QStringLiteral("qwen-0.8b")))
        installModel(projector->id);
    installModel(QStringLiteral("whisper-base"));
}

TolvaneApp &UiFixture::tolvane()
{
    if (!m_tolvane) {
        m_tolvane = std::make_unique<TolvaneApp>([this] {
            AppModel::Services services = app.services();
            services.catalogue = ModelSpec::all();
            if (m_editServices)
                m_editServices(services);
            return std::make_unique<AppModel>(services);
        });
    }
    return *m_tolvane;
}

MainWindow &UiFixture::showWindow()
{
    MainWindow &main = tolvane().window();
    main.show();
    if (!QTest::qWaitForWindowExposed(&main))
        qWarning("the window was not exposed");
    return main;
}

QWidget *UiFixture::visibleTopLevel(const QString &objectName)
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == objectName && widget->isVisible())
            return widget;
    }
    return nullptr;
}

QMessageBox *UiFixture::waitForAlert(const QString &objectName)
{
    QMessageBox *box = nullptr;
    // Null when none came in time, which the caller checks.
    (void)QTest::qWaitFor([&] {
        box = qobject_cast<QMessageBox *>(visibleTopLevel(objectName));
        return box != nullptr;
    }, 5000);
    return box;
}

void UiFixture::answer(QMessageBox *box, const QString &buttonName)
{
    if (!box)
        return;
    auto *button = box->findChild<QPushButton *>(buttonName);
    if (!button)
        qFatal("the alert has no button %s", qPrintable(buttonName));
    button->click();
}

bool UiFixture::drop(QWidget *target, const QList<QUrl> &urls, QPoint position)
{
    if (position.isNull())
        position = target->rect().center();
    // The drag goes where a real one would: the innermost widget under the point.
    QWidget *under = target->childAt(position);
    QWidget *receiver = under ? under : target;
    const QPoint local = receiver->mapFrom(target->window(), target->mapTo(target->window(), position));
    QMimeData data;
    data.setUrls(urls);
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;

    // Deliver as QApplication does: to the first widget up the chain that accepts drops and
    // accepts the event.
    const auto deliver = [&](auto &&makeEvent) -> QWidget * {
        for (QWidget *w = receiver; w; w = w->isWindow() ? nullptr : w->parentWidget()) {
            if (!w->acceptDrops() || !w->isEnabled())
                continue;
            auto event = makeEvent(receiver->mapTo(w, local));
            QApplication::sendEvent(w, &event);
            if (event.isAccepted())
                return w;
        }
        return nullptr;
    };
    QWidget *entered = deliver([&](QPoint p) { return QDragEnterEvent(p, actions, &data, Qt::LeftButton, Qt::NoModifier); });
    if (!entered)
        return false;
    QDragMoveEvent move(receiver->mapTo(entered, local), actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(entered, &move);
    if (!move.isAccepted()) {
        QDragLeaveEvent leave;
        QApplication::sendEvent(entered, &leave);
        return false;
    }
    QDropEvent dropped(QPointF(receiver->mapTo(entered, local)), actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(entered, &dropped);
    return dropped.isAccepted();
}

bool UiFixture::waitForScriptOperations(int ms)
{
    return QTest::qWaitFor([this] { return state().pendingScriptOperations() == 0; }, ms);
}

QString UiFixture::scratchFolder() const
{
    const QString folder = app.dataFolder() + QStringLiteral("/../scratch");
    QDir().mkpath(folder);
    return QDir::cleanPath(folder);
}

QUrl UiFixture::writeFile(const QString &fileName, const QByteArray &bytes) const
{
    const QString path = scratchFolder() + QLatin1Char('/') + fileName;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return QUrl::fromLocalFile(path);
}

QUrl UiFixture::writeScript(const QString &fileName, const QString &source) const
{
    return writeFile(fileName, (source.isEmpty() ? validScript() : source).toUtf8());
}

QUrl UiFixture::writeImage(const QString &fileName) const
{
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    const QString path = scratchFolder() + QLatin1Char('/') + fileName;
    if (!image.save(path))
        qFatal("cannot write %s", qPrintable(path));
    return QUrl::fromLocalFile(path);
}

QString UiFixture::validScript(const QString &name)
{
    return QStringLiteral("module.exports = {\n  name: \"%1\",\n  prompt: ({ agent }) => `You are ${agent.name}.`,\n};\n").arg(name);
}
