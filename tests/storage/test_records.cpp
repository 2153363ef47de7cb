#include "storage/chat.h"
#include "storage/message.h"
#include "storage/model_catalogue.h"
#include "storage/node.h"

#include <QRegularExpression>
#include <QSet>
#include <QTest>

class TestStorageRecords : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void transcriptText_data()
    {
        QTest::addColumn<QString>("image");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain message") << "" << "" << "Hello" << "Hello";
        QTest::newRow("description without an image is ignored") << "" << "A cat" << "Hello" << "Hello";
        QTest::newRow("image alone") << "a.jpg" << "" << "" << "[Image]";
        QTest::newRow("image and body, not described") << "a.jpg" << "" << "Look" << "[Image]\n\nLook";
        QTest::newRow("described image alone") << "a.jpg" << "A cat" << "" << "[Image: A cat]";
        QTest::newRow("described image and body") << "a.jpg" << "A cat" << "Look" << "[Image: A cat]\n\nLook";
        QTest::newRow("white space is not trimmed") << "a.jpg" << " " << " " << "[Image:  ]\n\n ";
        QTest::newRow("empty message") << "" << "" << "" << "";
    }
    void transcriptText()
    {
        QFETCH(QString, image);
        QFETCH(QString, description);
        QFETCH(QString, body);
        Message message;
        message.image = image;
        message.imageDescription = description;
        message.body = body;
        QTEST(message.transcriptText(), "expected");
    }

    void chatsCompareEveryFieldIncludingTheInheritedFolder()
    {
        Chat a;
        a.id = 7;
        a.nodeID = 2;
        a.title = QStringLiteral("Trip");
        a.summaryThroughID = 40;
        Chat b = a;
        QVERIFY(a == b);
        QCOMPARE(qHash(a), qHash(b));
        QCOMPARE(qHash(a, 99), qHash(b, 99));

        b.cartridgeFolderID = 2;
        QVERIFY(a != b);
        // A folder id of 0 is still a folder, not "none".
        b.cartridgeFolderID = 0;
        QVERIFY(a != b);
        QVERIFY(qHash(a) != qHash(b));

        QSet<Chat> set{a, b, a};
        QCOMPARE(set.size(), 2);
    }

    void nodesAndMessagesCompareByValue()
    {
        Node top;
        top.id = 1;
        top.kind = QStringLiteral("folder");
        Node child = top;
        child.parentID = 0;
        QVERIFY(top != child);
        QVERIFY(qHash(top) != qHash(child));
        child.parentID.reset();
        QVERIFY(top == child);
        QCOMPARE(qHash(top), qHash(child));
        child.isSealed = true;
        QVERIFY(top != child);

        Message m;
        m.id = 3;
        m.body = QStringLiteral("Hi");
        Message n = m;
        QVERIFY(m == n);
        QCOMPARE(qHash(m), qHash(n));
        n.hidden = true;
        QVERIFY(m != n);
    }

    void catalogueHoldsTheSixteenModelsInOrder()
    {
        const QStringList expected = {
            "qwen-0.8b", "whisper-base", "qwen-2b", "qwen-4b", "qwen-9b",
            "qwen-0.8b-abliterated", "qwen-2b-abliterated", "qwen-4b-abliterated", "qwen-9b-abliterated",
            "whisper-tiny", "whisper-small", "whisper-large-v3-turbo",
            "qwen-0.8b-vision", "qwen-2b-vision", "qwen-4b-vision", "qwen-9b-vision",
        };
        QStringList ids;
        for (const ModelSpec &spec : ModelSpec::all())
            ids.append(spec.id);
        QCOMPARE(ids, expected);
    }

    void catalogueEntriesAreWellFormed()
    {
        const QRegularExpression digest(QStringLiteral("^[0-9a-f]{64}$"));
        QSet<QString> fileNames;
        for (const ModelSpec &spec : ModelSpec::all()) {
            QVERIFY2(digest.match(spec.sha256).hasMatch(), qPrintable(spec.id));
            QVERIFY(spec.byteCount > 0);
            QVERIFY(!spec.name.isEmpty());
            QCOMPARE(spec.url.scheme(), QStringLiteral("https"));
            QCOMPARE(spec.url.host(), QStringLiteral("huggingface.co"));
            // Pinned to a revision (40 hex digits), never a moving branch.
            QVERIFY2(QRegularExpression(QStringLiteral("/resolve/[0-9a-f]{40}/")).match(spec.url.path()).hasMatch(),
                     qPrintable(spec.url.toString()));
            const QString remote = spec.role == ModelSpec::Role::vision ? QStringLiteral("mmproj-F16.gguf") : spec.fileName;
            QVERIFY2(spec.url.path().endsWith(QLatin1Char('/') + remote), qPrintable(spec.url.toString()));
            fileNames.insert(spec.fileName);
        }
        QCOMPARE(fileNames.size(), 16);

        QSet<ModelSpec::Role> roles;
        for (const ModelSpec &spec : ModelSpec::all())
            roles.insert(spec.role);
        QCOMPARE(roles.size(), 3);
    }

    void catalogueEntry_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<qint64>("byteCount");
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("url");
        QTest::newRow("first chat model") << "qwen-0.8b" << "Qwen3.5 0.8B" << "Qwen3.5-0.8B-Q4_K_M.gguf" << qint64(532517120)
            << int(ModelSpec::Role::chat)
            << "https://huggingface.co/unsloth/Qwen3.5-0.8B-GGUF/resolve/6ab461498e2023f6e3c1baea90a8f0fe38ab64d0/Qwen3.5-0.8B-Q4_K_M.gguf";
        QTest::newRow("abliterated file begins with its publisher") << "qwen-4b-abliterated" << "Qwen3.5 4B abliterated"
            << "Huihui-Qwen3.5-4B-abliterated.Q4_K_M.gguf" << qint64(2707514688) << int(ModelSpec::Role::chat)
            << "https://huggingface.co/mradermacher/Huihui-Qwen3.5-4B-abliterated-GGUF/resolve/4a5daa6fbefca5fe822dc65fcb95cc4576fa9720/Huihui-Qwen3.5-4B-abliterated.Q4_K_M.gguf";
        QTest::newRow("transcription model") << "whisper-large-v3-turbo" << "Whisper large-v3 turbo"
            << "ggml-large-v3-turbo-q5_0.bin" << qint64(574041195) << int(ModelSpec::Role::transcription)
            << "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-large-v3-turbo-q5_0.bin";
        QTest::newRow("projector stored under its own name") << "qwen-9b-vision" << "Qwen3.5 9B vision"
            << "Qwen3.5-9B-mmproj-F16.gguf" << qint64(918166080) << int(ModelSpec::Role::vision)
            << "https://huggingface.co/unsloth/Qwen3.5-9B-GGUF/resolve/3885219b6810b007914f3a7950a8d1b469d598a5/mmproj-F16.gguf";
    }
    void catalogueEntry()
    {
        QFETCH(QString, id);
        const std::optional<ModelSpec> spec = ModelSpec::withID(id);
        QVERIFY(spec);
        QTEST(spec->name, "name");
        QTEST(spec->fileName, "fileName");
        QTEST(spec->byteCount, "byteCount");
        QTEST(int(spec->role), "role");
        QTEST(spec->url.toString(), "url");
    }

    void unknownIdHasNoEntry() { QVERIFY(!ModelSpec::withID(QStringLiteral("qwen-1b"))); }

    void projector_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("projector");
        QTest::newRow("chat model") << "qwen-4b" << "qwen-4b-vision";
        QTest::newRow("abliterated chat model") << "qwen-0.8b-abliterated" << "qwen-0.8b-vision";
        QTest::newRow("every occurrence is removed") << "qwen-9b-abliterated-abliterated" << "qwen-9b-vision";
        QTest::newRow("transcription model") << "whisper-base" << "";
        QTest::newRow("a projector has none") << "qwen-2b-vision" << "";
        QTest::newRow("unknown model") << "llama-7b" << "";
    }
    void projector()
    {
        QFETCH(QString, model);
        QFETCH(QString, projector);
        const std::optional<ModelSpec> found = ModelSpec::projector(model);
        QCOMPARE(found ? found->id : QString(), projector);
        if (found)
            QCOMPARE(found->role, ModelSpec::Role::vision);
        if (const std::optional<ModelSpec> spec = ModelSpec::withID(model)) {
            const std::optional<ModelSpec> viaSpec = ModelSpec::projector(*spec);
            QCOMPARE(viaSpec ? viaSpec->id : QString(), projector);
        }
    }
};

QTEST_GUILESS_MAIN(TestStorageRecords)
#include "test_records.moc"
