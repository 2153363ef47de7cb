#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

#include <functional>
#include <memory>

class AppModel;
class MainWindow;

// Receives the files the desktop opens with the program (arguments of this start and hand-overs
// from later starts) and passes them to the window once it is shown; until then it queues them.
class CartridgeAppDelegate : public QObject {
    Q_OBJECT

public:
    using OpenHandler = std::function<void(const QUrl &)>;

    explicit CartridgeAppDelegate(QObject *parent = nullptr);

    // Walks the URLs in order: one that is not a file URL is skipped; a file URL goes to the
    // handler when one is installed, else it is queued.
    void handle(const QList<QUrl> &urls);
    // Installs the window's handler (replacing an earlier one) and hands it the queued URLs in
    // arrival order, emptying the queue.
    void installOpenHandler(OpenHandler handler);

    const QList<QUrl> &pendingURLs() const { return m_pendingURLs; }
    bool hasOpenHandler() const { return bool(m_openHandler); }

private:
    QList<QUrl> m_pendingURLs;
    OpenHandler m_openHandler;
};

// The application: owns the one AppModel (created the first time the window needs it, never
// again), the delegate and the window, and stops the inference server when the application
// quits. Main thread only.
class TolvaneApp : public QObject {
    Q_OBJECT

public:
    // `makeModel` creates the AppModel when first needed (tests pass their own services); it
    // throws what the AppModel constructor throws.
    explicit TolvaneApp(std::function<std::unique_ptr<AppModel>()> makeModel, QObject *parent = nullptr);
    ~TolvaneApp() override;

    CartridgeAppDelegate &delegate() { return m_delegate; }
    // The shared model, created on the first call. Throws what creating it throws.
    AppModel &model();
    bool hasModel() const { return bool(m_model); }
    // The one main window, created (with the model) on the first call.
    MainWindow &window();

private:
    // At quit: stops llama-server without waiting for it.
    void shutdown();

    std::function<std::unique_ptr<AppModel>()> m_makeModel;
    CartridgeAppDelegate m_delegate;
    std::unique_ptr<AppModel> m_model;
    std::unique_ptr<MainWindow> m_window;
};
