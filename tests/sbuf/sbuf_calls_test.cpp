// The system calls the buffered socket stream makes to read: counted by this program's own
// recv and poll, which the stream's library calls in place of the C library's and which
// pass every call on to the kernel.
#include "sbuf/sbuf.h"

#include "keld/fd.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<long> g_recvCalls{0};
std::atomic<long> g_pollCalls{0};

}  // namespace

extern "C" ssize_t recv(int fd, void* buffer, size_t n, int flags) {
    g_recvCalls.fetch_add(1);
    return ::syscall(SYS_recvfrom, fd, buffer, n, flags, nullptr, nullptr);
}

extern "C" int poll(pollfd* fds, nfds_t count, int timeoutMs) {
    g_pollCalls.fetch_add(1);
    timespec wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    constexpr long kKernelSigsetBytes = 8;
    return static_cast<int>(
        ::syscall(SYS_ppoll, fds, count, timeoutMs < 0 ? nullptr : &wait, nullptr, kKernelSigsetBytes));
}

namespace {

constexpr double kPatient = 30.0;  // a time-out that a passing test never reaches
constexpr long kFrameBytes = 100;

// Whether the thread sleeps (waits in the kernel) now.
bool sleeping(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

struct Calls {
    long recvs;
    long polls;
};

enum class Before {
    Nothing,    // a new stream
    EmptyLook,  // readable() found nothing
    WholeRead,  // a get whose read took all there was (a frame that came alone)
};

struct ReadCase {
    const char* name;
    Before before;
    bool arrivesFirst;  // the frame is there before the get begins (else it comes while it waits)
    Calls get;          // the calls of the get
};

// A reader at a trickle reads a frame that came alone, or looks whether more has come and
// finds nothing; the next frame comes while it waits: that read waits before it asks for
// bytes, instead of asking first for bytes that are not there. A read that neither preceded
// asks first.
TEST(SbufStreamCalls, AReadAfterAllWasTakenWaitsBeforeItAsks) {
    const ReadCase cases[] = {
        {"frame waiting, new stream", Before::Nothing, true, {1, 0}},
        {"frame coming, new stream", Before::Nothing, false, {2, 1}},
        {"frame coming after an empty look", Before::EmptyLook, false, {1, 1}},
        {"frame came after an empty look", Before::EmptyLook, true, {1, 1}},
        {"frame coming after a whole read", Before::WholeRead, false, {1, 1}},
        {"frame came after a whole read", Before::WholeRead, true, {1, 1}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        Fd near(fds[0]), far(fds[1]);
        SbufStream in(near.get(), 4096);
        in.timeout(kPatient);
        const std::vector<char> frame(kFrameBytes, 'f');
        std::vector<char> got(kFrameBytes);
        auto write = [&] { ASSERT_EQ(::send(far.get(), frame.data(), frame.size(), 0), kFrameBytes); };
        EXPECT_FALSE(in.drained());
        if (c.before == Before::EmptyLook) {
            EXPECT_FALSE(in.readable());
            EXPECT_TRUE(in.drained());
        } else if (c.before == Before::WholeRead) {
            write();
            in.get(got.data(), SbufStream::RAW, kFrameBytes);
            EXPECT_TRUE(in.drained());
        }
        const pid_t reader = static_cast<pid_t>(::syscall(SYS_gettid));
        if (c.arrivesFirst) write();
        std::thread writer([&] {
            if (c.arrivesFirst) return;
            for (int i = 0; i < 100000 && !sleeping(reader); ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            write();
        });
        const long recvsBefore = g_recvCalls.load();
        const long pollsBefore = g_pollCalls.load();
        in.get(got.data(), SbufStream::RAW, kFrameBytes);
        const Calls calls{g_recvCalls.load() - recvsBefore, g_pollCalls.load() - pollsBefore};
        writer.join();
        EXPECT_EQ(got, frame);
        EXPECT_EQ(calls.recvs, c.get.recvs);
        EXPECT_EQ(calls.polls, c.get.polls);
    }
}

// A read that fills the buffer has not taken all there was: the bytes behind it are read at
// once, without a wait for the descriptor first (a reader at full speed would otherwise
// make a needless wait per buffer).
TEST(SbufStreamCalls, AReadThatFilledTheBufferAsksAgainAtOnce) {
    constexpr long kBuffer = 4096;
    constexpr long kMore = 100;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Fd near(fds[0]), far(fds[1]);
    SbufStream in(near.get(), kBuffer);
    in.timeout(kPatient);
    std::vector<char> sent(kBuffer + kMore);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
    ASSERT_EQ(::send(far.get(), sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    std::vector<char> got(sent.size());
    in.get(got.data(), SbufStream::RAW, kMore);  // one read of the buffer's whole size
    EXPECT_FALSE(in.drained());
    const long recvsBefore = g_recvCalls.load();
    const long pollsBefore = g_pollCalls.load();
    in.get(got.data() + kMore, SbufStream::RAW, kBuffer);  // the buffer's rest, then the bytes behind it
    EXPECT_EQ(g_recvCalls.load() - recvsBefore, 1);
    EXPECT_EQ(g_pollCalls.load() - pollsBefore, 0);
    EXPECT_EQ(got, sent);
}

}  // namespace
