#include "storage/model_catalogue.h"

namespace {

// The outside publisher of the abliterated model files; their file names begin with it.
constexpr QLatin1String publisher("Huihui");

ModelSpec entry(const QString &id, const QString &name, const QString &fileName,
                const QString &repository, const QString &revision, const QString &remoteFile,
                qint64 byteCount, const QString &sha256, ModelSpec::Role role)
{
    const QUrl url(QStringLiteral("https://huggingface.co/") + repository
                   + QStringLiteral("/resolve/") + revision + QLatin1Char('/') + remoteFile);
    return ModelSpec{id, name, fileName, url, byteCount, sha256, role};
}

} // namespace

const QList<ModelSpec> &ModelSpec::all()
{
    static const QList<ModelSpec> catalogue = {
        entry(QStringLiteral("qwen-0.8b"), QStringLiteral("Qwen3.5 0.8B"), QStringLiteral("Qwen3.5-0.8B-Q4_K_M.gguf"),
              QStringLiteral("unsloth/Qwen3.5-0.8B-GGUF"), QStringLiteral("6ab461498e2023f6e3c1baea90a8f0fe38ab64d0"),
              QStringLiteral("Qwen3.5-0.8B-Q4_K_M.gguf"), 532517120,
              QStringLiteral("bd258782e35f7f458f8aced1adc053e6e92e89bc735ba3be89d38a06121dc517"), ModelSpec::Role::chat),
        entry(QStringLiteral("whisper-base"), QStringLiteral("Whisper base"), QStringLiteral("ggml-base.bin"),
              QStringLiteral("ggerganov/whisper.cpp"), QStringLiteral("5359861c739e955e79d9a303bcbc70fb988958b1"),
              QStringLiteral("ggml-base.bin"), 147951465,
              QStringLiteral("60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe"), ModelSpec::Role::transcription),
        entry(QStringLiteral("qwen-2b"), QStringLiteral("Qwen3.5 2B"), QStringLiteral("Qwen3.5-2B-Q4_K_M.gguf"),
              QStringLiteral("unsloth/Qwen3.5-2B-GGUF"), QStringLiteral("f6d5376be1edb4d416d56da11e5397a961aca8ae"),
              QStringLiteral("Qwen3.5-2B-Q4_K_M.gguf"), 1280835840,
              QStringLiteral("aaf42c8b7c3cab2bf3d69c355048d4a0ee9973d48f16c731c0520ee914699223"), ModelSpec::Role::chat),
        entry(QStringLiteral("qwen-4b"), QStringLiteral("Qwen3.5 4B"), QStringLiteral("Qwen3.5-4B-Q4_K_M.gguf"),
              QStringLiteral("unsloth/Qwen3.5-4B-GGUF"), QStringLiteral("e87f176479d0855a907a41277aca2f8ee7a09523"),
              QStringLiteral("Qwen3.5-4B-Q4_K_M.gguf"), 2740937888,
              QStringLiteral("00fe7986ff5f6b463e62455821146049db6f9313603938a70800d1fb69ef11a4"), ModelSpec::Role::chat),
        entry(QStringLiteral("qwen-9b"), QStringLiteral("Qwen3.5 9B"), QStringLiteral("Qwen3.5-9B-Q4_K_M.gguf"),
              QStringLiteral("unsloth/Qwen3.5-9B-GGUF"), QStringLiteral("3885219b6810b007914f3a7950a8d1b469d598a5"),
              QStringLiteral("Qwen3.5-9B-Q4_K_M.gguf"), 5680522464,
              QStringLiteral("03b74727a860a56338e042c4420bb3f04b2fec5734175f4cb9fa853daf52b7e8"), ModelSpec::Role::chat),
        entry(QStringLiteral("qwen-0.8b-abliterated"), QStringLiteral("Qwen3.5 0.8B abliterated"), publisher + QStringLiteral("-Qwen3.5-0.8B-abliterated.Q4_K_M.gguf"),
              QStringLiteral("mradermacher/") + publisher + QStringLiteral("-Qwen3.5-0.8B-abliterated-GGUF"), QStringLiteral("2fabc82874616f44cdc494ec8ddc0e8ee10654b3"),
              publisher + QStringLiteral("-Qwen3.5-0.8B-abliterated.Q4_K_M.gguf"), 527503840,
              QStringLiteral("411e0f945a5d57c63f33bcb5bfa4d5c2711d1ce28cb7635201ac0c311a7dfdf0"), ModelSpec::Role::chat),
        entry(QStringLiteral("qwen-2b-abliterated"), QStringLiteral("Qwen3.5 2B abliterated"), publisher + QStringLiteral("-Qwen3.5-2B-abliterated.Q4_K_M.gguf"),
              QStringLiteral("mradermacher/") + publisher + QStringLiteral("-Qwen3.5-2B-abliterated-GGUF"), QStringLiteral("f36848fead3fdda244cf60195c46993d23183d4c"),
              publisher + QStringLiteral("-Qwen3.5-2B-abliterated.Q4_K_M.gguf"), 1270809024,
              QStringLiteral("aa25eea787afe56a097268f7ed3460cb623e1901d2e89cd2b654cabb42f80636"), ModelSpec::Role::chat),
        entry(QStringLiteral("qwen-4b-abliterated"), QStringLiteral("Qwen3.5 4B abliterated"), publisher + QStringLiteral("-Qwen3.5-4B-abliterated.Q4_K_M.gguf"),
              QStringLiteral("mradermacher/") + publisher + QStringLiteral("-Qwen3.5-4B-abliterated-GGUF"), QStringLiteral("4a5daa6fbefca5fe822dc65fcb95cc4576fa9720"),
              publisher + QStringLiteral("-Qwen3.5-4B-abliterated.Q4_K_M.gguf"), 2707514688,
              QStringLiteral("423f10b6ec2d99c3378143d7cd3b80eb4887b3ed92103103ac59173b404f4f7c"), ModelSpec::Role::chat),
        entry(QStringLiteral("qwen-9b-abliterated"), QStringLiteral("Qwen3.5 9B abliterated"), publisher + QStringLiteral("-Qwen3.5-9B-abliterated.Q4_K_M.gguf"),
              QStringLiteral("mradermacher/") + publisher + QStringLiteral("-Qwen3.5-9B-abliterated-GGUF"), QStringLiteral("419ca34f424adbd9276c09e0271cb6b718e8da1d"),
              publisher + QStringLiteral("-Qwen3.5-9B-abliterated.Q4_K_M.gguf"), 5627045248,
              QStringLiteral("ea1858ef4dc4b648b8dbb44612962a0333e945060dd0545ac0f28d7c4416e4b3"), ModelSpec::Role::chat),
        entry(QStringLiteral("whisper-tiny"), QStringLiteral("Whisper tiny"), QStringLiteral("ggml-tiny.bin"),
              QStringLiteral("ggerganov/whisper.cpp"), QStringLiteral("5359861c739e955e79d9a303bcbc70fb988958b1"),
              QStringLiteral("ggml-tiny.bin"), 77691713,
              QStringLiteral("be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21"), ModelSpec::Role::transcription),
        entry(QStringLiteral("whisper-small"), QStringLiteral("Whisper small"), QStringLiteral("ggml-small.bin"),
              QStringLiteral("ggerganov/whisper.cpp"), QStringLiteral("5359861c739e955e79d9a303bcbc70fb988958b1"),
              QStringLiteral("ggml-small.bin"), 487601967,
              QStringLiteral("1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b"), ModelSpec::Role::transcription),
        entry(QStringLiteral("whisper-large-v3-turbo"), QStringLiteral("Whisper large-v3 turbo"), QStringLiteral("ggml-large-v3-turbo-q5_0.bin"),
              QStringLiteral("ggerganov/whisper.cpp"), QStringLiteral("5359861c739e955e79d9a303bcbc70fb988958b1"),
              QStringLiteral("ggml-large-v3-turbo-q5_0.bin"), 574041195,
              QStringLiteral("394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2"), ModelSpec::Role::transcription),
        entry(QStringLiteral("qwen-0.8b-vision"), QStringLiteral("Qwen3.5 0.8B vision"), QStringLiteral("Qwen3.5-0.8B-mmproj-F16.gguf"),
              QStringLiteral("unsloth/Qwen3.5-0.8B-GGUF"), QStringLiteral("6ab461498e2023f6e3c1baea90a8f0fe38ab64d0"),
              QStringLiteral("mmproj-F16.gguf"), 204987232,
              QStringLiteral("56e4c6cfe73b0c82e3e82bc518d7591997e61d81f723fc41a586f4fa69ea2453"), ModelSpec::Role::vision),
        entry(QStringLiteral("qwen-2b-vision"), QStringLiteral("Qwen3.5 2B vision"), QStringLiteral("Qwen3.5-2B-mmproj-F16.gguf"),
              QStringLiteral("unsloth/Qwen3.5-2B-GGUF"), QStringLiteral("f6d5376be1edb4d416d56da11e5397a961aca8ae"),
              QStringLiteral("mmproj-F16.gguf"), 668227264,
              QStringLiteral("7035e9cb8d7c6a9681d07eef9a364783e86ea4cd73faab2eabb4f43a101830c7"), ModelSpec::Role::vision),
        entry(QStringLiteral("qwen-4b-vision"), QStringLiteral("Qwen3.5 4B vision"), QStringLiteral("Qwen3.5-4B-mmproj-F16.gguf"),
              QStringLiteral("unsloth/Qwen3.5-4B-GGUF"), QStringLiteral("e87f176479d0855a907a41277aca2f8ee7a09523"),
              QStringLiteral("mmproj-F16.gguf"), 672423616,
              QStringLiteral("cd88edcf8d031894960bb0c9c5b9b7e1fea6ebee02b9f7ce925a00d12891f864"), ModelSpec::Role::vision),
        entry(QStringLiteral("qwen-9b-vision"), QStringLiteral("Qwen3.5 9B vision"), QStringLiteral("Qwen3.5-9B-mmproj-F16.gguf"),
              QStringLiteral("unsloth/Qwen3.5-9B-GGUF"), QStringLiteral("3885219b6810b007914f3a7950a8d1b469d598a5"),
              QStringLiteral("mmproj-F16.gguf"), 918166080,
              QStringLiteral("f70dc3509053962b0d0d3ee8a7eacebf5d60aa560cad78254ae8698516ae029f"), ModelSpec::Role::vision),
    };
    return catalogue;
}

std::optional<ModelSpec> ModelSpec::withID(const QString &id)
{
    for (const ModelSpec &spec : all()) {
        if (spec.id == id)
            return spec;
    }
    return std::nullopt;
}

std::optional<ModelSpec> ModelSpec::projector(const QString &chatModelID)
{
    QString wanted = chatModelID;
    wanted.remove(QStringLiteral("-abliterated"));
    wanted += QStringLiteral("-vision");
    for (const ModelSpec &spec : all()) {
        if (spec.role == Role::vision && spec.id == wanted)
            return spec;
    }
    return std::nullopt;
}

std::optional<ModelSpec> ModelSpec::projector(const ModelSpec &chatModel)
{
    return projector(chatModel.id);
}

size_t qHash(ModelSpec::Role role, size_t seed)
{
    return ::qHash(int(role), seed);
}
