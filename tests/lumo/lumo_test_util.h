// Shared pieces of the lumo tests: temporary lumos, self-checking packet bytes,
// captured complaints and child processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "lumo/lumo_store.h"
#include "process_harness.h"
#include "qel/lumo.h"

namespace lumotest {

// A temporary directory removed (with its contents) at the end of the scope.
class TempDir : public testharness::TempDir {
public:
    TempDir() : testharness::TempDir("lumotest.") {}
    std::string sub(const std::string& name) const { return file(name); }
};

// Bytes of packet seq of a writer: size bytes that say their own seq and size, so a
// reader can tell a whole packet from a torn or mixed one.
std::vector<char> payload(uint64_t seq, std::size_t size);
// The seq the bytes carry when they are a whole payload, else -1.
int64_t checkPayload(const char* bytes, std::size_t n);
// A packet of payload(seq, size) from srcname at time.
std::shared_ptr<QelLumoPacket> makePacket(const std::string& srcname, double time, uint64_t seq, std::size_t size);

// Collects complaints and other log lines while alive.
using ::LogCapture;

// Output and status of a child process.
struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};
// Runs a program with args to its end (killed after hangSeconds); collects its output.
// Throws std::runtime_error when the program cannot be started.
ProcessResult runProcess(const std::vector<std::string>& args, double hangSeconds = 120);
// Starts a program with args, its standard output to outFile; returns its pid. Throws
// std::runtime_error when the program cannot be started.
pid_t startProcess(const std::vector<std::string>& args, const std::string& outFile);
// Waits for a started process (killed after hangSeconds); returns its status as above.
int waitProcess(pid_t pid, double hangSeconds = 120);
using testharness::readFile;

}  // namespace lumotest
