// Durable atomic replacement of a whole file.
//
// Design: the new content goes to a temporary file beside the target (the target's path
// followed by "+"), is written completely and fsynced, then renamed onto the target, and
// finally the folder is fsynced so that the rename itself survives a power loss. At every
// moment, a crash included, the target holds either its previous complete content or the
// new complete content; never a mixture, never an empty file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

// The step of replace_file that failed.
enum class ReplaceStep {
    none,        // nothing failed
    open,        // the temporary file could not be made
    write,       // writing, syncing or closing the temporary file failed
    rename,      // the temporary file could not be renamed onto the target
    sync_folder  // the folder could not be opened or synced after the rename
};

// What went wrong, for the caller's message.
struct ReplaceFailure {
    ReplaceStep step = ReplaceStep::none;
    int error = 0;  // errno of the failed call
};

// The temporary path replace_file writes to: path followed by "+".
std::string replace_file_temporary(const std::string& path);

// Replaces the content of the file at path by the n bytes at data (n may be 0), durably and
// atomically (see above); a missing file is created with mode (the umask applies).
// Returns 0 on success. On failure returns -1 with errno set, fills *failure when it is not
// null, and leaves the target as it was (after a failed folder sync it already holds the new
// content, which may not survive a power loss). A temporary file of a failed write is
// removed; one whose rename failed is left behind.
// Thread-safe for different targets; two threads replacing the same target at once must be
// serialised by the caller (they share the temporary path).
int replace_file(const std::string& path, const void* data, size_t n, mode_t mode, ReplaceFailure* failure = nullptr);

// The same for a text.
inline int replace_file(const std::string& path, const std::string& text, mode_t mode,
                        ReplaceFailure* failure = nullptr) {
    return replace_file(path, text.data(), text.size(), mode, failure);
}

// Writes n bytes of the content; false (errno set) when the write failed.
using ReplaceSink = std::function<bool(const void* data, size_t n)>;

// The same with the content made piece by piece, so that a large file need not be held whole:
// `produce` is called once with a sink and returns false when a write through it failed (or
// it cannot make the content; errno should then be set). Failures as replace_file's.
int replace_file_streamed(const std::string& path, mode_t mode, const std::function<bool(const ReplaceSink&)>& produce,
                          ReplaceFailure* failure = nullptr);

// A short name of the failed step, e.g. "renaming"; "" for ReplaceStep::none.
const char* replace_step_text(ReplaceStep step);
