// A TCP connection to a loopback port from a chosen loopback source address, so that one
// test can play stations on several hosts (127.0.0.0/8). Header-only: POSIX sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace testharness {

// Connects from `source` to 127.0.0.1:port; returns the descriptor (close-on-exec), or -1
// when the socket cannot be made, bound or connected. A narrow connection has a small
// receive buffer and small segments (both set before connecting), so that the other end's
// send buffer stays small too and fills after a few kilobytes that are not read.
inline int connectFrom(const char* source, int port, bool narrow = false) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (narrow) {
        int receiveBuffer = 1024;
        int segment = 536;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(source);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace testharness
