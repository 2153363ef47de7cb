#pragma once

#include "fixtures/file_server.h"
#include "storage/model_catalogue.h"

#include <QHash>
#include <QList>

// A small catalogue of the test's own whose files a loopback server serves: "qwen-0.8b" with its
// projector "qwen-0.8b-vision" and "whisper-base", a few hundred KB each. A route given for an
// id replaces that file's route (a failure, a held connection); the catalogue keeps the true
// size and digest. Hand `catalogue` to the model through UiFixture::editServices().
struct ServedCatalogue {
    explicit ServedCatalogue(const QHash<QString, FileServer::Route> &routes = {});

    // A route that sends the first 1000 bytes and then holds the connection open.
    static FileServer::Route heldRoute();

    FileServer server;
    QHash<QString, QByteArray> bodies;
    QList<ModelSpec> catalogue;
};
