#include "platform/desktop_services.h"

#include "platform/desktop_services_linux.h"

namespace {

DesktopServices *testServices = nullptr;

} // namespace

DesktopServices::~DesktopServices() = default;

std::unique_ptr<DesktopServices> DesktopServices::platform()
{
    return std::make_unique<DesktopServicesLinux>();
}

DesktopServices &DesktopServices::current()
{
    if (testServices)
        return *testServices;
    // Created on the first use, on the main thread, and kept to the end of the process.
    static const std::unique_ptr<DesktopServices> services = platform();
    return *services;
}

void DesktopServices::setCurrentForTesting(DesktopServices *services)
{
    testServices = services;
}
