// Sealed values of the store under a fixed key. Any stored text either reveals or is refused
// with CryptoError; any text sealed reveals as itself; an open value is never changed.

#include "fuzz/fuzz_environment.h"
#include "storage/crypto.h"
#include "storage/database.h"

#include <memory>

namespace {

std::unique_ptr<Database> database;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzEnvironment::start(FuzzEnvironment::Application::core);
    database = std::make_unique<Database>(FuzzEnvironment::scratchFolder());
    database->setVaultKey(FuzzEnvironment::fixedKey());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(FuzzEnvironment::bytes(data, size));
    try {
        (void)database->reveal(text, true);
    } catch (const CryptoError &) {
        // A box that does not open under the key.
    }
    if (database->reveal(database->seal(text, true), true) != text)
        FuzzEnvironment::fail("a sealed text revealed as another text");
    if (database->seal(text, false) != text || database->reveal(text, false) != text)
        FuzzEnvironment::fail("an open value was changed");
    return 0;
}
