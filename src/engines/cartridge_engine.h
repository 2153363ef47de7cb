#pragma once

#include "support/error.h"
#include "support/task.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

// The hook of a script that one run executes; written into the request as its raw value.
enum class CartridgeHook {
    info,  // "info": the timer's start, for the tick period
    turn,  // "turn": before each reply
    reply, // "reply": a finished or partial reply
    tick,  // "tick": each tick of the script timer
};

QString rawValue(CartridgeHook hook);

// What a script is told about its chat. Every key is always written, also when empty or zero.
struct CartridgeContext {
    struct Agent {
        QString name;
    };
    struct ChatInfo {
        QString title;
        qint64 id = 0;
    };
    struct MessageInfo {
        QString role;
        QString text;
        QString display;
        bool hidden = false;
        QString data;
        QString createdAt;
    };

    int turn = 0;
    Agent agent;
    ChatInfo chat;
    QList<MessageInfo> messages;
    QString trigger;
    bool partial = false;
    QString now;
    double idleSeconds = 0;

    QJsonObject toJson() const;
};

// One message a script adds to its chat.
struct CartridgeInjection {
    QString role;
    QString text;

    bool operator==(const CartridgeInjection &) const = default;
};

// A script's answer. A missing key and a JSON null both leave a field absent.
struct CartridgeResult {
    std::optional<QString> prompt;
    std::optional<double> temperature;
    std::optional<qint64> maxTokens;
    std::optional<QString> agentName;
    std::optional<QString> name;
    std::optional<double> tickEvery;
    std::optional<bool> hasOnReply;
    std::optional<QString> state;
    std::optional<QString> display;
    std::optional<QString> data;
    std::optional<QList<CartridgeInjection>> inject;
    std::optional<bool> respond;
    std::optional<double> next;

    // Reads the result keys of a reply object; other keys are ignored. Throws Error for a member
    // of the wrong JSON type or an injection without "role" or "text".
    static CartridgeResult decode(const QJsonObject &object);
};

enum class CartridgeErrorKind {
    rejected,        // the script's own error text, or a failed check of its result
    missingRunner,
    invalidFile,
    timedOut,
    invalidResponse,
};

// Errors of the same kind are equal when their texts are too: two rejections differ by what
// the script said.
class CartridgeError : public KindedError<CartridgeErrorKind> {
public:
    static CartridgeError rejected(const QString &text);
    static CartridgeError missingRunner();
    static CartridgeError invalidFile();
    static CartridgeError timedOut();
    static CartridgeError invalidResponse();

    // The text a rejection carries (without the "Script: " of the message); "" otherwise.
    const QString &text() const { return m_text; }

    friend bool operator==(const CartridgeError &a, const CartridgeError &b)
    {
        return a.kind() == b.kind() && a.m_text == b.m_text;
    }

private:
    CartridgeError(Kind kind, const QString &message, const QString &text = {});
    QString m_text;
};

// Runs one hook of a user script in the script runner, a separate program started per call,
// and hands back its validated result. Keeps no state; calls may overlap.
namespace CartridgeEngine {

inline constexpr qsizetype maxRequestBytes = 2097152;
inline constexpr qsizetype maxReplyBytes = 262144;
inline constexpr qsizetype maxStateBytes = 65536;
// Wall-clock time a run may take, start-up included; then SIGTERM, and SIGKILL after the grace.
inline constexpr std::chrono::milliseconds timeLimit{2000};
inline constexpr std::chrono::milliseconds killGrace{1000};
// Processor time a run may take (RLIMIT_CPU), a backstop for the wall-clock watchdog: it holds
// even when nothing is left to send the watchdog's signals. The engine's collector threads count
// too (an allocating script measured 3.4 s of processor time in 1.9 s), so it is twice the
// longest a run may last rather than that time itself.
inline constexpr int cpuSeconds = 6;

// `text` is given only with the reply hook. `runner` names the program to start; empty means
// the runner built with the application (tests pass stand-ins). Fails with CartridgeError, or
// with Error for a runner that cannot be started or a reply that is not JSON or does not decode.
// Cancelling the caller does not cut a run short: the runner is always waited for (at most
// timeLimit + killGrace) and the call then ends normally.
tv::Task<CartridgeResult> evaluate(QString source, CartridgeContext context, CartridgeHook hook, QString state,
                                   std::optional<QString> text = std::nullopt, QString runner = {});

} // namespace CartridgeEngine
