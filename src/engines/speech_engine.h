#pragma once

#include "support/error.h"
#include "support/task.h"

#include <QList>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <QVoice>

#include <memory>

class QAudioSource;
class QTextToSpeech;
class WavWriter;

class SpeechError : public Error {
public:
    enum class Kind { microphoneDenied, recordingFailed, missingRuntime, transcriptionFailed };

    static SpeechError microphoneDenied();
    static SpeechError recordingFailed();
    static SpeechError missingRuntime();
    static SpeechError transcriptionFailed();

    Kind kind() const { return m_kind; }
    bool operator==(const SpeechError &other) const { return m_kind == other.m_kind; }

private:
    SpeechError(Kind kind, const char *message);
    Kind m_kind;
};

// Dictation (microphone to WAV, transcribed by whisper-cli) and spoken replies. Lives on the
// main thread; its waits suspend without blocking it.
class SpeechEngine : public QObject {
    Q_OBJECT
public:
    // One installed voice. `id` is "<language>/<name>" with the language as "xx-YY", which
    // stays the same from run to run as long as the voice is installed.
    struct Voice {
        QString id;
        QString name;
        QString language;
        QLocale locale;
        QVoice voice;
    };

    // Recording format handed to the audio source.
    static constexpr int sampleRate = 16000;
    static constexpr int channelCount = 1;

    explicit SpeechEngine(QObject *parent = nullptr);
    ~SpeechEngine() override;

    // Starts recording the default input device to a new WAV file in the private folder.
    // Throws recordingFailed when there is no input device or it does not start.
    tv::Task<void> startRecording();
    // Stops the recording, transcribes it with the whisper model file `model` and returns the
    // trimmed text. The recording and the transcript are deleted whatever the outcome.
    tv::Task<QString> stopAndTranscribe(QString model);
    bool isRecording() const { return !m_recordingPath.isEmpty(); }

    // Speaks `text` at once with the voice `voiceID` names (the default voice when it names
    // none), cutting off anything still being spoken.
    void speak(const QString &text);
    // Silences the synthesizer at once.
    void stopSpeaking();

    QString voiceID() const { return m_voiceID; }
    void setVoiceID(const QString &id) { m_voiceID = id; }
    // Installed voices of every available locale, sorted by language, then name.
    const QList<Voice> &availableVoices() const { return m_availableVoices; }
    QTextToSpeech *synthesizer() const { return m_synthesizer; }

    // The private folder (mode 0700) that holds recordings and transcripts while they exist.
    QString temporaryDirectory() const { return m_temporary.path(); }

    static QString voiceIdentifier(const QLocale &locale, const QString &name);
    // Sorts by language, then name, both compared by character code; stable.
    static void sortVoices(QList<Voice> &voices);

private:
    void discardRecording();

    std::unique_ptr<QAudioSource> m_recorder;
    std::unique_ptr<WavWriter> m_writer;
    QTextToSpeech *m_synthesizer = nullptr;
    QString m_recordingPath;
    QString m_voiceID;
    QList<Voice> m_availableVoices;
    QLocale m_defaultLocale;
    QVoice m_defaultVoice;
    QTemporaryDir m_temporary;
};
