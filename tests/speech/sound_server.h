#pragma once

#include <string>

// A private PulseAudio daemon for recording and speech tests: a null source (silence at any
// rate) and a null sink, reachable only through a socket in a fresh runtime folder of mode 0700,
// and this process pointed at it. It must start before QtMultimedia initialises, so tests use
// SOUND_TEST_MAIN below instead of QTEST_GUILESS_MAIN.
class SoundServer {
public:
    enum class Mode {
        running, // a daemon with one input device
        absent,  // no daemon, and none may be spawned: the process sees no audio device at all
    };

    ~SoundServer();
    // False with `why` set when the daemon cannot be started.
    bool start(Mode mode, std::string &why);
    void stop();

private:
    std::string m_dir;
    std::string m_program;
    bool m_running = false;
};

#define SOUND_TEST_MAIN(TestObject, mode)                                                         \
    int main(int argc, char *argv[])                                                              \
    {                                                                                             \
        SoundServer sound;                                                                        \
        std::string why;                                                                          \
        if (!sound.start(mode, why)) {                                                            \
            std::fprintf(stderr, "FAIL: no private sound server: %s\n", why.c_str());             \
            return 1;                                                                             \
        }                                                                                         \
        QCoreApplication app(argc, argv);                                                         \
        TestObject test;                                                                          \
        QTEST_SET_MAIN_SOURCE_PATH                                                                \
        const int rc = QTest::qExec(&test, argc, argv);                                           \
        sound.stop();                                                                             \
        return rc;                                                                                \
    }
