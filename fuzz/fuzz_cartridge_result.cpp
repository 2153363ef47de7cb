// Reading a script's reply object: any JSON object either decodes or is refused with an Error,
// and a decoded "max_tokens" is the whole number the reply held.

#include "engines/cartridge_engine.h"
#include "fuzz/fuzz_environment.h"

#include <QJsonDocument>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzEnvironment::start(FuzzEnvironment::Application::core);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(FuzzEnvironment::bytes(data, size), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return 0;
    const QJsonObject object = document.object();
    CartridgeResult result;
    try {
        result = CartridgeResult::decode(object);
    } catch (const Error &) {
        return 0;
    }
    if (result.maxTokens && double(*result.maxTokens) != object.value(QStringLiteral("max_tokens")).toDouble())
        FuzzEnvironment::fail("max_tokens decoded to another number");
    return 0;
}
