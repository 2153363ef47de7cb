#pragma once

#include "engines/inference_engine.h"
#include "storage/message.h"

#include <QList>
#include <QString>
#include <QStringList>

// How one reply's request is put together from a chat's stored messages. Never fails.

// The system prompt without the summary block: the base prompt and the script's prompt, then the
// body of every "system" message after the chat's last "assistant" message (those before it count
// for nothing), each part kept exactly as given; only parts that are the empty text are dropped,
// and the rest are joined by blank lines.
QString replyPromptWithoutSummary(const QString &basePrompt, const QString &scriptPrompt, const QList<Message> &messages);

// The prompt as sent: with a non-empty summary appended after
// "\n\nSummary of the earlier conversation:\n".
QString withSummary(const QString &prompt, const QString &summary);

// The conversation a reply sends: every message that is not a "system" message and comes after
// `summarizedThroughID`, as {"role", "content"}. A message's image reads as its label (see
// image_label.h), except on the newest message when `newestImageSent`: its image goes as an image
// and its content is the body alone.
QList<InferenceEngine::TextMessage> replyHistory(const QList<Message> &messages, qint64 summarizedThroughID, bool newestImageSent);

// Whether a reply that read only a chat's newest `window` messages (`read`, in id order) may be
// missing older ones it needs, so that it has to read further back: when fewer came back, the
// chat was read whole; otherwise when no "assistant" message was read (the system texts of the
// prompt begin after the last one), when nothing of the conversation after the summary was read,
// or when the reading stopped short of the summary and `fittedSize` (the fitted request, its
// system message included) holds everything of the conversation read, so that older messages may
// fit as well. Pass no `fittedSize` before fitting.
bool replyMayNeedOlderMessages(const QList<Message> &read, qsizetype window, qint64 summarizedThroughID,
                               std::optional<qsizetype> fittedSize);

// The newest message that is not a "system" message, or null.
const Message *newestConversationMessage(const QList<Message> &messages);

// The metadata stored with a reply: a compact JSON object of the model id, the prompt without
// summary, the temperature and the maximum response tokens used, with "/" in strings written as
// "\/".
QString replyMetadata(const QString &modelID, const QString &prompt, double temperature, int maxTokens);
