/*
 * Checks the plain value records of the storage layer and the fixed catalogue of downloadable
 * models. Qt Test runs the private slots in declaration order, and a slot with a matching _data
 * function runs once per row of the table which that function builds. The record tests build
 * objects in memory and compare them, hash them or render them as text. The catalogue tests read
 * ModelSpec::all(), withID() and projector(), first as a list, then entry by entry, then through
 * the link from a model to its vision file. No state is kept between slots, so each one can be run
 * alone.
 */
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
    // Rows pair a message's image, description and body with the exact transcript expected. An
    // image adds a bracketed marker, and a blank line separates it from the body only when there
    // is a body: "a.jpg", "A cat" and "Look" give "[Image: A cat]", two newlines, then "Look".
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
        // A single space counts as content in both fields. The description yields two spaces after
        // the colon, one from the marker and one from the value, and the body still brings in the
        // separator, so trimming either field would fail this row.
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
        // QTEST compares against the named column of the current row, which is why "expected"
        // isn't fetched above with the others.
        QTEST(message.transcriptText(), "expected");
    }

    void chatsCompareEveryFieldIncludingTheInheritedFolder()
    {
        // Only some fields are set. The folder id stays at its default in both objects, so the
        // first comparison also covers two chats that have none.
        Chat a;
        a.id = 7;
        a.nodeID = 2;
        a.title = QStringLiteral("Trip");
        a.summaryThroughID = 40;
        Chat b = a;
        QVERIFY(a == b);
        QCOMPARE(qHash(a), qHash(b));
        // Equal chats must hash alike under a caller's seed too, because hash containers may pass
        // a nonzero one.
        QCOMPARE(qHash(a, 99), qHash(b, 99));

        // Uses the same number as nodeID, so the two objects differ in this one field while its
        // value still matches another id in the record.
        b.cartridgeFolderID = 2;
        QVERIFY(a != b);
        // A folder id of 0 is still a folder, not "none".
        b.cartridgeFolderID = 0;
        QVERIFY(a != b);
        // Unequal objects may legally collide, so this is stricter than the hash contract. It pins
        // that the folder id feeds the hash and that unset and 0 hash differently; a new hash
        // formula has to keep this pair apart.
        QVERIFY(qHash(a) != qHash(b));

        // The second a is a duplicate and is dropped, leaving a and b. This exercises equality and
        // hashing together, as a container uses them.
        QSet<Chat> set{a, b, a};
        QCOMPARE(set.size(), 2);
    }

    void nodesAndMessagesCompareByValue()
    {
        Node top;
        top.id = 1;
        top.kind = QStringLiteral("folder");
        Node child = top;
        // As with the chat's folder, a parent id of 0 must differ from having no parent, in both
        // equality and hash.
        child.parentID = 0;
        QVERIFY(top != child);
        QVERIFY(qHash(top) != qHash(child));
        // Clearing the parent makes the two nodes equal again, which shows that the parent alone
        // caused the difference. It also gives the next check, on isSealed, an equal starting
        // point.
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
        // A flag alone must break equality, even though id and body still match.
        n.hidden = true;
        QVERIFY(m != n);
    }

    void catalogueHoldsTheSixteenModelsInOrder()
    {
        // The order is part of the contract: QStringList compares element by element, so moving,
        // adding or removing an entry in the catalogue means changing this list too.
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
        // Anchored at both ends, so a digest must be exactly 64 lower-case hex digits; upper case
        // or a truncated value is rejected.
        const QRegularExpression digest(QStringLiteral("^[0-9a-f]{64}$"));
        QSet<QString> fileNames;
        for (const ModelSpec &spec : ModelSpec::all()) {
            // The verify and compare macros return from the test function on failure, so the first
            // bad entry ends the loop. The second argument puts its id in the report.
            QVERIFY2(digest.match(spec.sha256).hasMatch(), qPrintable(spec.id));
            QVERIFY(spec.byteCount > 0);
            QVERIFY(!spec.name.isEmpty());
            QCOMPARE(spec.url.scheme(), QStringLiteral("https"));
            QCOMPARE(spec.url.host(), QStringLiteral("huggingface.co"));
            // Pinned to a revision (40 hex digits), never a moving branch.
            QVERIFY2(QRegularExpression(QStringLiteral("/resolve/[0-9a-f]{40}/")).match(spec.url.path()).hasMatch(),
                     qPrintable(spec.url.toString()));
            // Vision files share one remote name across repositories, so their local names have to
            // differ from it: "Qwen3.5-4B-mmproj-F16.gguf" is stored locally but fetched as
            // "mmproj-F16.gguf". For the other roles the two names are the same.
            const QString remote = spec.role == ModelSpec::Role::vision ? QStringLiteral("mmproj-F16.gguf") : spec.fileName;
            // The leading slash forces a match on the whole last path segment, not merely on the
            // tail of a longer file name.
            QVERIFY2(spec.url.path().endsWith(QLatin1Char('/') + remote), qPrintable(spec.url.toString()));
            fileNames.insert(spec.fileName);
        }
        // Duplicates collapse in the set, so with sixteen entries this size proves that no two
        // models would share a local file name.
        QCOMPARE(fileNames.size(), 16);

        // Chat, transcription and vision must each occur at least once.
        QSet<ModelSpec::Role> roles;
        for (const ModelSpec &spec : ModelSpec::all())
            roles.insert(spec.role);
        QCOMPARE(roles.size(), 3);
    }

    // Every entry, every field, against the published table of addresses, sizes and digests.
    void catalogueEntry_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("url");
        // Sizes need 64 bits: 5680522464, for instance, exceeds the unsigned 32-bit limit of
        // 4294967295. The qint64 casts in the rows matter because Qt Test requires each streamed
        // value to have exactly its column's type.
        QTest::addColumn<qint64>("byteCount");
        QTest::addColumn<QString>("sha256");
        // The role travels as an int, so the rows and the final comparison in catalogueEntry()
        // both cast the enum.
        QTest::addColumn<int>("role");
        // The row tag doubles as the model id that catalogueEntry() looks up, so it must match the
        // catalogue's id exactly.
        QTest::newRow("qwen-0.8b") << "Qwen3.5 0.8B" << "Qwen3.5-0.8B-Q4_K_M.gguf"
            << "https://huggingface.co/unsloth/Qwen3.5-0.8B-GGUF/resolve/6ab461498e2023f6e3c1baea90a8f0fe38ab64d0/Qwen3.5-0.8B-Q4_K_M.gguf"
            << qint64(532517120) << "bd258782e35f7f458f8aced1adc053e6e92e89bc735ba3be89d38a06121dc517" << int(ModelSpec::Role::chat);
        QTest::newRow("whisper-base") << "Whisper base" << "ggml-base.bin"
            << "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-base.bin"
            << qint64(147951465) << "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe" << int(ModelSpec::Role::transcription);
        QTest::newRow("qwen-2b") << "Qwen3.5 2B" << "Qwen3.5-2B-Q4_K_M.gguf"
            << "https://huggingface.co/unsloth/Qwen3.5-2B-GGUF/resolve/f6d5376be1edb4d416d56da11e5397a961aca8ae/Qwen3.5-2B-Q4_K_M.gguf"
            << qint64(1280835840) << "aaf42c8b7c3cab2bf3d69c355048d4a0ee9973d48f16c731c0520ee914699223" << int(ModelSpec::Role::chat);
        QTest::newRow("qwen-4b") << "Qwen3.5 4B" << "Qwen3.5-4B-Q4_K_M.gguf"
            << "https://huggingface.co/unsloth/Qwen3.5-4B-GGUF/resolve/e87f176479d0855a907a41277aca2f8ee7a09523/Qwen3.5-4B-Q4_K_M.gguf"
            << qint64(2740937888) << "00fe7986ff5f6b463e62455821146049db6f9313603938a70800d1fb69ef11a4" << int(ModelSpec::Role::chat);
        QTest::newRow("qwen-9b") << "Qwen3.5 9B" << "Qwen3.5-9B-Q4_K_M.gguf"
            << "https://huggingface.co/unsloth/Qwen3.5-9B-GGUF/resolve/3885219b6810b007914f3a7950a8d1b469d598a5/Qwen3.5-9B-Q4_K_M.gguf"
            << qint64(5680522464) << "03b74727a860a56338e042c4420bb3f04b2fec5734175f4cb9fa853daf52b7e8" << int(ModelSpec::Role::chat);
        QTest::newRow("qwen-0.8b-abliterated") << "Qwen3.5 0.8B abliterated" << "Huihui-Qwen3.5-0.8B-abliterated.Q4_K_M.gguf"
            << "https://huggingface.co/mradermacher/Huihui-Qwen3.5-0.8B-abliterated-GGUF/resolve/2fabc82874616f44cdc494ec8ddc0e8ee10654b3/Huihui-Qwen3.5-0.8B-abliterated.Q4_K_M.gguf"
            << qint64(527503840) << "411e0f945a5d57c63f33bcb5bfa4d5c2711d1ce28cb7635201ac0c311a7dfdf0" << int(ModelSpec::Role::chat);
        QTest::newRow("qwen-2b-abliterated") << "Qwen3.5 2B abliterated" << "Huihui-Qwen3.5-2B-abliterated.Q4_K_M.gguf"
            << "https://huggingface.co/mradermacher/Huihui-Qwen3.5-2B-abliterated-GGUF/resolve/f36848fead3fdda244cf60195c46993d23183d4c/Huihui-Qwen3.5-2B-abliterated.Q4_K_M.gguf"
            << qint64(1270809024) << "aa25eea787afe56a097268f7ed3460cb623e1901d2e89cd2b654cabb42f80636" << int(ModelSpec::Role::chat);
        QTest::newRow("qwen-4b-abliterated") << "Qwen3.5 4B abliterated" << "Huihui-Qwen3.5-4B-abliterated.Q4_K_M.gguf"
            << "https://huggingface.co/mradermacher/Huihui-Qwen3.5-4B-abliterated-GGUF/resolve/4a5daa6fbefca5fe822dc65fcb95cc4576fa9720/Huihui-Qwen3.5-4B-abliterated.Q4_K_M.gguf"
            << qint64(2707514688) << "423f10b6ec2d99c3378143d7cd3b80eb4887b3ed92103103ac59173b404f4f7c" << int(ModelSpec::Role::chat);
        QTest::newRow("qwen-9b-abliterated") << "Qwen3.5 9B abliterated" << "Huihui-Qwen3.5-9B-abliterated.Q4_K_M.gguf"
            << "https://huggingface.co/mradermacher/Huihui-Qwen3.5-9B-abliterated-GGUF/resolve/419ca34f424adbd9276c09e0271cb6b718e8da1d/Huihui-Qwen3.5-9B-abliterated.Q4_K_M.gguf"
            << qint64(5627045248) << "ea1858ef4dc4b648b8dbb44612962a0333e945060dd0545ac0f28d7c4416e4b3" << int(ModelSpec::Role::chat);
        QTest::newRow("whisper-tiny") << "Whisper tiny" << "ggml-tiny.bin"
            << "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-tiny.bin"
            << qint64(77691713) << "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21" << int(ModelSpec::Role::transcription);
        QTest::newRow("whisper-small") << "Whisper small" << "ggml-small.bin"
            << "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-small.bin"
            << qint64(487601967) << "1be3a9b2063867b937e64e2ec7483364a79917e157fa98c5d94b5c1fffea987b" << int(ModelSpec::Role::transcription);
        QTest::newRow("whisper-large-v3-turbo") << "Whisper large-v3 turbo" << "ggml-large-v3-turbo-q5_0.bin"
            << "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-large-v3-turbo-q5_0.bin"
            << qint64(574041195) << "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2" << int(ModelSpec::Role::transcription);
        // Each vision row uses the same repository and revision as the plain chat model of its
        // size, so an update to one of the pair should be checked against the other.
        QTest::newRow("qwen-0.8b-vision") << "Qwen3.5 0.8B vision" << "Qwen3.5-0.8B-mmproj-F16.gguf"
            << "https://huggingface.co/unsloth/Qwen3.5-0.8B-GGUF/resolve/6ab461498e2023f6e3c1baea90a8f0fe38ab64d0/mmproj-F16.gguf"
            << qint64(204987232) << "56e4c6cfe73b0c82e3e82bc518d7591997e61d81f723fc41a586f4fa69ea2453" << int(ModelSpec::Role::vision);
        QTest::newRow("qwen-2b-vision") << "Qwen3.5 2B vision" << "Qwen3.5-2B-mmproj-F16.gguf"
            << "https://huggingface.co/unsloth/Qwen3.5-2B-GGUF/resolve/f6d5376be1edb4d416d56da11e5397a961aca8ae/mmproj-F16.gguf"
            << qint64(668227264) << "7035e9cb8d7c6a9681d07eef9a364783e86ea4cd73faab2eabb4f43a101830c7" << int(ModelSpec::Role::vision);
        QTest::newRow("qwen-4b-vision") << "Qwen3.5 4B vision" << "Qwen3.5-4B-mmproj-F16.gguf"
            << "https://huggingface.co/unsloth/Qwen3.5-4B-GGUF/resolve/e87f176479d0855a907a41277aca2f8ee7a09523/mmproj-F16.gguf"
            << qint64(672423616) << "cd88edcf8d031894960bb0c9c5b9b7e1fea6ebee02b9f7ce925a00d12891f864" << int(ModelSpec::Role::vision);
        QTest::newRow("qwen-9b-vision") << "Qwen3.5 9B vision" << "Qwen3.5-9B-mmproj-F16.gguf"
            << "https://huggingface.co/unsloth/Qwen3.5-9B-GGUF/resolve/3885219b6810b007914f3a7950a8d1b469d598a5/mmproj-F16.gguf"
            << qint64(918166080) << "f70dc3509053962b0d0d3ee8a7eacebf5d60aa560cad78254ae8698516ae029f" << int(ModelSpec::Role::vision);
    }
    void catalogueEntry()
    {
        const QString id = QString::fromLatin1(QTest::currentDataTag());
        const std::optional<ModelSpec> spec = ModelSpec::withID(id);
        // A failed lookup returns here, so the dereferences below are reached only when the
        // optional holds a value.
        QVERIFY(spec);
        QCOMPARE(spec->id, id);
        QTEST(spec->name, "name");
        QTEST(spec->fileName, "fileName");
        QTEST(spec->url.toString(), "url");
        QTEST(spec->byteCount, "byteCount");
        QTEST(spec->sha256, "sha256");
        QTEST(int(spec->role), "role");
    }

    // The id resembles real ones, so a lookup by prefix or nearest match would fail this test.
    void unknownIdHasNoEntry() { QVERIFY(!ModelSpec::withID(QStringLiteral("qwen-1b"))); }

    // Rows map a model id to the id of its vision file. Abliterated variants share the file of the
    // plain model of the same size: "qwen-0.8b-abliterated" leads to "qwen-0.8b-vision".
    void projector_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("projector");
        QTest::newRow("chat model") << "qwen-4b" << "qwen-4b-vision";
        QTest::newRow("abliterated chat model") << "qwen-0.8b-abliterated" << "qwen-0.8b-vision";
        // This id is not in the catalogue, yet a projector is expected, so the string overload
        // must work from the text of the id and not require the model itself to exist.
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
        // A missing result is turned into an empty string, so one comparison covers both outcomes.
        QCOMPARE(found ? found->id : QString(), projector);
        if (found)
            QCOMPARE(found->role, ModelSpec::Role::vision);
        // The overload taking a ModelSpec must agree with the one taking an id. Rows whose id has
        // no catalogue entry, such as "llama-7b", have no spec to pass and skip this part.
        if (const std::optional<ModelSpec> spec = ModelSpec::withID(model)) {
            const std::optional<ModelSpec> viaSpec = ModelSpec::projector(*spec);
            QCOMPARE(viaSpec ? viaSpec->id : QString(), projector);
        }
    }
};

// Generates a main() that runs on QCoreApplication, so no display is needed. The .moc include must
// follow because the Q_OBJECT class is defined in a source file, not a header.
QTEST_GUILESS_MAIN(TestStorageRecords)
#include "test_records.moc"
