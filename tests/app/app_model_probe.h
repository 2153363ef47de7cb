#pragma once

#include "app/app_model.h"

// Reaches the application model's private state that tests check or set up.
struct AppModelProbe {
    static void setVaultKey(AppModel &m, std::optional<SecretKey> key) { m.setVaultKey(std::move(key)); }
    static const std::optional<SecretKey> &vaultKey(const AppModel &m) { return m.m_vaultKey; }
    static void setUnlockedFolderIDs(AppModel &m, QSet<qint64> ids) { m.setUnlockedFolderIDs(std::move(ids)); }
    // As a reply started in the selected chat would, unless a reply chat was set.
    static void setIsGenerating(AppModel &m, bool on)
    {
        if (on && !m.m_replyChatID)
            m.m_replyChatID = m.m_selectedChatID;
        m.setIsGenerating(on);
    }
    static void setIsRecording(AppModel &m, bool on) { m.setIsRecording(on); }
    static void setBusyModelID(AppModel &m, std::optional<QString> id) { m.setBusyModelID(std::move(id)); }
    static void setSelectedModelID(AppModel &m, const QString &id) { m.setSelectedModelID(id); }
    static void setSelectedChatID(AppModel &m, std::optional<qint64> id) { m.setSelectedChatID(id); }
    static void matchImages(AppModel &m) { m.matchImages(); }
    static void normalizeModelSelections(AppModel &m) { m.normalizeModelSelections(); }
    static quint64 deletionCount(const AppModel &m, qint64 chatID) { return m.deletionCount(chatID); }
    static QHash<qint64, QString> &cartridgeAgentNames(AppModel &m) { return m.m_cartridgeAgentNames; }
    static QString inheritedAgentName(const AppModel &m, const Chat &chat) { return m.inheritedAgentName(chat); }
    static CartridgeContext cartridgeContext(const AppModel &m, const Chat &chat, const QList<Message> &history)
    {
        return m.cartridgeContext(chat, history);
    }
    static QDateTime chatOpenedAt(const AppModel &m) { return m.m_chatOpenedAt; }
    static QSet<qint64> subtreeIDs(const AppModel &m, qint64 folderID) { return m.subtreeIDs(folderID); }
    // How many of a chat's newest messages a reply reads first.
    static void setReplyWindow(AppModel &m, int messages) { m.m_replyWindow = messages; }
    // The reply pipeline's stored tasks.
    static tv::Task<void> generationTask(const AppModel &m) { return m.m_generationTask; }
    static tv::Task<void> compactionTask(const AppModel &m) { return m.m_compactionTask; }
    static tv::Task<void> partialRender(const AppModel &m) { return m.m_partialRender; }
    static void compactIfNeeded(AppModel &m, qint64 chatID, const QString &systemPrompt, int responseTokens)
    {
        m.m_compactionTask = tv::independent([&] { return m.compactIfNeeded(chatID, systemPrompt, responseTokens); });
    }
    static void announceModelFiles(AppModel &m, const std::function<void()> &change)
    {
        const AppModel::ModelState before = m.modelState();
        change();
        m.announceModelFiles(before);
    }

    // ---- Locking: the stored tasks a relock stops ----
    static tv::Task<void> &generationTask(AppModel &m) { return m.m_generationTask; }
    static tv::Task<void> &compactionTask(AppModel &m) { return m.m_compactionTask; }
    static void setReplyChatID(AppModel &m, qint64 chatID) { m.m_replyChatID = chatID; }
    static void setCompactionChatID(AppModel &m, qint64 chatID) { m.m_compactionChatID = chatID; }

    // ---- Scripts: their actions and the timer ----
    static tv::Task<void> perform(AppModel &m, const CartridgeResult &result, const Chat &chat, const QString &trigger)
    {
        return tv::independent([&] { return m.perform(result, chat, trigger); });
    }
    static tv::Task<void> tickTask(const AppModel &m) { return m.m_tickTask; }
    static void restartTicks(AppModel &m) { m.restartTicks(); }
    static void setPendingImage(AppModel &m, std::optional<QString> name) { m.setPendingImage(std::move(name)); }
    // ---- The chat pane: a streamed reply without a server ----
    static void setLiveReply(AppModel &m, const QString &reply, const QString &display)
    {
        m.update(m.m_liveReply, reply, &AppModel::liveReplyChanged);
        m.update(m.m_liveDisplay, display, &AppModel::liveDisplayChanged);
    }
};
