#include "engines/speech_engine.h"

#include "engines/wav_writer.h"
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

} // namespace

SpeechError::SpeechError(Kind kind, const char *message) : Error(QString::fromUtf8(message)), m_kind(kind) {}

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
    m_synthesizer = new QTextToSpeech(this);
    m_defaultLocale = m_synthesizer->locale();
    m_defaultVoice = m_synthesizer->voice();

    // The synthesizer lists only the voices of its current locale, so walk every locale once.
    QList<Voice> voices;
    QSet<QString> seen;
    for (const QLocale &locale : m_synthesizer->availableLocales()) {
        m_synthesizer->setLocale(locale);
        for (const QVoice &voice : m_synthesizer->availableVoices()) {
            Voice v{voiceIdentifier(locale, voice.name()), voice.name(), QString(), locale, voice};
            v.language = locale.name().replace(QLatin1Char('_'), QLatin1Char('-'));
            if (seen.contains(v.id))
                continue;
            seen.insert(v.id);
            voices.append(v);
        }
    }
    m_synthesizer->setLocale(m_defaultLocale);
    m_synthesizer->setVoice(m_defaultVoice);
    sortVoices(voices);
    m_availableVoices = voices;
}

SpeechEngine::~SpeechEngine()
{
    tv::destroyTasksOf(this);
    discardRecording();
    m_synthesizer->stop(QTextToSpeech::BoundaryHint::Immediate);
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

    QProcess process;
    process.setProgram(program);
    process.setArguments({QStringLiteral("-m"), model, QStringLiteral("-f"), wav, QStringLiteral("-l"), QStringLiteral("auto"),
                          QStringLiteral("-otxt"), QStringLiteral("-of"), base, QStringLiteral("-np")});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();
    if (process.state() == QProcess::NotRunning)
        throw Error(process.errorString());
    while (process.state() != QProcess::NotRunning) {
        const int fired = co_await tv::nextSignal(&process, &QProcess::finished, &QProcess::errorOccurred);
        if (fired == 1 && process.error() == QProcess::FailedToStart)
            throw Error(process.errorString());
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw SpeechError::transcriptionFailed();

    QFile file(transcript);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(file.errorString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw Error(file.errorString());
    co_return QString::fromUtf8(bytes).trimmed();
}

void SpeechEngine::speak(const QString &text)
{
    m_synthesizer->stop(QTextToSpeech::BoundaryHint::Immediate);
    const auto match = std::find_if(m_availableVoices.cbegin(), m_availableVoices.cend(),
                                    [this](const Voice &v) { return !m_voiceID.isEmpty() && v.id == m_voiceID; });
    const QLocale locale = match != m_availableVoices.cend() ? match->locale : m_defaultLocale;
    const QVoice voice = match != m_availableVoices.cend() ? match->voice : m_defaultVoice;
    if (m_synthesizer->locale() != locale)
        m_synthesizer->setLocale(locale);
    if (!(m_synthesizer->voice() == voice))
        m_synthesizer->setVoice(voice);
    m_synthesizer->say(text);
}

void SpeechEngine::stopSpeaking()
{
    m_synthesizer->stop(QTextToSpeech::BoundaryHint::Immediate);
}
