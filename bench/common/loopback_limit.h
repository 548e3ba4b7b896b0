// The limit that the network programs are measured against: plain loopback TCP carrying
// frames of the same size, one send() per frame, the receiving end reading 64 KiB at a
// time, with nothing else done to the bytes. Measured in the benchmark's own run, so that
// the project's figure and the limit see the same machine load.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace benchlimit {

inline constexpr std::size_t kReceiveChunk = 64 * 1024;

[[noreturn]] inline void limitFailed(const char* what) {
    std::perror(what);
    std::exit(1);
}

// A connected pair of loopback TCP sockets: {sending end, receiving end}.
inline std::pair<int, int> loopbackPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        limitFailed("loopback listener");
    int sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sender < 0 || ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        limitFailed("loopback connect");
    int receiver = ::accept(listener, nullptr, nullptr);
    if (receiver < 0) limitFailed("loopback accept");
    ::close(listener);
    return {sender, receiver};
}

inline void sendFrames(int fd, std::size_t frameBytes, long frames) {
    std::vector<char> frame(frameBytes, 'f');
    for (long i = 0; i < frames; ++i) {
        std::size_t done = 0;
        while (done < frameBytes) {
            ssize_t n = ::send(fd, frame.data() + done, frameBytes - done, MSG_NOSIGNAL);
            if (n <= 0) limitFailed("loopback send");
            done += static_cast<std::size_t>(n);
        }
    }
}

inline void receiveBytes(int fd, std::size_t total) {
    std::vector<char> buffer(kReceiveChunk);
    while (total > 0) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) limitFailed("loopback recv");
        total -= static_cast<std::size_t>(n);
    }
}

// Frames per second over `connections` loopback connections side by side, each carrying
// framesEach frames of frameBytes from its own sending thread to its own receiving thread.
inline double loopbackFramesPerSecond(std::size_t frameBytes, long framesEach, int connections = 1) {
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < connections; ++i) pairs.push_back(loopbackPair());
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (auto [sender, receiver] : pairs) {
        threads.emplace_back(sendFrames, sender, frameBytes, framesEach);
        threads.emplace_back(receiveBytes, receiver, frameBytes * static_cast<std::size_t>(framesEach));
    }
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto [sender, receiver] : pairs) {
        ::close(sender);
        ::close(receiver);
    }
    return static_cast<double>(framesEach) * connections / seconds;
}

}  // namespace benchlimit
