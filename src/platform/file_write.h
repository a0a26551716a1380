#pragma once

// Creating, replacing and appending to files whole: a new file that never replaces one, a file
// replaced so that a crash leaves the old or the new one, an append that leaves either the whole
// text or nothing, and the target that a write to a path at a symbolic link lands on. Errors
// carry only the operating system's message; callers put it into their own templates.

#include <functional>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "platform/result.h"

namespace telmir::platform {

// Where a write to `path` lands: `path` itself, or, when it is a symbolic link, the end of its
// chain of links (which need not exist yet). Relative link texts count from the link's own
// directory. Error: the system's text for too many levels of links.
Result<std::string> link_target(const std::string& path);

enum class NewFile { kCreated, kAlreadyThere };

// How `create_new_file` makes the file before it gets its name.
enum class NewFileWay {
  // An unnamed file linked into place where the system has them (Linux), otherwise a named one.
  kUnnamedWherePossible,
  // A temporary file named after the target, linked into place, then removed.
  kNamedTemporary,
};

// Called with a path that reaches the new file once it is complete and flushed, before the
// file gets its name.
using BeforeLink = std::function<void(const std::string& reach_path)>;

// Writes `bytes` to a new file at `path` (at its link target when `path` is a symbolic link),
// never replacing a file there: the file is made in the target's directory with `mode` (before
// the umask) from its creation, flushed to disk, and only then linked under the target's name.
// A file that appears at the name in the meantime wins (kAlreadyThere). No name holds part of
// the bytes: an unnamed file leaves nothing behind when the process is killed; a named
// temporary one (the fallback) may, and `remove_stale_new_files` removes it.
Result<NewFile> create_new_file(const std::string& path, std::string_view bytes, unsigned mode,
                                const BeforeLink& before_link = {},
                                NewFileWay way = NewFileWay::kUnnamedWherePossible);

// Removes the named temporary files that `create_new_file` left beside `path`'s target when a
// process was killed while using one. Best effort: what cannot be removed stays.
void remove_stale_new_files(const std::string& path);

// Replaces the file at `path` (at its link target when `path` is a symbolic link, which stays a
// link) with `bytes`: a temporary file in the target's directory with `mode` (before the umask),
// flushed to disk, renamed over the target, so a crash leaves the old file or the new one; the
// directory is flushed too, so the new name stays. On failure the target is untouched and the
// temporary file removed.
Result<void> replace_file(const std::string& path, std::string_view bytes, unsigned mode = 0666);

// Creates the file (`mode` before the umask) or empties it, then writes every byte.
Result<void> rewrite_file(const std::string& path, std::string_view bytes, unsigned mode = 0666);

// Appends every byte of `bytes` to `fd` (opened for appending at `path`) and closes it. When a
// write or the close fails, the file is cut back to its length before this append, so it holds
// the whole text or none of it. Error: the failed write's or close's text.
Result<void> append_and_close(UniqueFd fd, const std::string& path, std::string_view bytes);

}  // namespace telmir::platform
