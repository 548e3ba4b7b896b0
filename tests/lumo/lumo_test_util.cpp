#include "lumo_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "keld/msglog.h"

namespace lumotest {
namespace {

constexpr std::size_t kPayloadHead = 16;  // seq (8 bytes), size (8 bytes)

std::mutex s_logMutex;
std::vector<std::string> s_logLines;

void collect(const char* line, void*) {
    std::lock_guard<std::mutex> lock(s_logMutex);
    s_logLines.emplace_back(line);
}

unsigned char patternByte(uint64_t seq, std::size_t i) { return static_cast<unsigned char>((seq * 31 + i * 7) & 0xFF); }

std::vector<char*> argvOf(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumotest.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::vector<char> payload(uint64_t seq, std::size_t size) {
    std::vector<char> bytes(std::max(size, kPayloadHead));
    uint64_t n = bytes.size();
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

LogCapture::LogCapture() {
    {
        std::lock_guard<std::mutex> lock(s_logMutex);
        s_logLines.clear();
    }
    msglog_set_writer(collect, nullptr);  // not under our lock: the log calls collect under its own
}

LogCapture::~LogCapture() { msglog_set_writer(nullptr, nullptr); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(s_logMutex);
    return s_logLines;
}

bool LogCapture::contains(const std::string& text) const {
    for (const auto& line : lines()) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

pid_t startProcess(const std::vector<std::string>& args, const std::string& outFile) {
    std::vector<char*> argv = argvOf(args);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            ::close(fd);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int waitProcess(pid_t pid, double hangSeconds) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(hangSeconds);
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (std::chrono::steady_clock::now() > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ProcessResult runProcess(const std::vector<std::string>& args, double hangSeconds) {
    TempDir dir;
    std::string outFile = dir.sub("out");
    std::string errFile = dir.sub("err");
    std::vector<char*> argv = argvOf(args);
    pid_t pid = fork();
    if (pid == 0) {
        int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ProcessResult r;
    r.status = waitProcess(pid, hangSeconds);
    r.out = readFile(outFile);
    r.err = readFile(errFile);
    return r;
}

}  // namespace lumotest
