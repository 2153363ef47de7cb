#include "speech/sound_server.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

std::string findProgram(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    dirs += ":/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return {};
}

// Runs a program with the current environment plus HOME set to `home` (the daemon keeps its
// cookie and state there, not in the real home); returns its exit status, -1 when it did not run.
int run(const std::vector<std::string> &args, const std::string &home)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        if (std::strncmp(*e, "HOME=", 5) != 0)
            env.emplace_back(*e);
    }
    env.push_back("HOME=" + home);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args.front().c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

SoundServer::~SoundServer()
{
    stop();
}

bool SoundServer::start(Mode mode, std::string &why)
{
    char pattern[] = "/tmp/tolvane-sound-XXXXXX";
    if (!::mkdtemp(pattern)) {
        why = std::strerror(errno);
        return false;
    }
    m_dir = pattern;
    ::chmod(m_dir.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);

    if (mode == Mode::absent) {
        // A client would otherwise try the user's usual server or spawn one of its own.
        const std::string config = m_dir + "/client.conf";
        std::ofstream(config) << "autospawn = no\n";
        ::setenv("PULSE_CLIENTCONFIG", config.c_str(), 1);
        ::setenv("PULSE_SERVER", ("unix:" + m_dir + "/no-server").c_str(), 1);
        return true;
    }

    m_program = findProgram("pulseaudio");
    if (m_program.empty()) {
        why = "pulseaudio is not installed (scripts/setup installs it)";
        return false;
    }
    // As root the daemon warns that it is meant for user sessions but runs; --system is not
    // wanted, it would serve every user of the machine. A test that crashes never stops it, so it
    // also ends by itself once no client has been connected for a while.
    const int rc = run({m_program, "--daemonize=yes", "--exit-idle-time=30", "-n", "--use-pid-file=yes",
                        "--load=module-null-source source_name=mic", "--load=module-null-sink sink_name=spk",
                        "--load=module-native-protocol-unix auth-anonymous=1"},
                       m_dir);
    if (rc != 0) {
        why = "pulseaudio did not start (exit status " + std::to_string(rc) + ")";
        return false;
    }
    m_running = true;
    ::setenv("PULSE_SERVER", ("unix:" + m_dir + "/pulse/native").c_str(), 1);
    return true;
}

void SoundServer::stop()
{
    if (m_running) {
        run({m_program, "--kill"}, m_dir);
        m_running = false;
        // The daemon removes its pid file as it exits; give it a few seconds.
        const std::string pid = m_dir + "/pulse/pid";
        for (int i = 0; i < 100 && ::access(pid.c_str(), F_OK) == 0; ++i)
            ::usleep(50000);
    }
    if (!m_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
        m_dir.clear();
    }
}
