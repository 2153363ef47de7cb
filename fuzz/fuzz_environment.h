#pragma once

#include "storage/secret_key.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

// What the fuzz targets share. Every function is called from libFuzzer's thread (the main
// thread); a target calls start() from LLVMFuzzerInitialize before anything else.
namespace FuzzEnvironment {

enum class Application { core, gui };

// Creates the Qt application object once (the GUI one on the offscreen platform, for targets
// that decode and paint images) and a scratch folder; the data folders point into it, so no
// target touches the data of the person running it.
void start(Application kind);

// A folder of this process's own under the temporary folder, removed at a normal exit.
const QString &scratchFolder();
// A new folder of that name in the scratch folder; aborts when it cannot be made.
QString newFolder(const QString &name);

// A fixed vault key (the bytes 0 to 31): a run can be repeated from its inputs alone.
SecretKey fixedKey();

// A copy of libFuzzer's input (an ordinary array, terminated as Qt's own are).
QByteArray bytes(const std::uint8_t *data, std::size_t size);

// Writes the bytes to the file, replacing it; aborts when that fails.
void writeFile(const QString &path, const QByteArray &bytes);

// Reports a broken promise and aborts, which libFuzzer records as a crash with the input.
[[noreturn]] void fail(const char *what);

} // namespace FuzzEnvironment
