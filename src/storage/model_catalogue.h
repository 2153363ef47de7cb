#pragma once

#include <QList>
#include <QString>
#include <QUrl>
#include <QtGlobal>

#include <cstddef>
#include <optional>

// One entry of the built-in model catalogue, identified by `id` (the key stored in the
// `model_id` and `whisper_model_id` settings).
struct ModelSpec {
    enum class Role {
        chat,          // a chat model loaded by the inference server
        transcription, // a dictation model for the transcriber
        vision,        // the vision projector loaded beside a chat model
    };

    QString id;
    QString name;     // shown to the user
    QString fileName; // name of the file in the Models folder
    QUrl url;         // the one HTTPS file to download, pinned to a fixed revision
    qint64 byteCount = 0;
    QString sha256;   // 64 lower-case hexadecimal characters
    Role role = Role::chat;

    // The catalogue, in its fixed order: wherever the first installed model of a role is picked,
    // or models are listed, this order is followed.
    static const QList<ModelSpec> &all();

    // The catalogue entry with this id.
    static std::optional<ModelSpec> withID(const QString &id);

    // The vision projector of a chat model: the first vision entry whose id is the chat model's id
    // with every "-abliterated" removed and "-vision" appended.
    static std::optional<ModelSpec> projector(const ModelSpec &chatModel);
    static std::optional<ModelSpec> projector(const QString &chatModelID);
};

// Qt 6.4 has no hash for enumerations of its own; roles are used as keys (QSet, QHash).
size_t qHash(ModelSpec::Role role, size_t seed = 0);
