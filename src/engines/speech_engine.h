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
class QProcess;
class QTextToSpeech;
class WavWriter;

enum class SpeechErrorKind { microphoneDenied, recordingFailed, missingRuntime, transcriptionFailed };

class SpeechError : public KindedError<SpeechErrorKind> {
public:
    static SpeechError microphoneDenied();
    static SpeechError recordingFailed();
    static SpeechError missingRuntime();
    static SpeechError transcriptionFailed();

private:
    SpeechError(Kind kind, const char *message);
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
    // whisper-cli is waited for on a worker thread, without a time limit. Cancelling the caller
    // does not stop it: the call still ends only at its exit, then with CancelledError.
    tv::Task<QString> stopAndTranscribe(QString model);
    bool isRecording() const { return !m_recordingPath.isEmpty(); }
    // Stops a recording in progress and deletes its file without transcribing it; nothing
    // happens without one.
    void discardRecording();

    // Speaks `text` at once with the voice `voiceID` names (the default voice when it names
    // none), cutting off anything still being spoken. Returns at once.
    //
    // The words are spoken by the helper program TolvaneSpeaker, one run per text, so that cutting
    // off is ending that process: the text-to-speech engine itself cannot be stopped safely while
    // it is still synthesising (the flite engine of Qt 6.4 frees its audio output under its own
    // worker thread and crashes the process).
    void speak(const QString &text);
    // Silences the speech at once.
    void stopSpeaking();
    bool isSpeaking() const { return m_speaker != nullptr; }
    // The id of the voice the current (or last) text is spoken with, as the speaker reported it
    // once it started; "" before that.
    QString speakingVoiceID() const { return m_speakingVoiceID; }

    QString voiceID() const { return m_voiceID; }
    void setVoiceID(const QString &id) { m_voiceID = id; }
    // Installed voices of every available locale, sorted by language, then name.
    const QList<Voice> &availableVoices() const { return m_availableVoices; }

    // Every voice `tts` offers in any of its locales, sorted; leaves `tts` at the locale and voice
    // it had.
    static QList<Voice> installedVoices(QTextToSpeech &tts);
    // The voice with this id, else none.
    static const Voice *findVoice(const QList<Voice> &voices, const QString &id);

    // The private folder (mode 0700) that holds recordings and transcripts while they exist.
    QString temporaryDirectory() const { return m_temporary.path(); }

    static QString voiceIdentifier(const QLocale &locale, const QString &name);
    // Sorts by language, then name, both compared by character code; stable.
    static void sortVoices(QList<Voice> &voices);

private:
    std::unique_ptr<QAudioSource> m_recorder;
    std::unique_ptr<WavWriter> m_writer;
    QProcess *m_speaker = nullptr;
    QString m_speakingVoiceID;
    QString m_recordingPath;
    QString m_voiceID;
    QList<Voice> m_availableVoices;
    QTemporaryDir m_temporary;
};
