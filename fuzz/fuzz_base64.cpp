// The strict Base64 decoder: whatever it accepts is the one canonical encoding of what it
// decodes to, and it accepts the canonical encoding of any bytes.

#include "fuzz/fuzz_environment.h"
#include "storage/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input = FuzzEnvironment::bytes(data, size);
    if (const std::optional<QByteArray> decoded = Crypto::fromBase64Strict(input)) {
        if (decoded->toBase64() != input)
            FuzzEnvironment::fail("accepted a text that is not the canonical encoding of what it decodes to");
    }
    const std::optional<QByteArray> again = Crypto::fromBase64Strict(input.toBase64());
    if (!again || *again != input)
        FuzzEnvironment::fail("refused or changed the canonical encoding of the input's bytes");
    return 0;
}
