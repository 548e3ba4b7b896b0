#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace harness {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);
// Ports are taken below the kernel's ephemeral range, where outgoing connections live,
// and below the blocks of the end-to-end scenarios (20000 and up).
constexpr int kLowestPort = 10000;
constexpr int kHighestPort = 20000;
constexpr int kPortAttempts = 1000;
constexpr size_t kHeaderSize = 36;
constexpr size_t kPacketHeaderSize = 8;
constexpr size_t kChannelRecordSize = 48;

uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

bool portFree(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

std::string lumoTool() { return LUMO_BIN; }

RunResult lumoRun(const std::vector<std::string>& args) {
    TempDir scratch;
    RunResult result = run(lumoTool(), args, scratch);
    if (result.status != 0)
        throw std::runtime_error("lumo " + (args.empty() ? std::string() : args[0]) + " failed: " + result.err);
    return result;
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarvotake-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    m_path = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

Process::Process(const std::string& program, const std::vector<std::string>& args, const std::string& stdoutPath,
                 const std::string& stderrPath)
    : m_stdoutPath(stdoutPath), m_stderrPath(stderrPath) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child starts with no signal blocked, whatever the test's threads block.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawn(&m_pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
}

Process::~Process() {
    if (!m_reaped && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        reap(0);
    }
}

bool Process::reap(int options) {
    if (m_reaped) return true;
    int status = 0;
    pid_t done = ::waitpid(m_pid, &status, options);
    if (done != m_pid) return false;
    m_reaped = true;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return true;
}

bool Process::running() { return !reap(WNOHANG); }

void Process::signal(int signo) {
    if (!m_reaped) ::kill(m_pid, signo);
}

int Process::wait(double limitSec) {
    if (waitUntil([this] { return reap(WNOHANG); }, limitSec)) return m_status;
    ::kill(m_pid, SIGKILL);
    reap(0);
    return -1;
}

std::string Process::out() const { return readFile(m_stdoutPath); }
std::string Process::err() const { return readFile(m_stderrPath); }

RunResult run(const std::string& program, const std::vector<std::string>& args, const TempDir& dir, double limitSec) {
    static int serial = 0;
    std::string stem = dir.file("run" + std::to_string(++serial));
    Process process(program, args, stem + ".out", stem + ".err");
    RunResult result;
    result.status = process.wait(limitSec);
    result.out = process.out();
    result.err = process.err();
    return result;
}

bool waitUntil(const std::function<bool()>& condition, double limitSec) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limitSec);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
    return lines;
}

int freePorts(int count) {
    static std::mt19937 random(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::time(nullptr)));
    std::uniform_int_distribution<int> pick(kLowestPort, kHighestPort - count);
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        int first = pick(random);
        bool allFree = true;
        for (int port = first; allFree && port < first + count; ++port) allFree = portFree(port);
        if (allFree) return first;
    }
    throw std::runtime_error("no free loopback ports");
}

std::vector<std::string> frameFiles(const std::string& folder) {
    std::vector<std::string> files;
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
    size_t trailer = be32(frame.data() + 4);
    if (trailer < kHeaderSize || trailer > frame.size()) return {};
    return std::vector<unsigned char>(frame.begin() + kHeaderSize, frame.begin() + static_cast<long>(trailer));
}

std::vector<unsigned char> packetBody(const std::vector<unsigned char>& packet) {
    if (packet.size() < kPacketHeaderSize) return {};
    size_t offset = kPacketHeaderSize + kChannelRecordSize * be32(packet.data() + 4);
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
    return lines.empty() ? -1 : std::stol(lines.front().substr(std::strlen("packets ")));
}

std::vector<LumoPacket> lumoList(const std::string& path) {
    std::vector<LumoPacket> packets;
    std::istringstream in(lumoRun({"list", path}).out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        LumoPacket packet;
        if (words >> packet.id >> packet.srcname) packets.push_back(packet);
    }
    return packets;
}

std::vector<unsigned char> lumoRaw(const std::string& path, int id) {
    std::string bytes = lumoRun({"dump", path, std::to_string(id), "--raw"}).out;
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

}  // namespace harness
