#include "platform/peer_process.h"

#include <QtTest>

#include <csignal>

PeerProcess::PeerProcess(const QStringList &arguments, const QString &workingDirectory,
                         const QProcessEnvironment &environment)
{
    m_process.setProcessEnvironment(environment);
    if (!workingDirectory.isEmpty())
        m_process.setWorkingDirectory(workingDirectory);
    m_process.start(QStringLiteral(TOLVANE_PLATFORM_PEER), arguments);
}

PeerProcess::~PeerProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool PeerProcess::waitForLine(const QString &line, int timeoutMs)
{
    return QTest::qWaitFor([&] { return lines().contains(line) || m_process.state() == QProcess::NotRunning; }, timeoutMs)
        && lines().contains(line);
}

bool PeerProcess::waitForExit(int timeoutMs)
{
    return QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
}

QStringList PeerProcess::lines()
{
    m_output += m_process.readAllStandardOutput();
    QStringList result = QString::fromUtf8(m_output).split(QLatin1Char('\n'));
    result.removeLast(); // the line being written, or the empty one after the last line feed
    return result;
}

QString PeerProcess::standardError()
{
    return QString::fromUtf8(m_process.readAllStandardError());
}

void PeerProcess::sendSignal(int signal)
{
    ::kill(pid_t(m_process.processId()), signal);
}

QProcess &PeerProcess::process()
{
    return m_process;
}
