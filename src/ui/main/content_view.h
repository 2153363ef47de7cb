#pragma once

#include "ui/main/view_state.h"

#include "support/task.h"

#include <QList>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class AppModel;
class CartridgeAppDelegate;
class QStackedWidget;
class QVBoxLayout;
class DropHighlight;
class SettingsOverlay;
class LockSheetHost;

// The window's root view. It holds all view state of the window (ViewState), chooses between the
// first-run set-up and the main view, lays out the sidebar and the detail panes, routes files
// dropped on the window, asks the window's confirmation questions and hosts the settings overlay
// and the lock sheet.
//
// The views inside it read the state through state() and change it through the setters; every
// setter announces a real change with the field's own signal. Members that several views share
// (starting chats from scripts, renaming inline, revealing a folder, ...) are members of this
// type; their definitions lie in the files of the views they belong to
// (content_view_sidebar.cpp, content_view_scripts.cpp). Main thread only.
class ContentView : public QWidget {
    Q_OBJECT

public:
    // `model` and `delegate` outlive the view.
    ContentView(AppModel &model, CartridgeAppDelegate &delegate, QWidget *parent = nullptr);
    ~ContentView() override;

    AppModel &model() const { return m_model; }
    const ViewState &state() const { return m_state; }

    // ---- View state: each setter announces only a real change ----
    void setPane(Pane pane);
    void setRenaming(const std::optional<RenameTarget> &target);
    void setRenameDraft(const QString &text);
    void setPendingDeletion(const std::optional<DeleteTarget> &target);
    void setSettingsSheet(const std::optional<SettingsSheet> &sheet);
    void setCollapsedFolderIDs(const QSet<qint64> &ids);
    void setHoveredFolderID(std::optional<qint64> id);
    void setHoveredChatID(std::optional<qint64> id);
    void setFolderIsSelected(bool on);
    void setShowLocalInfo(bool on);
    void setShowEraseConfirmation(bool on);
    void setIsDropTargeted(bool on);
    void setPendingCartridgeReplacement(const std::optional<PendingChatCartridge> &pending);
    void setPendingFolderCartridge(const std::optional<PendingFolderCartridge> &pending);
    void setSelectedCartridgeURL(const std::optional<QUrl> &url);
    void setCartridgeSourceText(const QString &text);
    void setCartridgeUnreadable(bool on);
    void setCartridgeProblem(const std::optional<QString> &problem);
    void setShowNewCartridge(bool on);
    void setNewCartridgeName(const QString &name);
    void setShowChatCartridgeSource(bool on);
    void setShowSummary(bool on);
    void setIsInstallingSetup(bool on);
    void setSkippedSetup(bool on);
    void setRenameFocused(bool on);
    void setSearchFocused(bool on);

    // ---- Shared members ----

    // One chat per script, each created in the folder (absent: where the model puts chats from
    // handed-over files), in order, one at a time; after each chat created, showSelectedChat().
    // The URLs are not tested here: callers pass script files.
    void startChats(const QList<QUrl> &urls, std::optional<qint64> folderID);
    // Gives the chat the script, asking first (pendingCartridgeReplacement) when the chat carries
    // a script of its own. Not a script file: nothing.
    void attachCartridge(const QUrl &url, qint64 chatID);
    // Carries out pendingDeletion (cleared first).
    void confirmDeletion();
    // The delete alert's text for pendingDeletion ("" when absent).
    QString deletionMessage() const;
    // Routes a drop on the window; true when it was taken. Used by the window's drop handler and
    // by tests.
    bool routeWindowDrop(const QList<QUrl> &urls);
    // Routes a drop on the settings panel; true when it was taken.
    bool routeSettingsPanelDrop(const QList<QUrl> &urls);
    // Adds every script to the library, one at a time in the queue.
    void importScripts(const QList<QUrl> &urls);
    // The hand-over of a file from the desktop: a chat in the default folder, one at a time in
    // the queue; the pane and the sidebar stay as they are.
    void handOver(const QUrl &url);

    // Defined with the sidebar (content_view_sidebar.cpp).
    // Reveals the selected folder in the sidebar and shows the chat pane.
    void showSelectedChat();
    // Expands every folder from this one up to the top level.
    void revealFolder(qint64 folderID);
    // Starts the inline rename of the target with `name` in the field.
    void beginRename(const RenameTarget &target, const QString &name);
    // Ends a running inline rename, storing a name that is not blank.
    void commitRename();

    // Defined with the scripts pane (content_view_scripts.cpp).
    void renameCartridge(const QUrl &url, const QString &name);
    void deleteCartridge(const QUrl &url);

    // The detail column, where the status banner floats (its parent).
    QWidget *detailColumn() const { return m_detailColumn; }
    // Whether the main view (not the set-up) shows.
    bool showsMainView() const;
    // The number of script operations waiting or running (tests wait for 0).
    int pendingScriptOperations() const;

signals:
    void paneChanged();
    void renamingChanged();
    void renameDraftChanged();
    void pendingDeletionChanged();
    void settingsSheetChanged();
    void collapsedFolderIDsChanged();
    void hoveredFolderIDChanged();
    void hoveredChatIDChanged();
    void folderIsSelectedChanged();
    void showLocalInfoChanged();
    void showEraseConfirmationChanged();
    void isDropTargetedChanged();
    void pendingCartridgeReplacementChanged();
    void pendingFolderCartridgeChanged();
    void selectedCartridgeURLChanged();
    void cartridgeSourceTextChanged();
    void cartridgeUnreadableChanged();
    void cartridgeProblemChanged();
    void showNewCartridgeChanged();
    void newCartridgeNameChanged();
    void showChatCartridgeSourceChanged();
    void showSummaryChanged();
    void isInstallingSetupChanged();
    void skippedSetupChanged();
    void renameFocusedChanged();
    void searchFocusedChanged();
    // The queue of script operations became empty.
    void scriptOperationsDone();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // One script operation of the window's queue.
    struct ScriptOperation {
        enum class Kind { handOver, startChat, importToLibrary, importCartridge, setFolderCartridge };
        Kind kind;
        QString path;
        std::optional<qint64> id;
    };

    template <typename T>
    void update(T &field, const T &value, void (ContentView::*changed)())
    {
        if (field == value)
            return;
        field = value;
        emit(this->*changed)();
    }

    void buildMainView();
    void updateGate();
    void layoutOverlays();
    void showDeletionAlert();
    void showChatCartridgeAlert();
    void showFolderCartridgeAlert();
    void enqueue(ScriptOperation operation);
    tv::Task<void> drainScriptOperations();
    tv::Task<void> runScriptOperation(ScriptOperation operation);

    AppModel &m_model;
    CartridgeAppDelegate &m_delegate;
    ViewState m_state;

    QStackedWidget *m_gate = nullptr;
    QWidget *m_setupView = nullptr;
    QWidget *m_mainView = nullptr;
    QWidget *m_sidebar = nullptr;
    QWidget *m_detailColumn = nullptr;
    QStackedWidget *m_detailStack = nullptr;
    QWidget *m_chatView = nullptr;
    QWidget *m_searchView = nullptr;
    QWidget *m_cartridgeLibraryView = nullptr;
    QWidget *m_statusBanner = nullptr;
    DropHighlight *m_dropHighlight = nullptr;
    SettingsOverlay *m_settingsOverlay = nullptr;
    LockSheetHost *m_lockSheetHost = nullptr;
    QPointer<QWidget> m_deletionAlert;
    QPointer<QWidget> m_chatCartridgeAlert;
    QPointer<QWidget> m_folderCartridgeAlert;

    QList<ScriptOperation> m_scriptQueue;
    bool m_draining = false;
    bool m_runningScriptOperation = false;
    tv::Task<void> m_drain;
};
