#include "banner.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "keld/msglog.h"
#include "keld/process.h"
#include "keld/text.h"

#ifndef TARVO_BUILD_REVISION
#define TARVO_BUILD_REVISION "0000000000000000000000000000000000000000"
#endif

namespace {

constexpr size_t kMaxExtra = 511;
constexpr size_t kPathMax = 4096;
constexpr size_t kCtimeBuffer = 64;

constexpr const char* kReleaseLine =
    "    Quorvane Release 5.8 Linux CentOS release 7.4.1708 (Core)  3.10.0 2018-04-25 ";
constexpr const char* kContactBlock =
    "\n    tarvo data acquisition group, continuous waveform transport\n"
    "    Report problems to the maintainers through the project issue tracker <#>\n\n";

// The number of entries of $QUORVANE/patched other than "." and "..", or -1 when the
// variable is unset, the path does not fit or the directory cannot be read.
int patch_count() {
    const char* root = std::getenv("QUORVANE");
    if (root == nullptr) return -1;
    char path[kPathMax];
    int n = std::snprintf(path, sizeof path, "%s/patched", root);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return -1;
    DIR* dir = opendir(path);
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
    }
    closedir(dir);
    return count;
}

// Logs the executable's modification time as a notice; nothing when it cannot be had.
void notifyModificationTime(const char* path) {
    struct stat info;
    if (path == nullptr || stat(path, &info) != 0) return;
    char text[kCtimeBuffer];
    if (ctime_r(&info.st_mtime, text) == nullptr) return;
    strip_eol(text);
    msglog_notify(0, "    %s <#>\n", text);
}

// The banner comes before the configuration names the program: the log lines from here on
// (the first is the modification time) name it instead of the built-in "unknown".
void keepProgramName(const char* name) {
    if (name == nullptr || *name == '\0') return;
    if (Program_Name != nullptr && *Program_Name != '\0' && std::strcmp(Program_Name, "unknown") != 0) return;
    static std::set<std::string>* kept = new std::set<std::string>;
    Program_Name = kept->insert(name).first->c_str();
}

}  // namespace

void banner(const char* name, const char* extra) {
    const char* path = getexecname();
    if (name == nullptr || *name == '\0') {
        name = (Program_Name != nullptr && *Program_Name != '\0') ? Program_Name : path;
    }
    keepProgramName(name);
    std::string extraText;
    if (extra != nullptr && *extra != '\0') extraText.assign(extra, strnlen(extra, kMaxExtra));

    std::fprintf(stderr, "\n%s %s <#>\n", name != nullptr ? name : "", extraText.c_str());
    if (name != nullptr) notifyModificationTime(path);
    std::fputs(kReleaseLine, stderr);
    int patches = patch_count();
    if (patches >= 0) std::fprintf(stderr, ", %d patches", patches);
    std::fputs(" <#>\n", stderr);
    std::fprintf(stderr, "    %s  <#>\n", TARVO_BUILD_REVISION);
    std::fputs(kContactBlock, stderr);
}
