// Whole-file reads and crash-safe writes.
//
// write_file_atomic never leaves a partly written file under the final name: the bytes go to a
// new temporary file in the same directory (created exclusively, so concurrent writers never
// share one), are flushed to disk, and the temporary is renamed over the final name; the
// directory is then synced so the rename itself survives a crash. On any failure the temporary
// is removed and the final name keeps its previous content (or stays absent).
//
// Errors are OsError values whose text reads like "No such file or directory (os error 2)";
// callers add the path and the operation to their own messages.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text.h"

namespace zo::base {

Result<std::string, OsError> read_file(const std::string& path);

// New files get mode 0666 minus the umask.
Result<void, OsError> write_file_atomic(const std::string& path, std::string_view bytes);

// write_file_atomic with the temporary names of this call numbered from 0 (".NAME.tmp.PID.0",
// ".NAME.tmp.PID.1", ...), at most `attempts` of them tried; a name already taken (a
// concurrent writer, a leftover of a killed one) is skipped. When every one is taken the error
// is EEXIST.
Result<void, OsError> write_file_atomic_numbered(const std::string& path, std::string_view bytes, int attempts);

// Ignores SIGPIPE process-wide, so a write to a closed pipe or socket fails with EPIPE instead
// of killing the process. Every program calls this first thing in main().
void ignore_sigpipe();

}  // namespace zo::base
