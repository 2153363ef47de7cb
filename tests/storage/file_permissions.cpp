/*
 * Takes the capabilities that bypass file modes out of the calling thread's effective set when an
 * object is made, and puts the saved set back when it is destroyed.
 */
#include "file_permissions.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// These capability numbers are all below 32, so their bits sit in data[0]; data[1] is written back
// as read.
constexpr unsigned overrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

bool readCaps(__user_cap_data_struct (&data)[2])
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
}

bool writeCaps(__user_cap_data_struct (&data)[2])
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
}

} // namespace

FilePermissionsEnforced::FilePermissionsEnforced()
{
    __user_cap_data_struct data[2] = {};
    if (!readCaps(data))
        return;
    m_saved = data[0].effective;
    if ((m_saved & overrides) == 0) {
        m_active = true;
        return;
    }
    data[0].effective &= ~overrides;
    if (!writeCaps(data))
        return;
    m_dropped = true;
    m_active = true;
}

FilePermissionsEnforced::~FilePermissionsEnforced()
{
    // The permitted set was left alone, which is what lets the effective bits be raised again.
    if (!m_dropped)
        return;
    __user_cap_data_struct data[2] = {};
    if (readCaps(data)) {
        data[0].effective = m_saved;
        writeCaps(data);
    }
}
