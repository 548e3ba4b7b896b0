/*
 * Builds self-checking packet bytes for the lumo tests and runs child programs with a bounded
 * wait. payload() writes the seq and the total length into a 16-byte head and fills the rest with
 * a pattern made from seq and position; checkPayload() reads the head back and checks every
 * pattern byte. makePacket() wraps payload() bytes in a QelLumoPacket. runProcess() spawns a child
 * with stdout and stderr sent to files in a temporary directory, waits through waitProcess(), and
 * reads both files before the directory goes away.
 */
#include "lumo_test_util.h"

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace lumotest {
namespace {

constexpr std::size_t kPayloadHead = 16;  // seq (8 bytes), size (8 bytes)

// Each byte depends on both seq and position, so bytes of another packet or bytes shifted within
// one fail the check; seq 1 at i 16 gives (31 + 112) & 0xFF = 143.
unsigned char patternByte(uint64_t seq, std::size_t i) { return static_cast<unsigned char>((seq * 31 + i * 7) & 0xFF); }

}  // namespace

std::vector<char> payload(uint64_t seq, std::size_t size) {
    // A size below the head is raised to 16, so payload(5, 3) is 16 bytes of head with no pattern
    // bytes.
    std::vector<char> bytes(std::max(size, kPayloadHead));
    // The length written is the real vector length after that raise, which is what checkPayload
    // compares against n.
    uint64_t n = bytes.size();
    // Both fields are copied in host byte order, and checkPayload reads them the same way.
    std::memcpy(bytes.data(), &seq, sizeof seq);
    std::memcpy(bytes.data() + sizeof seq, &n, sizeof n);
    for (std::size_t i = kPayloadHead; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(patternByte(seq, i));
    }
    return bytes;
}

int64_t checkPayload(const char* bytes, std::size_t n) {
    if (n < kPayloadHead) {
        return -1;
    }
    uint64_t seq = 0;
    uint64_t size = 0;
    std::memcpy(&seq, bytes, sizeof seq);
    std::memcpy(&size, bytes + sizeof seq, sizeof size);
    // A head length that differs from the bytes given marks a torn packet or one glued to another.
    if (size != n) {
        return -1;
    }
    for (std::size_t i = kPayloadHead; i < n; ++i) {
        if (static_cast<unsigned char>(bytes[i]) != patternByte(seq, i)) {
            return -1;
        }
    }
    return static_cast<int64_t>(seq);
}

std::shared_ptr<QelLumoPacket> makePacket(const std::string& srcname, double time, uint64_t seq, std::size_t size) {
    std::vector<char> bytes = payload(seq, size);
    return std::make_shared<QelLumoPacket>("lumotest", 0, srcname, time, bytes.data(), static_cast<int>(bytes.size()));
}

pid_t startProcess(const std::vector<std::string>& args, const std::string& outFile) {
    testharness::ChildOutput output;
    output.stdoutPath = outFile;
    return testharness::spawnChild(args, output);
}

int waitProcess(pid_t pid, double hangSeconds) {
    std::optional<int> status = testharness::waitChild(pid, hangSeconds);
    if (!status) {
        // On a hang the child gets SIGKILL and one more wait of the same length; if that also
        // gives no status the result is -1.
        kill(pid, SIGKILL);
        status = testharness::waitChild(pid, hangSeconds);
    }
    return status ? testharness::exitCode(*status) : -1;
}

ProcessResult runProcess(const std::vector<std::string>& args, double hangSeconds) {
    // The directory outlives the reads below and is removed on return.
    TempDir dir;
    testharness::ChildOutput output;
    output.stdoutPath = dir.sub("out");
    output.stderrPath = dir.sub("err");
    ProcessResult r;
    r.status = waitProcess(testharness::spawnChild(args, output), hangSeconds);
    r.out = readFile(output.stdoutPath);
    r.err = readFile(output.stderrPath);
    return r;
}

}  // namespace lumotest
