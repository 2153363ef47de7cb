// Importing an attached image from a file holding the input's bytes. An import either ends in
// ImageError or stores a JPEG whose longest side is 1 to 1024 pixels, in the proportions of the
// picture a plain reader decodes from the same bytes; it never reads another file, so it never
// waits on one: the scratch folder holds a FIFO named pipe.png that any read of it would block on.

#include "fuzz/fuzz_environment.h"
#include "storage/image_store.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <cmath>
#include <memory>

#include <sys/stat.h>

namespace {

std::unique_ptr<ImageStore> store;
QString inputPath;

// The size the picture has once upright, as a plain reader decodes it; invalid when it cannot.
QSize plainSize(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    return reader.read().size();
}

// Within a pixel, on each side, of the plain size scaled to a longest side of at most 1024 (the
// two sides are rounded on their own).
bool proportional(QSize stored, QSize plain)
{
    const int longest = std::max(plain.width(), plain.height());
    const double scale = longest > 1024 ? 1024.0 / longest : 1.0;
    return std::abs(stored.width() - plain.width() * scale) <= 1.0
        && std::abs(stored.height() - plain.height() * scale) <= 1.0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzEnvironment::start(FuzzEnvironment::Application::gui);
    store = std::make_unique<ImageStore>(FuzzEnvironment::newFolder(QStringLiteral("Images")));
    inputPath = FuzzEnvironment::scratchFolder() + QStringLiteral("/input");
    const QByteArray pipe = QFile::encodeName(FuzzEnvironment::scratchFolder() + QStringLiteral("/pipe.png"));
    if (mkfifo(pipe.constData(), 0600) != 0)
        FuzzEnvironment::fail("cannot create the FIFO in the scratch folder");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input = FuzzEnvironment::bytes(data, size);
    FuzzEnvironment::writeFile(inputPath, input);
    QString name;
    try {
        name = store->importImage(inputPath, false);
    } catch (const ImageStore::ImageError &) {
        return 0;
    }
    const QImage stored = QImage::fromData(store->data(name), "JPEG");
    store->remove(name);
    if (stored.isNull())
        FuzzEnvironment::fail("an imported image is not stored as a JPEG");
    const int longest = std::max(stored.width(), stored.height());
    if (std::min(stored.width(), stored.height()) < 1 || longest > 1024)
        FuzzEnvironment::fail("an imported image is not stored with its longest side at 1 to 1024 pixels");
    if (const QSize plain = plainSize(input); plain.isValid() && !proportional(stored.size(), plain))
        FuzzEnvironment::fail("an imported image is not stored in the proportions of the picture");
    return 0;
}
