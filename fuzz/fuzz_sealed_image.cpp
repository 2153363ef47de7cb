// Image files as found in the images folder, under a fixed vault key. Any file either opens or
// is refused with CryptoError, decodes or gives a null image, and never stops the size estimate;
// a file that opens gives the same bytes after it is sealed and after it is opened again.

#include "fuzz/fuzz_environment.h"
#include "storage/crypto.h"
#include "storage/image_store.h"

#include <QDir>
#include <QFile>

#include <memory>

namespace {

const QString name = QStringLiteral("0F0F0F0F-1234-4ABC-8DEF-0123456789AB.jpg");
std::unique_ptr<ImageStore> store;

QByteArray fileBytes()
{
    QFile file(QDir(store->directory()).filePath(name));
    if (!file.open(QIODevice::ReadOnly))
        FuzzEnvironment::fail("the image file is gone");
    return file.readAll();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzEnvironment::start(FuzzEnvironment::Application::gui);
    store = std::make_unique<ImageStore>(FuzzEnvironment::newFolder(QStringLiteral("Images")));
    store->setVaultKey(FuzzEnvironment::fixedKey());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input = FuzzEnvironment::bytes(data, size);
    FuzzEnvironment::writeFile(QDir(store->directory()).filePath(name), input);

    std::optional<QByteArray> opened;
    try {
        opened = store->data(name);
    } catch (const CryptoError &) {
        // Marked as sealed, but no box under the key.
    }
    (void)store->image(name);
    (void)store->estimatedTokens(name);

    if (opened) {
        store->match({name}, {});
        if (!fileBytes().startsWith(ImageStore::sealedMarker()))
            FuzzEnvironment::fail("sealing left the file open");
        if (store->data(name) != *opened)
            FuzzEnvironment::fail("a sealed file opened to other bytes");
        store->match({}, {name});
        if (fileBytes() != *opened)
            FuzzEnvironment::fail("a file sealed and opened again holds other bytes");
    }
    // Also drops the decoded image, so the next input is decoded afresh.
    store->remove(name);
    return 0;
}
