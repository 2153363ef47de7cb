// The stored vault record: any text that reads as a record reads back the same from the JSON
// the record writes.

#include "fuzz/fuzz_environment.h"
#include "storage/vault.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::optional<VaultRecord> record = VaultRecord::fromJSON(FuzzEnvironment::bytes(data, size));
    if (!record)
        return 0;
    const std::optional<VaultRecord> again = VaultRecord::fromJSON(record->toJSON());
    if (!again)
        FuzzEnvironment::fail("the JSON a record writes does not read as a record");
    if (!(*again == *record))
        FuzzEnvironment::fail("a record read back from its own JSON differs");
    return 0;
}
