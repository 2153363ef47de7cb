#include "storage/crypto.h"
#include "storage/image_store.h"
#include "storage/vault.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

namespace {

QByteArray encode(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (qstrcmp(format, "jpeg") == 0)
        writer.setQuality(95);
    if (!writer.write(image))
        qFatal("could not encode a fixture: %s", qPrintable(writer.errorString()));
    return bytes;
}

// A JPEG whose pixels are stored sideways, with an EXIF APP1 segment that tells readers to turn
// it. Orientation 6: the stored picture must be turned 90 degrees clockwise to be upright.
QByteArray jpegWithOrientation(const QImage &stored, quint16 orientation)
{
    const QByteArray jpeg = encode(stored, "jpeg");
    QByteArray tiff("MM\0\x2a\0\0\0\x08", 8); // big-endian TIFF header, first IFD at offset 8
    auto put16 = [&tiff](quint16 v) { char b[2]; qToBigEndian(v, b); tiff.append(b, 2); };
    auto put32 = [&tiff](quint32 v) { char b[4]; qToBigEndian(v, b); tiff.append(b, 4); };
    put16(1);                                   // one entry
    put16(0x0112); put16(3); put32(1);          // Orientation, SHORT, count 1
    put16(orientation); put16(0);               // value, padded to four bytes
    put32(0);                                   // no next IFD
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment("\xFF\xE1", 2);
    char length[2];
    qToBigEndian<quint16>(quint16(payload.size() + 2), length);
    segment.append(length, 2).append(payload);
    return jpeg.left(2) + segment + jpeg.mid(2); // right after SOI
}

quint32 crc32(const QByteArray &bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

QByteArray pngChunk(const char *type, const QByteArray &body)
{
    QByteArray chunk;
    char word[4];
    qToBigEndian<quint32>(quint32(body.size()), word);
    chunk.append(word, 4);
    const QByteArray typed = QByteArray(type, 4) + body;
    chunk.append(typed);
    qToBigEndian<quint32>(crc32(typed), word);
    return chunk.append(word, 4);
}

// A valid PNG of a few hundred bytes that declares an enormous picture.
QByteArray pngDeclaring(quint32 width, quint32 height)
{
    QByteArray header;
    char word[4];
    qToBigEndian(width, word);
    header.append(word, 4);
    qToBigEndian(height, word);
    header.append(word, 4);
    header.append("\x08\x02\0\0\0", 5); // 8-bit RGB, no interlace
    QByteArray zeros(4096, '\0');
    QByteArray idat = qCompress(zeros).mid(4); // zlib stream without Qt's length prefix
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("IDAT", idat)
        + pngChunk("IEND", {});
}

bool nearly(QRgb pixel, QColor expected, int tolerance = 40)
{
    return qAbs(qRed(pixel) - expected.red()) <= tolerance
        && qAbs(qGreen(pixel) - expected.green()) <= tolerance
        && qAbs(qBlue(pixel) - expected.blue()) <= tolerance;
}

QImage filled(int w, int h, QColor colour, QImage::Format format = QImage::Format_RGB32)
{
    QImage image(w, h, format);
    image.fill(colour);
    return image;
}

} // namespace

class TestImageStore : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    QString m_images;
    QString m_sources;

    QString source(const QString &fileName, const QByteArray &bytes)
    {
        const QString path = QDir(m_sources).filePath(fileName);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("could not write a fixture");
        return path;
    }

    QByteArray fileBytes(const QString &name) const
    {
        QFile file(QDir(m_images).filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QStringList storedFiles() const
    {
        return QDir(m_images).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    static QString errorOf(const std::function<void()> &action)
    {
        try {
            action();
        } catch (const Error &error) {
            return error.message();
        }
        return {};
    }

private slots:
    void init()
    {
        QVERIFY(m_root.isValid());
        m_images = m_root.filePath(QStringLiteral("Images"));
        m_sources = m_root.filePath(QStringLiteral("sources"));
        QDir(m_images).removeRecursively();
        QDir().mkpath(m_images);
        QDir().mkpath(m_sources);
    }

    void importScalesToStoredSize_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("stored");
        QTest::newRow("large photo") << encode(filled(4000, 3000, Qt::darkGreen), "jpeg") << QSize(1024, 768);
        QTest::newRow("tall png") << encode(filled(500, 2048, Qt::red), "png") << QSize(250, 1024);
        QTest::newRow("small png keeps its size") << encode(filled(300, 200, Qt::blue), "png") << QSize(300, 200);
        QTest::newRow("exactly the limit") << encode(filled(1024, 1024, Qt::gray), "png") << QSize(1024, 1024);
        // A format whose reader only recognises its header before anything else is read.
        QTest::newRow("icon") << encode(filled(48, 32, Qt::cyan, QImage::Format_ARGB32), "ico") << QSize(48, 32);
        // Scaling happens in the stored orientation, then the picture is turned upright.
        QTest::newRow("sideways photo") << jpegWithOrientation(filled(2000, 1000, Qt::yellow), 6) << QSize(512, 1024);
    }

    void importScalesToStoredSize()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, stored);
        ImageStore store(m_images);
        const QString name = store.importImage(source(QStringLiteral("in.img"), bytes), false);
        QVERIFY(ImageStore::isImageName(name));
        const QByteArray jpeg = fileBytes(name);
        QVERIFY(jpeg.startsWith("\xFF\xD8"));
        QImage back;
        QVERIFY(back.loadFromData(jpeg, "JPEG"));
        QCOMPARE(back.size(), stored);
        QCOMPARE(storedFiles(), QStringList{name});
    }

    void importTurnsRotatedPhotoUpright()
    {
        // Stored: left half red, right half blue. Turned clockwise, red ends on top.
        QImage sideways(40, 20, QImage::Format_RGB32);
        sideways.fill(Qt::blue);
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x)
                sideways.setPixel(x, y, qRgb(255, 0, 0));
        ImageStore store(m_images);
        const QString name = store.importImage(source(QStringLiteral("turned.jpg"), jpegWithOrientation(sideways, 6)), false);
        const QImage upright = store.image(name);
        QCOMPARE(upright.size(), QSize(20, 40));
        QVERIFY(nearly(upright.pixel(10, 5), Qt::red));
        QVERIFY(nearly(upright.pixel(10, 35), Qt::blue));
    }

    void importFlattensTransparencyOntoWhite()
    {
        QImage image(64, 64, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        for (int y = 0; y < 64; ++y)
            for (int x = 32; x < 64; ++x)
                image.setPixel(x, y, qRgba(0, 0, 0, 255));
        ImageStore store(m_images);
        const QImage stored = store.image(store.importImage(source(QStringLiteral("clear.png"), encode(image, "png")), false));
        QVERIFY(!stored.hasAlphaChannel());
        QVERIFY(nearly(stored.pixel(8, 30), Qt::white, 8));
        QVERIFY(nearly(stored.pixel(56, 30), Qt::black, 8));
    }

    void importRefusesWhatIsNoImage_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("text named png") << "notes.png" << QByteArray("just some words, not a picture\n");
        QTest::newRow("empty file") << "empty.jpg" << QByteArray();
        QTest::newRow("truncated png") << "cut.png" << encode(filled(50, 50, Qt::red), "png").left(40);
        QTest::newRow("declares 12000x12000") << "bomb0.png" << pngDeclaring(12000, 12000);
        QTest::newRow("declares 30000x30000") << "bomb.png" << pngDeclaring(30000, 30000);
        QTest::newRow("declares 100000x100000") << "bomb2.png" << pngDeclaring(100000, 100000);
    }

    void importRefusesWhatIsNoImage()
    {
        QFETCH(QString, fileName);
        QFETCH(QByteArray, bytes);
        ImageStore store(m_images);
        const QString path = source(fileName, bytes);
        try {
            store.importImage(path, false);
            QFAIL("imported something that is not a usable image");
        } catch (const ImageStore::ImageError &error) {
            QCOMPARE(error.kind(), ImageStore::ImageError::Kind::unreadable);
            QCOMPARE(error.message(), QStringLiteral("That file could not be read as an image"));
        }
        QVERIFY(storedFiles().isEmpty());
    }

    void importOfMissingFileIsUnreadable()
    {
        ImageStore store(m_images);
        QCOMPARE(errorOf([&] { store.importImage(m_root.filePath(QStringLiteral("nowhere.png")), false); }),
                 QStringLiteral("That file could not be read as an image"));
    }

    void filesArePrivateToTheUser()
    {
        ImageStore store(m_images);
        store.setVaultKey(SecretKey::random());
        const QString png = source(QStringLiteral("a.png"), encode(filled(10, 10, Qt::red), "png"));
        for (bool sealed : {false, true}) {
            const QString name = store.importImage(png, sealed);
            QCOMPARE(QFile::permissions(QDir(m_images).filePath(name)),
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
        }
    }

    void sealedImportWithoutKeyLeavesNoFile()
    {
        ImageStore store(m_images);
        const QString png = source(QStringLiteral("a.png"), encode(filled(10, 10, Qt::red), "png"));
        QCOMPARE(errorOf([&] { store.importImage(png, true); }), QStringLiteral("Unlock your locked folders first"));
        QVERIFY_THROWS_EXCEPTION(VaultError, store.importImage(png, true));
        QVERIFY(storedFiles().isEmpty());
    }

    void sealedFileLayout()
    {
        ImageStore store(m_images);
        const SecretKey key = SecretKey::random();
        store.setVaultKey(key);
        const QString name = store.importImage(source(QStringLiteral("a.png"), encode(filled(30, 20, Qt::green), "png")), true);
        const QByteArray file = fileBytes(name);
        QCOMPARE(file.left(15), QByteArray("TOLVANE-SEALED\n"));
        QCOMPARE(ImageStore::sealedMarker(), QByteArray("TOLVANE-SEALED\n"));

        const QByteArray jpeg = store.data(name);
        QVERIFY(jpeg.startsWith("\xFF\xD8"));
        QCOMPARE(file.size(), 15 + 12 + jpeg.size() + 16);
        QCOMPARE(Crypto::openAESGCM(key, file.mid(15)).value_or(QByteArray()), jpeg);
        QCOMPARE(store.image(name).size(), QSize(30, 20));
        QCOMPARE(store.estimatedTokens(name), 24);

        store.setVaultKey(std::nullopt);
        QCOMPARE(errorOf([&] { store.data(name); }), QStringLiteral("Unlock your locked folders first"));
        QVERIFY(store.image(name).isNull());
        QCOMPARE(store.estimatedTokens(name), 1032);

        store.setVaultKey(SecretKey::random());
        QVERIFY(!errorOf([&] { store.data(name); }).isEmpty());
        QVERIFY(store.image(name).isNull());
    }

    void damagedSealedFileFailsToOpen()
    {
        ImageStore store(m_images);
        store.setVaultKey(SecretKey::random());
        const QString name = store.importImage(source(QStringLiteral("a.png"), encode(filled(8, 8, Qt::red), "png")), true);
        QByteArray file = fileBytes(name);
        file[40] = char(file[40] ^ 0x01);
        QFile out(QDir(m_images).filePath(name));
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(file);
        out.close();
        QVERIFY(!errorOf([&] { store.data(name); }).isEmpty());
        QVERIFY(store.image(name).isNull());
        QCOMPARE(store.estimatedTokens(name), 1032);
    }

    void estimatedTokens_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("tokens");
        QTest::newRow("1024x768") << QSize(1024, 768) << 776;
        QTest::newRow("20x20") << QSize(20, 20) << 24;
        QTest::newRow("1024x1024") << QSize(1024, 1024) << 1032;
        QTest::newRow("300x200") << QSize(300, 200) << 78;   // 10 x 7 + 8
        QTest::newRow("33x33") << QSize(33, 33) << 24;       // 2 x 2 < 16
        QTest::newRow("1024x1") << QSize(1024, 1) << 40;     // 32 x 1 + 8
    }

    void estimatedTokens()
    {
        QFETCH(QSize, size);
        QFETCH(int, tokens);
        ImageStore store(m_images);
        const QString name = store.importImage(source(QStringLiteral("a.png"), encode(filled(size.width(), size.height(), Qt::red), "png")), false);
        QCOMPARE(store.estimatedTokens(name), tokens);
    }

    void estimatedTokensOfUnusableFiles()
    {
        ImageStore store(m_images);
        QCOMPARE(store.estimatedTokens(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF.jpg")), 1032);
        const QString garbage = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FE.jpg");
        QFile file(QDir(m_images).filePath(garbage));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("no picture here");
        file.close();
        QCOMPARE(store.estimatedTokens(garbage), 1032);
    }

    void foreignNamesAreTreatedAsMissing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("parent path") << "../outside.jpg";
        QTest::newRow("absolute path") << m_root.filePath(QStringLiteral("outside.jpg"));
        QTest::newRow("lower-case uuid") << "6f9619ff-8b86-d011-b42d-00c04fc964ff.jpg";
        QTest::newRow("other extension") << "6F9619FF-8B86-D011-B42D-00C04FC964FF.png";
        QTest::newRow("trailing line feed") << "6F9619FF-8B86-D011-B42D-00C04FC964FF.jpg\n";
        QTest::newRow("empty") << "";
    }

    void foreignNamesAreTreatedAsMissing()
    {
        QFETCH(QString, name);
        QVERIFY(!ImageStore::isImageName(name));
        // A real image outside the folder, and one inside under the foreign name.
        const QByteArray jpeg = encode(filled(16, 16, Qt::red), "jpeg");
        for (const QString &path : {m_root.filePath(QStringLiteral("outside.jpg")), QDir(m_images).filePath(name)}) {
            QFile file(path);
            if (file.open(QIODevice::WriteOnly))
                file.write(jpeg);
        }
        ImageStore store(m_images);
        store.setVaultKey(SecretKey::random());
        QVERIFY(!errorOf([&] { store.data(name); }).isEmpty());
        QVERIFY(store.image(name).isNull());
        QCOMPARE(store.estimatedTokens(name), 1032);
        store.match({name}, {});
        store.remove(name);
        QFile outside(m_root.filePath(QStringLiteral("outside.jpg")));
        QVERIFY(outside.open(QIODevice::ReadOnly));
        QCOMPARE(outside.readAll(), jpeg);
    }

    void matchSealsAndOpensAsNeeded()
    {
        ImageStore store(m_images);
        store.setVaultKey(SecretKey::random());
        const QString png = source(QStringLiteral("a.png"), encode(filled(12, 12, Qt::red), "png"));
        const QString toSeal = store.importImage(png, false);
        const QString toOpen = store.importImage(png, true);
        const QString staysSealed = store.importImage(png, true);
        const QString staysOpen = store.importImage(png, false);
        const QString missing = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF.jpg");
        const QByteArray plainOfToSeal = fileBytes(toSeal);
        const QByteArray plainOfToOpen = store.data(toOpen);
        const QByteArray beforeSealed = fileBytes(staysSealed);
        const QByteArray beforeOpen = fileBytes(staysOpen);

        store.match({missing, toSeal, staysSealed}, {missing, toOpen, staysOpen});

        QVERIFY(fileBytes(toSeal).startsWith(ImageStore::sealedMarker()));
        QCOMPARE(store.data(toSeal), plainOfToSeal);
        QCOMPARE(fileBytes(toOpen), plainOfToOpen);
        QCOMPARE(fileBytes(staysSealed), beforeSealed);
        QCOMPARE(fileBytes(staysOpen), beforeOpen);
        QVERIFY(!QFile::exists(QDir(m_images).filePath(missing)));
        QCOMPARE(QFile::permissions(QDir(m_images).filePath(toOpen)) & 0x0777, QFileDevice::ReadUser | QFileDevice::WriteUser);
    }

    void matchWithoutKeyThrowsLocked()
    {
        ImageStore store(m_images);
        const QString name = store.importImage(source(QStringLiteral("a.png"), encode(filled(12, 12, Qt::red), "png")), false);
        const QByteArray before = fileBytes(name);
        QCOMPARE(errorOf([&] { store.match({name}, {}); }), QStringLiteral("Unlock your locked folders first"));
        QCOMPARE(fileBytes(name), before);
        // Nothing needs the key when every file is already as wanted.
        store.match({}, {name});
    }

    void pruneKeepsOnlyWhatIsNamed()
    {
        ImageStore store(m_images);
        const QString png = source(QStringLiteral("a.png"), encode(filled(12, 12, Qt::red), "png"));
        const QString kept = store.importImage(png, false);
        const QString dropped = store.importImage(png, false);
        QVERIFY(!store.image(dropped).isNull());
        QFile hidden(QDir(m_images).filePath(QStringLiteral(".hidden")));
        QVERIFY(hidden.open(QIODevice::WriteOnly));
        hidden.close();
        QDir(m_images).mkpath(QStringLiteral("sub/deeper"));

        store.prune({kept});
        QCOMPARE(storedFiles(), QStringList{kept});
        QVERIFY(store.image(dropped).isNull());

        store.prune({});
        QVERIFY(storedFiles().isEmpty());
    }

    void pruneNeverFollowsLinks()
    {
        QDir outside(m_root.filePath(QStringLiteral("precious")));
        QVERIFY(outside.mkpath(QStringLiteral(".")));
        QFile keep(outside.filePath(QStringLiteral("keep.txt")));
        QVERIFY(keep.open(QIODevice::WriteOnly));
        keep.write("mine");
        keep.close();
        QVERIFY(QFile::link(outside.path(), QDir(m_images).filePath(QStringLiteral("folder-link"))));
        QVERIFY(QFile::link(keep.fileName(), QDir(m_images).filePath(QStringLiteral("file-link.jpg"))));
        QVERIFY(QFile::link(m_root.filePath(QStringLiteral("gone")), QDir(m_images).filePath(QStringLiteral("dangling"))));
        QDir(m_images).mkpath(QStringLiteral("sub"));
        QVERIFY(QFile::link(outside.path(), QDir(m_images).filePath(QStringLiteral("sub/inner-link"))));

        ImageStore(m_images).prune({});
        QVERIFY(storedFiles().isEmpty());
        QVERIFY(keep.exists());
        QCOMPARE(outside.entryList(QDir::Files), QStringList{QStringLiteral("keep.txt")});
    }

    void removeIgnoresMissingFiles()
    {
        ImageStore store(m_images);
        const QString name = store.importImage(source(QStringLiteral("a.png"), encode(filled(12, 12, Qt::red), "png")), false);
        QVERIFY(!store.image(name).isNull());
        store.remove(name);
        QVERIFY(storedFiles().isEmpty());
        QVERIFY(store.image(name).isNull());
        store.remove(name);
    }

    void clearingTheKeyEmptiesTheCache()
    {
        ImageStore store(m_images);
        const QString name = store.importImage(source(QStringLiteral("a.png"), encode(filled(12, 12, Qt::red), "png")), false);
        QVERIFY(!store.image(name).isNull());
        // With the file gone only the cache can still answer.
        QVERIFY(QFile::remove(QDir(m_images).filePath(name)));
        store.setVaultKey(SecretKey::random());
        QVERIFY(!store.image(name).isNull());
        store.setVaultKey(SecretKey::random());
        QVERIFY(!store.image(name).isNull());
        store.setVaultKey(std::nullopt);
        QVERIFY(store.image(name).isNull());
    }
};

QTEST_GUILESS_MAIN(TestImageStore)
#include "test_image_store.moc"
