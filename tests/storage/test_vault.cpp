/*
 * Exercises a vault whose single key is wrapped under a password, under a recovery key and,
 * through a device key, in a seal that opens after a presence check. One cheap vault is created at
 * the start and shared; tests that need a different record alter a copy of it. Some tests rebuild
 * the wrappings from the cryptographic primitives or open a fixed record, so that a change to the
 * stored format fails here. Others cover the JSON form, the input that must be refused and the
 * errors of the presence check.
 */
#include "fixtures/software_key_store.h"
#include "fixtures/thrown.h"
#include "storage/crypto.h"
#include "storage/vault.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

// Real derivations at the full cost are few; the rest use a low count the record carries.
constexpr quint32 fastRounds = 2;

class TestVaultVault : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void everyWayOpensToTheSameKey();
    void storedFormOpensWithoutThisCode();
    void recordAtFullCost();
    void recoveryKeyForm();
    void recoveryKeyLenientParsing_data();
    void recoveryKeyLenientParsing();
    void passwordIsTakenExactly_data();
    void passwordIsTakenExactly();
    void roundsOutOfRangeGiveNoValue_data();
    void roundsOutOfRangeGiveNoValue();
    void damagedBoxesGiveNoValue();
    void twoVaultsDiffer();
    void changingPassword();
    void jsonForm();
    void jsonRejects_data();
    void jsonRejects();
    void touchIDSealForm();
    void touchIDFailures_data();
    void touchIDFailures();
    void touchIDStopsWhenTheDeviceKeyIsGone();
    void fixedRecordOpens();

private:
    // Empty until initTestCase fills it. It keeps the record together with the key and recovery
    // key that belong to it, and the tests treat it as read-only because they all share it.
    std::optional<Vault::Created> m_vault;
};

void TestVaultVault::initTestCase()
{
    // Qt Test runs this slot before the other tests and their data functions, which is why they
    // can dereference m_vault without checking it.
    m_vault = Vault::create(QStringLiteral("correct horse"), fastRounds);
}

void TestVaultVault::everyWayOpensToTheSameKey()
{
    auto store = std::make_shared<SoftwareKeyStore>();
    auto check = std::make_shared<ScriptedPresenceCheck>();
    VaultRecord record = m_vault->record;
    // A created record carries no seal, so one is added to the copy here. The seal needs the
    // opened key and the same store that will later be asked to open it.
    record.touchID = Vault::touchIDSeal(m_vault->key, store);

    QCOMPARE(Vault::openWithPassword(record, QStringLiteral("correct horse")).value(), m_vault->key);
    QCOMPARE(Vault::openWithRecoveryKey(record, m_vault->recoveryKey).value(), m_vault->key);
    QCOMPARE(tv::wait(Vault::open(*record.touchID, store, check)), m_vault->key);
    // A single entry shows that opening the seal prompted once. The password and the recovery key
    // are not given the presence check at all.
    QCOMPARE(check->asked(), QStringList{QStringLiteral("unlock your locked folders|Use Password")});
}

// The recovery key text read back by hand: 32 characters of 5 bits each, most significant first.
static QByteArray recoveryBytes(const QString &text)
{
    QString bits;
    for (QChar c : text) {
        // Dashes only group the text. Each other character turns into the five binary digits of
        // its index in the alphabet: 2 gives 00010 and Z, at index 31, gives 11111.
        if (c != QLatin1Char('-'))
            bits += QStringLiteral("%1").arg(Vault::recoveryAlphabet().indexOf(c), 5, 2, QLatin1Char('0'));
    }
    QByteArray out;
    // 32 characters give 160 bits, which are cut into 20 bytes. The bound i + 8 keeps an
    // incomplete group at the end from becoming a byte.
    for (int i = 0; i + 8 <= bits.size(); i += 8)
        out.append(char(bits.mid(i, 8).toUInt(nullptr, 2)));
    return out;
}

// Every stored wrapping must open with nothing but the primitives and the two fixed labels, or
// vaults already on disk would stop opening.
void TestVaultVault::storedFormOpensWithoutThisCode()
{
    auto store = std::make_shared<SoftwareKeyStore>();
    const QByteArray key = m_vault->key.toBytes();
    // A box that does not open turns into an empty array, which cannot equal the key, so the test
    // fails at a comparison and not with an exception.
    const auto opened = [&](const QByteArray &wrappingKey, const QByteArray &box) {
        return Crypto::openAESGCM(SecretKey::fromBytes(wrappingKey).value(), box).value_or(QByteArray());
    };

    // The salt and the round count come from the record, so only the password has to be supplied.
    // The 32 bytes derived are the wrapping key, not the vault's own key.
    const QByteArray passwordKey =
        Crypto::pbkdf2SHA256(QByteArrayLiteral("correct horse"), m_vault->record.salt, quint32(m_vault->record.rounds), 32).value();
    QCOMPARE(opened(passwordKey, m_vault->record.byPassword), key);

    // The derivation takes the 20 decoded bytes and not the text, so dashes and letter case have
    // no part in the wrapping key.
    const QByteArray recovery = recoveryBytes(m_vault->recoveryKey);
    QCOMPARE(recovery.size(), 20);
    // The label is spelled out here and not taken from the vault code, so that changing it there
    // makes this test fail. The size check catches an accidental edit of the literal.
    const QByteArray recoveryLabel = QByteArrayLiteral("Tolvane recovery key");
    QCOMPARE(recoveryLabel.size(), 20);
    QCOMPARE(opened(Crypto::hkdfSHA256(recovery, QByteArray(), recoveryLabel, 32), m_vault->record.byRecoveryKey), key);

    const TouchIDSeal seal = Vault::touchIDSeal(m_vault->key, store);
    // The device key and the ephemeral public key kept in the seal yield a shared secret, and the
    // wrapping key is derived from that. The seal therefore needs the device key in the store as
    // well as its own three fields.
    const QByteArray shared = store->sharedSecret(seal.enclaveKey, seal.ephemeralPublicKey);
    const QByteArray touchIDLabel = QByteArrayLiteral("Tolvane Touch ID");
    QCOMPARE(touchIDLabel.size(), 16);
    QCOMPARE(opened(Crypto::hkdfSHA256(shared, QByteArray(), touchIDLabel, 32), seal.sealedKey), key);
}

void TestVaultVault::recordAtFullCost()
{
    const auto created = Vault::create(QStringLiteral("pw"));
    // Without a rounds argument, create uses the full cost. This is one of the few slow
    // derivations, so the password is also opened here at that cost.
    QCOMPARE(created.record.rounds, 600000);
    QCOMPARE(created.record.salt.size(), 16);
    QCOMPARE(created.record.byPassword.size(), 60);
    QCOMPARE(created.record.byRecoveryKey.size(), 60);
    QVERIFY(!created.record.touchID);
    // Requiring a comma or the closing brace after the number rejects 6000000 and 600000.0, which
    // a search for the digits alone would accept. The two forms allow the key to stand anywhere in
    // the object.
    QVERIFY2(created.record.toJSON().contains("\"rounds\":600000,") || created.record.toJSON().endsWith("\"rounds\":600000}"),
             created.record.toJSON().constData());
    QCOMPARE(Vault::openWithPassword(created.record, QStringLiteral("pw")).value(), created.key);
}

void TestVaultVault::recoveryKeyForm()
{
    for (int i = 0; i < 20; ++i) {
        // The first pass looks at the shared vault and the other 19 create new ones, to see many
        // different keys. One round is enough because the form of the recovery key does not depend
        // on the password's cost.
        const QString text = i == 0 ? m_vault->recoveryKey : Vault::create(QStringLiteral("x"), 1).recoveryKey;
        // Eight groups of four characters and the seven dashes between them make 39.
        QCOMPARE(text.size(), 39);
        // The character class leaves out I, L, O and U, matching the alphabet compared below.
        static const QRegularExpression form(QStringLiteral("^[0-9A-HJKMNP-TV-Z]{4}(-[0-9A-HJKMNP-TV-Z]{4}){7}$"));
        QVERIFY2(form.match(text).hasMatch(), qPrintable(text));
    }
    QCOMPARE(Vault::recoveryAlphabet(), QStringLiteral("0123456789ABCDEFGHJKMNPQRSTVWXYZ"));
}

void TestVaultVault::recoveryKeyLenientParsing_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("opens");
    const QString key = m_vault->recoveryKey;
    QString noSeparators = key;
    noSeparators.remove(QLatin1Char('-'));
    QString withSpaces = key;
    withSpaces.replace(QLatin1Char('-'), QLatin1Char(' '));
    QTest::newRow("as shown") << key << true;
    QTest::newRow("lower case") << key.toLower() << true;
    QTest::newRow("spaces") << withSpaces << true;
    QTest::newRow("no separators") << noSeparators << true;
    QTest::newRow("punctuation and padding") << QStringLiteral("  ") + withSpaces.replace(QLatin1Char(' '), QStringLiteral(".,")) + QStringLiteral("\n") << true;
    QString lookAlikes = key;
    lookAlikes.replace(QLatin1Char('0'), QLatin1Char('O'));
    // n counts the ones met so far, so they alternate: the first becomes L, the second i, the
    // third L again. This covers both letters, and both cases, in one row.
    for (int i = 0, n = 0; i < lookAlikes.size(); ++i) {
        if (lookAlikes[i] == QLatin1Char('1'))
            lookAlikes[i] = (n++ % 2) ? QLatin1Char('i') : QLatin1Char('L');
    }
    QTest::newRow("O for 0, I and L for 1") << lookAlikes << true;
    QTest::newRow("31 characters") << noSeparators.left(31) << false;
    QTest::newRow("33 characters") << noSeparators + QLatin1Char('0') << false;
    // Replacing the first character keeps the length at 32, so the refusal is due to the letter
    // itself. I, L and O are read as digits, but U stands for nothing.
    QTest::newRow("contains U") << QStringLiteral("U") + noSeparators.mid(1) << false;
    // U+0663 counts as a digit in Unicode, so a test such as QChar::isDigit would let it through.
    // Only the digits of the alphabet may count.
    QTest::newRow("other script's digit") << QString(QChar(0x0663)) + noSeparators.mid(1) << false;
    // Characters outside the basic plane count as one character each, as typed.
    const QString boldZero = QString::fromUcs4(U"\U0001D7CE");
    const QString deseretLetter = QString::fromUcs4(U"\U00010400");
    const QString emoji = QString::fromUcs4(U"\U0001F511");
    // The 32 real characters are all present, so skipping the bold zero as if it were punctuation
    // would wrongly open the vault. It takes two UTF-16 units, and looking at each half alone
    // would not show that it is a digit.
    QTest::newRow("added digit outside the basic plane") << noSeparators.left(8) + boldZero + noSeparators.mid(8) << false;
    QTest::newRow("added letter outside the basic plane") << deseretLetter + noSeparators << false;
    QTest::newRow("emoji between groups") << withSpaces.left(9) + emoji + withSpaces.mid(9) << true;
    QTest::newRow("empty") << QString() << false;
    QString wrong = noSeparators;
    // The replacement differs from the original and is in the alphabet: a 2 becomes 3, anything
    // else becomes 2. The text thus parses, and it is the box that refuses to open.
    wrong[0] = wrong[0] == QLatin1Char('2') ? QLatin1Char('3') : QLatin1Char('2');
    QTest::newRow("one character wrong") << wrong << false;
}

void TestVaultVault::recoveryKeyLenientParsing()
{
    QFETCH(QString, typed);
    QFETCH(bool, opens);
    auto key = Vault::openWithRecoveryKey(m_vault->record, typed);
    // Refusal is an empty optional for malformed text and for a well-formed but wrong key alike,
    // so the caller cannot tell the two apart from the result.
    QCOMPARE(bool(key), opens);
    if (opens)
        QCOMPARE(*key, m_vault->key);
}

void TestVaultVault::passwordIsTakenExactly_data()
{
    QTest::addColumn<QString>("created");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("opens");
    QTest::newRow("same") << QStringLiteral("Pässword") << QStringLiteral("Pässword") << true;
    QTest::newRow("letter case") << QStringLiteral("Password") << QStringLiteral("password") << false;
    // Both spellings look the same on screen but differ in their bytes. Passwords are not
    // normalized, and starting to do so could lock out vaults whose password was set in another
    // form.
    QTest::newRow("decomposed") << QStringLiteral("P\u00e4ssword") << QStringLiteral("Pa\u0308ssword") << false;
    QTest::newRow("trailing space") << QStringLiteral("pw") << QStringLiteral("pw ") << false;
    // An empty password is accepted both when creating and when opening; a caller that wants to
    // forbid it has to do so itself.
    QTest::newRow("empty") << QString() << QString() << true;
}

void TestVaultVault::passwordIsTakenExactly()
{
    QFETCH(QString, created);
    QFETCH(QString, typed);
    QFETCH(bool, opens);
    const auto vault = Vault::create(created, fastRounds);
    QCOMPARE(bool(Vault::openWithPassword(vault.record, typed)), opens);
}

void TestVaultVault::roundsOutOfRangeGiveNoValue_data()
{
    QTest::addColumn<qint64>("rounds");
    QTest::newRow("zero") << qint64(0);
    QTest::newRow("negative") << qint64(-1);
    // One more than a quint32 can hold. Narrowed without a check it would become 0, so the range
    // has to be tested on the 64-bit value before the derivation.
    QTest::newRow("2^32") << qint64(4294967296LL);
}

void TestVaultVault::roundsOutOfRangeGiveNoValue()
{
    QFETCH(qint64, rounds);
    VaultRecord record = m_vault->record;
    // The password stays right and only the count is changed, so the count alone is the reason for
    // the refusal.
    record.rounds = rounds;
    QVERIFY(!Vault::openWithPassword(record, QStringLiteral("correct horse")));
    // The same record read back from its JSON behaves alike.
    auto decoded = VaultRecord::fromJSON(record.toJSON());
    // Decoding accepts the count and keeps it unchanged; the range is enforced on opening.
    // Rejecting it already in fromJSON would fail here.
    QVERIFY(decoded);
    QCOMPARE(decoded->rounds, rounds);
    QVERIFY(!Vault::openWithPassword(*decoded, QStringLiteral("correct horse")));
}

void TestVaultVault::damagedBoxesGiveNoValue()
{
    VaultRecord record = m_vault->record;
    // Byte 20 lies in the ciphertext, which follows the 12-byte nonce and covers bytes 12 to 43.
    // One flipped bit there is enough for the GCM tag not to match.
    record.byPassword[20] = char(record.byPassword[20] ^ 0x40);
    // The box shrinks from 60 to 59 bytes, so its last 16 bytes are no longer the tag that was
    // written.
    record.byRecoveryKey.chop(1);
    QVERIFY(!Vault::openWithPassword(record, QStringLiteral("correct horse")));
    QVERIFY(!Vault::openWithRecoveryKey(record, m_vault->recoveryKey));
    // An empty box has no room for even a nonce and a tag. It must give no value like any other
    // damage, so the length has to be checked before the box is split.
    record.byPassword.clear();
    QVERIFY(!Vault::openWithPassword(record, QStringLiteral("correct horse")));
}

void TestVaultVault::twoVaultsDiffer()
{
    // With password and rounds equal, the differences below can only come from values made anew
    // for each vault: the salt, the key and the recovery key.
    const auto a = Vault::create(QStringLiteral("same"), fastRounds);
    const auto b = Vault::create(QStringLiteral("same"), fastRounds);
    QVERIFY(a.record.salt != b.record.salt);
    QVERIFY(a.record.byPassword != b.record.byPassword);
    QVERIFY(a.record.byRecoveryKey != b.record.byRecoveryKey);
    QVERIFY(a.recoveryKey != b.recoveryKey);
    QVERIFY(!(a.key == b.key));
    QVERIFY(!Vault::openWithRecoveryKey(a.record, b.recoveryKey));
}

void TestVaultVault::changingPassword()
{
    auto store = std::make_shared<SoftwareKeyStore>();
    VaultRecord record = m_vault->record;
    record.touchID = Vault::touchIDSeal(m_vault->key, store);
    // Takes the opened key and not the old password, so a user who came in by recovery key or
    // fingerprint can set a new one. The result is a new record, and the one passed in still
    // serves for comparison below.
    const VaultRecord changed = Vault::changingPassword(record, m_vault->key, QStringLiteral("new secret"));
    // The shared record carries 2 rounds, but a new password is wrapped at the full default cost
    // and does not inherit the old count.
    QCOMPARE(changed.rounds, 600000);
    QVERIFY(changed.salt != record.salt);
    QCOMPARE(changed.salt.size(), 16);
    // The vault key itself stays the same, so the other two wrappings remain valid and are carried
    // over byte for byte. A new vault key here would make both of them useless.
    QCOMPARE(changed.byRecoveryKey, record.byRecoveryKey);
    QCOMPARE(changed.touchID, record.touchID);
    QVERIFY(!Vault::openWithPassword(changed, QStringLiteral("correct horse")));
    QCOMPARE(Vault::openWithPassword(changed, QStringLiteral("new secret")).value(), m_vault->key);
    QCOMPARE(Vault::openWithRecoveryKey(changed, m_vault->recoveryKey).value(), m_vault->key);
    auto check = std::make_shared<ScriptedPresenceCheck>();
    QCOMPARE(tv::wait(Vault::open(*changed.touchID, store, check)), m_vault->key);
}

void TestVaultVault::jsonForm()
{
    auto store = std::make_shared<SoftwareKeyStore>();
    const VaultRecord plain = m_vault->record;
    const QByteArray json = plain.toJSON();
    QVERIFY(!json.contains('\n') && !json.contains(' '));
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    QStringList keys = object.keys();
    keys.sort();
    // Without a seal the touchID key is left out altogether; it is not written as null.
    QCOMPARE(keys, (QStringList{"byPassword", "byRecoveryKey", "rounds", "salt"}));
    QCOMPARE(object.value("rounds").toInteger(), qint64(fastRounds));
    QCOMPARE(QByteArray::fromBase64(object.value("salt").toString().toLatin1()), plain.salt);
    QCOMPARE(object.value("byPassword").toString().size(), 80); // 60 bytes, padded Base64
    QCOMPARE(VaultRecord::fromJSON(json).value(), plain);

    VaultRecord sealed = plain;
    sealed.touchID = Vault::touchIDSeal(m_vault->key, store);
    const QJsonObject withSeal = QJsonDocument::fromJson(sealed.toJSON()).object();
    QStringList sealKeys = withSeal.value("touchID").toObject().keys();
    sealKeys.sort();
    QCOMPARE(sealKeys, (QStringList{"enclaveKey", "ephemeralPublicKey", "sealedKey"}));
    QCOMPARE(VaultRecord::fromJSON(sealed.toJSON()).value(), sealed);

    // Key order does not matter and unknown keys are ignored.
    QJsonObject reordered = object;
    reordered.insert("comment", "ignored");
    // Written out as text so that rounds comes first and byPassword last, with an array under an
    // unknown key in between.
    const QByteArray handWritten = "{\"rounds\":" + QByteArray::number(fastRounds) + ",\"byRecoveryKey\":\""
        + plain.byRecoveryKey.toBase64() + "\",\"extra\":[1,2],\"salt\":\"" + plain.salt.toBase64() + "\",\"byPassword\":\""
        + plain.byPassword.toBase64() + "\"}";
    QCOMPARE(VaultRecord::fromJSON(handWritten).value(), plain);
}

void TestVaultVault::jsonRejects_data()
{
    QTest::addColumn<QByteArray>("json");
    const QByteArray b64 = QByteArray(16, 'a').toBase64();
    // Builds an object that is complete except for what the row varies: rounds is inserted as raw
    // JSON, so it can be a number or quoted text, and a null salt stands for the good one.
    auto with = [&](const QByteArray &rounds, const QByteArray &salt = QByteArray()) {
        return "{\"salt\":\"" + (salt.isNull() ? b64 : salt) + "\",\"rounds\":" + rounds + ",\"byPassword\":\"" + b64
            + "\",\"byRecoveryKey\":\"" + b64 + "\"}";
    };
    QTest::newRow("not JSON") << QByteArray("vault");
    QTest::newRow("array") << QByteArray("[]");
    QTest::newRow("missing key") << QByteArray("{\"salt\":\"" + b64 + "\",\"rounds\":1,\"byPassword\":\"" + b64 + "\"}");
    QTest::newRow("wrong case key") << QByteArray("{\"Salt\":\"" + b64 + "\",\"rounds\":1,\"byPassword\":\"" + b64 + "\",\"byRecoveryKey\":\"" + b64 + "\"}");
    QTest::newRow("fractional rounds") << with("600000.5");
    QTest::newRow("rounds as text") << with("\"600000\"");
    // A whole number, but far beyond what a 64-bit integer holds, so it must be refused and not
    // clamped.
    QTest::newRow("rounds too large") << with("1e30");
    // 16 bytes encode to 24 characters ending in two equals signs; cutting at the first leaves 22.
    // Decoding has to be strict about padding.
    QTest::newRow("salt unpadded") << with("1", b64.left(b64.indexOf('=')));
    QTest::newRow("salt not Base64") << with("1", "**");
    // Chopping the last character removes the closing brace, so that a touchID member can be
    // appended to an otherwise valid object.
    QTest::newRow("touchID not an object") << QByteArray(with("1").chopped(1) + ",\"touchID\":5}");
    QTest::newRow("touchID missing a key") << QByteArray(with("1").chopped(1) + ",\"touchID\":{\"enclaveKey\":\"" + b64 + "\"}}");
}

void TestVaultVault::jsonRejects()
{
    QFETCH(QByteArray, json);
    QVERIFY(!VaultRecord::fromJSON(json));
}

void TestVaultVault::touchIDSealForm()
{
    auto store = std::make_shared<SoftwareKeyStore>();
    const TouchIDSeal a = Vault::touchIDSeal(m_vault->key, store);
    const TouchIDSeal b = Vault::touchIDSeal(m_vault->key, store);
    // The two 32-byte coordinates of a P-256 point, without the leading byte that marks the
    // uncompressed form.
    QCOMPARE(a.ephemeralPublicKey.size(), 64);
    QCOMPARE(a.sealedKey.size(), 60);
    QVERIFY(!a.enclaveKey.isEmpty());
    // Each seal gets a device key of its own, even for the same vault key and store.
    QVERIFY(a.enclaveKey != b.enclaveKey);
    QVERIFY(a.ephemeralPublicKey != b.ephemeralPublicKey);
    QCOMPARE(store->useCount(), 0); // making a seal asks for nothing

    // A seal opens only with its own ephemeral key.
    TouchIDSeal mixed = a;
    mixed.ephemeralPublicKey = b.ephemeralPublicKey;
    auto check = std::make_shared<ScriptedPresenceCheck>();
    // The device key of one seal and the ephemeral key of the other give a different shared
    // secret, so the box does not open. That surfaces as keyUnusable and not as an empty result.
    QVERIFY_THROWS_KIND(DeviceKeyError, tv::wait(Vault::open(mixed, store, check)), DeviceKeyError::Kind::keyUnusable);
}

void TestVaultVault::touchIDFailures_data()
{
    // Both enums travel through the table as int and are cast back in touchIDFailures.
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("Use Password") << int(PresenceCheck::Result::cancelled) << int(DeviceKeyError::Kind::cancelled)
                                  << QStringLiteral("Fingerprint unlock was cancelled");
    QTest::newRow("not recognised") << int(PresenceCheck::Result::failed) << int(DeviceKeyError::Kind::notRecognised)
                                    << QStringLiteral("The fingerprint was not recognised");
    QTest::newRow("no biometry") << int(PresenceCheck::Result::notAvailable) << int(DeviceKeyError::Kind::notAvailable)
                                 << QStringLiteral("Fingerprint unlock is not available on this computer");
}

void TestVaultVault::touchIDFailures()
{
    QFETCH(int, answer);
    QFETCH(int, kind);
    QFETCH(QString, message);
    auto store = std::make_shared<SoftwareKeyStore>();
    const TouchIDSeal seal = Vault::touchIDSeal(m_vault->key, store);
    // The script holds one answer. The first prompt uses it up, and the second prompt, at the end
    // of the test, succeeds.
    auto check = std::make_shared<ScriptedPresenceCheck>(QList<PresenceCheck::Result>{PresenceCheck::Result(answer)});
    QVERIFY_THROWS_ERROR(DeviceKeyError, tv::wait(Vault::open(seal, store, check)), DeviceKeyError::Kind(kind), message);
    QCOMPARE(store->useCount(), 0); // the key is not touched without presence
    // The password still opens the vault, and the next prompt that succeeds opens the seal.
    QVERIFY(Vault::openWithPassword(m_vault->record, QStringLiteral("correct horse")));
    QCOMPARE(tv::wait(Vault::open(seal, store, check)), m_vault->key);
}

void TestVaultVault::touchIDStopsWhenTheDeviceKeyIsGone()
{
    auto store = std::make_shared<SoftwareKeyStore>();
    const TouchIDSeal seal = Vault::touchIDSeal(m_vault->key, store);
    // The seal itself is intact, but the key it refers to is gone from the store. Opening must
    // throw even though the presence check succeeds.
    store->forgetKeys();
    auto check = std::make_shared<ScriptedPresenceCheck>();
    QVERIFY_THROWS_EXCEPTION(DeviceKeyError, tv::wait(Vault::open(seal, store, check)));
}

// A record written by an earlier build opens from its bytes every way, to the key it was made
// for. The device key is the initiator's key of RFC 5903 section 8.1.
void TestVaultVault::fixedRecordOpens()
{
    const QByteArray json =
        "{\"byPassword\":\"C9dTjOE7QO0PzXCGd8Zjg1Ypt/zm3Rrg60QdxSxjzrRQaOF2w0RFmJl/FHKPVqqVDfYuGDEU69dUB5L6\","
        "\"byRecoveryKey\":\"DFj2svoHT9zTXd6GGvcPKJxCdxtJ9yJakzziBs33m5ZBiSwvj2Fc3ccKv9nhHMDsTgxFGrZdDZC4oK+R\","
        "\"rounds\":2,\"salt\":\"DbjIxiGK5AsjFGhjck/kWQ==\","
        "\"touchID\":{\"enclaveKey\":\"ZGV2aWNlIGtleSAx\","
        "\"ephemeralPublicKey\":\"LGf4nQ2wsGPs7N5cFHTHhZxu8FMOhogUfKXyziq//zdt4LZdtqEQvVTwdki67AJUaXYLBquR0I4vGU/kG6VlwQ==\","
        "\"sealedKey\":\"Gwbw4AEVCF049t0F/Zx/Ca++lpMxAd1TdvQKWdVn2FbWYKbakkB3KwzO2ReVi0NiDANhr3ey04gxiMi4\"}}";
    const SecretKey key =
        SecretKey::fromBytes(QByteArray::fromHex("0663d867d535105fb577720c31ba667ff9b912d56e7abbb5bdff4c923c768509")).value();
    const QString recoveryKey = QStringLiteral("RM8H-Q9HV-TVE2-V7XM-XTGT-HWYK-8TMT-E64M");
    auto deviceKey = Crypto::P256PrivateKey::fromPrivateKeyData(QByteArray::fromHex(
        "30310201010420c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433a00a06082a8648ce3d030107"));
    QVERIFY(deviceKey);
    auto store = std::make_shared<SoftwareKeyStore>();
    // The store must hold the device key before the seal is opened, under the handle that the seal
    // carries.
    store->keep(QByteArrayLiteral("device key 1"), std::move(*deviceKey));
    auto check = std::make_shared<ScriptedPresenceCheck>();

    const std::optional<VaultRecord> record = VaultRecord::fromJSON(json);
    QVERIFY(record && record->touchID);
    // Writing the decoded record must give back the very same bytes, which pins the key order, the
    // compact form and the Base64 padding.
    QCOMPARE(record->toJSON(), json);
    QCOMPARE(record->rounds, 2);
    // Each wrapping is one box of the 32-byte key: nonce 12 | ciphertext 32 | tag 16.
    QCOMPARE(record->byPassword.size(), 60);
    QCOMPARE(record->byRecoveryKey.size(), 60);
    QCOMPARE(record->touchID->sealedKey.size(), 60);
    const std::optional<SecretKey> byPassword = Vault::openWithPassword(*record, QStringLiteral("correct horse"));
    // Checked before the dereference below, because QVERIFY2 leaves the function when the optional
    // is empty.
    QVERIFY2(byPassword, "the password does not open the stored record");
    QCOMPARE(*byPassword, key);
    const std::optional<SecretKey> byRecoveryKey = Vault::openWithRecoveryKey(*record, recoveryKey);
    QVERIFY2(byRecoveryKey, "the recovery key does not open the stored record");
    QCOMPARE(*byRecoveryKey, key);
    // Caught here so that the failure shows the error's own message along with which way of
    // opening broke.
    try {
        QCOMPARE(tv::wait(Vault::open(*record->touchID, store, check)), key);
    } catch (const DeviceKeyError &error) {
        QFAIL(qPrintable("the device key does not open the stored seal: " + error.message()));
    }
    QVERIFY(!Vault::openWithPassword(*record, QStringLiteral("correct horsE")));
}

QTEST_GUILESS_MAIN(TestVaultVault)
#include "test_vault.moc"
