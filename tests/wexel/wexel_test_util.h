// Helpers of the frame library's tests: fixture frames, frames from bytes, loopback
// connections and parameters set for one test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cd11.h"
#include "cd11_socket.h"
#include "keld/tbl.h"
#include "test_config.h"

namespace wexeltest {

inline constexpr int kLoopback = 0x7F000001;  // 127.0.0.1 in host order

inline std::string fixtureDir() { return std::string(TARVO_TEST_DATA) + "/cd11-frames"; }

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every fixture frame file, sorted by path (so frames of one folder are in sequence order).
inline std::vector<std::filesystem::path> fixtureFiles() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fixtureDir()))
        if (entry.path().extension() == ".cd11") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

inline std::string bytesOf(const CD11Frame& frame) {
    return std::string(reinterpret_cast<const char*>(frame.frameBufPtr()), static_cast<size_t>(frame.frameSize()));
}

inline std::shared_ptr<CD11Frame> frameFromBytes(const std::string& bytes) {
    std::istringstream in(bytes);
    return std::make_shared<CD11Frame>(in);
}

// Big-endian field writers for mutating frames in tests.
inline void put32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}
inline void put64(std::string& bytes, size_t at, uint64_t value) {
    put32(bytes, at, static_cast<uint32_t>(value >> 32));
    put32(bytes, at + 4, static_cast<uint32_t>(value));
}
// Recomputes the CRC of frame bytes (the last 8 bytes) after a mutation.
inline void fixCRC(std::string& bytes) {
    put64(bytes, bytes.size() - 8, 0);
    put64(bytes, bytes.size() - 8,
          CD11FrameTrailer::calculateCRC(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// A frame from bytes whose CRC may be wrong (the failure is only a complaint).
inline std::shared_ptr<CD11Frame> frameFromBytesUnchecked(const std::string& bytes) {
    ScopedParam ignore("ignore_verify", 1);
    return frameFromBytes(bytes);
}

// A plain TCP client of a listener, for sending raw (possibly malformed) bytes.
class RawClient {
public:
    explicit RawClient(unsigned short port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(kLoopback);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    bool ok() const { return m_fd >= 0; }
    bool send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// A listener on a free loopback port with one accepted connection, reached by a client
// that is either a CD11ConnectedSocket or a raw TCP client.
struct Loopback {
    std::unique_ptr<CD11ListenerSocket> listener{new CD11ListenerSocket(kLoopback, 0, 4)};
    std::unique_ptr<CD11ConnectedSocket> server;

    unsigned short port() const { return listener->getLocalPort(); }
    // Accepts the pending connection (generous wait: the client has already connected).
    void accept(double timeout = 1.0) {
        for (int attempt = 0; attempt < 30 && !server; ++attempt) {
            try {
                server.reset(listener->accept_timeout(timeout));
            } catch (const Cd11TimeoutException&) {}
        }
    }
};

// Frames of every type built here (Data comes from a fixture).
inline std::vector<std::shared_ptr<CD11Frame>> builtFrames() {
    std::vector<std::shared_ptr<CD11Frame>> frames;
    frames.push_back(std::make_shared<CD11Frame>(CD11FrameType::ConnRequest, "ABCD", "IDC", 0x0A000005, 4242));
    frames.push_back(std::make_shared<CD11Frame>(CD11FrameType::ConnResponse, static_cast<int>(0xC0000201u), 12477));
    auto request = std::make_shared<CD11Frame>(CD11FrameType::OptionRequest, 1, 5, "ABCDE");
    frames.push_back(request);
    frames.push_back(std::make_shared<CD11Frame>(CD11FrameType::OptionResponse, request->orqPayload()));
    frames.push_back(std::make_shared<CD11Frame>(CD11FrameType::Alert, "Shutting down"));
    return frames;
}

}  // namespace wexeltest
