// The process-wide compression switch. It is decided once per process, so every case runs
// in a child process of its own, in a fresh folder with or without "packet_compression.pf";
// this program itself never touches the switch.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Pkt.h"
#include "melk_test_util.h"

namespace {

using melktest::LogCapture;
using melktest::PacketBuffer;

std::vector<char> compressible(size_t n) {
    std::vector<char> out(n);
    std::mt19937 rng(1);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 8 < 6 ? 0 : rng() % 4);
    return out;
}

// Runs body in a child process in a fresh folder (holding the given parameter file text
// when not null); the child's exit code is 0 when body returned true.
bool inChildProcess(const char* pfText, bool (*body)()) {
    auto dir = std::filesystem::temp_directory_path() / ("melk_switch_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    if (pfText != nullptr) std::ofstream(dir / "packet_compression.pf") << pfText;
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        bool ok = chdir(dir.c_str()) == 0 && body();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::filesystem::remove_all(dir);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int complaintsAbout(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(CompressionSwitch, MissingParameterFileGivesOneComplaintAndNoCompression) {
    EXPECT_TRUE(inChildProcess(nullptr, [] {
        LogCapture log;
        std::vector<char> bytes = compressible(4000);
        PacketBuffer out;
        bool ok = ok2compress() == 0 && ok2compress() == 0;
        ok = ok && stuffStashPkt(bytes.data(), 4000, &out.bytes, &out.nbytes, &out.size) == Pkt_stash;
        ok = ok && out.nbytes == 4001;  // not compressed
        std::string text = log.text();
        ok = ok && complaintsAbout(text, "*** Can't read packet_compression.pf : no packet compression") == 1;
        if (!ok) std::fprintf(stderr, "%s\n", text.c_str());
        return ok;
    }));
}

TEST(CompressionSwitch, ParameterFileTurnsItOn) {
    EXPECT_TRUE(inChildProcess("compress_packets yes\n", [] { return ok2compress() == 1; }));
    EXPECT_TRUE(inChildProcess("compress_packets 0\n", [] { return ok2compress() == 0; }));
}

TEST(CompressionSwitch, SetBeforeUseNeverReadsTheFile) {
    EXPECT_TRUE(inChildProcess(nullptr, [] {
        LogCapture log;
        bool ok = set_packet_compression(1) == 0 && ok2compress() == 1;
        ok = ok && set_packet_compression(0) == 1 && ok2compress() == 0;
        return ok && log.text().find("Can't read") == std::string::npos;
    }));
}

}  // namespace
