/*
 * Helpers that the receiver's integration tests build on: child processes whose output goes to
 * files, running a program to its end, text and fixture-file helpers, CD-1.1 byte slicing, and
 * wrappers around the lumo tool. run starts a Process, waits for it and reads back both output
 * files. Every lumo wrapper goes through lumoRun, which turns any non-zero status into an
 * exception, so callers only see the output of successful runs.
 */
#include "harness.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "keld/byteorder.h"

namespace harness {

namespace {

constexpr size_t kHeaderSize = 36;
constexpr size_t kPacketHeaderSize = 8;
constexpr size_t kChannelRecordSize = 48;

// The program name becomes argv[0], ahead of the caller's arguments.
std::vector<std::string> argvOf(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

testharness::ChildOutput outputTo(const std::string& stdoutPath, const std::string& stderrPath) {
    testharness::ChildOutput output;
    output.stdoutPath = stdoutPath;
    output.stderrPath = stderrPath;
    return output;
}

std::string lumoTool() { return LUMO_BIN; }

// Each call gets its own scratch folder for the output files. A hang (status -1) also counts as a
// failure, and the message carries the subcommand and the tool's standard error.
RunResult lumoRun(const std::vector<std::string>& args) {
    TempDir scratch;
    RunResult result = run(lumoTool(), args, scratch);
    if (result.status != 0)
        throw std::runtime_error("lumo " + (args.empty() ? std::string() : args[0]) + " failed: " + result.err);
    return result;
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args, const std::string& stdoutPath,
                 const std::string& stderrPath)
    : m_stdoutPath(stdoutPath),
      m_stderrPath(stderrPath),
      m_process(argvOf(program, args), outputTo(stdoutPath, stderrPath)) {}

int Process::wait(double limitSec) {
    // The optional is empty when the child has not ended within the limit; the child is then
    // killed so that nothing outlives the test.
    if (std::optional<int> code = m_process.wait(limitSec)) return *code;
    m_process.kill();
    return -1;
}

std::string Process::out() const { return readFile(m_stdoutPath); }
std::string Process::err() const { return readFile(m_stderrPath); }

RunResult run(const std::string& program, const std::vector<std::string>& args, const TempDir& dir, double limitSec) {
    // The counter is shared by every call, so runs in the same folder write to distinct files
    // (run1.out, run1.err, run2.out, and so on) and never overwrite an earlier run's output.
    static int serial = 0;
    std::string stem = dir.file("run" + std::to_string(++serial));
    Process process(program, args, stem + ".out", stem + ".err");
    RunResult result;
    result.status = process.wait(limitSec);
    result.out = process.out();
    result.err = process.err();
    return result;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
    return lines;
}

int freePorts(int count) { return testharness::freePorts(count); }

std::vector<std::string> frameFiles(const std::string& folder) {
    std::vector<std::string> files;
    // Only entries with the .cd11 extension are kept; sorting the full path strings gives name
    // order within the one folder.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".cd11") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> fixture(const std::string& folder) {
    return frameFiles(std::string(TARVO_TEST_DATA) + "/cd11-frames/" + folder);
}

std::vector<unsigned char> readBytes(const std::string& path) {
    std::string text = readFile(path);
    return std::vector<unsigned char>(text.begin(), text.end());
}

std::vector<unsigned char> frameBody(const std::vector<unsigned char>& frame) {
    if (frame.size() < kHeaderSize) return {};
    // The big-endian 32-bit value at offset 4 is the end of the body. For example, a 100-byte
    // frame holding 80 there gives bytes 36 to 79; too short a frame or an end outside 36..size
    // gives an empty result.
    size_t trailer = be32_get(frame.data() + 4);
    if (trailer < kHeaderSize || trailer > frame.size()) return {};
    return std::vector<unsigned char>(frame.begin() + kHeaderSize, frame.begin() + static_cast<long>(trailer));
}

std::vector<unsigned char> packetBody(const std::vector<unsigned char>& packet) {
    if (packet.size() < kPacketHeaderSize) return {};
    // The big-endian count at offset 4 sets how many 48-byte channel records to skip: a count of 2
    // starts the body at 8 + 96 = 104. An offset past the end gives an empty result, and an offset
    // exactly at the end gives an empty body.
    size_t offset = kPacketHeaderSize + kChannelRecordSize * be32_get(packet.data() + 4);
    if (offset > packet.size()) return {};
    return std::vector<unsigned char>(packet.begin() + static_cast<long>(offset), packet.end());
}

void lumoCreate(const std::string& path, const std::vector<std::string>& options) {
    std::vector<std::string> args{"create", path};
    args.insert(args.end(), options.begin(), options.end());
    lumoRun(args);
}

long lumoCount(const std::string& path) {
    RunResult info = lumoRun({"info", path});
    std::vector<std::string> lines = linesStartingWith(info.out, "packets ");
    // Returns -1 when no line starts with "packets "; std::stol throws if the rest of that line
    // does not begin with a number.
    return lines.empty() ? -1 : std::stol(lines.front().substr(std::strlen("packets ")));
}

std::vector<LumoPacket> lumoList(const std::string& path) {
    std::vector<LumoPacket> packets;
    std::istringstream in(lumoRun({"list", path}).out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        LumoPacket packet;
        // Lines that do not begin with an integer id followed by a word are skipped.
        if (words >> packet.id >> packet.srcname) packets.push_back(packet);
    }
    return packets;
}

std::vector<unsigned char> lumoRaw(const std::string& path, int id) {
    std::string bytes = lumoRun({"dump", path, std::to_string(id), "--raw"}).out;
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

}  // namespace harness
