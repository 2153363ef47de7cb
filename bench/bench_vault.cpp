// Cost of sealed values against bare AES-256-GCM, and of locking and unlocking a large folder.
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

namespace {

QString kibText()
{
    QString text;
    while (text.toUtf8().size() < 1024)
        text += QStringLiteral("The quick brown fox jumps over the lazy dog. ");
    return text.left(1024);
}

struct Store {
    QTemporaryDir dir;
    std::unique_ptr<Database> db;
    qint64 folder = 0;

    explicit Store(int messages)
    {
        qputenv("XDG_DATA_HOME", (dir.path() + QStringLiteral("/data")).toUtf8());
        db = std::make_unique<Database>(AppPaths::supportDirectory());
        db->setVaultKey(SecretKey::random());
        folder = db->addNode(std::nullopt, QStringLiteral("folder"), QStringLiteral("Big"));
        const qint64 chat = db->addChat(folder, QStringLiteral("chat"));
        if (messages == 0)
            return;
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
            sqlite3_bind_text(insert, 2, body.constData(), int(body.size()), SQLITE_TRANSIENT);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close_v2(raw);
    }
};

void BM_SealValue1KiB(benchmark::State &state)
{
    Store store(0);
    const QString text = kibText();
    for (auto _ : state)
        benchmark::DoNotOptimize(store.db->seal(text, true));
    state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_SealValue1KiB);

void BM_RevealValue1KiB(benchmark::State &state)
{
    Store store(0);
    const QString sealed = store.db->seal(kibText(), true);
    for (auto _ : state)
        benchmark::DoNotOptimize(store.db->reveal(sealed, true));
    state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_RevealValue1KiB);

// The floor: one AES-256-GCM encryption of the same 1 KiB into a ready buffer, nonce included.
void BM_BareAESGCMSeal1KiB(benchmark::State &state)
{
    const SecretKey key = SecretKey::random();
    const QByteArray plain = kibText().toUtf8();
    unsigned char out[12 + 1024 + 16];
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int len = 0;
        RAND_bytes(out, 12);
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), out);
        EVP_EncryptUpdate(ctx, out + 12, &len, reinterpret_cast<const unsigned char *>(plain.constData()), int(plain.size()));
        EVP_EncryptFinal_ex(ctx, out + 12 + len, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + 12 + 1024);
        benchmark::DoNotOptimize(out);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_BareAESGCMSeal1KiB);

void BM_BareAESGCMOpen1KiB(benchmark::State &state)
{
    const SecretKey key = SecretKey::random();
    const QByteArray box = Crypto::sealAESGCM(key, kibText().toUtf8());
    const auto *in = reinterpret_cast<const unsigned char *>(box.constData());
    unsigned char out[1024];
    unsigned char tag[16];
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int len = 0;
        std::memcpy(tag, in + 12 + 1024, 16);
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), in);
        EVP_DecryptUpdate(ctx, out, &len, in + 12, 1024);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
        if (EVP_DecryptFinal_ex(ctx, out + len, &len) != 1)
            state.SkipWithError("box did not open");
        benchmark::DoNotOptimize(out);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_BareAESGCMOpen1KiB);

// One lock (reseal of 10,000 messages, index merge, VACUUM), then one unlock, per iteration pair.
void BM_LockFolder10k(benchmark::State &state)
{
    Store store(10000);
    for (auto _ : state) {
        store.db->setFolderLocked(store.folder, true);
        state.PauseTiming();
        store.db->setFolderLocked(store.folder, false);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LockFolder10k)->Unit(benchmark::kMillisecond)->Iterations(3);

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
    record.rounds = Vault::defaultRounds;
    for (auto _ : state)
        benchmark::DoNotOptimize(Vault::openWithPassword(record, QStringLiteral("password")));
}
BENCHMARK(BM_PasswordDerivation600k)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
