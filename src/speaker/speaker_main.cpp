// TolvaneSpeaker: speaks the UTF-8 text on standard input with the voice whose id is the only
// argument (the default voice when it is absent or names no installed voice), then exits.
// It first prints the id of the voice it speaks with on a line of its own. Exit status 0 when
// the text was spoken, 1 when the text-to-speech engine failed. Ending the process is the way
// to silence it.

#include "engines/speech_engine.h"

#include <QCoreApplication>
#include <QFile>
#include <QTextToSpeech>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString wanted = args.size() > 1 ? args.at(1) : QString();

    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly))
        return 1;
    const QString text = QString::fromUtf8(input.readAll());

    QTextToSpeech tts;
    if (tts.state() == QTextToSpeech::Error)
        return 1;
    const QList<SpeechEngine::Voice> voices = SpeechEngine::installedVoices(tts);
    if (const SpeechEngine::Voice *voice = SpeechEngine::findVoice(voices, wanted)) {
        if (tts.locale() != voice->locale)
            tts.setLocale(voice->locale);
        tts.setVoice(voice->voice);
    }
    std::printf("%s\n", qPrintable(SpeechEngine::voiceIdentifier(tts.locale(), tts.voice().name())));
    std::fflush(stdout);
    if (text.trimmed().isEmpty())
        return 0;

    bool started = false;
    QObject::connect(&tts, &QTextToSpeech::stateChanged, &app, [&](QTextToSpeech::State state) {
        if (state == QTextToSpeech::Speaking) {
            started = true;
        } else if (state == QTextToSpeech::Ready && started) {
            app.exit(0);
        } else if (state == QTextToSpeech::Error) {
            app.exit(1);
        }
    });
    // An engine that never starts would otherwise leave this process waiting for good.
    QTimer::singleShot(60000, &app, [&] {
        if (!started)
            app.exit(1);
    });
    tts.say(text);
    return app.exec();
}
