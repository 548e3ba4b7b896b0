// The order of the durable replace's system calls, seen through fsync and rename of this
// program, which stand in for the C library's (and then make the same system calls): the
// temporary file is synced before it is renamed onto the target, and the folder after.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "keld/replace_file.h"

namespace {

std::mutex g_callsMutex;
std::vector<std::string> g_calls;  // "fsync PATH", "rename FROM TO"

void note(const std::string& call) {
    std::lock_guard<std::mutex> lock(g_callsMutex);
    g_calls.push_back(call);
}

}  // namespace

extern "C" int fsync(int fd) {
    char path[PATH_MAX];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    note("fsync " + std::string(path, n > 0 ? static_cast<std::size_t>(n) : 0));
    return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) {
    note(std::string("rename ") + from + " " + to);
    return static_cast<int>(syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

namespace {

TEST(ReplaceFileSync, SyncsTheTemporaryBeforeTheRenameAndTheFolderAfter) {
    namespace fs = std::filesystem;
    fs::path folder = fs::canonical(fs::temp_directory_path()) / ("replace_file_sync_" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::string target = (folder / "state").string();
    std::string temporary = replace_file_temporary(target);
    for (const char* text : {"first", "second"}) {  // a new file, then a replaced one
        {
            std::lock_guard<std::mutex> lock(g_callsMutex);
            g_calls.clear();
        }
        ASSERT_EQ(replace_file(target, std::string(text), 0644), 0);
        std::lock_guard<std::mutex> lock(g_callsMutex);
        EXPECT_EQ(g_calls, (std::vector<std::string>{"fsync " + temporary, "rename " + temporary + " " + target,
                                                     "fsync " + folder.string()}))
            << text;
    }
    fs::remove_all(folder);
}

}  // namespace
