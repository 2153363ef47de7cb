// The streamed-reply reader. The first input byte chooses how the rest, the body, arrives: in
// reads of 1 to 64 bytes (its low six bits, plus one); 0xFF sends one line that never ends after
// it, for the first such input of a run.
// - However the body is cut into reads, the lines are those of the whole body split at "\n",
//   each without a "\r" before it, the last one counted once the body has ended.
// - Only a "data: " line means anything, and "[DONE]" only as the whole data.
// - A line that never ends is not held without a bound: the reader either refuses it (throws)
//   or keeps memory far below what it has been sent.

#include "engines/chat_stream_parser.h"
#include "fuzz/fuzz_environment.h"
#include "support/error.h"

#include <QByteArrayList>

#include <sanitizer/allocator_interface.h>

namespace {

constexpr qsizetype endlessReadBytes = 1 << 20;
constexpr int endlessReads = 256;        // 256 MiB sent in all
constexpr size_t heldLimit = 64u << 20;  // far above any line cap, far below what is sent

QList<QByteArray> expectedLines(const QByteArray &body)
{
    QList<QByteArray> lines = body.split('\n');
    const QByteArray last = lines.takeLast();
    if (!last.isEmpty())
        lines.append(last);
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    return lines;
}

void checkMeaning(const QByteArray &line)
{
    QString token;
    switch (ChatStreamParser::parse(line, token)) {
    case ChatStreamParser::Line::skipped:
        break;
    case ChatStreamParser::Line::done:
        if (line != "data: [DONE]")
            FuzzEnvironment::fail("a line other than \"data: [DONE]\" ended the stream");
        break;
    case ChatStreamParser::Line::token:
        if (!line.startsWith("data: "))
            FuzzEnvironment::fail("a line without \"data: \" gave a token");
        break;
    }
}

void drain(ChatStreamParser &parser, QList<QByteArray> &lines)
{
    while (parser.hasLine()) {
        const QByteArray line = parser.takeLine();
        checkMeaning(line);
        lines.append(line);
    }
}

// Sends one line of `endlessReads` reads without a line break after the body.
void sendEndlessLine(ChatStreamParser &parser)
{
    const QByteArray read(endlessReadBytes, 'x');
    QList<QByteArray> ignored;
    const size_t before = __sanitizer_get_current_allocated_bytes();
    try {
        for (int i = 0; i < endlessReads; ++i) {
            parser.append(read);
            drain(parser, ignored);
            ignored.clear();
            if (__sanitizer_get_current_allocated_bytes() > before + heldLimit)
                FuzzEnvironment::fail("the reader holds a line that never ends without a bound");
        }
    } catch (const Error &) {
        // Refused: what a reader with a bound on one line does.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const qsizetype readSize = (data[0] & 0x3f) + 1;
    const bool endless = data[0] == 0xFF;
    const QByteArray body = FuzzEnvironment::bytes(data + 1, size - 1);

    ChatStreamParser parser;
    QList<QByteArray> lines;
    for (qsizetype at = 0; at < body.size(); at += readSize) {
        parser.append(body.mid(at, readSize));
        drain(parser, lines);
    }
    if (endless) {
        // Once per run: it costs tens of milliseconds, and the fuzzer would make most inputs
        // long lines from the seed that is one.
        static bool sent = false;
        if (!sent)
            sendEndlessLine(parser);
        sent = true;
        return 0;
    }
    parser.finish();
    drain(parser, lines);
    if (lines != expectedLines(body))
        FuzzEnvironment::fail("the lines read differ from the body split at its line breaks");
    return 0;
}
