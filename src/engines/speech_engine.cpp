#include "engines/speech_engine.h"

#include "engines/wav_writer.h"
#include "support/child_process.h"
#include "support/helper_paths.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QDir>
#include <QFile>
#include <QMediaDevices>
#include <QProcess>
#include <QTextToSpeech>
#include <QUuid>

#include <algorithm>

#include <sys/stat.h>

namespace {

// Deletes a file when the scope ends, whichever way it ends; failures are of no interest.
class FileGuard {
public:
    explicit FileGuard(QString path) : m_path(std::move(path)) {}
    FileGuard(const FileGuard &) = delete;
    FileGuard &operator=(const FileGuard &) = delete;
    ~FileGuard() { QFile::remove(m_path); }

private:
    QString m_path;
};

QString freshName()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

struct TranscriberRun {
    QString launchError; // the system's reason when the program did not start
    bool succeeded = false; // it exited normally with status 0
};

// Runs whisper-cli to its exit, blocking the calling worker thread. The child is started from
// this thread, which lives until the child has been reaped.
TranscriberRun runTranscriber(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // The transcript whisper-cli writes is for this user alone, like the recording.
    ChildProcess::prepare(process, []() noexcept { ::umask(077); });
    process.start();
    if (!process.waitForStarted(-1))
        return {process.errorString(), false};
    process.waitForFinished(-1);
    return {QString(), process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0};
}

} // namespace

SpeechError::SpeechError(Kind kind, const char *message) : KindedError(kind, QString::fromUtf8(message)) {}

SpeechError SpeechError::microphoneDenied()
{
    return SpeechError(Kind::microphoneDenied, "Microphone access is required for dictation");
}

SpeechError SpeechError::recordingFailed()
{
    return SpeechError(Kind::recordingFailed, "Could not start microphone recording");
}

SpeechError SpeechError::missingRuntime()
{
    return SpeechError(Kind::missingRuntime, "Missing local runtime: whisper-cli");
}

SpeechError SpeechError::transcriptionFailed()
{
    return SpeechError(Kind::transcriptionFailed, "Local transcription failed");
}

SpeechEngine::SpeechEngine(QObject *parent)
    : QObject(parent), m_temporary(QDir::tempPath() + QStringLiteral("/tolvane-speech-XXXXXX"))
{
    // Listing voices is safe in this process; only speaking runs in the helper.
    QTextToSpeech tts;
    m_availableVoices = installedVoices(tts);
}

SpeechEngine::~SpeechEngine()
{
    tv::destroyTasksOf(this);
    discardRecording();
    stopSpeaking();
}

QList<SpeechEngine::Voice> SpeechEngine::installedVoices(QTextToSpeech &tts)
{
    const QLocale defaultLocale = tts.locale();
    const QVoice defaultVoice = tts.voice();
    // The engine lists only the voices of its current locale, so walk every locale once.
    QList<Voice> voices;
    QSet<QString> seen;
    for (const QLocale &locale : tts.availableLocales()) {
        tts.setLocale(locale);
        for (const QVoice &voice : tts.availableVoices()) {
            Voice v{voiceIdentifier(locale, voice.name()), voice.name(), QString(), locale, voice};
            v.language = locale.name().replace(QLatin1Char('_'), QLatin1Char('-'));
            if (seen.contains(v.id))
                continue;
            seen.insert(v.id);
            voices.append(v);
        }
    }
    if (tts.locale() != defaultLocale)
        tts.setLocale(defaultLocale);
    tts.setVoice(defaultVoice);
    sortVoices(voices);
    return voices;
}

const SpeechEngine::Voice *SpeechEngine::findVoice(const QList<Voice> &voices, const QString &id)
{
    if (id.isEmpty())
        return nullptr;
    for (const Voice &v : voices) {
        if (v.id == id)
            return &v;
    }
    return nullptr;
}

QString SpeechEngine::voiceIdentifier(const QLocale &locale, const QString &name)
{
    return locale.name().replace(QLatin1Char('_'), QLatin1Char('-')) + QLatin1Char('/') + name;
}

void SpeechEngine::sortVoices(QList<Voice> &voices)
{
    std::stable_sort(voices.begin(), voices.end(), [](const Voice &a, const Voice &b) {
        const int language = QString::compare(a.language, b.language, Qt::CaseSensitive);
        if (language != 0)
            return language < 0;
        return QString::compare(a.name, b.name, Qt::CaseSensitive) < 0;
    });
}

void SpeechEngine::discardRecording()
{
    if (m_recorder)
        m_recorder->stop();
    m_recorder.reset();
    if (m_writer)
        m_writer->finish();
    m_writer.reset();
    if (!m_recordingPath.isEmpty())
        QFile::remove(m_recordingPath);
    m_recordingPath.clear();
}

tv::Task<void> SpeechEngine::startRecording()
{
    // Linux has no microphone permission to ask for: the device either opens or it does not.
    if (!m_temporary.isValid())
        throw Error(m_temporary.errorString());

    QAudioFormat format;
    format.setSampleRate(sampleRate);
    format.setChannelCount(channelCount);
    format.setSampleFormat(QAudioFormat::Int16);
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull() || !device.isFormatSupported(format))
        throw SpeechError::recordingFailed();

    const QString path = QDir(m_temporary.path()).absoluteFilePath(freshName() + QStringLiteral(".wav"));
    auto writer = std::make_unique<WavWriter>(path, sampleRate, channelCount);
    if (!writer->open()) {
        QFile::remove(path);
        throw Error(writer->errorString());
    }
    auto recorder = std::make_unique<QAudioSource>(device, format);
    recorder->start(writer.get());
    if (recorder->error() != QAudio::NoError || recorder->state() == QAudio::StoppedState) {
        recorder.reset();
        writer.reset();
        QFile::remove(path);
        throw SpeechError::recordingFailed();
    }

    // A recording still running here would be orphaned; the caller never does this, but its
    // file must not outlive it.
    discardRecording();
    m_recorder = std::move(recorder);
    m_writer = std::move(writer);
    m_recordingPath = path;
    co_return;
}

tv::Task<QString> SpeechEngine::stopAndTranscribe(QString model)
{
    if (m_recordingPath.isEmpty())
        throw SpeechError::recordingFailed();
    const QString wav = m_recordingPath;
    m_recorder->stop();
    m_recorder.reset();
    m_writer->finish();
    m_writer.reset();
    m_recordingPath.clear();
    FileGuard wavGuard(wav);

    const QString program = HelperPaths::find(QStringLiteral("whisper-cli"));
    if (program.isEmpty())
        throw SpeechError::missingRuntime();

    const QString base = QDir(m_temporary.path()).absoluteFilePath(freshName());
    const QString transcript = base + QStringLiteral(".txt");
    FileGuard transcriptGuard(transcript);

    const QStringList arguments{QStringLiteral("-m"), model, QStringLiteral("-f"), wav, QStringLiteral("-l"), QStringLiteral("auto"),
                                QStringLiteral("-otxt"), QStringLiteral("-of"), base, QStringLiteral("-np")};
    auto run = [program, arguments] { return runTranscriber(program, arguments); };
    // A cancellation does not end the wait: the transcriber runs to its exit, and only then are
    // its files removed and the text dropped.
    const TranscriberRun outcome = co_await tv::offThreadToEnd(run);
    tv::checkCancelled();
    if (!outcome.launchError.isEmpty())
        throw Error(outcome.launchError);
    if (!outcome.succeeded)
        throw SpeechError::transcriptionFailed();

    QFile file(transcript);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(file.errorString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw Error(file.errorString());
    // Decoded leniently: whisper-cli can split a multi-byte character between two segments, and
    // one torn character must not cost the user the whole dictation.
    co_return QString::fromUtf8(bytes).trimmed();
}

void SpeechEngine::speak(const QString &text)
{
    stopSpeaking();
    m_speakingVoiceID.clear();
    const QString program = HelperPaths::find(QStringLiteral("TolvaneSpeaker"), false);
    if (program.isEmpty() || text.isEmpty())
        return;
    auto *speaker = new QProcess(this);
    speaker->setProgram(program);
    if (!m_voiceID.isEmpty())
        speaker->setArguments({m_voiceID});
    speaker->setStandardErrorFile(QProcess::nullDevice());
    ChildProcess::prepare(*speaker);
    connect(speaker, &QProcess::readyReadStandardOutput, this, [this, speaker] {
        while (speaker->canReadLine()) {
            const QString line = QString::fromUtf8(speaker->readLine()).trimmed();
            if (speaker == m_speaker)
                m_speakingVoiceID = line;
        }
    });
    auto ended = [this, speaker] {
        if (speaker == m_speaker)
            m_speaker = nullptr;
        speaker->deleteLater();
    };
    connect(speaker, &QProcess::finished, this, ended);
    connect(speaker, &QProcess::errorOccurred, this, [speaker, ended](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            ended();
    });
    m_speaker = speaker;
    speaker->start();
    // The text goes over a pipe, not the command line, where every user could read it.
    speaker->write(text.toUtf8());
    speaker->closeWriteChannel();
}

void SpeechEngine::stopSpeaking()
{
    QProcess *speaker = m_speaker;
    m_speaker = nullptr;
    if (!speaker)
        return;
    speaker->disconnect(this);
    if (speaker->state() == QProcess::NotRunning) {
        speaker->deleteLater();
        return;
    }
    // Reaped in the background: the process dies at once, and nothing here waits for it (a
    // process still unreaped when the engine goes is waited for by its QProcess).
    connect(speaker, &QProcess::finished, speaker, &QObject::deleteLater);
    speaker->kill();
}
