// Process-wide helpers and globals.
#pragma once

// The running program's name (set by the program at start; "unknown" until then).
extern const char* Program_Name;
// The largest packet that a lumo carries, in bytes. A lumo tag writes it when it opens
// (from any thread) while frame readers of other threads read it: use it only through
// lumo_max_data_bytes and set_lumo_max_data_bytes, which read and write it atomically.
extern long Lumo_max_data_bytes;
inline constexpr long LUMO_MAX_DATA_BYTES_DEFAULT = 16L * 1024 * 1024;
inline long lumo_max_data_bytes(void) { return __atomic_load_n(&Lumo_max_data_bytes, __ATOMIC_RELAXED); }
inline void set_lumo_max_data_bytes(long bytes) { __atomic_store_n(&Lumo_max_data_bytes, bytes, __ATOMIC_RELAXED); }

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
    int type;  // the owner's tag for the kind of data held (0 until the owner sets it)
};
// A new hook with the release function (p null, type 0), or null when out of memory.
Hook* hook_new(void (*release)(void*));
// Releases the hook's data (through its release function, when both are set) and the hook;
// sets *slot to null. A null slot or hook is left alone.
void hook_free(Hook** slot);
