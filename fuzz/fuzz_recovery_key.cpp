// Reading a recovery key as typed: any text opens the vault only with its own key, and the key
// shown at creation still opens it when typed in lower case, with other separators or with the
// letters O, I and L for the digits they look like.

#include "fuzz/fuzz_environment.h"
#include "storage/vault.h"

#include <cstring>
#include <optional>

namespace {

// Rounds of 1: the password wrapping is not what is fuzzed here.
std::optional<Vault::Created> created;

QChar lookalike(QChar c, std::uint8_t choice)
{
    if (c == u'0')
        return choice & 1 ? QChar(u'o') : QChar(u'O');
    if (c == u'1') {
        static const char16_t ones[] = {u'I', u'i', u'L', u'l'};
        return QChar(ones[choice & 3]);
    }
    return c;
}

// The shown key, edited as the bytes say: an ASCII byte that is not a letter or digit is
// inserted as a separator; every other byte takes the next character of the key and keeps it,
// writes it in lower case or as a look-alike (a dash may be left out).
QString edited(const QString &key, const QByteArray &input)
{
    QString text;
    qsizetype next = 0;
    for (const char byte : input) {
        const auto b = static_cast<std::uint8_t>(byte);
        const QChar c = QChar(char16_t(b));
        if (b < 0x80 && !c.isLetterOrNumber()) {
            text += c;
            continue;
        }
        if (next == key.size())
            break;
        const QChar k = key.at(next++);
        if (k == u'-') {
            if (b & 1)
                text += k;
            continue;
        }
        switch (b % 3) {
        case 0: text += k; break;
        case 1: text += k.toLower(); break;
        default: text += lookalike(k, b >> 2); break;
        }
    }
    text += QStringView(key).sliced(next);
    return text;
}

void checkOpens(const QString &text)
{
    const std::optional<SecretKey> key = Vault::openWithRecoveryKey(created->record, text);
    if (key && !(*key == created->key))
        FuzzEnvironment::fail("a recovery key text opened the vault to another key");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzEnvironment::start(FuzzEnvironment::Application::core);
    created = Vault::create(QStringLiteral("fuzz"), 1);
    if (Vault::openWithRecoveryKey(created->record, created->recoveryKey) != created->key)
        FuzzEnvironment::fail("the shown recovery key does not open its own vault");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input = FuzzEnvironment::bytes(data, size);
    checkOpens(QString::fromUtf8(input));
    // As UTF-16 too: a text from the window may hold what UTF-8 cannot, a lone surrogate.
    QString utf16(qsizetype(size / 2), Qt::Uninitialized);
    std::memcpy(utf16.data(), data, size / 2 * 2);
    checkOpens(utf16);

    const QString typed = edited(created->recoveryKey, input);
    if (Vault::openWithRecoveryKey(created->record, typed) != created->key)
        FuzzEnvironment::fail("the shown recovery key, typed in another allowed form, does not open the vault");
    return 0;
}
