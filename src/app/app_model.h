#pragma once

#include "app/clock.h"
#include "app/folder_tree.h"
#include "app/lock_sheet.h"
#include "app/record_metatypes.h"
#include "engines/cartridge_engine.h"
#include "engines/cartridge_library.h"
#include "platform/device_key_store.h"
#include "platform/presence_check.h"
#include "storage/chat.h"
#include "storage/message.h"
#include "storage/model_catalogue.h"
#include "storage/node.h"
#include "storage/search_hit.h"
#include "storage/secret_key.h"
#include "storage/vault.h"
#include "support/error.h"
#include "support/task.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class Database;
class ImageStore;
class InferenceEngine;
class ModelStore;
class SpeechEngine;
class SessionEvents;

enum class AppErrorKind { modelMissing, whisperMissing, visionMissing };

// The one object that holds what the window shows and carries out the user's actions. Views read
// its properties (each announces its own changes, only real ones), bind a few of them, and call
// its operations. Created once, lives until the process ends; every member runs on the main
// thread. Operations that fail for the user put the error's text into `status` with
// `statusIsError` set and throw nothing, unless their comment says otherwise.
//
// The behaviour is split by concern: start-up and reloading in app_model_startup.cpp, the folder
// and chat tree, selection and search in app_model_tree.cpp, the published state, the derived
// properties and the agent and prompt rules in app_model.cpp. Rules that need none of its state
// are free functions in files of their own beside it.
//
// Tasks it stores (the reply, the summarising after it, the script timer, the partial render)
// are started through tv::independent(), so that they live by their handles only and not by
// whatever task happened to start them; what a stored task awaits stays its child, so cancelling
// the task reaches it.
class AppModel : public QObject {
    Q_OBJECT

    Q_PROPERTY(QList<Node> nodes READ nodes NOTIFY nodesChanged)
    Q_PROPERTY(QList<Chat> chats READ chats NOTIFY chatsChanged)
    Q_PROPERTY(QList<CartridgeFile> cartridges READ cartridges WRITE setCartridges NOTIFY cartridgesChanged)
    Q_PROPERTY(QList<Message> messages READ messages NOTIFY messagesChanged)
    Q_PROPERTY(std::optional<qint64> selectedNodeID READ selectedNodeID WRITE setSelectedNodeID NOTIFY selectedNodeIDChanged)
    Q_PROPERTY(std::optional<qint64> selectedChatID READ selectedChatID NOTIFY selectedChatIDChanged)
    Q_PROPERTY(QString composer READ composer WRITE setComposer NOTIFY composerChanged)
    Q_PROPERTY(std::optional<QString> pendingImage READ pendingImage NOTIFY pendingImageChanged)
    Q_PROPERTY(QString liveReply READ liveReply NOTIFY liveReplyChanged)
    Q_PROPERTY(QString liveDisplay READ liveDisplay NOTIFY liveDisplayChanged)
    Q_PROPERTY(QString status READ status WRITE setStatus NOTIFY statusChanged)
    Q_PROPERTY(bool statusIsError READ statusIsError WRITE setStatusIsError NOTIFY statusIsErrorChanged)
    Q_PROPERTY(bool isGenerating READ isGenerating NOTIFY isGeneratingChanged)
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(bool isTranscribing READ isTranscribing NOTIFY isTranscribingChanged)
    Q_PROPERTY(std::optional<QString> busyModelID READ busyModelID NOTIFY busyModelIDChanged)
    Q_PROPERTY(qint64 downloadedBytes READ downloadedBytes NOTIFY downloadedBytesChanged)
    Q_PROPERTY(qint64 downloadTotalBytes READ downloadTotalBytes NOTIFY downloadTotalBytesChanged)
    Q_PROPERTY(QString searchTerm READ searchTerm WRITE setSearchTerm NOTIFY searchTermChanged)
    Q_PROPERTY(QList<SearchHit> searchHits READ searchHits NOTIFY searchHitsChanged)
    Q_PROPERTY(bool searchAll READ searchAll WRITE setSearchAll NOTIFY searchAllChanged)
    Q_PROPERTY(QString globalPrompt READ globalPrompt NOTIFY globalPromptChanged)
    Q_PROPERTY(QString globalAgentName READ globalAgentName NOTIFY globalAgentNameChanged)
    Q_PROPERTY(double temperature READ temperature NOTIFY temperatureChanged)
    Q_PROPERTY(int maxResponseTokens READ maxResponseTokens NOTIFY maxResponseTokensChanged)
    Q_PROPERTY(int contextTokens READ contextTokens NOTIFY contextTokensChanged)
    Q_PROPERTY(QString selectedModelID READ selectedModelID NOTIFY selectedModelIDChanged)
    Q_PROPERTY(QString selectedWhisperModelID READ selectedWhisperModelID NOTIFY selectedWhisperModelIDChanged)
    Q_PROPERTY(QString selectedVoiceID READ selectedVoiceID NOTIFY selectedVoiceIDChanged)
    Q_PROPERTY(QString cartridgePreview READ cartridgePreview NOTIFY cartridgePreviewChanged)
    Q_PROPERTY(std::optional<VaultRecord> vault READ vault NOTIFY vaultChanged)
    Q_PROPERTY(QSet<qint64> unlockedFolderIDs READ unlockedFolderIDs NOTIFY unlockedFolderIDsChanged)
    Q_PROPERTY(bool isUnlocked READ isUnlocked NOTIFY isUnlockedChanged)
    Q_PROPERTY(std::optional<LockSheet> lockSheet READ lockSheet WRITE setLockSheet NOTIFY lockSheetChanged)

    // Derived: computed on every read, announced when an input changed and the value differs.
    Q_PROPERTY(std::optional<Node> selectedNode READ selectedNode NOTIFY selectedNodeChanged)
    Q_PROPERTY(std::optional<Chat> selectedChat READ selectedChat NOTIFY selectedChatChanged)
    Q_PROPERTY(QList<Message> visibleMessages READ visibleMessages NOTIFY visibleMessagesChanged)
    Q_PROPERTY(QList<ModelSpec> installedChatModels READ installedChatModels NOTIFY installedModelsChanged)
    Q_PROPERTY(QList<ModelSpec> installedTranscriptionModels READ installedTranscriptionModels NOTIFY installedModelsChanged)
    Q_PROPERTY(std::optional<ModelSpec> languageModel READ languageModel NOTIFY languageModelChanged)
    Q_PROPERTY(std::optional<ModelSpec> whisperModel READ whisperModel NOTIFY whisperModelChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
    Q_PROPERTY(Readiness readiness READ readiness NOTIFY readinessChanged)
    Q_PROPERTY(QList<ModelSpec> missingModels READ missingModels NOTIFY missingModelsChanged)

public:
    // The state the window's status light sums up.
    enum class Readiness {
        ready = 0,         // idle, and everything needed is installed
        busy = 1,          // a reply, a recording, a transcription or a download runs
        modelsMissing = 2, // a chat model is installed, but its vision projector or a dictation model is not
        noChatModel = 3,   // no usable chat model
        error = 4,         // the status line shows an error
    };
    Q_ENUM(Readiness)

    // What an operation refuses for want of a model; its text goes to the status line.
    class AppError : public KindedError<AppErrorKind> {
    public:
        static AppError modelMissing();
        static AppError whisperMissing();
        // `modelName` is the chat model's display name.
        static AppError visionMissing(const QString &modelName);

    private:
        AppError(Kind kind, QString message) : KindedError(kind, std::move(message)) {}
    };

    // Everything the model takes from outside, chosen once by whoever creates it.
    struct Services {
        // Time, sleeps and the repeating check; tests pass a clock they move themselves.
        std::shared_ptr<Clock> clock;
        // The device key store and presence check for fingerprint unlock.
        std::shared_ptr<DeviceKeyStore> deviceKeyStore;
        std::shared_ptr<PresenceCheck> presenceCheck;
        // What the desktop session says about the user leaving: relock requests and idle time.
        std::shared_ptr<SessionEvents> sessionEvents;
        // The script runner program; "" for the one built with the application.
        QString runner;
        // The models on offer, in their fixed order (the vision projector rule looks here too).
        QList<ModelSpec> catalogue;
        // PBKDF2 rounds written into new vault records.
        quint32 vaultRounds = Vault::defaultRounds;

        // The computer's clock and platform layers, the built runner and the built-in catalogue.
        static Services production();
    };

    // Start-up with the production services (see the other constructor).
    AppModel();
    // Opens the data folder ($XDG_DATA_HOME/Tolvane): creates the engines, then the store, the
    // model folder, the script library and the image store; reads the settings and the vault
    // record, makes the model selections valid, loads folders, chats and scripts, deletes image
    // files no message refers to and selects the newest chat that is not sealed. Throws Error
    // with "Could not open local storage: " followed by the failure's text when any of that fails;
    // nothing more is written then.
    explicit AppModel(Services services, QObject *parent = nullptr);
    ~AppModel() override;

    // The services it owns; views call a few of their operations directly.
    Database &database() const { return *m_database; }
    ImageStore &imageStore() const { return *m_imageStore; }
    InferenceEngine &inference() const { return *m_inference; }
    ModelStore &modelStore() const { return *m_modelStore; }
    SpeechEngine &speech() const { return *m_speech; }
    CartridgeLibrary &cartridgeLibrary() const { return *m_cartridgeLibrary; }
    const Services &services() const { return m_services; }

    // ---- Published state ----

    const QList<Node> &nodes() const { return m_nodes; }        // every folder, in id order
    const QList<Chat> &chats() const { return m_chats; }        // newest first, folder scripts merged in
    const QList<CartridgeFile> &cartridges() const { return m_cartridges; }
    void setCartridges(const QList<CartridgeFile> &files);
    // The selected chat's, hidden ones included. Selecting a long chat reads only its newest
    // messages; the rest is read the first time this is asked for.
    const QList<Message> &messages() const;
    // Parts of messages() in id order, without reading the rest of a long chat: the newest
    // `count` older than `beforeID` (all ids with none), and every one from `firstID` on. What
    // cannot be read is reported and left out.
    QList<Message> messagesBefore(std::optional<qint64> beforeID, int count) const;
    QList<Message> messagesFrom(qint64 firstID) const;
    // How many of a chat's newest messages a selection reads at once.
    static constexpr int newestMessagesRead = 200;
    std::optional<qint64> selectedNodeID() const { return m_selectedNodeID; }
    void setSelectedNodeID(std::optional<qint64> id);
    std::optional<qint64> selectedChatID() const { return m_selectedChatID; }
    const QString &composer() const { return m_composer; }
    void setComposer(const QString &text);
    const std::optional<QString> &pendingImage() const { return m_pendingImage; }
    const QString &liveReply() const { return m_liveReply; }
    const QString &liveDisplay() const { return m_liveDisplay; }
    // The chat whose reply fills the live fields, while one is generated.
    std::optional<qint64> liveReplyChatID() const { return m_isGenerating ? m_replyChatID : std::nullopt; }
    const QString &status() const { return m_status; }
    void setStatus(const QString &text);
    bool statusIsError() const { return m_statusIsError; }
    void setStatusIsError(bool error);
    bool isGenerating() const { return m_isGenerating; }
    bool isRecording() const { return m_isRecording; }
    bool isTranscribing() const { return m_isTranscribing; }
    const std::optional<QString> &busyModelID() const { return m_busyModelID; }
    qint64 downloadedBytes() const { return m_downloadedBytes; }
    qint64 downloadTotalBytes() const { return m_downloadTotalBytes; }
    const QString &searchTerm() const { return m_searchTerm; }
    void setSearchTerm(const QString &term);
    const QList<SearchHit> &searchHits() const { return m_searchHits; }
    bool searchAll() const { return m_searchAll; }
    void setSearchAll(bool all);
    const QString &globalPrompt() const { return m_globalPrompt; }
    const QString &globalAgentName() const { return m_globalAgentName; }
    double temperature() const { return m_temperature; }
    int maxResponseTokens() const { return m_maxResponseTokens; }
    int contextTokens() const { return m_contextTokens; }
    const QString &selectedModelID() const { return m_selectedModelID; }
    const QString &selectedWhisperModelID() const { return m_selectedWhisperModelID; }
    const QString &selectedVoiceID() const { return m_selectedVoiceID; }
    const QString &cartridgePreview() const { return m_cartridgePreview; }
    const std::optional<VaultRecord> &vault() const { return m_vault; }
    const QSet<qint64> &unlockedFolderIDs() const { return m_unlockedFolderIDs; }
    bool isUnlocked() const { return m_isUnlocked; }
    const std::optional<LockSheet> &lockSheet() const { return m_lockSheet; }
    void setLockSheet(const std::optional<LockSheet> &sheet);

    // ---- Derived state (never fails; the model lists read file sizes in the models folder) ----

    std::optional<Node> selectedNode() const;
    std::optional<Chat> selectedChat() const;
    QList<Message> visibleMessages() const;
    // The catalogue's chat (transcription) models whose file is installed, in catalogue order.
    QList<ModelSpec> installedChatModels() const;
    QList<ModelSpec> installedTranscriptionModels() const;
    // The installed chat (transcription) model the selection names.
    std::optional<ModelSpec> languageModel() const;
    std::optional<ModelSpec> whisperModel() const;
    bool isBusy() const;
    Readiness readiness() const;
    // What to offer for download: the default chat model without a usable one, else the chat
    // model's vision projector when it has one that is missing; then the default dictation model
    // without a usable one.
    QList<ModelSpec> missingModels() const;

    // ---- Start-up and reloading (app_model_startup.cpp) ----

    // Reads folders, chats (with folder scripts merged in) and the selected chat's messages
    // again, and forgets opened folders that are gone or no longer locked. Throws the store's
    // error; what was read before the failure stays published.
    void reload();
    // The nearest folder, from the folder with this id up its chain, that has a script.
    std::optional<Node> cartridgeFolder(std::optional<qint64> folderID) const;

    // ---- Folders, chats, selection and search (app_model_tree.cpp) ----

    // Selects a chat that is not locked away, with its folder, and loads its messages. An image
    // attached to another chat is deleted.
    void selectChat(qint64 chatID);
    // Deletes the image waiting to be sent with the next message.
    void removePendingImage();
    // Imports an image file for the next message of the selected chat (sealed in a sealed chat);
    // needs the chat model and its vision projector. Status "Image attached".
    void attachImage(const QString &path);
    // Adds "New folder" (at the top level without a parent) and selects it; returns its id.
    // Inside a folder that is locked away it raises the unlock sheet and adds nothing.
    std::optional<qint64> addFolder(std::optional<qint64> parentID);
    // Adds "New chat" to the folder (else the selected one, else the first) and selects it;
    // inside a folder that is locked away it raises the unlock sheet instead.
    void addChat(std::optional<qint64> folderID);
    // Rename to the name trimmed of white space and line breaks; a blank name changes nothing.
    void renameNode(qint64 folderID, const QString &name);
    void renameChat(qint64 chatID, const QString &name);
    // Store the value exactly as given.
    void setChatAutoSpeakReplies(qint64 chatID, bool on);
    void setNodeAgentName(qint64 folderID, const QString &name);
    void setNodePrompt(qint64 folderID, const QString &prompt);
    void setChatPrompt(qint64 chatID, const QString &prompt);
    // Whether a folder or chat lies directly in the folder (from the published lists).
    bool folderHasContents(qint64 folderID) const;
    // Whether the chat has stored messages; true when that cannot be read (the error is shown).
    bool chatHasMessages(qint64 chatID);
    // Delete a chat with its messages, or a folder with everything below it ("Inbox" comes back
    // when no folder is left). Refused silently while a reply is generated.
    void deleteChat(qint64 chatID);
    void deleteFolder(qint64 folderID);
    // Moves the selected chat into the folder (its content sealed or opened to match), which
    // becomes the selected folder; the chat stays selected.
    void moveSelectedChat(qint64 folderID);
    // Fills `searchHits` from `searchTerm`: hits of chats that are not locked away and, unless
    // `searchAll`, only those below the selected folder.
    void search();

    // ---- Lookups in the published lists ----

    // The folder (chat) with this id in nodes() (chats()), or null, also for no id. Points into
    // the list: valid until the list changes next.
    const Node *node(std::optional<qint64> id) const;
    const Chat *chat(std::optional<qint64> id) const;

    // ---- Locked-away rules ----

    // The folder itself when it has a lock, else its nearest ancestor with one.
    std::optional<Node> lockedFolder(const Node &folder) const;
    // A sealed folder whose locked folder is not open in this run (or is missing).
    bool isLockedAway(const Node &folder) const;
    // A sealed chat whose locked folder is not open in this run (or is missing).
    bool isLockedAway(const Chat &chat) const;

    // ---- Agent names and prompts ----

    // What the agent of things inside the folder is called (no folder: the global name, else
    // "Tolvane").
    QString effectiveAgentName(const std::optional<Node> &folder) const;
    // The name a folder falls back to when its own is blank.
    QString inheritedAgentName(const Node &folder) const;
    // What the chat's agent is called now (the run-time script name first).
    QString effectiveAgentName(const Chat &chat) const;
    // The base of a reply's system prompt in the chat.
    QString effectivePrompt(const Chat &chat) const;

    // ---- Sending and the reply (app_model_reply.cpp) ----

    // Stores the composer's text, trimmed, with the pending image as a "user" message of the
    // selected chat, empties both and starts a reply. Does nothing without a selected chat, while
    // a reply is generated, or with neither text nor image. A missing chat model or vision
    // projector, or a failed store, goes to the status line; nothing is stored or emptied then.
    void send();
    // Asks the running reply to stop and forgets its handle. The reply ends by itself with the
    // status "Stopped", clearing the live fields and `isGenerating`.
    void stopReply();

    // ---- Settings, models and dictation (app_model_settings.cpp) ----

    // Each setter changes the field first and keeps it when storing the row fails (the failure
    // goes to the status line). A refused value changes nothing and reports nothing.

    // Select an installed chat (transcription) model by catalogue id and store `model_id`
    // (`whisper_model_id`); the running server is left alone.
    void selectModel(const QString &id);
    void selectWhisperModel(const QString &id);
    // Selects the voice with this id (one of SpeechEngine::availableVoices(), or "" for the
    // default voice), hands it to the speech engine and stores `voice_id`.
    void selectVoice(const QString &id);
    // Store the text exactly as given.
    void setGlobalPrompt(const QString &prompt);
    void setGlobalAgentName(const QString &name);
    // Keeps storedTemperature(value) and stores its temperatureText(), also when unchanged.
    void setTemperature(double value);
    // Accepts 300, 512, 1024 or 2048, and stores the row also when unchanged.
    void setMaxResponseTokens(int tokens);
    // Accepts 4096, 8192, 16384, 32768 or 65536 when it differs and no reply is generated; stops
    // the inference server at once (the next reply starts it with the new size).
    void setContextTokens(int tokens);
    // Erases every model, script, image, row and the vault, and returns to the state of a first
    // start with the example script and "Inbox" selected ("All Tolvane data erased"). False,
    // changing nothing, while anything is busy; false with the failure shown when a step fails
    // (what was deleted before it stays deleted).
    bool eraseAllData();
    // Downloads the entries that are not installed, each chat model followed by its vision
    // projector and each file once, one after another in a task of its own; returns at once.
    // Ignored while a download runs. Status "Downloading <name>…", then "<name> ready" for one
    // file or "Models ready"; a failure stops the batch and goes to the status line.
    void install(const QList<ModelSpec> &models);
    // Deletes the model's file and its vision projector unless another installed chat model
    // uses it, makes the selections valid again; status "<name> removed".
    void remove(const ModelSpec &model);
    // Starts dictation (needs the selected dictation model), or stops it and puts the transcript
    // into the composer for review. The work runs in a task of its own; a press while a
    // recording is still starting is ignored.
    void toggleRecording();

    // ---- Scripts of chats and folders (app_model_scripts.cpp) ----

    // Each operation that takes a script file reads it by the script-file rule and test-runs its
    // turn hook first (which must give a prompt); a failure goes to the status line and nothing
    // is stored. A successful import keeps a copy in the script library and lists it again.

    // The file's script becomes the chat's own script (state emptied); its prompt shows in
    // `cartridgePreview`. Status "Script installed for this chat"; an unknown chat: nothing.
    tv::Task<void> importCartridge(qint64 chatID, QString path);
    // Only into the library. Status "Script added to library".
    tv::Task<void> importToLibrary(QString path);
    // A new chat running the script, in the folder (none: the top-level "Inbox", else the first
    // top-level folder, else the first; "Inbox" is added when there is no folder), selected.
    // Raises the unlock sheet for a folder that is locked away. Returns the new chat's id.
    tv::Task<std::optional<qint64>> createChatFromCartridge(QString path, std::optional<qint64> folderID);
    // The test run of an edited source: absent when it passes, else the error's text. Changes
    // nothing.
    tv::Task<std::optional<QString>> cartridgeProblem(QString source);
    // Takes the chat's own script away (its folder's script applies again). No status on success.
    void removeCartridge(qint64 chatID);
    // The file's script becomes the folder's script; every run-time agent name is forgotten.
    // Status "Script set for " + the folder's name.
    tv::Task<void> setFolderCartridge(qint64 folderID, QString path);
    void removeFolderCartridge(qint64 folderID);
    // The first library file named like the folder's script when its text differs from the
    // folder's source; absent otherwise and on every failure.
    std::optional<CartridgeFile> updatedLibraryCartridge(const Node &folder) const;
    // Shows the prompt the chat's script gives now in `cartridgePreview`, without storing its
    // state; returns at once. A result for a chat no longer selected, or locked away, is dropped.
    void previewCartridge(qint64 chatID);
    // Whether the script timer may tick: no reply, recording or transcription runs, no image is
    // attached and the composer holds nothing but white space.
    bool canTick() const;

    // ---- Locked folders, unlocking and auto-lock (app_model_locking.cpp) ----

    // What an operation that checks a password or recovery key came to, so that a lock sheet
    // tells a wrong secret from a failure to store.
    enum class VaultOutcome {
        done,    // the secret opened the vault and everything went through
        refused, // no vault, or the secret does not open it: nothing changed, no status
        failed,  // the secret was right, but a later step failed: its error is in `status`
    };
    Q_ENUM(VaultOutcome)

    // Locks the folder when the vault key is held; else asks through `lockSheet` for the first
    // password (no vault yet) or for the password (`unlock(lock(id))`).
    void lockFolder(qint64 folderID);
    // With the vault key held: seals (true) or opens (false) the folder's subtree in storage,
    // brings the image files to match, reads the lists again, forgets that the folder was open and
    // hides what is locked away. Without the key it does nothing.
    void setFolderLocked(qint64 folderID, bool locked);
    // Close every open locked folder, or one; neither changes stored data nor needs the key. The
    // key is dropped (a running reply and summarising cancelled) once no locked folder is open.
    // The session's relock requests and the idle check run lockAllFolders().
    void lockAllFolders();
    void relockFolder(qint64 folderID);
    // Creates the vault under the password (with a fingerprint seal when asked for and the device
    // can make one; silently without when it cannot), stores it and locks the folder. Returns the
    // recovery key text, to be shown once. Nothing when creating or storing fails (the error is in
    // `status`; the vault, the key and the folder stay as they were): a stored vault row, even
    // one that cannot be read, and sealed folders refuse a new vault.
    struct NewVault {
        QString password;
        bool touchID = false; // with a fingerprint seal
        qint64 folderID = 0;  // the folder to lock
    };
    std::optional<QString> createVault(const NewVault &request);
    // Opens the vault key with the password, closes the lock sheet and carries out the purpose:
    // `open` shows the folder for this run, `lock` locks it, `touchID` turns fingerprint unlock
    // on. The key stays only while a locked folder is open.
    VaultOutcome unlock(const QString &password, std::optional<UnlockPurpose> purpose);
    // The same with the fingerprint seal. False, with no status, without a seal (nothing is
    // asked) and when the check fails or is cancelled. Awaiting it throws only tv::CancelledError.
    tv::Task<bool> unlockWithTouchID(UnlockPurpose purpose);
    // Opens the key with the recovery key, stores the new password, then goes on as unlock().
    VaultOutcome resetPassword(const QString &recoveryKey, const QString &newPassword,
                               std::optional<UnlockPurpose> purpose);
    // Stores the new password once the old one opens the vault; keeps no key and opens nothing.
    VaultOutcome changePassword(const QString &oldPassword, const QString &newPassword);
    // On: seals the held key for the device (without the key, asks for the password first). Off:
    // removes the seal and its device key. Does nothing without a vault; failures go to `status`.
    void setTouchID(bool on);

signals:
    void nodesChanged();
    void chatsChanged();
    void cartridgesChanged();
    void messagesChanged();
    void selectedNodeIDChanged();
    void selectedChatIDChanged();
    void composerChanged();
    void pendingImageChanged();
    void liveReplyChanged();
    void liveDisplayChanged();
    void statusChanged();
    void statusIsErrorChanged();
    void isGeneratingChanged();
    void isRecordingChanged();
    void isTranscribingChanged();
    void busyModelIDChanged();
    void downloadedBytesChanged();
    void downloadTotalBytesChanged();
    void searchTermChanged();
    void searchHitsChanged();
    void searchAllChanged();
    void globalPromptChanged();
    void globalAgentNameChanged();
    void temperatureChanged();
    void maxResponseTokensChanged();
    void contextTokensChanged();
    void selectedModelIDChanged();
    void selectedWhisperModelIDChanged();
    void selectedVoiceIDChanged();
    void cartridgePreviewChanged();
    void vaultChanged();
    void unlockedFolderIDsChanged();
    void isUnlockedChanged();
    void lockSheetChanged();

    void selectedNodeChanged();
    void selectedChatChanged();
    void visibleMessagesChanged();
    // The files of the models folder changed: the installed lists are to be read again.
    void installedModelsChanged();
    void languageModelChanged();
    void whisperModelChanged();
    void isBusyChanged();
    void readinessChanged();
    void missingModelsChanged();

private:
    friend struct AppModelProbe;

    // The model-dependent derived values, taken before a change of their inputs and compared
    // after it (announceModels), so that each is announced only when it differs.
    struct ModelState {
        std::optional<QString> languageModel; // ids: catalogue entries are identified by id
        std::optional<QString> whisperModel;
        QStringList missingModels;
        bool isBusy = false;
        Readiness readiness = Readiness::ready;
    };
    ModelState modelState() const;
    void announceModels(const ModelState &before);
    // For code that changed the models folder: announces the installed lists and whatever
    // derived value follows from them.
    void announceModelFiles(const ModelState &before);

    // ---- Field setters: each announces only a real change ----

    // Assigns a published field that no derived value reads.
    template <typename T>
    void update(T &field, T value, void (AppModel::*changed)())
    {
        if (field == value)
            return;
        field = std::move(value);
        emit(this->*changed)();
    }
    // Assigns a published field that model-dependent derived values read.
    template <typename T>
    void updateModelInput(T &field, T value, void (AppModel::*changed)())
    {
        if (field == value)
            return;
        const ModelState before = modelState();
        field = std::move(value);
        emit(this->*changed)();
        announceModels(before);
    }
    void setNodes(QList<Node> nodes);
    void setChats(QList<Chat> chats);
    void setMessages(QList<Message> messages);
    // Reads the selected chat's newest messages (at most newestMessagesRead) and holds them, with
    // the older ones read when asked for. With `keepHeld`, messages already held for the chat stay
    // when their newest are the same (a selection again); without, the older ones are read again
    // when asked for (a reload). Throws what the read throws.
    void readNewestMessages(bool keepHeld);
    void appendMessage(const Message &message);
    // Restarts the script timer when the value differs.
    void setSelectedChatID(std::optional<qint64> id);
    void setPendingImage(std::optional<QString> name);
    void setIsGenerating(bool on);
    void setIsRecording(bool on);
    void setIsTranscribing(bool on);
    void setBusyModelID(std::optional<QString> id);
    void setSelectedModelID(const QString &id);
    void setSelectedWhisperModelID(const QString &id);
    void setUnlockedFolderIDs(QSet<qint64> ids);
    void setSearchHits(QList<SearchHit> hits);
    // Every change of the vault key goes here: the store and the image store get their copy,
    // and `isUnlocked` follows.
    void setVaultKey(std::optional<SecretKey> key);

    // The status line: an error's text with `statusIsError` set, or a success text with it clear.
    void report(const Error &error);
    void showStatus(const QString &text);

    // ---- Start-up (app_model_startup.cpp) ----

    void openStorage();
    void readSettings();
    // A chat (transcription) selection that names no installed model becomes the first installed
    // one, or "", and is stored. Throws the store's write error.
    void normalizeModelSelections();
    // The script timer (its loop in app_model_scripts.cpp) and the auto-lock (app_model_locking.cpp).
    void restartTicks();
    void startAutoLock();

    // ---- Tree (app_model_tree.cpp) ----

    // The folder and every folder below it, from the published list.
    QSet<qint64> subtreeIDs(qint64 folderID) const;
    // Deletes image files that no message (and not the pending image) refers to.
    void pruneImages();
    // Brings image files to the sealed state of their messages; nothing without the vault key.
    // Throws the first failure.
    void matchImages();
    // The chat with this id is listed and locked away (none: false).
    bool isChatLockedAway(std::optional<qint64> chatID) const;
    // Raises the unlock sheet when the folder is locked away; true when it did.
    bool askToOpen(std::optional<qint64> folderID);
    // Runs the step; the Error it throws, if any.
    static std::optional<Error> attempt(const std::function<void()> &step);
    // After a write that changed sealed states (or may have, before failing): brings the image
    // files to the stored states, then reads the lists again, each whatever the other did. The
    // first failure goes into `failure` unless it holds one already.
    void followStoredSeal(std::optional<Error> &failure);
    // Runs a write of folders or chats, then reload(); a failure of either goes to the status line.
    void writeAndReload(const std::function<void()> &write);

    // ---- Agent and script context ----

    QString inheritedAgentName(const Chat &chat) const;
    // What a script hook is told about the chat (see script_context.h).
    CartridgeContext cartridgeContext(const Chat &chat, const QList<Message> &history) const;

    // ---- The reply pipeline (app_model_reply.cpp) ----

    // Starts a reply in the chat with the selected chat model: sets `isGenerating`, empties the
    // live fields, shows "Loading local model…" and stores the reply task in m_generationTask.
    // `trigger` ("user", "reply" or "tick") reaches the turn hook. Does nothing while a reply is
    // generated; without a chat model it reports that.
    void startReply(const Chat &chat, const QString &trigger);
    // The reply task: the reply, then its end in the status line ("Stopped" once cancelled,
    // whatever surfaced), the live fields emptied, and the reply hook's result handed to
    // perform() unless cancelled. Never fails.
    tv::Task<void> runReply(Chat chat, ModelSpec model, QString trigger);
    // One reply: waits for the last summarising, loads the model, describes new images, runs the
    // turn hook, fits the prompt and history into the context, streams into the live fields,
    // stores the reply with its metadata and starts summarising. Returns the reply hook's result
    // (none for an empty reply or a chat without a script). Throws what fails, CancelledError
    // when cancelled or when the chat was deleted meanwhile.
    tv::Task<std::optional<CartridgeResult>> generateReply(Chat chat, ModelSpec model, QString trigger);
    // Lets the script's reply hook render the reply streamed so far into `liveDisplay`: at most
    // one render at a time, their starts at least 0.25 s apart on the clock's monotonic time.
    // Returns at once; never fails.
    void renderPartial(const Chat &chat, const CartridgeContext &context, const QString &state);
    tv::Task<void> runPartialRender(QString source, CartridgeContext context, QString state, QString text);
    // Stores an agent message after running the reply hook on it (its state stored, its display
    // and data with the message), reloads the selected chat's list and speaks the message when
    // the chat plays replies aloud and is selected. Throws a storage failure (nothing stored),
    // or after storing the hook's failure; CancelledError when the chat was deleted meanwhile.
    tv::Task<std::optional<CartridgeResult>> saveAgentMessage(QString text, Chat chat, QString metadata);
    // Folds the chat's oldest unsummarised messages into its summary, pass by pass, while the
    // conversation counts more than three quarters of the room the context leaves. Stores nothing
    // once cancelled or once the chat was deleted; ends normally on every failure.
    tv::Task<void> compactIfNeeded(qint64 chatID, QString systemPrompt, int responseTokens);
    // The transcript of `folded` with each entry cut to at most `cut` characters, cut shorter
    // until the summary request of it fits `contextTokens` with room for `summaryLength` tokens.
    tv::Task<QString> fittingTranscript(QString summary, QList<Message> folded, int contextTokens, int summaryLength, int cut);
    // Applies what a script's result asks of its chat (injected messages, another reply). The
    // results for one chat are applied one after another, each after the one before it ended
    // (however it ended), so that the cap on agent messages is checked against what is stored
    // when its turn comes. Stops, storing nothing more, once cancelled or once the chat is
    // locked away.
    tv::Task<void> perform(CartridgeResult result, Chat chat, QString trigger);
    tv::Task<void> applyScriptResult(CartridgeResult result, Chat chat, QString trigger, tv::Task<void> previous);

    // ---- Script actions and assignment (app_model_scripts.cpp) ----

    // The script timer of one chat: the info hook's period, then ticks until cancelled or failed.
    tv::Task<void> runTicks(Chat chat);
    // One tick of the chat: returns the delay before the next one (none: the period). Throws
    // storage and script failures.
    tv::Task<std::optional<double>> tick(qint64 chatID);
    // Reads the script file and test-runs its turn hook in `context` (throws what fails).
    tv::Task<std::pair<QString, CartridgeResult>> readAndTestRun(QString path, CartridgeContext context);
    // Saves the source into the library and lists it again; returns the script title.
    QString importIntoLibrary(const QString &source, const CartridgeResult &result, const QString &path);
    // Writes the chat's five script fields (both state fields "").
    void writeChatCartridge(qint64 chatID, const QString &source, const QString &name, const QString &agentName);
    tv::Task<void> runPreview(Chat chat);

    // ---- Settings, models and dictation (app_model_settings.cpp) ----

    // Writes a settings row; a failure goes to the status line.
    void storeSetting(const QString &key, const QString &value);
    // After the models folder changed (state `atStart` before, `filesOnly` with the new files but
    // before the selections were made valid again): announces the installed lists, and each
    // derived value the files changed that the selection change has not announced already.
    void announceModelFolder(const ModelState &atStart, const ModelState &filesOnly);
    // The install batch: one entry after another, then the selections made valid.
    tv::Task<void> runInstalls(QList<ModelSpec> batch);
    tv::Task<void> startDictation();
    tv::Task<void> finishDictation();

    // ---- Locked folders (app_model_locking.cpp) ----

    // setFolderLocked() and setTouchID(), telling whether they went through.
    bool changeFolderLock(qint64 folderID, bool locked);
    bool changeTouchID(bool on);
    // Clears a selection that is locked away, stops a reply whose chat is, drops the key when no
    // locked folder is open and runs the search again.
    void hideLockedAway();
    // Keeps the key, closes the lock sheet, carries out the purpose, reads everything again and
    // drops the key unless a locked folder is open; false when a step failed (in `status`).
    bool didUnlock(const SecretKey &key, std::optional<UnlockPurpose> purpose);
    // Stores the record under "vault", then publishes it; throws the store's error. Without a
    // readable record it is a first one, stored only through Database::storeNewVault.
    void saveVault(const VaultRecord &record);
    // Wraps the key under the new password and stores the record; false when that failed.
    bool storePassword(const SecretKey &key, const QString &newPassword);
    void forgetKeyIfAllLocked();
    // The 30-second check: while the key is held, asks the session for the idle time and
    // relocks at 600 s or more.
    void checkIdle();
    tv::Task<void> relockWhenIdle();

    // ---- Chats deleted during this run ----

    // A chat id comes back after its chat was deleted (the newest row's id is reused), so work
    // that started for a chat and writes later first checks that the chat is the same one:
    // the deletion count for its id must be what it was at the start.
    quint64 deletionCount(qint64 chatID) const;
    void countDeletion(qint64 chatID);

    // The vision projector of a chat model in the catalogue of the services.
    std::optional<ModelSpec> projectorOf(const ModelSpec &chatModel) const;
    QList<ModelSpec> installedModels(ModelSpec::Role role) const;

    Services m_services;

    // Created in this order (the engines before any storage), destroyed in the reverse.
    std::unique_ptr<InferenceEngine> m_inference;
    std::unique_ptr<SpeechEngine> m_speech;
    std::unique_ptr<Database> m_database;
    std::unique_ptr<ModelStore> m_modelStore;
    std::unique_ptr<CartridgeLibrary> m_cartridgeLibrary;
    std::unique_ptr<ImageStore> m_imageStore;

    QList<Node> m_nodes;
    FolderTree m_tree{m_nodes}; // rebuilt with every change of m_nodes
    QList<Chat> m_chats;
    QList<CartridgeFile> m_cartridges;
    // All the selected chat's messages, or its newest ones while m_olderUnread names the chat
    // whose older messages are still in the store only.
    mutable QList<Message> m_messages;
    mutable std::optional<qint64> m_olderUnread;
    std::optional<qint64> m_selectedNodeID;
    std::optional<qint64> m_selectedChatID;
    QString m_composer;
    std::optional<QString> m_pendingImage;
    QString m_liveReply;
    QString m_liveDisplay;
    QString m_status = QStringLiteral("Ready");
    bool m_statusIsError = false;
    bool m_isGenerating = false;
    bool m_isRecording = false;
    bool m_isTranscribing = false;
    std::optional<QString> m_busyModelID;
    qint64 m_downloadedBytes = 0;
    qint64 m_downloadTotalBytes = 0;
    QString m_searchTerm;
    QList<SearchHit> m_searchHits;
    bool m_searchAll = true;
    QString m_globalPrompt = QStringLiteral("You are a thoughtful, concise companion.");
    QString m_globalAgentName = QStringLiteral("Tolvane");
    double m_temperature = 0.7;
    int m_maxResponseTokens = 1024;
    int m_contextTokens = 16384;
    // How many of a chat's newest messages a reply reads first (none: a quarter of the context,
    // at least 64).
    std::optional<int> m_replyWindow;
    QString m_selectedModelID = QStringLiteral("qwen-0.8b");
    QString m_selectedWhisperModelID = QStringLiteral("whisper-base");
    QString m_selectedVoiceID;
    QString m_cartridgePreview;
    std::optional<VaultRecord> m_vault;
    QSet<qint64> m_unlockedFolderIDs;
    bool m_isUnlocked = false;
    std::optional<LockSheet> m_lockSheet;

    // The four stored tasks; an invalid handle is none.
    tv::Task<void> m_generationTask;
    tv::Task<void> m_compactionTask;
    tv::Task<void> m_tickTask;
    tv::Task<void> m_partialRender;
    // Agent names that scripts set during this run, by chat id.
    QHash<qint64, QString> m_cartridgeAgentNames;
    // When the selected chat's script timer was last restarted (at first: construction).
    QDateTime m_chatOpenedAt;
    // The clock's monotonic time of the last partial render; none is the distant past.
    std::optional<std::chrono::milliseconds> m_lastPartialRender;
    // Held only while locked folders are open; never stored.
    std::optional<SecretKey> m_vaultKey;
    // Deletions by chat id in this run, and erasures of everything (each counts for every chat).
    QHash<qint64, quint64> m_chatDeletions;
    quint64 m_erasures = 0;
    // The entry the install batch is downloading; progress of any other is dropped.
    int m_installEntry = 0;
    // A dictation task is waiting for the recorder to start.
    bool m_recordingStarting = false;
    // ---- Locked folders ----
    // The chat of the reply task (set by startReply), and of the summarising; a relock that
    // locks it away stops that task.
    std::optional<qint64> m_replyChatID;
    std::optional<qint64> m_compactionChatID;
    // By chat id: the application of a script result that the next one for the chat waits for.
    QHash<qint64, tv::Task<void>> m_scriptActions;
    // The idle question under way, and the check that asks it (last: it goes first).
    tv::Task<void> m_idleQuery;
    std::unique_ptr<Clock::Repeating> m_idleCheck;
};
