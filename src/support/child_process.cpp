#include "support/child_process.h"

#include <sys/resource.h>

namespace ChildProcess {

void disableCoreDumps() noexcept
{
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

} // namespace ChildProcess
