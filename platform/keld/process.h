// Process-wide helpers and globals.
#pragma once

// The running program's name (set by the program at start; "unknown" until then).
extern const char* Program_Name;
// The largest packet that a lumo carries, in bytes.
extern long Lumo_max_data_bytes;
inline constexpr long LUMO_MAX_DATA_BYTES_DEFAULT = 16L * 1024 * 1024;

// Makes SIGPIPE harmless for the process (writes to closed peers then fail with EPIPE).
void ignore_broken_pipe(void);
// The path of the running executable (from /proc/self/exe), or null.
const char* getexecname(void);

// An optional user-supplied function looked up by name in the process, or null.
void* find_user_method(const char* name);

// A slot for a caller's private data with its release function.
struct Hook {
    void* p;
    void (*release)(void*);
    int type;   // the owner's tag for the kind of data held (0 until the owner sets it)
};
// A new hook with the release function (p null, type 0), or null when out of memory.
Hook* hook_new(void (*release)(void*));
// Releases the hook's data (through its release function, when both are set) and the hook;
// sets *slot to null. A null slot or hook is left alone.
void hook_free(Hook** slot);
