// Process-wide helpers: program name, signal set-up, executable path, user functions, hooks.
#include "keld/process.h"

#include <dlfcn.h>
#include <unistd.h>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <mutex>

const char* Program_Name = "unknown";
long Lumo_max_data_bytes = LUMO_MAX_DATA_BYTES_DEFAULT;

void ignore_broken_pipe(void) {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

const char* getexecname(void) {
    // One byte beyond PATH_MAX is kept for the terminator, which readlink does not write itself.
    static char path[PATH_MAX + 1];
    static bool found = false;
    static std::once_flag once;
    // call_once runs the lookup once, even when threads call at the same moment. Later calls
    // return the stored result, null included.
    std::call_once(once, [] {
        ssize_t n = ::readlink("/proc/self/exe", path, PATH_MAX);
        if (n > 0) {
            path[n] = '\0';
            found = true;
        }
    });
    return found ? path : nullptr;
}

void* find_user_method(const char* name) {
    if (name == nullptr || *name == '\0') {
        return nullptr;
    }
    // RTLD_DEFAULT searches the program and the libraries loaded with global symbols; a name
    // defined in none of them gives null.
    return dlsym(RTLD_DEFAULT, name);
}

Hook* hook_new(void (*release)(void*)) {
    // calloc leaves p null and type 0.
    Hook* hook = static_cast<Hook*>(std::calloc(1, sizeof(Hook)));
    if (hook != nullptr) {
        hook->release = release;
    }
    return hook;
}

void hook_free(Hook** slot) {
    if (slot == nullptr || *slot == nullptr) {
        return;
    }
    // The slot is cleared before the release function runs.
    Hook* hook = *slot;
    *slot = nullptr;
    if (hook->release != nullptr && hook->p != nullptr) {
        hook->release(hook->p);
    }
    std::free(hook);
}
