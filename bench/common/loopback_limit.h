// The limit that the network programs are measured against: plain loopback TCP carrying
// frames of the same size, written in batches of whole frames as tarvosend writes them
// (frames gathered until 32 KiB or more are queued, then one send(); TCP_NODELAY on), the
// receiving end reading 64 KiB at a time, with nothing else done to the bytes. Measured in
// the benchmark's own run, so that the project's figure and the limit see the same
// machine load.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace benchlimit {

inline constexpr std::size_t kReceiveChunk = 64 * 1024;
inline constexpr std::size_t kBatchBytes = 32 * 1024;  // tarvosend's batch of queued frames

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

// Writes frames frames of frameBytes, as many whole frames a send() as first reach kBatchBytes.
inline void sendFrames(int fd, std::size_t frameBytes, long frames) {
    int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) limitFailed("loopback TCP_NODELAY");
    const long perBatch = static_cast<long>((kBatchBytes + frameBytes - 1) / frameBytes);
    std::vector<char> batch(frameBytes * static_cast<std::size_t>(perBatch), 'f');
    for (long sent = 0; sent < frames;) {
        long count = std::min(perBatch, frames - sent);
        std::size_t bytes = frameBytes * static_cast<std::size_t>(count);
        std::size_t done = 0;
        while (done < bytes) {
            ssize_t n = ::send(fd, batch.data() + done, bytes - done, MSG_NOSIGNAL);
            if (n <= 0) limitFailed("loopback send");
            done += static_cast<std::size_t>(n);
        }
        sent += count;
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
