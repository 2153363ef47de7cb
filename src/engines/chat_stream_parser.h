#pragma once

#include <QByteArray>
#include <QString>

// Reads the body of a streamed chat completion: "data: " lines carrying JSON chunks, ended by
// "data: [DONE]". Bytes are collected until a line is complete, so a character split across two
// network reads is decoded whole. Lines end at "\n" or "\r\n".
class ChatStreamParser {
public:
    enum class Line { skipped, token, done };

    // The longest line accepted, without its line break. A real server's lines are a few hundred
    // bytes; the bound keeps a server that never ends a line from filling memory.
    static constexpr qsizetype maxLineBytes = 8 * 1024 * 1024;

    // Adds bytes of the body. Once a line, ended or not, is longer than maxLineBytes, it and
    // everything after it is dropped: the complete lines before it can still be taken, then
    // hasLine() throws InferenceEngine::EngineError::invalidServerResponse.
    void append(const QByteArray &bytes);
    // The body has ended: a last line without a line break counts as complete.
    void finish();
    // Whether a complete line waits; throws the invalid-response error when none does and a line
    // was too long.
    bool hasLine() const;
    // The next complete line, without its line break; empty when there is none.
    QByteArray takeLine();

    // What one line means. For a token, `token` receives the chunk's text (possibly empty).
    // Anything but a "data: " line, JSON that does not parse or a chunk of another shape is skipped.
    static Line parse(const QByteArray &line, QString &token);

private:
    QByteArray m_buffer;
    qsizetype m_start = 0; // where the next line begins
    qsizetype m_open = 0;  // where the line not yet ended begins: every line before it is complete
    bool m_finished = false;
    bool m_overflowed = false;
};
