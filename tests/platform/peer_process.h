#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// single_instance_peer started as a child of the test, its standard output gathered line by line.
// The waits keep the test's event loop running, so a primary living in the test process answers
// meanwhile. A peer still running at destruction is killed.
class PeerProcess {
public:
    // Starts the peer with `arguments`, in `workingDirectory` when one is given, with
    // `environment` (the test's own by default).
    explicit PeerProcess(const QStringList &arguments, const QString &workingDirectory = QString(),
                         const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
    ~PeerProcess();

    // Whether the peer printed `line` (a whole line) within `timeoutMs`.
    bool waitForLine(const QString &line, int timeoutMs = 10000);
    // Whether the peer ended within `timeoutMs`.
    bool waitForExit(int timeoutMs = 10000);
    // The whole lines it printed so far.
    QStringList lines();
    QString standardError();
    void sendSignal(int signal);
    QProcess &process();

private:
    QProcess m_process;
    QByteArray m_output;
};
