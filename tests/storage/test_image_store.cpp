/*
 * Drives ImageStore against real files in a temporary folder and checks what ends up on disk, what
 * the store reads back and which errors it throws. The free functions at the top build the input,
 * byte by byte where an image writer could not produce it: rotated photos, PNGs with huge declared
 * sizes, odd GIFs and gzip data. A test writes such bytes into the sources folder, imports them
 * and compares the Images folder before and after. Tests share nothing but the folder paths; each
 * one creates its own store, so no vault key or cached picture carries over. Calls that might
 * block on a FIFO run under a watchdog thread, so a failure is reported instead of hanging the
 * run.
 */
#include "fixtures/thrown.h"
#include "storage/crypto.h"
#include "storage/image_store.h"
#include "storage/vault.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Encodes in memory and aborts the whole run on failure, so a missing image plugin shows up as a
// broken fixture and not as a fault of the store.
QByteArray encode(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    // High JPEG quality keeps flat colours close to their source values, which the pixel
    // comparisons with a tolerance rely on.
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
    // The length is given explicitly because the literal contains NUL bytes; the constructor
    // without a length would stop at the first one, after "MM".
    QByteArray tiff("MM\0\x2a\0\0\0\x08", 8); // big-endian TIFF header, first IFD at offset 8
    auto put16 = [&tiff](quint16 v) { char b[2]; qToBigEndian(v, b); tiff.append(b, 2); };
    auto put32 = [&tiff](quint32 v) { char b[4]; qToBigEndian(v, b); tiff.append(b, 4); };
    put16(1);                                   // one entry
    put16(0x0112); put16(3); put32(1);          // Orientation, SHORT, count 1
    // In big-endian TIFF a SHORT sits in the first two bytes of the four-byte value field, so the
    // padding has to come after it.
    put16(orientation); put16(0);               // value, padded to four bytes
    put32(0);                                   // no next IFD
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment("\xFF\xE1", 2);
    char length[2];
    // A JPEG segment length counts its own two bytes but not the marker. Here the TIFF part is 26
    // bytes, the payload 32 with "Exif" and two NULs, so 34 is written.
    qToBigEndian<quint16>(quint16(payload.size() + 2), length);
    segment.append(length, 2).append(payload);
    return jpeg.left(2) + segment + jpeg.mid(2); // right after SOI
}

// Bitwise CRC-32 as both PNG and gzip use it, so one function serves both builders. Empty input
// gives 0, since the start value is simply inverted back.
quint32 crc32(const QByteArray &bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        // Subtracting the low bit from zero yields a mask of all ones or all zeros, so the
        // polynomial is applied just when the bit shifted out was set, without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Builds length, type, body and CRC. The length counts the body alone while the CRC covers type
// and body, so an empty body still gives a 12-byte chunk, as for IEND. The type must have four
// characters.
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
    // The IHDR body has to be exactly 13 bytes: two big-endian sizes of four bytes and five bytes
    // of settings. A width of 12000 is written as 00 00 2E E0.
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

// A GIF of a few dozen bytes: a logical screen of screen, one frame of frame at its corner whose
// data is a single pixel. Qt's reader reports a size taken partly from the frame, and decodes the
// whole screen.
QByteArray gifWithScreen(QSize screen, QSize frame)
{
    QByteArray gif("GIF89a");
    // GIF stores its numbers low byte first, unlike PNG: 3000 is 0x0BB8 and becomes B8 0B.
    auto put16 = [&gif](int v) { gif.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF)); };
    put16(screen.width());
    put16(screen.height());
    gif.append("\x80\0\0", 3);                  // global colour table of two entries
    gif.append("\xFF\0\0\0\0\xFF", 6);          // red, blue
    gif.append(char(0x2C));                      // image descriptor
    put16(0);
    put16(0);
    put16(frame.width());
    put16(frame.height());
    gif.append('\0');
    // The first byte is the minimum code size, the second the length of the data block. Codes are
    // then three bits wide, lowest bits first, so 0x44 0x01 reads as 4 (clear), 0 (a red pixel)
    // and 5 (end).
    gif.append("\x02\x02\x44\x01\0", 5);         // LZW: clear, colour 0, end; then no more blocks
    return gif.append(char(0x3B));
}

// The gzip form of bytes (what an .svgz holds), from Qt's zlib stream.
QByteArray gzipped(const QByteArray &bytes)
{
    const QByteArray zlib = qCompress(bytes).mid(4);          // without Qt's length prefix
    // The zlib header takes two bytes and the Adler-32 at the end four, hence six fewer in all.
    // What remains is the raw deflate stream that gzip wraps in its own header and trailer.
    const QByteArray deflated = zlib.mid(2, zlib.size() - 6); // without zlib's header and Adler-32
    QByteArray gz("\x1F\x8B\x08\0\0\0\0\0\0\x03", 10);
    char word[4];
    // The gzip trailer holds the CRC and the length of the uncompressed bytes, both little-endian,
    // where a PNG chunk wants its CRC big-endian.
    qToLittleEndian(crc32(bytes), word);
    gz.append(deflated).append(word, 4);
    qToLittleEndian(quint32(bytes.size()), word);
    return gz.append(word, 4);
}

// Runs call. When it is still running after a few seconds, the FIFO at fifo is opened for writing
// now and then, so a reader blocked opening it gets its end of file and the call can end.
// Returns whether that was needed: a store that never waits on a FIFO leaves nothing to do.
bool neededRescue(const QString &fifo, const std::function<void()> &call)
{
    using namespace std::chrono_literals;
    // Both flags are atomic because the calling thread and the rescuer read and write them without
    // a lock.
    std::atomic<bool> finished = false;
    std::atomic<bool> rescued = false;
    const QByteArray path = QFile::encodeName(fifo);
    {
        std::thread rescuer([&] {
            // Within this time the rescuer leaves the FIFO alone, so a call that returns promptly
            // is reported as needing no help. It looks at the flag every 10 ms, which bounds the
            // delay it adds to a quick call.
            const auto patience = std::chrono::steady_clock::now() + 5s;
            while (!finished && std::chrono::steady_clock::now() < patience)
                std::this_thread::sleep_for(10ms);
            while (!finished) {
                // Opens only while someone has the FIFO open for reading.
                const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                // Opening for writing without blocking fails when nobody reads the FIFO, so the
                // rescuer cannot get stuck itself. Success therefore proves that a reader was
                // there, and closing the descriptor again gives that reader its end of file. An
                // empty path fails as well, which callers without a FIFO rely on.
                if (fd >= 0) {
                    rescued = true;
                    ::close(fd);
                }
                std::this_thread::sleep_for(10ms);
            }
        });
        // Joins even when the call throws; destroying a thread that is still joinable would end
        // the program. The guard is declared after the thread so that it runs before the thread's
        // destructor.
        const auto joining = qScopeGuard([&] {
            finished = true;
            rescuer.join();
        });
        call();
    }
    // Read after the inner block has ended, when the rescuer has been joined and can no longer
    // change the flag.
    return rescued;
}

// Compares channel by channel and ignores alpha. The tolerance is needed because the store keeps
// JPEGs, whose colours shift a little: with 8, white accepts any channel from 247 up.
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

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for its
// namesake. The init slot runs before each row too, so each row starts with an empty Images
// folder.
class TestImageStore : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    // Set in init, so it is still empty while the _data slot of the very first test runs. The same
    // goes for the sources path.
    QString m_images;
    QString m_sources;

    // Writes an input file and returns its path. An existing file of that name is overwritten, and
    // the file is closed on return, so the store sees all the bytes.
    QString source(const QString &fileName, const QByteArray &bytes)
    {
        const QString path = QDir(m_sources).filePath(fileName);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("could not write a fixture");
        return path;
    }

    // Reads the raw file without going through the store, so a sealed image comes back as its
    // marker and ciphertext. A file that cannot be opened gives an empty array.
    QByteArray fileBytes(const QString &name) const
    {
        QFile file(QDir(m_images).filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString imagePath(const QString &name) const { return QDir(m_images).filePath(name); }

    // Creating a FIFO fails when something already stands at the path, and that aborts the run, so
    // callers must clear the path first.
    static void makeFifo(const QString &path)
    {
        if (::mkfifo(QFile::encodeName(path).constData(), 0600) != 0)
            qFatal("could not make a FIFO: %s", strerror(errno));
    }

    // Lists hidden and system entries too, so leftover temporary files, FIFOs and dangling links
    // count as well. Checks for an empty folder depend on that.
    QStringList storedFiles() const
    {
        return QDir(m_images).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    // Whether action throws the unreadable-image error, with its text.
    static bool throwsUnreadable(const std::function<void()> &action)
    {
        // Both kind and text are compared: another ImageError, or the right kind with different
        // words, counts as a failure.
        const std::optional<ImageStore::ImageError> error = thrown<ImageStore::ImageError>(action);
        return error && error->kind() == ImageStore::ImageError::Kind::unreadable
            && error->message() == QStringLiteral("That file could not be read as an image");
    }

    // Gives the text of the error, or an empty string when no Error was thrown. Tests that accept
    // any error text therefore just check that the result is not empty.
    static QString errorOf(const std::function<void()> &action)
    {
        const std::optional<Error> error = thrown<Error>(action);
        return error ? error->message() : QString();
    }

private slots:
    void init()
    {
        QVERIFY(m_root.isValid());
        m_images = m_root.filePath(QStringLiteral("Images"));
        m_sources = m_root.filePath(QStringLiteral("sources"));
        // Clears the Images folder alone. Files in the sources folder stay for later rows and
        // tests, so a test that leaves something awkward there, such as a FIFO, has to remove it
        // itself.
        QDir(m_images).removeRecursively();
        QDir().mkpath(m_images);
        QDir().mkpath(m_sources);
    }

    // The longer side is brought down to 1024 and the other follows in proportion, while smaller
    // pictures are not enlarged. So 4000x3000 is scaled by 0.256 to 1024x768, and 500x2048 is
    // halved to 250x1024.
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
        // The reader reports another size than the screen it decodes: what was decoded is scaled.
        QTest::newRow("gif screen beyond its frame") << gifWithScreen({3000, 2000}, {1, 1}) << QSize(1024, 683);
        // Scaling the decoded 4000x2000 screen gives 1024x512. A target computed from the frame's
        // shape, 1 wide and 2000 high, would be a narrow upright picture instead.
        QTest::newRow("gif frame of another shape") << gifWithScreen({4000, 2000}, {1, 2000}) << QSize(1024, 512);
    }

    void importScalesToStoredSize()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, stored);
        ImageStore store(m_images);
        // The extension .img says nothing about the format, so the store has to recognise each
        // picture by its content.
        const QString name = store.importImage(source(QStringLiteral("in.img"), bytes), false);
        QVERIFY(ImageStore::isImageName(name));
        const QByteArray jpeg = fileBytes(name);
        QVERIFY(jpeg.startsWith("\xFF\xD8"));
        QImage back;
        QVERIFY(back.loadFromData(jpeg, "JPEG"));
        QCOMPARE(back.size(), stored);
        // One entry exactly: the import leaves neither a temporary file nor a second copy.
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
        // Turning clockwise makes the stored x the upright y: row 5 comes from stored column 5,
        // which is red, and row 35 from column 35, which is blue. Both samples keep clear of the
        // border at row 20, where JPEG mixes the colours.
        QVERIFY(nearly(upright.pixel(10, 5), Qt::red));
        QVERIFY(nearly(upright.pixel(10, 35), Qt::blue));
    }

    void importFlattensTransparencyOntoWhite()
    {
        QImage image(64, 64, QImage::Format_ARGB32);
        // Qt::transparent is black with zero alpha. Merely dropping the alpha channel would turn
        // this half black like the other one, so white can come only from painting onto a white
        // ground.
        image.fill(Qt::transparent);
        for (int y = 0; y < 64; ++y)
            for (int x = 32; x < 64; ++x)
                image.setPixel(x, y, qRgba(0, 0, 0, 255));
        ImageStore store(m_images);
        const QImage stored = store.image(store.importImage(source(QStringLiteral("clear.png"), encode(image, "png")), false));
        QVERIFY(!stored.hasAlphaChannel());
        // The samples lie 24 pixels either side of the edge at x = 32, in flat areas, which is why
        // a tight tolerance is enough here.
        QVERIFY(nearly(stored.pixel(8, 30), Qt::white, 8));
        QVERIFY(nearly(stored.pixel(56, 30), Qt::black, 8));
    }

    void importRefusesWhatIsNoImage_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("text named png") << "notes.png" << QByteArray("just some words, not a picture\n");
        QTest::newRow("empty file") << "empty.jpg" << QByteArray();
        // Signature and IHDR chunk take 33 bytes, so 40 bytes leave the header whole and cut into
        // the next chunk. The size can still be read, but there are no pixels to decode.
        QTest::newRow("truncated png") << "cut.png" << encode(filled(50, 50, Qt::red), "png").left(40);
        // At four bytes a pixel these pictures would need 576 MB, 3.6 GB and 40 GB in memory. The
        // last one has ten thousand million pixels, a count that no longer fits in 32 bits.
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
        QVERIFY_THROWS_ERROR(ImageStore::ImageError, store.importImage(path, false), ImageStore::ImageError::Kind::unreadable,
                             "That file could not be read as an image");
        QVERIFY(storedFiles().isEmpty());
    }

    // The rows vary name and packing but not the drawing, so a refusal that looked at the
    // extension alone, or at plain text alone, would let one of them through.
    void importRefusesVectorDrawings_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<bool>("compressed");
        QTest::newRow("svg") << "drawing.svg" << false;
        QTest::newRow("svg named png") << "drawing.png" << false;
        QTest::newRow("compressed svg") << "drawing.svgz" << true;
    }

    // A drawing names other files and draws them in: any local picture would reach the chat.
    void importRefusesVectorDrawings()
    {
        QFETCH(QString, fileName);
        QFETCH(bool, compressed);
        // The picture the drawing refers to really exists and is valid, so a refusal cannot be put
        // down to a broken reference.
        const QString elsewhere = source(QStringLiteral("elsewhere.png"), encode(filled(40, 40, Qt::red), "png"));
        const QByteArray svg = QStringLiteral(
            "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
            "width=\"40\" height=\"40\"><image x=\"0\" y=\"0\" width=\"40\" height=\"40\" "
            "xlink:href=\"%1\"/></svg>\n").arg(elsewhere).toUtf8();
        ImageStore store(m_images);
        const QString path = source(fileName, compressed ? gzipped(svg) : svg);
        QVERIFY(throwsUnreadable([&] { store.importImage(path, false); }));
        QVERIFY(storedFiles().isEmpty());
    }

    void importRefusesWhatIsNoRegularFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("link to a fifo") << "link to a fifo";
        QTest::newRow("folder") << "folder";
        QTest::newRow("device") << "device";
    }

    // Refused at once: a reader of a FIFO would wait for a writer that never comes.
    void importRefusesWhatIsNoRegularFile()
    {
        QFETCH(QString, kind);
        const QString fifo = QDir(m_sources).filePath(QStringLiteral("pipe.png"));
        makeFifo(fifo);
        // The sources folder outlives the row and a second mkfifo at the same path would abort the
        // run, so the FIFO goes away however the test ends.
        const auto removing = qScopeGuard([&] { QFile::remove(fifo); });
        QString path = fifo;
        if (kind == QLatin1String("link to a fifo")) {
            path = QDir(m_sources).filePath(QStringLiteral("link.png"));
            QFile::remove(path);
            QVERIFY(QFile::link(fifo, path));
        } else if (kind == QLatin1String("folder")) {
            path = QDir(m_sources).filePath(QStringLiteral("folder.png"));
            QVERIFY(QDir().mkpath(path));
        } else if (kind == QLatin1String("device")) {
            // Reading this device yields zeros without end, so a store that read up to the end of
            // the file would not return.
            path = QStringLiteral("/dev/zero");
        }
        ImageStore store(m_images);
        bool unreadable = false;
        // Two things are checked: the call ended without the rescuer's help, and it ended with the
        // right error. For the folder and the device nobody opens the FIFO, so the rescuer has
        // nothing to report.
        QVERIFY(!neededRescue(fifo, [&] { unreadable = throwsUnreadable([&] { store.importImage(path, false); }); }));
        QVERIFY(unreadable);
        QVERIFY(storedFiles().isEmpty());
    }

    void importReadsFilesUpToTheLimit_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("imported");
        // The limit itself is still accepted; the first size refused is one byte more.
        QTest::newRow("at the limit") << ImageStore::maxSourceBytes << true;
        QTest::newRow("one byte over") << ImageStore::maxSourceBytes + 1 << false;
    }

    // A picture followed by zeros up to the size (a sparse file): readers stop at the picture's
    // end, so only the limit refuses it.
    void importReadsFilesUpToTheLimit()
    {
        QFETCH(qint64, size);
        QFETCH(bool, imported);
        const QString path = source(QStringLiteral("padded.png"), encode(filled(20, 10, Qt::red), "png"));
        const auto removing = qScopeGuard([&] { QFile::remove(path); });
        // Growing a file with resize pads it with zeros without writing them out, which keeps a
        // file of the full limit quick to make.
        QVERIFY(QFile(path).resize(size));
        ImageStore store(m_images);
        const std::optional<ImageStore::ImageError> error =
            thrown<ImageStore::ImageError>([&] { store.importImage(path, false); });
        // No error must go together with one stored file, and an error with none, so a refused
        // import may not leave a partial file behind.
        QCOMPARE(!error, imported);
        QCOMPARE(storedFiles().size(), imported ? 1 : 0);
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
            // Qt reports the owner's rights and those of the current user separately, so a file
            // with mode 0600 shows both pairs. Any right for group or others would make the
            // comparison fail.
            QCOMPARE(QFile::permissions(QDir(m_images).filePath(name)),
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
        }
    }

    void sealedImportWithoutKeyLeavesNoFile()
    {
        ImageStore store(m_images);
        const QString png = source(QStringLiteral("a.png"), encode(filled(10, 10, Qt::red), "png"));
        // The import runs twice because one check looks at the message and the other at the
        // exception type. The folder must be empty after both attempts.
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
        // Marker, 12-byte nonce, ciphertext and 16-byte tag. AES-GCM ciphertext is as long as the
        // plaintext, so a sealed file is 43 bytes larger than its JPEG.
        QCOMPARE(file.size(), 15 + 12 + jpeg.size() + 16);
        // Opening the box directly with the key shows that everything after the marker is one
        // AES-GCM box. If that fails, the empty fallback differs from the JPEG, which is known to
        // have content.
        QCOMPARE(Crypto::openAESGCM(key, file.mid(15)).value_or(QByteArray()), jpeg);
        QCOMPARE(store.image(name).size(), QSize(30, 20));
        QCOMPARE(store.estimatedTokens(name), 24);

        // The picture was shown a moment ago, so a null image here also means that clearing the
        // key emptied the cache. Without a readable size the estimate falls back to 1032, the
        // value for a full 1024x1024 picture.
        store.setVaultKey(std::nullopt);
        QCOMPARE(errorOf([&] { store.data(name); }), QStringLiteral("Unlock your locked folders first"));
        QVERIFY(store.image(name).isNull());
        QCOMPARE(store.estimatedTokens(name), 1032);

        // A wrong key counts as an error for data, but image answers with a null picture instead
        // of throwing.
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
        // Byte 40 lies past the marker and nonce, which end at byte 27. The file is still
        // recognised as sealed, and the single flipped bit is caught when the tag is checked.
        file[40] = char(file[40] ^ 0x01);
        QFile out(QDir(m_images).filePath(name));
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(file);
        // Closing flushes the changed bytes to disk before the store reads the file again.
        out.close();
        QVERIFY(!errorOf([&] { store.data(name); }).isEmpty());
        QVERIFY(store.image(name).isNull());
        QCOMPARE(store.estimatedTokens(name), 1032);
    }

    // The expected values follow from squares of 32 pixels, rounded up on each side, with at least
    // 16 counted and 8 added. So 1024x768 gives 32 x 24 + 8 = 776, and 20x20 has one square,
    // counts as 16 and gives 24.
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
        // The name is well formed but has no file. Like the garbage file below, it gets the
        // estimate for the largest stored picture instead of an error.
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
        // Uses m_root, which exists as soon as the test object does, because the rows are built
        // before init runs for them.
        QTest::newRow("absolute path") << m_root.filePath(QStringLiteral("outside.jpg"));
        QTest::newRow("lower-case uuid") << "6f9619ff-8b86-d011-b42d-00c04fc964ff.jpg";
        QTest::newRow("other extension") << "6F9619FF-8B86-D011-B42D-00C04FC964FF.png";
        // In many regular expression dialects a closing $ also matches before a final line feed,
        // so a pattern written that way would let this name pass.
        QTest::newRow("trailing line feed") << "6F9619FF-8B86-D011-B42D-00C04FC964FF.jpg\n";
        QTest::newRow("empty") << "";
    }

    void foreignNamesAreTreatedAsMissing()
    {
        QFETCH(QString, name);
        QVERIFY(!ImageStore::isImageName(name));
        // A real image outside the folder, and one inside under the foreign name.
        const QByteArray jpeg = encode(filled(16, 16, Qt::red), "jpeg");
        // For the parent and absolute paths both entries are the same outside file. The empty name
        // stands for the folder itself, which cannot be opened for writing, so a failed open is
        // simply skipped.
        for (const QString &path : {m_root.filePath(QStringLiteral("outside.jpg")), QDir(m_images).filePath(name)}) {
            QFile file(path);
            if (file.open(QIODevice::WriteOnly))
                file.write(jpeg);
        }
        ImageStore store(m_images);
        // With a key set, a name accepted by mistake would really be sealed by match and show up
        // as changed bytes outside; without one, the missing key could hide it.
        store.setVaultKey(SecretKey::random());
        QVERIFY(!errorOf([&] { store.data(name); }).isEmpty());
        QVERIFY(store.image(name).isNull());
        QCOMPARE(store.estimatedTokens(name), 1032);
        // Neither call may throw or touch anything: a foreign name is passed over like an image
        // that does not exist.
        store.match({name}, {});
        store.remove(name);
        QFile outside(m_root.filePath(QStringLiteral("outside.jpg")));
        QVERIFY(outside.open(QIODevice::ReadOnly));
        QCOMPARE(outside.readAll(), jpeg);
    }

    void entriesThatAreNoRegularFilesAreUnreadable_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("link to an open image outside") << "open link";
        QTest::newRow("link to a sealed image outside") << "sealed link";
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("folder") << "folder";
    }

    // The store writes only regular files. Whatever else stands under an image name is neither
    // read through nor written through, and never waited on.
    void entriesThatAreNoRegularFilesAreUnreadable()
    {
        QFETCH(QString, kind);
        ImageStore store(m_images);
        store.setVaultKey(SecretKey::random());
        const bool link = kind.endsWith(QLatin1String("link"));
        const QString name = store.importImage(source(QStringLiteral("a.png"), encode(filled(16, 16, Qt::red), "png")),
                                               kind == QLatin1String("sealed link"));
        const QString outside = m_root.filePath(QStringLiteral("outside.jpg"));
        QFile::remove(outside);
        // Moving the stored file out frees its name for the entry under test. Its content stays a
        // genuine image, open or sealed, so a store that followed the link would succeed and fail
        // this test.
        QVERIFY(QFile::rename(imagePath(name), outside));
        // Rights wider than the store's own make a change visible: replacing the file or setting
        // its mode through the link would take away reading for group and others.
        QVERIFY(QFile::setPermissions(outside, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                                   | QFileDevice::ReadOther));
        QFile untouched(outside);
        QVERIFY(untouched.open(QIODevice::ReadOnly));
        const QByteArray outsideBytes = untouched.readAll();
        untouched.close();
        if (link)
            QVERIFY(QFile::link(outside, imagePath(name)));
        else if (kind == QLatin1String("fifo"))
            makeFifo(imagePath(name));
        else
            QVERIFY(QDir(m_images).mkdir(name));

        // Without a FIFO the path is empty, the rescuer's open fails each time and no rescue is
        // reported.
        const QString fifo = kind == QLatin1String("fifo") ? imagePath(name) : QString();
        // A failing check inside the lambda by default leaves just the lambda; Qt Test still
        // records the failure, and the thread is joined as usual.
        QVERIFY(!neededRescue(fifo, [&] {
            QVERIFY(throwsUnreadable([&] { store.data(name); }));
            QVERIFY(store.image(name).isNull());
            QCOMPARE(store.estimatedTokens(name), 1032);
            // Nothing to seal or open: the entry is skipped like a missing file.
            store.match({name}, {});
            store.match({}, {name});
        }));

        // The entry itself must also survive: a link is still a link and has not been replaced by
        // a regular file.
        QCOMPARE(QFileInfo(imagePath(name)).isSymLink(), link);
        QVERIFY(untouched.open(QIODevice::ReadOnly));
        QCOMPARE(untouched.readAll(), outsideBytes);
        // The mask keeps the bits for user, group and others and drops the separate owner bits, so
        // each right is compared once.
        QCOMPARE(untouched.permissions() & 0x0777, QFileDevice::ReadUser | QFileDevice::WriteUser
                                                       | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    }

    // Covers both states against both wishes, plus a missing name in each list. Files already in
    // the wanted state must keep their exact bytes; a file sealed afresh under another nonce would
    // differ.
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
        // Sealing wraps the JPEG as it is. Encoding it again could change the bytes and lose
        // quality with each move.
        QCOMPARE(store.data(toSeal), plainOfToSeal);
        QCOMPARE(fileBytes(toOpen), plainOfToOpen);
        QCOMPARE(fileBytes(staysSealed), beforeSealed);
        QCOMPARE(fileBytes(staysOpen), beforeOpen);
        QVERIFY(!QFile::exists(QDir(m_images).filePath(missing)));
        QCOMPARE(QFile::permissions(QDir(m_images).filePath(toOpen)) & 0x0777, QFileDevice::ReadUser | QFileDevice::WriteUser);
        QCOMPARE(QFile::permissions(QDir(m_images).filePath(toSeal)) & 0x0777, QFileDevice::ReadUser | QFileDevice::WriteUser);
        // No temporary file stays behind.
        QCOMPARE(storedFiles().size(), 4);
    }

    void matchWithoutKeyThrowsLocked()
    {
        ImageStore store(m_images);
        const QString name = store.importImage(source(QStringLiteral("a.png"), encode(filled(12, 12, Qt::red), "png")), false);
        const QByteArray before = fileBytes(name);
        QCOMPARE(errorOf([&] { store.match({name}, {}); }), QStringLiteral("Unlock your locked folders first"));
        // The missing key is noticed before the file is touched, so the open image is still there
        // unharmed.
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
        // Showing the image first puts it in the cache. The null image after pruning then proves
        // that the cached copy went along with the file.
        QVERIFY(!store.image(dropped).isNull());
        QFile hidden(QDir(m_images).filePath(QStringLiteral(".hidden")));
        QVERIFY(hidden.open(QIODevice::WriteOnly));
        hidden.close();
        // Pruning has to clear nested folders and hidden files as well, not just files with image
        // names.
        QDir(m_images).mkpath(QStringLiteral("sub/deeper"));

        store.prune({kept});
        QCOMPARE(storedFiles(), QStringList{kept});
        QVERIFY(store.image(dropped).isNull());

        // An empty list means that nothing is wanted, so the folder ends up empty.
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
        // A link inside a real subfolder tests the recursive part: the subfolder is emptied and
        // removed, but the link must be unlinked and not entered.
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
        // Fills the cache, so that the null image after removal shows the cached copy is gone too.
        QVERIFY(!store.image(name).isNull());
        store.remove(name);
        QVERIFY(storedFiles().isEmpty());
        QVERIFY(store.image(name).isNull());
        // A second removal finds no file and must pass without throwing.
        store.remove(name);
    }

    // The cache holds what its byte budget allows, dropping the least recently shown first.
    void cacheKeepsTheMostRecentlyShownWithinItsBudget()
    {
        ImageStore store(m_images);
        const QString png = source(QStringLiteral("big.png"), encode(filled(1024, 1024, Qt::darkCyan), "png"));
        const QString first = store.importImage(png, false);
        const qsizetype cost = store.image(first).sizeInBytes();
        QCOMPARE(cost, qsizetype(1024 * 1024 * 4));
        // Counts how many pictures of 4 MiB fit the budget. The expectations below need room for
        // at least one more than the four extra pictures, or the first one would be dropped as
        // well.
        const int fitting = int(ImageStore::cacheBudgetBytes / cost);
        const int beyond = 4;
        QStringList names{first};
        while (names.size() < fitting + beyond)
            names.append(store.importImage(png, false));
        // After this loop the cache is exactly full, with the first picture as its oldest entry
        // until it is shown again. Were ten to fit, showing pictures 10 to 13 would then push out
        // 1 to 4, and the first would stay.
        for (const QString &name : names.mid(1, fitting - 1))
            QVERIFY(!store.image(name).isNull());
        QVERIFY(!store.image(first).isNull()); // shown again: the most recent now
        for (const QString &name : names.mid(fitting))
            QVERIFY(!store.image(name).isNull());
        // With the files gone only the cache can still answer.
        for (const QString &name : names)
            QVERIFY(QFile::remove(imagePath(name)));
        QVERIFY(!store.image(first).isNull());
        // Pictures 1 to 4 were dropped and can no longer be loaded; the later ones still answer
        // from memory. Asking in this order evicts nothing, since no new picture can enter the
        // cache.
        for (int i = 1; i < names.size(); ++i)
            QCOMPARE(store.image(names[i]).isNull(), i <= beyond);
    }

    void clearingTheKeyEmptiesTheCache()
    {
        ImageStore store(m_images);
        const QString name = store.importImage(source(QStringLiteral("a.png"), encode(filled(12, 12, Qt::red), "png")), false);
        QVERIFY(!store.image(name).isNull());
        // With the file gone only the cache can still answer.
        QVERIFY(QFile::remove(QDir(m_images).filePath(name)));
        // Setting or replacing a key keeps the cached pictures; clearing the key drops them all,
        // even this one, which was never sealed.
        store.setVaultKey(SecretKey::random());
        QVERIFY(!store.image(name).isNull());
        store.setVaultKey(SecretKey::random());
        QVERIFY(!store.image(name).isNull());
        store.setVaultKey(std::nullopt);
        QVERIFY(store.image(name).isNull());
    }
};

// Runs with a core application, so the tests need no display. The moc include after it is required
// because the class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(TestImageStore)
#include "test_image_store.moc"
