#include "ui/served_catalogue.h"

#include <QCryptographicHash>

namespace {

QByteArray body(qint64 size, char fill)
{
    QByteArray bytes(size, fill);
    // Not one repeated byte, so the digests of the files differ.
    for (qint64 i = 0; i < size; i += 4093)
        bytes[i] = char(i / 4093);
    return bytes;
}

} // namespace

ServedCatalogue::ServedCatalogue(const QHash<QString, FileServer::Route> &routes)
{
    const auto spec = [&](const QString &id, const QString &name, const QString &file, qint64 size, ModelSpec::Role role) {
        const QByteArray bytes = body(size, id.front().toLatin1());
        bodies.insert(id, bytes);
        FileServer::Route route;
        route.body = bytes;
        // A route given without a body of its own (the held one) serves the file's bytes.
        FileServer::Route given = routes.value(id, route);
        if (given.body.isEmpty() && given.file.isEmpty())
            given.body = bytes;
        server.addRoute(QStringLiteral("/") + file, given);
        return ModelSpec{id, name, file, QUrl(), size,
                         QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()), role};
    };
    catalogue = {
        spec(QStringLiteral("qwen-0.8b"), QStringLiteral("Small chat"), QStringLiteral("small-chat.gguf"), 300000,
             ModelSpec::Role::chat),
        spec(QStringLiteral("whisper-base"), QStringLiteral("Small dictation"), QStringLiteral("small-whisper.bin"), 70000,
             ModelSpec::Role::transcription),
        spec(QStringLiteral("qwen-0.8b-vision"), QStringLiteral("Small vision"), QStringLiteral("small-vision.gguf"), 120000,
             ModelSpec::Role::vision),
    };
    if (!server.start())
        qFatal("the file server does not start");
    for (ModelSpec &entry : catalogue)
        entry.url = server.url(QStringLiteral("/") + entry.fileName);
}

FileServer::Route ServedCatalogue::heldRoute()
{
    FileServer::Route held;
    held.sendOnly = 1000;
    held.hangUp = false;
    return held;
}
