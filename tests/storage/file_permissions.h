#pragma once

// While one of these lives, the calling thread is held to file permissions even when the tests
// run as root (CI containers do): the capabilities that override them are taken out of the
// thread's effective set and put back afterwards. Nothing happens for an ordinary user.
class FilePermissionsEnforced {
public:
    FilePermissionsEnforced();
    ~FilePermissionsEnforced();
    FilePermissionsEnforced(const FilePermissionsEnforced &) = delete;
    FilePermissionsEnforced &operator=(const FilePermissionsEnforced &) = delete;

    // False when permissions could not be made to apply (a test then skips).
    bool active() const { return m_active; }

private:
    bool m_active = false;
    bool m_dropped = false;
    unsigned m_saved = 0;
};
