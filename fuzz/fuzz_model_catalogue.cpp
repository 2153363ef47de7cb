// The catalogue look-ups by a stored id: an entry found by id has that id, and a projector
// found for a chat model is a vision entry.

#include "fuzz/fuzz_environment.h"
#include "storage/model_catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString id = QString::fromUtf8(FuzzEnvironment::bytes(data, size));
    if (const std::optional<ModelSpec> spec = ModelSpec::withID(id)) {
        if (spec->id != id)
            FuzzEnvironment::fail("withID() found an entry with another id");
        if (const std::optional<ModelSpec> projector = ModelSpec::projector(*spec);
            projector && projector->role != ModelSpec::Role::vision)
            FuzzEnvironment::fail("projector() of an entry found something that is not a vision entry");
    }
    if (const std::optional<ModelSpec> projector = ModelSpec::projector(id);
        projector && projector->role != ModelSpec::Role::vision)
        FuzzEnvironment::fail("projector() of an id found something that is not a vision entry");
    return 0;
}
