// Helpers of the receiver's integration tests: temporary folders, child processes with
// their output in files, free loopback ports, and the lumo tool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "process_harness.h"

namespace harness {

// Generous limits against hangs; no test asserts on how long anything takes.
inline constexpr double kHangLimitSec = 60.0;

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at the end.
using TempDir = testharness::TempDir;

// A child process whose standard output and error go to files; destroying it kills
// (SIGKILL) and reaps a child that still runs.
class Process {
public:
    // Starts program with args; throws std::runtime_error when it cannot be started.
    Process(const std::string& program, const std::vector<std::string>& args, const std::string& stdoutPath,
            const std::string& stderrPath);

    pid_t pid() const { return m_process.pid(); }
    bool running() { return m_process.running(); }
    void signal(int signo) { m_process.signal(signo); }
    // The exit status (0..255), 128 + the signal for a child ended by a signal, or -1 when
    // it had not ended within the limit (it is then killed).
    int wait(double limitSec = kHangLimitSec);
    std::string out() const;
    std::string err() const;

private:
    std::string m_stdoutPath;
    std::string m_stderrPath;
    testharness::Process m_process;
};

// Runs a program to its end; returns the exit status (-1 on a hang) and its outputs.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};
RunResult run(const std::string& program, const std::vector<std::string>& args, const TempDir& dir,
              double limitSec = kHangLimitSec);

// Polls the condition until it holds or the limit passes; returns whether it held.
inline bool waitUntil(const std::function<bool()>& condition, double limitSec = kHangLimitSec) {
    return testharness::waitUntil(condition, limitSec);
}

using testharness::readFile;
using testharness::writeFile;
bool contains(const std::string& text, const std::string& part);
// The lines of a text that begin with prefix.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix);

// The first of `count` consecutive loopback ports that are free now, reserved for the rest
// of the test (testharness::freePorts).
int freePorts(int count = 1);

// The frame files of a fixture folder under the test data (cd11-frames/FOLDER), in name order.
std::vector<std::string> fixture(const std::string& folder);
// The files of a fixture folder in name order.
std::vector<std::string> frameFiles(const std::string& folder);
std::vector<unsigned char> readBytes(const std::string& path);
// The Data-frame body of a frame as on the wire: the bytes between header and trailer.
std::vector<unsigned char> frameBody(const std::vector<unsigned char>& frame);
// The CD-1.1 body inside a CD11 lumo packet (after version, count and channel records).
std::vector<unsigned char> packetBody(const std::vector<unsigned char>& packet);

// The lumo tool.
struct LumoPacket {
    int id = -1;
    std::string srcname;
};
void lumoCreate(const std::string& path, const std::vector<std::string>& options = {});
long lumoCount(const std::string& path);
std::vector<LumoPacket> lumoList(const std::string& path);
std::vector<unsigned char> lumoRaw(const std::string& path, int id);

}  // namespace harness
