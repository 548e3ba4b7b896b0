// Buffered descriptor output and the process helpers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "keld/process.h"
#include "keld/text.h"

// extern "C" keeps the symbol's plain name, so find_user_method can look it up by that string.
extern "C" int keld_test_user_method(int x) { return x + 1; }

namespace {

// i * 131 alone repeats every 256 bytes. Adding i / 4096 shifts each 4096-byte block, so a
// repeated or misplaced block shows: byte 4096 is 1 where byte 0 is 0.
std::string pattern_bytes(size_t n) {
    std::string data(n, '\0');
    for (size_t i = 0; i < n; i++) {
        data[i] = char((i * 131 + i / 4096) & 0xff);
    }
    return data;
}

// The process id in the name keeps concurrent test runs from sharing a file.
std::string temp_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()))).string();
}

std::string file_content(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// Writes the data through fdbuf in pieces of the given size.
bool write_in_pieces(int fd, const std::string& data, size_t piece) {
    // The last piece is cut short by the min, so data sizes that are not a multiple of the piece
    // size still go out whole.
    for (size_t at = 0; at < data.size(); at += piece) {
        size_t n = std::min(piece, data.size() - at);
        if (fdbuf_write(fd, data.data() + at, n) != 0) {
            return false;
        }
    }
    return true;
}

TEST(Fdbuf, LargeBufferReachesANonBlockingPipeWhole) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);  // short writes and EAGAIN on the way
    const std::string data = pattern_bytes(6 * 1024 * 1024 + 123);
    std::string received;
    // The reader drains the pipe concurrently; without it the writer would meet a full pipe for
    // good. It ends only when read returns 0, after fdbuf_close has closed the write end, so
    // reader.join must come after that close.
    std::thread reader([&] {
        char chunk[1000];  // small reads keep the pipe full
        ssize_t n = 0;
        while ((n = read(fds[0], chunk, sizeof chunk)) > 0) {
            received.append(chunk, size_t(n));
        }
        close(fds[0]);
    });
    EXPECT_TRUE(write_in_pieces(fds[1], data, 70000));
    // Closing must first push out every buffered byte through short writes and EAGAIN; only then
    // does the reader see end of file.
    EXPECT_EQ(fdbuf_close(fds[1]), 0);
    reader.join();
    EXPECT_EQ(received.size(), data.size());
    // EXPECT_TRUE on == keeps a failure from printing megabytes of data.
    EXPECT_TRUE(received == data);
}

TEST(Fdbuf, FileGetsEverythingOnFlushWithSync) {
    std::string path = temp_path("keld_fdbuf");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string data = pattern_bytes(3 * 1024 * 1024);
    ASSERT_TRUE(write_in_pieces(fd, data, 1000));
    // After this flush the file holds every byte written so far, including those still buffered.
    EXPECT_EQ(fdbuf_flush(fd, 1), 0);
    EXPECT_TRUE(file_content(path) == data);
    // The descriptor stays open and buffered after a flush; fdbuf_close writes the tail.
    EXPECT_EQ(fdbuf_write(fd, "tail", 4), 0);
    EXPECT_EQ(fdbuf_close(fd), 0);
    EXPECT_EQ(file_content(path).size(), data.size() + 4);
    std::filesystem::remove(path);
}

TEST(Fdbuf, FailuresAreNegativeWithErrno) {
    errno = 0;
    EXPECT_LT(fdbuf_write(-1, "x", 1), 0);
    EXPECT_EQ(errno, EBADF);

    // The EPIPE results below need the broken-pipe signal out of the way. With the default SIGPIPE
    // action, writing to a pipe with no reader ends the process.
    ignore_broken_pipe();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_EQ(fdbuf_write(fds[1], "to nobody", 9), 0);  // only buffered so far
    errno = 0;
    EXPECT_LT(fdbuf_flush(fds[1]), 0);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_LT(fdbuf_close(fds[1]), 0);
    EXPECT_EQ(errno, EPIPE);

    int closed = fds[1];  // closed by fdbuf_close above
    errno = 0;
    // A flush on a descriptor that fdbuf_close has already closed fails with EBADF.
    EXPECT_LT(fdbuf_flush(closed, 1), 0);
    EXPECT_EQ(errno, EBADF);
}

TEST(Fdbuf, BufferOfADescriptorClosedBehindItsBackDoesNotLeak) {
    std::string first = temp_path("keld_fdbuf_first");
    std::string second = temp_path("keld_fdbuf_second");
    int fd = open(first.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fdbuf_write(fd, "stale", 5), 0);
    close(fd);  // not fdbuf_close: the buffered bytes stay behind
    int reused = open(second.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // POSIX open returns the lowest free descriptor, so the new file reuses the number just
    // closed.
    ASSERT_EQ(reused, fd);  // the same number, another file
    ASSERT_EQ(fdbuf_write(reused, "fresh", 5), 0);
    ASSERT_EQ(fdbuf_close(reused), 0);
    EXPECT_EQ(file_content(second), "fresh");
    // "stale" reached neither file: the first stays empty and the second holds only "fresh".
    EXPECT_EQ(file_content(first), "");
    std::filesystem::remove(first);
    std::filesystem::remove(second);
}

TEST(Process, UserMethodsAndExecutable) {
    using Method = int (*)(int);
    // The lookup is by symbol name; the result is cast to the function's real type before the
    // call.
    Method method = reinterpret_cast<Method>(find_user_method("keld_test_user_method"));
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method(1), 2);
    EXPECT_EQ(find_user_method("keld_test_no_such_method"), nullptr);
    EXPECT_EQ(find_user_method(nullptr), nullptr);

    const char* exe = getexecname();
    ASSERT_NE(exe, nullptr);
    // The test binary is built as keld_test, and getexecname must name it.
    EXPECT_EQ(std::filesystem::path(exe).filename(), "keld_test");
    EXPECT_EQ(lumo_max_data_bytes(), LUMO_MAX_DATA_BYTES_DEFAULT);
}

TEST(Process, HookFreeReleasesDataOnceAndClearsSlot) {
    // Static, because the lambda passed to hook_new captures nothing and so cannot reach a local.
    static int released;
    released = 0;
    Hook* hook = hook_new([](void* p) {
        released++;
        delete static_cast<int*>(p);
    });
    ASSERT_NE(hook, nullptr);
    // A new hook starts empty: no data and type 0.
    EXPECT_EQ(hook->p, nullptr);
    EXPECT_EQ(hook->type, 0);
    hook->p = new int(5);
    hook_free(&hook);
    EXPECT_EQ(hook, nullptr);
    EXPECT_EQ(released, 1);
    hook_free(&hook);  // an empty slot is left alone
    hook_free(nullptr);
    EXPECT_EQ(released, 1);
}

}  // namespace
