// Cost of sealed values against bare AES-256-GCM, and of locking and unlocking a large folder.
#include "median_reporter.h"
#include "storage/app_paths.h"
#include "storage/crypto.h"
#include "storage/database.h"
#include "storage/vault.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>

namespace {

// The sentence is 45 ASCII characters, so 23 copies make 1,035 and the cut leaves 1,024. Being
// ASCII, the text has as many UTF-8 bytes as characters, which the fixed 1024 in the cases below
// relies on.
QString kibText()
{
    QString text;
    while (text.toUtf8().size() < 1024)
        text += QStringLiteral("The quick brown fox jumps over the lazy dog. ");
    return text.left(1024);
}

// A database in its own temporary folder, with one folder holding one chat. `dir` is declared
// before `db`, so the database is destroyed before its files are removed.
struct Store {
    QTemporaryDir dir;
    std::unique_ptr<Database> db;
    qint64 folder = 0;

    explicit Store(int messages)
    {
        // Set before the support directory is asked for, so that the database can be placed in the
        // temporary folder. The variable belongs to the whole process, and the next Store replaces
        // it.
        qputenv("XDG_DATA_HOME", (dir.path() + QStringLiteral("/data")).toUtf8());
        db = std::make_unique<Database>(AppPaths::supportDirectory());
        db->setVaultKey(SecretKey::random());
        folder = db->addNode(std::nullopt, QStringLiteral("folder"), QStringLiteral("Big"));
        const qint64 chat = db->addChat(folder, QStringLiteral("chat"));
        // The sealed-value cases need only the database and its key, so they stop here with an
        // empty chat.
        if (messages == 0)
            return;
        // The messages go in over a second connection and in one transaction, which spares a
        // commit for each of up to 10,000 rows.
        sqlite3 *raw = nullptr;
        sqlite3_open_v2(db->path().toUtf8().constData(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(raw,
                           "INSERT INTO messages(chat_id, role, body, created_at, metadata) VALUES(?, 'user', ?, "
                           "'2025-01-01T00:00:00Z', '{\"model\":\"m\"}')",
                           -1, &insert, nullptr);
        for (int i = 0; i < messages; ++i) {
            const QByteArray body = "A message of ordinary length, number " + QByteArray::number(i)
                + ", with a few words more so that it looks like a chat line.";
            sqlite3_bind_int64(insert, 1, chat);
            // SQLITE_TRANSIENT makes SQLite keep its own copy, because the binding lasts until the
            // next round while `body` ends with this one.
            sqlite3_bind_text(insert, 2, body.constData(), int(body.size()), SQLITE_TRANSIENT);
            sqlite3_step(insert);
            // A stepped statement must be reset before new values can be bound to it.
            sqlite3_reset(insert);
        }
        // Finalised before the close, since sqlite3_close_v2 keeps a connection open for as long
        // as it has statements.
        sqlite3_finalize(insert);
        sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close_v2(raw);
    }
};

// The sealed-value cases run in repetitions and print their ratios to the floors from the medians.
// On a shared machine add --benchmark_enable_random_interleaving=true so that a burst of load
// falls on every case alike.
constexpr int repetitions = 9;

// A value as the store keeps it: the text's UTF-8, sealed, in Base64.
void BM_SealValue1KiB(benchmark::State &state)
{
    Store store(0);
    const QString text = kibText();
    for (auto _ : state)
        benchmark::DoNotOptimize(store.db->seal(text, true));
    state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_SealValue1KiB)->Repetitions(repetitions)->ReportAggregatesOnly(true);

// The whole read of a stored value: Base64 decode, open, UTF-8 to text.
void BM_RevealValue1KiB(benchmark::State &state)
{
    Store store(0);
    // Sealed once, outside the timing, by the same store that reveals it, so the key matches.
    const QString sealed = store.db->seal(kibText(), true);
    for (auto _ : state)
        benchmark::DoNotOptimize(store.db->reveal(sealed, true));
    state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_RevealValue1KiB)->Repetitions(repetitions)->ReportAggregatesOnly(true);

// The cipher wrapper alone, without the database call or the Base64 text. Compared with
// BM_SealValue1KiB it shows what those layers add.
void BM_CryptoSeal1KiB(benchmark::State &state)
{
    const SecretKey key = SecretKey::random();
    const QByteArray plain = kibText().toUtf8();
    for (auto _ : state)
        benchmark::DoNotOptimize(Crypto::sealAESGCM(key, plain));
    state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_CryptoSeal1KiB)->Repetitions(repetitions)->ReportAggregatesOnly(true);

// The counterpart for opening: one box is sealed beforehand and opened again in each iteration.
void BM_CryptoOpen1KiB(benchmark::State &state)
{
    const SecretKey key = SecretKey::random();
    const QByteArray box = Crypto::sealAESGCM(key, kibText().toUtf8());
    for (auto _ : state)
        benchmark::DoNotOptimize(Crypto::openAESGCM(key, box));
    state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_CryptoOpen1KiB)->Repetitions(repetitions)->ReportAggregatesOnly(true);

// The Base64 text of a sealed 1 KiB value (1,404 characters).
void BM_Base64Decode1KiB(benchmark::State &state)
{
    // The box is 12 bytes of nonce, 1,024 of data and 16 of tag, 1,052 in all; Base64 turns its
    // 351 groups of three, the last one padded, into 4 * 351 = 1,404 characters.
    const QByteArray text = Crypto::sealAESGCM(SecretKey::random(), kibText().toUtf8()).toBase64();
    for (auto _ : state)
        benchmark::DoNotOptimize(Crypto::fromBase64Strict(text));
    // Counts the characters read, while the encoding case counts the 1,052 bytes of the box, so
    // the two throughputs have different bases.
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_Base64Decode1KiB)->Repetitions(repetitions)->ReportAggregatesOnly(true);

void BM_Base64Encode1KiB(benchmark::State &state)
{
    const QByteArray box = Crypto::sealAESGCM(SecretKey::random(), kibText().toUtf8());
    for (auto _ : state)
        benchmark::DoNotOptimize(Crypto::toBase64Text(box));
    state.SetBytesProcessed(state.iterations() * box.size());
}
BENCHMARK(BM_Base64Encode1KiB)->Repetitions(repetitions)->ReportAggregatesOnly(true);

// The floor, as a careful caller writes it: the cipher fetched once and one context made once;
// each box gets a fresh nonce and the key, and is written into a ready buffer. With `fetchEach`
// it is the floor this benchmark used before: the cipher named with EVP_aes_256_gcm() at each
// initialisation, which makes the library fetch it again every time.
struct BareCipher {
    explicit BareCipher(bool fetchEach) : fetchEach(fetchEach) {}
    // The object owns both handles, so it must not be copied: each copy would free them again.
    ~BareCipher()
    {
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
    }
    // Prepares the context for one box; `encrypt` is 1 to seal and 0 to open. True means that
    // OpenSSL accepted the cipher, key and nonce.
    bool init(const SecretKey &key, const unsigned char *nonce, int encrypt)
    {
        if (fetchEach)
            return EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce, encrypt) == 1;
        // The first call sets the cipher without a key. Later calls pass a null cipher, which
        // keeps the one already set and changes only key, nonce and direction. `ready` is set only
        // on success, so a failed set-up is tried again.
        if (!ready && EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt, nullptr) != 1)
            return false;
        ready = true;
        return EVP_CipherInit_ex2(ctx, nullptr, key.data(), nonce, encrypt, nullptr) == 1;
    }
    const bool fetchEach;
    bool ready = false;
    // Fetched in both modes, when the object is made and so before the timed loop.
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
};

// Builds the same layout as a Crypto box in `out`: nonce at 0, ciphertext at 12, tag at 12 + 1024
// = 1036.
void BM_BareAESGCMSeal1KiB(benchmark::State &state, bool fetchEach)
{
    const SecretKey key = SecretKey::random();
    const QByteArray plain = kibText().toUtf8();
    const auto *in = reinterpret_cast<const unsigned char *>(plain.constData());
    unsigned char out[12 + 1024 + 16];
    BareCipher bare(fetchEach);
    for (auto _ : state) {
        int len = 0;
        int finalLen = 0;
        // GCM must not use a nonce twice with one key, so each box draws a new one. Its cost is
        // part of the floor. It has to be in place before init reads it.
        RAND_bytes(out, 12);
        bare.init(key, out, 1);
        EVP_EncryptUpdate(bare.ctx, out + 12, &len, in, 1024);
        // GCM does not pad, so the update has already written all 1,024 bytes and this call only
        // completes the tag. The tag can be read only after it.
        EVP_EncryptFinal_ex(bare.ctx, out + 12 + len, &finalLen);
        EVP_CIPHER_CTX_ctrl(bare.ctx, EVP_CTRL_GCM_GET_TAG, 16, out + 12 + 1024);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * 1024);
}

void BM_BareAESGCMOpen1KiB(benchmark::State &state, bool fetchEach)
{
    const SecretKey key = SecretKey::random();
    const QByteArray box = Crypto::sealAESGCM(key, kibText().toUtf8());
    const auto *in = reinterpret_cast<const unsigned char *>(box.constData());
    unsigned char out[1024];
    unsigned char tag[16];
    BareCipher bare(fetchEach);
    for (auto _ : state) {
        int len = 0;
        int finalLen = 0;
        // Copied out because the control call takes a pointer to non-const data, while the box is
        // read through a const one.
        std::memcpy(tag, in + 12 + 1024, 16);
        bare.init(key, in, 0);
        EVP_DecryptUpdate(bare.ctx, out, &len, in + 12, 1024);
        // The expected tag must be set before the final call, which compares it with the computed
        // one and returns 1 only if they match.
        EVP_CIPHER_CTX_ctrl(bare.ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
        if (EVP_DecryptFinal_ex(bare.ctx, out + len, &finalLen) != 1)
            state.SkipWithError("box did not open");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * 1024);
}

// The second argument becomes part of the name, as in "BM_BareAESGCMSeal1KiB/fetchedOnce". main
// looks the medians up by these names, and a mismatch drops the verdict's line.
BENCHMARK_CAPTURE(BM_BareAESGCMSeal1KiB, fetchedOnce, false)->Repetitions(repetitions)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_BareAESGCMOpen1KiB, fetchedOnce, false)->Repetitions(repetitions)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_BareAESGCMSeal1KiB, fetchEach, true)->Repetitions(repetitions)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_BareAESGCMOpen1KiB, fetchEach, true)->Repetitions(repetitions)->ReportAggregatesOnly(true);

// One lock (reseal of 10,000 messages, index merge, VACUUM), then one unlock, per iteration pair.
void BM_LockFolder10k(benchmark::State &state)
{
    Store store(10000);
    for (auto _ : state) {
        store.db->setFolderLocked(store.folder, true);
        state.PauseTiming();
        // Unlocking outside the timing puts the folder back, so that each timed lock starts from
        // an unlocked folder.
        store.db->setFolderLocked(store.folder, false);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LockFolder10k)->Unit(benchmark::kMillisecond)->Iterations(3);

// The mirror of the case above: the lock is prepared with the timer paused, and only the unlock
// counts.
void BM_UnlockFolder10k(benchmark::State &state)
{
    Store store(10000);
    for (auto _ : state) {
        state.PauseTiming();
        store.db->setFolderLocked(store.folder, true);
        state.ResumeTiming();
        store.db->setFolderLocked(store.folder, false);
    }
}
BENCHMARK(BM_UnlockFolder10k)->Unit(benchmark::kMillisecond)->Iterations(3);

// The share of the lock that is the index merge and the VACUUM alone.
void BM_MergeAndVacuum10k(benchmark::State &state)
{
    Store store(10000);
    sqlite3 *raw = nullptr;
    sqlite3_open_v2(store.db->path().toUtf8().constData(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    for (auto _ : state) {
        // Two statements run in turn on a separate connection with no transaction open, which
        // VACUUM requires. The folder is never locked in this case, so no sealing is included.
        sqlite3_exec(raw, "INSERT INTO message_search(message_search) VALUES('optimize'); VACUUM;", nullptr, nullptr, nullptr);
    }
    sqlite3_close_v2(raw);
}
BENCHMARK(BM_MergeAndVacuum10k)->Unit(benchmark::kMillisecond)->Iterations(3);

// The cost of one password derivation at the rounds every new vault is written with.
void BM_PasswordDerivation600k(benchmark::State &state)
{
    const Vault::Created created = Vault::create(QStringLiteral("password"), 1);
    VaultRecord record = created.record;
    // Set before the loop, so that each openWithPassword call gets a record with the default
    // number of rounds.
    record.rounds = Vault::defaultRounds;
    for (auto _ : state)
        benchmark::DoNotOptimize(Vault::openWithPassword(record, QStringLiteral("password")));
}
BENCHMARK(BM_PasswordDerivation600k)->Unit(benchmark::kMillisecond)->Iterations(3);

// Throughput against the floor: the floor's time over ours, so 1 is as fast as the bare cipher.
void verdict(const MedianReporter &reporter, const char *what, const std::string &ours, const std::string &floor,
             double goal)
{
    const std::optional<double> o = reporter.median(ours);
    const std::optional<double> f = reporter.median(floor);
    // A case left out by a filter has no median, and its verdict is skipped without a message. The
    // test for zero guards the division below.
    if (!o || !f || *o <= 0)
        return;
    // For example, 2,000 ns for ours and 1,500 ns for the floor give 0.750, which meets a goal of
    // 0.70.
    const double ratio = *f / *o;
    // The medians are in milliseconds, so 1e6 turns them into nanoseconds: 0.002 ms prints as 2000
    // ns.
    std::printf("%s: %.0f ns, bare %.0f ns (medians), throughput %.3fx the bare cipher", what, *o * 1e6, *f * 1e6,
                ratio);
    // A goal of 0 means that the ratio is printed for information only.
    if (goal > 0)
        std::printf(" (goal >= %.2fx): %s", goal, ratio >= goal ? "met" : "MISSED");
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Only the two stored-value cases are held to a goal, against the floor that fetches the
    // cipher once. The other lines show the wrapper's own share and the ratio to the slower
    // set-up.
    verdict(reporter, "Seal of a stored value", "BM_SealValue1KiB", "BM_BareAESGCMSeal1KiB/fetchedOnce", 0.7);
    verdict(reporter, "Reveal of a stored value", "BM_RevealValue1KiB", "BM_BareAESGCMOpen1KiB/fetchedOnce", 0.7);
    verdict(reporter, "Crypto::sealAESGCM", "BM_CryptoSeal1KiB", "BM_BareAESGCMSeal1KiB/fetchedOnce", 0);
    verdict(reporter, "Crypto::openAESGCM", "BM_CryptoOpen1KiB", "BM_BareAESGCMOpen1KiB/fetchedOnce", 0);
    verdict(reporter, "Seal of a stored value, earlier floor", "BM_SealValue1KiB", "BM_BareAESGCMSeal1KiB/fetchEach", 0);
    verdict(reporter, "Reveal of a stored value, earlier floor", "BM_RevealValue1KiB", "BM_BareAESGCMOpen1KiB/fetchEach", 0);
    return 0;
}
