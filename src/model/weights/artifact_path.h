// Resolving files named inside a model directory.
//
// A file must resolve to a regular file inside the model root, or, when the root is a
// snapshot of the model hub's local cache (<repo>/snapshots/<40 hex>), be a symbolic link
// straight into <repo>/blobs/<40 or 64 hex>. Nothing else is accepted, so a manifest cannot
// make the engine read files outside the pack.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "base/text.h"

namespace zo::model {

// The canonical path of root/relative, or the OS error of canonicalising it, or an
// invalid-argument error (EINVAL) "artifact file {} escapes root {} or is not a regular file".
// `canonical_root` is std::filesystem::canonical(root), computed once by the caller.
base::Result<std::filesystem::path, base::OsError> resolve_file(const std::filesystem::path& root,
                                                                const std::filesystem::path& canonical_root,
                                                                const std::filesystem::path& relative);

// True when the last component is 40 or 64 characters of 0-9 and a-f.
bool hex_name(const std::filesystem::path& path);

}  // namespace zo::model
