// Folder helpers of the archive: create one folder under the folder lock, and
// join a name onto a path of bounded length.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

inline constexpr size_t kMaxPathChars = 2000;

// Creates `folder` (or `folder`/`sub` when sub is not empty), one level, unless
// it already is a folder. Returns 0, or -1 when `folder` is empty or cannot be
// made (a full disk, no inodes left, a file in the way): the caller then skips
// what it would have stored there. The first failure for a folder writes one
// line to stderr; the first failure of the run also shows the message box.
// The process goes on; only start-up may decide to end it.
[[nodiscard]] int EnsureFolder(std::string_view folder, std::string_view sub = {});
// Appends "/" and `name` to *path. A result over kMaxPathChars shows the
// message box and fails, *path unchanged; the caller skips what it would have
// stored there. Callers that join request text check PathPartFits first.
Status AppendPathPart(std::string* path, std::string_view name);
// True when AppendPathPart(path, name) would stay within kMaxPathChars.
[[nodiscard]] bool PathPartFits(std::string_view path, std::string_view name);
