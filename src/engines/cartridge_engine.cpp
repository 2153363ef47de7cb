#include "engines/cartridge_engine.h"

#include "support/child_process.h"
#include "support/helper_paths.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>
#include <system_error>

using namespace std::chrono;

QString rawValue(CartridgeHook hook)
{
    switch (hook) {
    case CartridgeHook::info:
        return QStringLiteral("info");
    case CartridgeHook::turn:
        return QStringLiteral("turn");
    case CartridgeHook::reply:
        return QStringLiteral("reply");
    case CartridgeHook::tick:
        return QStringLiteral("tick");
    }
    return {};
}

QJsonObject CartridgeContext::toJson() const
{
    QJsonArray list;
    for (const MessageInfo &m : messages) {
        list.append(QJsonObject{
            {QStringLiteral("role"), m.role},
            {QStringLiteral("text"), m.text},
            {QStringLiteral("display"), m.display},
            {QStringLiteral("hidden"), m.hidden},
            {QStringLiteral("data"), m.data},
            {QStringLiteral("createdAt"), m.createdAt},
        });
    }
    return QJsonObject{
        {QStringLiteral("turn"), turn},
        {QStringLiteral("agent"), QJsonObject{{QStringLiteral("name"), agent.name}}},
        {QStringLiteral("chat"), QJsonObject{{QStringLiteral("title"), chat.title}, {QStringLiteral("id"), chat.id}}},
        {QStringLiteral("messages"), list},
        {QStringLiteral("trigger"), trigger},
        {QStringLiteral("partial"), partial},
        {QStringLiteral("now"), now},
        {QStringLiteral("idle_seconds"), idleSeconds},
    };
}

// ---- decoding ---------------------------------------------------------------------------

namespace {

Error decodeError(const QString &key, const char *expected)
{
    return Error(QStringLiteral("The script's result could not be read: \"%1\" must be %2.").arg(key, QLatin1String(expected)));
}

// The member `key`, or nothing when it is missing or null.
std::optional<QJsonValue> member(const QJsonObject &object, const QString &key)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd() || it->isNull())
        return std::nullopt;
    return *it;
}

std::optional<QString> textMember(const QJsonObject &object, const QString &key)
{
    const auto v = member(object, key);
    if (!v)
        return std::nullopt;
    if (!v->isString())
        throw decodeError(key, "a text");
    return v->toString();
}

std::optional<double> numberMember(const QJsonObject &object, const QString &key)
{
    const auto v = member(object, key);
    if (!v)
        return std::nullopt;
    if (!v->isDouble())
        throw decodeError(key, "a number");
    return v->toDouble();
}

std::optional<qint64> integerMember(const QJsonObject &object, const QString &key)
{
    const auto v = member(object, key);
    if (!v)
        return std::nullopt;
    if (!v->isDouble())
        throw decodeError(key, "a whole number");
    const double d = v->toDouble();
    // 2^63 itself is not representable; every double below it in magnitude that is whole is.
    if (std::trunc(d) != d || !(std::fabs(d) < 9223372036854775808.0))
        throw decodeError(key, "a whole number");
    return v->toInteger(qint64(d));
}

std::optional<bool> boolMember(const QJsonObject &object, const QString &key)
{
    const auto v = member(object, key);
    if (!v)
        return std::nullopt;
    if (!v->isBool())
        throw decodeError(key, "true or false");
    return v->toBool();
}

} // namespace

CartridgeResult CartridgeResult::decode(const QJsonObject &object)
{
    CartridgeResult r;
    r.prompt = textMember(object, QStringLiteral("prompt"));
    r.temperature = numberMember(object, QStringLiteral("temperature"));
    r.maxTokens = integerMember(object, QStringLiteral("max_tokens"));
    r.agentName = textMember(object, QStringLiteral("agent_name"));
    r.name = textMember(object, QStringLiteral("name"));
    r.tickEvery = numberMember(object, QStringLiteral("tick_every"));
    r.hasOnReply = boolMember(object, QStringLiteral("has_on_reply"));
    r.state = textMember(object, QStringLiteral("state"));
    r.display = textMember(object, QStringLiteral("display"));
    r.data = textMember(object, QStringLiteral("data"));
    if (const auto v = member(object, QStringLiteral("inject"))) {
        if (!v->isArray())
            throw decodeError(QStringLiteral("inject"), "a list of messages");
        QList<CartridgeInjection> list;
        for (const QJsonValue &element : v->toArray()) {
            if (!element.isObject())
                throw decodeError(QStringLiteral("inject"), "a list of objects with \"role\" and \"text\"");
            const QJsonObject o = element.toObject();
            const QJsonValue role = o.value(QStringLiteral("role"));
            const QJsonValue text = o.value(QStringLiteral("text"));
            if (!role.isString() || !text.isString())
                throw decodeError(QStringLiteral("inject"), "a list of objects with the texts \"role\" and \"text\"");
            list.append({role.toString(), text.toString()});
        }
        r.inject = list;
    }
    r.respond = boolMember(object, QStringLiteral("respond"));
    r.next = numberMember(object, QStringLiteral("next"));
    return r;
}

// ---- errors -----------------------------------------------------------------------------

CartridgeError::CartridgeError(Kind kind, const QString &message, const QString &text)
    : KindedError(kind, message), m_text(text)
{
}

CartridgeError CartridgeError::rejected(const QString &text)
{
    return CartridgeError(Kind::rejected, QStringLiteral("Script: ") + text, text);
}

CartridgeError CartridgeError::missingRunner()
{
    return CartridgeError(Kind::missingRunner, QStringLiteral("The script runner is missing from this app build."));
}

CartridgeError CartridgeError::invalidFile()
{
    return CartridgeError(Kind::invalidFile, QStringLiteral("The script must be a UTF-8 .tolvane or .tolvane.js file under 128 KB."));
}

CartridgeError CartridgeError::timedOut()
{
    return CartridgeError(Kind::timedOut, QStringLiteral("The script exceeded its execution time limit."));
}

CartridgeError CartridgeError::invalidResponse()
{
    return CartridgeError(Kind::invalidResponse, QStringLiteral("The script runner returned an invalid result."));
}

// ---- the runner process -------------------------------------------------------------------

namespace {

QString runnerProgram(const QString &runner)
{
    if (runner.isEmpty())
        return HelperPaths::find(QStringLiteral("TolvaneCartridgeRunner"), false);
    const QFileInfo info(runner);
    return info.isFile() && info.isExecutable() ? info.absoluteFilePath() : QString();
}

QByteArray encodeRequest(const QString &source, const CartridgeContext &context, CartridgeHook hook, const QString &state,
                         const std::optional<QString> &text)
{
    QJsonObject request{
        {QStringLiteral("source"), source},
        {QStringLiteral("hook"), rawValue(hook)},
        {QStringLiteral("context"), context.toJson()},
        {QStringLiteral("state"), state},
    };
    if (text)
        request.insert(QStringLiteral("text"), *text);
    return QJsonDocument(request).toJson(QJsonDocument::Compact);
}

bool within(double value, double low, double high)
{
    return value >= low && value <= high;
}

CartridgeResult checkedResult(const ChildProcess::Outcome &outcome, CartridgeHook hook)
{
    if (outcome.oversized || outcome.output.size() > CartridgeEngine::maxReplyBytes)
        throw CartridgeError::invalidResponse();
    if (outcome.signaled)
        throw CartridgeError::timedOut();

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(outcome.output, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw Error(QStringLiteral("The script runner's reply is not JSON: ") + parseError.errorString()
                    + QStringLiteral(" at offset ") + QString::number(parseError.offset) + QLatin1Char('.'));
    if (!document.isObject())
        throw CartridgeError::invalidResponse();
    const QJsonObject object = document.object();
    if (const QJsonValue error = object.value(QStringLiteral("error")); error.isString())
        throw CartridgeError::rejected(error.toString());

    const CartridgeResult r = CartridgeResult::decode(object);
    if (hook == CartridgeHook::turn && (!r.prompt || r.prompt->trimmed().isEmpty()))
        throw CartridgeError::rejected(QStringLiteral("Prompt is empty"));
    if (r.state && r.state->toUtf8().size() > CartridgeEngine::maxStateBytes)
        throw CartridgeError::rejected(QStringLiteral("state must be under 64 KB as JSON"));
    if (r.tickEvery && !within(*r.tickEvery, 10, 86400))
        throw CartridgeError::rejected(QStringLiteral("tick_every must be between 10 and 86400 seconds"));
    if (r.next && !within(*r.next, 10, 86400))
        throw CartridgeError::rejected(QStringLiteral("next must be between 10 and 86400 seconds"));
    if (r.temperature && !within(*r.temperature, 0, 1.5))
        throw CartridgeError::rejected(QStringLiteral("temperature must be between 0 and 1.5"));
    if (r.maxTokens && !(*r.maxTokens >= 64 && *r.maxTokens <= 8192))
        throw CartridgeError::rejected(QStringLiteral("max_tokens must be between 64 and 8192"));
    return r;
}

} // namespace

namespace CartridgeEngine {

tv::Task<CartridgeResult> evaluate(QString source, CartridgeContext context, CartridgeHook hook, QString state,
                                   std::optional<QString> text, QString runner)
{
    const QString program = runnerProgram(runner);
    if (program.isEmpty())
        throw CartridgeError::missingRunner();
    const QByteArray request = encodeRequest(source, context, hook, state, text);
    if (request.size() > maxRequestBytes)
        throw CartridgeError::rejected(QStringLiteral("Conversation history is too large for the script"));
    ChildProcess::Request run;
    run.program = QFile::encodeName(program);
    run.input = request;
    run.maxOutputBytes = maxReplyBytes;
    run.timeLimit = timeLimit;
    run.killGrace = killGrace;
    run.cpuSeconds = cpuSeconds;
    auto work = [run] {
        try {
            return ChildProcess::run(run);
        } catch (const std::system_error &e) {
            throw Error(QStringLiteral("The script runner could not be started: ") + qt_error_string(e.code().value()));
        }
    };
    // Not cut short by a cancellation of the caller: the run is bounded, and callers decide
    // what to do with its result afterwards.
    const ChildProcess::Outcome outcome = co_await tv::offThreadToEnd(work);
    co_return checkedResult(outcome, hook);
}

} // namespace CartridgeEngine
