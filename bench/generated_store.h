#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>

// What the benchmarks that fill a large store share: rows go in through SQLite directly (indexed by
// the triggers the schema installs), and message bodies come from one small vocabulary.

// Ends the program with SQLite's message when `rc` is a failure (anything but OK, DONE or ROW).
inline void checkSqlite(sqlite3 *db, int rc, const char *what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// A message body of 10 to 59 words, each followed by a space, drawn with `random`; the same seed
// gives the same bodies in every benchmark.
inline std::string randomMessageBody(std::mt19937 &random)
{
    static const char *const words[] = {"the", "model", "river", "answer", "quiet", "garden", "kettle", "window",
                                        "summary", "folder", "bright", "slowly", "under", "letter", "station",
                                        "morning", "number", "table", "yellow", "travel"};
    std::string body;
    const int length = 10 + int(random() % 50);
    for (int w = 0; w < length; ++w) {
        body += words[random() % std::size(words)];
        body += ' ';
    }
    return body;
}
