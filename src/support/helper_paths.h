#pragma once

#include <QString>

// Where the helper programs (llama-server, whisper-cli, TolvaneCartridgeRunner) are found:
// the folder libexec/tolvane beside the folder of the running executable, then PATH.
namespace HelperPaths {

// <folder of the executable>/../libexec/tolvane, whether or not it exists.
QString helperDirectory();

// Absolute path of an executable helper named `name` in helperDirectory(), else (when
// `searchPath` is true) on PATH; "" when there is none.
QString find(const QString &name, bool searchPath = true);

} // namespace HelperPaths
