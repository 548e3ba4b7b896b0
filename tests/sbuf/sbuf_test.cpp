// Buffered socket stream over in-process socket pairs (and TCP loopback where the
// behaviour of a real TCP peer matters).
#include "sbuf/sbuf.h"

#include "keld/fd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <ostream>
#include <random>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Two connected stream sockets: `near` for the stream under test, `far` for the peer.
struct SocketPair {
    Fd near, far;
};

SocketPair unixPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    return {Fd(fds[0]), Fd(fds[1])};
}

SocketPair tcpPair() {
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("loopback listener failed");
    Fd client(::socket(AF_INET, SOCK_STREAM, 0));
    if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("loopback connect failed");
    Fd server(::accept(listener.get(), nullptr, nullptr));
    if (server.get() < 0) throw std::runtime_error("loopback accept failed");
    return {std::move(client), std::move(server)};
}

// Plain writes and reads for the peer side, independent of the stream.
void sendAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) throw std::runtime_error("peer send failed");
        p += r;
        n -= size_t(r);
    }
}

Bytes recvAll(int fd, size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) throw std::runtime_error("peer recv failed");
        got += size_t(r);
    }
    return out;
}

Bytes randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<unsigned char>(gen());
    return out;
}

long kindSize(int kind) {
    static const long sizes[] = {1, 2, 4, 8};
    return sizes[kind];
}

// Host-order memory of the values as items of the kind.
Bytes hostItems(int kind, const std::vector<long long>& values) {
    Bytes out(values.size() * size_t(kindSize(kind)));
    for (size_t i = 0; i < values.size(); ++i) {
        unsigned char* at = out.data() + i * size_t(kindSize(kind));
        const long long v = values[i];
        if (kind == SbufStream::RAW) {
            const unsigned char x = static_cast<unsigned char>(v);
            std::memcpy(at, &x, 1);
        }
        if (kind == SbufStream::INT16) {
            const short x = static_cast<short>(v);
            std::memcpy(at, &x, 2);
        }
        if (kind == SbufStream::INT32) {
            const int x = static_cast<int>(v);
            std::memcpy(at, &x, 4);
        }
        if (kind == SbufStream::INT64) std::memcpy(at, &v, 8);
    }
    return out;
}

constexpr double kPatient = 30.0;  // a time-out that a passing test never reaches

// ---------------------------------------------------------------------------------
// Wire format: each kind against hand-written big-endian bytes, both directions.

struct WireCase {
    const char* name;
    int kind;
    Bytes wire;
    std::vector<long long> values;
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class WireFormat : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireFormat, PutWritesBigEndianAndGetReadsIt) {
    const WireCase& c = GetParam();
    const Bytes host = hostItems(c.kind, c.values);
    const long count = long(c.values.size());
    SocketPair p = unixPair();
    SbufStream stream(p.near.get(), 1024);
    stream.timeout(kPatient);

    stream.put(host.data(), c.kind, count, true);
    EXPECT_EQ(recvAll(p.far.get(), c.wire.size()), c.wire);

    sendAll(p.far.get(), c.wire.data(), c.wire.size());
    Bytes got(host.size());
    stream.get(got.data(), c.kind, count);
    EXPECT_EQ(got, host);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WireFormat,
    ::testing::Values(WireCase{"raw", SbufStream::RAW, {0x00, 0x7F, 0xFF}, {0x00, 0x7F, 0xFF}},
                      WireCase{
                          "int16", SbufStream::INT16, {0x12, 0x34, 0xFF, 0xFE, 0x80, 0x00}, {0x1234, -2, SHRT_MIN}},
                      WireCase{"int32",
                               SbufStream::INT32,
                               {0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFE, 0x80, 0x00, 0x00, 0x00},
                               {0x01020304, -2, INT_MIN}},
                      WireCase{"int64",
                               SbufStream::INT64,
                               {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFE, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                               {0x0102030405060708LL, -2, LLONG_MIN}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------
// Round trips through two streams, with items larger than the buffers and buffers
// that items straddle; the writer runs beside the reader since the data outgrows the
// socket's own buffering.

struct RoundTripCase {
    const char* name;
    int kind;
    long count;
    long writerBuffer;
    long readerBuffer;
    long readChunk;  // items per get; 0 for all in one get
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, ItemsArriveUnchanged) {
    const RoundTripCase& c = GetParam();
    const Bytes sent = randomBytes(size_t(c.count * kindSize(c.kind)), 7);
    SocketPair p = unixPair();
    SbufStream out(p.far.get(), c.writerBuffer);
    SbufStream in(p.near.get(), c.readerBuffer);
    out.timeout(kPatient);
    in.timeout(kPatient);

    auto writer = std::async(std::launch::async, [&] { out.put(sent.data(), c.kind, c.count, true); });
    Bytes got(sent.size());
    const long chunk = c.readChunk > 0 ? c.readChunk : c.count;
    for (long done = 0; done < c.count; done += chunk) {
        const long n = std::min(chunk, c.count - done);
        in.get(got.data() + done * kindSize(c.kind), c.kind, n);
    }
    writer.get();
    EXPECT_EQ(got, sent);
    EXPECT_EQ(in.buffered(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip,
                         ::testing::Values(RoundTripCase{"raw_single_byte", SbufStream::RAW, 1, 1024, 1024, 0},
                                           RoundTripCase{"raw_large_small_buffers", SbufStream::RAW, 100000, 7, 5, 0},
                                           RoundTripCase{"raw_megabytes", SbufStream::RAW, 3000000, 1024, 1024, 0},
                                           RoundTripCase{"int16_straddling", SbufStream::INT16, 50001, 7, 3, 0},
                                           RoundTripCase{"int32_megabytes", SbufStream::INT32, 300000, 1024, 1024, 0},
                                           RoundTripCase{"int32_odd_chunks", SbufStream::INT32, 10000, 1024, 1024, 7},
                                           RoundTripCase{"int64_one_byte_buffers", SbufStream::INT64, 20000, 1, 1, 0},
                                           RoundTripCase{"int64_chunks_over_buffer", SbufStream::INT64, 4000, 16, 16,
                                                         333}),
                         [](const auto& info) { return std::string(info.param.name); });

// Queued items keep their order, also when a large run bypasses the queue.
TEST(SbufStreamOrder, MixedPutsArriveInOrder) {
    const Bytes head = randomBytes(3, 1);
    const int words[2] = {-7, 0x7FFFFFFF};
    const Bytes body = randomBytes(5000, 2);
    const long long tail = -1234567890123LL;
    SocketPair p = unixPair();
    SbufStream out(p.far.get(), 64);
    SbufStream in(p.near.get(), 16);
    out.timeout(kPatient);
    in.timeout(kPatient);

    auto writer = std::async(std::launch::async, [&] {
        out.put(head.data(), SbufStream::RAW, long(head.size()), false);
        out.put(words, SbufStream::INT32, 2, false);
        out.put(body.data(), SbufStream::RAW, long(body.size()), false);
        out.put(&tail, SbufStream::INT64, 1, true);
    });
    Bytes gotHead(head.size()), gotBody(body.size());
    int gotWords[2] = {};
    long long gotTail = 0;
    in.get(gotHead.data(), SbufStream::RAW, long(gotHead.size()));
    in.get(gotWords, SbufStream::INT32, 2);
    in.get(gotBody.data(), SbufStream::RAW, long(gotBody.size()));
    in.get(&gotTail, SbufStream::INT64, 1);
    writer.get();
    EXPECT_EQ(gotHead, head);
    EXPECT_EQ(gotWords[0], words[0]);
    EXPECT_EQ(gotWords[1], words[1]);
    EXPECT_EQ(gotBody, body);
    EXPECT_EQ(gotTail, tail);
}

// ---------------------------------------------------------------------------------
// Time-outs.

class SilentPeer : public ::testing::TestWithParam<double> {};

// A silent peer times the read out (at once for 0 or less); the stream then still works,
// and data that is ready is taken even without waiting.
TEST_P(SilentPeer, GetTimesOutAndStreamStaysUsable) {
    SocketPair p = unixPair();
    SbufStream in(p.near.get(), 16);
    in.timeout(GetParam());
    char c = 0;
    EXPECT_THROW(in.get(&c, SbufStream::RAW, 1), SbufStreamTimeoutException);
    EXPECT_EQ(in.lastTaken(), 0);

    const int value = 0x0A0B0C0D;
    const unsigned char wire[] = {0x0A, 0x0B, 0x0C, 0x0D};
    sendAll(p.far.get(), wire, sizeof wire);
    int got = 0;
    in.get(&got, SbufStream::INT32, 1);
    EXPECT_EQ(got, value);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, SilentPeer, ::testing::Values(0.2, 0.0, -1.0));

// A get that times out within an item leaves the taken bytes with the caller; the rest
// of the item, and what follows, come in order.
TEST(SbufStreamTimeout, PartialItemKeepsStreamConsistent) {
    const Bytes frame = randomBytes(40, 3);
    SocketPair p = unixPair();
    SbufStream in(p.near.get(), 8);
    in.timeout(0.2);
    sendAll(p.far.get(), frame.data(), 10);

    Bytes got(36);
    EXPECT_THROW(in.get(got.data(), SbufStream::RAW, 36), SbufStreamTimeoutException);
    ASSERT_EQ(in.lastTaken(), 10);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 10, frame.begin()));

    sendAll(p.far.get(), frame.data() + 10, frame.size() - 10);
    in.get(got.data() + 10, SbufStream::RAW, 26);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), frame.begin()));
    int next = 0;
    in.get(&next, SbufStream::RAW, 4);
    EXPECT_EQ(std::memcmp(&next, frame.data() + 36, 4), 0);
}

// A readable wake descriptor ends a read's wait at once, however long the time-out, but
// only once the bytes that are there have been taken; writes do not look at it.
TEST(SbufStreamTimeout, WakeDescriptorEndsReadWaitsOnly) {
    SocketPair p = unixPair();
    SocketPair wake = unixPair();
    SbufStream in(p.near.get(), 16);
    in.timeout(kPatient);
    in.wakeReadsOn(wake.near.get());
    const unsigned char wire[] = {1, 2, 3};
    sendAll(p.far.get(), wire, sizeof wire);
    sendAll(wake.far.get(), "w", 1);

    unsigned char got[3] = {};
    in.get(got, SbufStream::RAW, 2);
    EXPECT_EQ(got[1], 2);
    try {
        in.get(got, SbufStream::RAW, 2);
        ADD_FAILURE() << "a get past the bytes sent returned";
    } catch (const SbufStreamTimeoutException& e) {
        EXPECT_NE(std::string(e.what()).find("woken"), std::string::npos) << e.what();
    }
    EXPECT_EQ(in.lastTaken(), 1);
    EXPECT_EQ(got[0], 3);

    SbufStream out(p.near.get(), 16);
    out.wakeReadsOn(wake.near.get());
    out.timeout(kPatient);
    const unsigned char four[] = {4, 5, 6, 7};
    out.put(four, SbufStream::RAW, sizeof four, true);
    EXPECT_EQ(recvAll(p.far.get(), sizeof four), Bytes(four, four + sizeof four));
}

// A peer that takes nothing times a write out; the failed write leaves nothing queued.
TEST(SbufStreamTimeout, WriteToPeerThatDoesNotRead) {
    SocketPair p = unixPair();
    SbufStream out(p.near.get(), 1024);
    out.timeout(0.2);
    const Bytes data(8 * 1024 * 1024, 0x5A);
    EXPECT_THROW(out.put(data.data(), SbufStream::RAW, long(data.size()), true), SbufStreamTimeoutException);
    EXPECT_NO_THROW(out.flush());
}

// The time-out bounds each pause, not the whole item: a writer dribbling bytes with
// pauses shorter than the time-out completes a get that takes longer than it in total.
TEST(SbufStreamTimeout, SlowWriterCompletesLargeGet) {
    constexpr double kTimeout = 1.0;
    constexpr auto kPause = std::chrono::milliseconds(60);
    constexpr size_t kPiece = 99;  // items straddle the pieces
    constexpr long kItems = 750;   // 3000 bytes: about 30 pauses, 1.8 s in all
    const Bytes wire = randomBytes(kItems * 4, 4);
    SocketPair p = unixPair();
    SbufStream in(p.near.get(), 16);
    in.timeout(kTimeout);

    auto writer = std::async(std::launch::async, [&] {
        for (size_t at = 0; at < wire.size(); at += kPiece) {
            std::this_thread::sleep_for(kPause);
            sendAll(p.far.get(), wire.data() + at, std::min(kPiece, wire.size() - at));
        }
    });
    std::vector<int> got(kItems);
    in.get(got.data(), SbufStream::INT32, kItems);
    writer.get();
    for (long i = 0; i < kItems; ++i) {
        const unsigned char* w = wire.data() + i * 4;
        const int expected = int((unsigned(w[0]) << 24) | (unsigned(w[1]) << 16) | (unsigned(w[2]) << 8) | w[3]);
        ASSERT_EQ(got[size_t(i)], expected) << "item " << i;
    }
}

// The same for writes: a reader draining slowly with short pauses lets a large put
// finish although the whole put outlasts the time-out.
TEST(SbufStreamTimeout, SlowReaderCompletesLargePut) {
    constexpr double kTimeout = 2.0;
    constexpr auto kPause = std::chrono::milliseconds(50);
    constexpr size_t kPiece = 32 * 1024;
    const Bytes data = randomBytes(2 * 1024 * 1024, 5);  // about 64 pauses, 3.2 s in all
    SocketPair p = unixPair();
    SbufStream out(p.near.get(), 1024);
    out.timeout(kTimeout);

    auto reader = std::async(std::launch::async, [&] {
        Bytes got;
        while (got.size() < data.size()) {
            std::this_thread::sleep_for(kPause);
            const Bytes piece = recvAll(p.far.get(), std::min(kPiece, data.size() - got.size()));
            got.insert(got.end(), piece.begin(), piece.end());
        }
        return got;
    });
    out.put(data.data(), SbufStream::RAW, long(data.size()), true);
    EXPECT_EQ(reader.get(), data);
}

// A bound on the total time ends a put that a slow reader would let go on for much longer
// (no pause reaches the time-out), and a cancel check ends one to a reader that takes
// nothing at all long before the time-out; the stream is usable for bounds again after.
TEST(SbufStreamTimeout, TotalLimitAndCancelEndAPutThatKeepsProgressing) {
    const Bytes data = randomBytes(8 * 1024 * 1024, 6);
    SocketPair p = unixPair();
    SbufStream out(p.near.get(), 1024);
    out.timeout(5.0);
    std::atomic<bool> done{false};
    auto reader = std::async(std::launch::async, [&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            recvAll(p.far.get(), 1024);
        }
    });
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    out.limitTotal(0.3);
    EXPECT_THROW(out.put(data.data(), SbufStream::RAW, long(data.size()), true), SbufStreamTimeoutException);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4)) << "the total bound, not the time-out, ended it";
    done = true;
    reader.get();

    std::atomic<bool> cancelled{false};
    out.limitTotal(0.0, [&] { return cancelled.load(); });
    auto canceller = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancelled = true;
    });
    start = Clock::now();
    EXPECT_THROW(out.put(data.data(), SbufStream::RAW, long(data.size()), true), SbufStreamTimeoutException);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4)) << "the cancel check, not the time-out, ended it";
    canceller.get();
    out.limitTotal(0.0);
}

// ---------------------------------------------------------------------------------
// End of stream and failures.

struct EofCase {
    const char* name;
    size_t sent;   // bytes the peer sends before closing
    long request;  // bytes asked for
};

void PrintTo(const EofCase& c, std::ostream* os) { *os << c.name; }

class EndOfStream : public ::testing::TestWithParam<EofCase> {};

TEST_P(EndOfStream, GetThrowsEofAfterWhatWasSent) {
    const EofCase& c = GetParam();
    const Bytes data = randomBytes(c.sent, 6);
    SocketPair p = unixPair();
    SbufStream in(p.near.get(), 16);
    in.timeout(kPatient);
    sendAll(p.far.get(), data.data(), data.size());
    p.far.reset();

    Bytes got(size_t(c.request));
    EXPECT_THROW(in.get(got.data(), SbufStream::RAW, c.request), SbufStreamEOFException);
    EXPECT_EQ(in.lastTaken(), long(c.sent));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
    EXPECT_THROW(in.get(got.data(), SbufStream::RAW, 1), SbufStreamEOFException);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndOfStream,
                         ::testing::Values(EofCase{"nothing_sent", 0, 1}, EofCase{"part_of_item", 5, 10},
                                           EofCase{"more_than_buffer", 40, 41}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PeerKind {
    const char* name;
    std::function<SocketPair()> make;
};

void PrintTo(const PeerKind& c, std::ostream* os) { *os << c.name; }

class ClosedPeer : public ::testing::TestWithParam<PeerKind> {};

// Writing to a closed peer is the stream's error with the system's text; the broken-pipe
// signal, left at its default action here, would end the process.
TEST_P(ClosedPeer, WriteFailsWithoutSignal) {
    std::signal(SIGPIPE, SIG_DFL);
    SocketPair p = GetParam().make();
    p.far.reset();
    SbufStream out(p.near.get(), 1024);
    out.timeout(kPatient);
    const Bytes data(4096, 0x11);

    std::string text;
    constexpr int kAttempts = 200;  // a TCP peer's reset arrives after the first write
    for (int i = 0; i < kAttempts && text.empty(); ++i) {
        try {
            out.put(data.data(), SbufStream::RAW, long(data.size()), true);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } catch (const SbufStreamTimeoutException& e) {
            FAIL() << "time-out instead of an error: " << e.what();
        } catch (const SbufStreamEOFException& e) {
            FAIL() << "end of stream instead of an error: " << e.what();
        } catch (const SbufStreamException& e) {
            text = e.what();
        }
    }
    EXPECT_TRUE(text == std::strerror(EPIPE) || text == std::strerror(ECONNRESET)) << text;
}

INSTANTIATE_TEST_SUITE_P(Peers, ClosedPeer, ::testing::Values(PeerKind{"unix", unixPair}, PeerKind{"tcp", tcpPair}),
                         [](const auto& info) { return std::string(info.param.name); });

// Waits until the socket has taken the peer's reset (a hang limit, not a measure).
bool waitForTcpClose(int fd) {
    for (int i = 0; i < 10000; ++i) {
        tcp_info info{};
        socklen_t len = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A reset that readable() meets behind buffered bytes is reported after those bytes,
// as the error it is, not as a quiet end of stream.
TEST(SbufStreamErrors, ResetBehindBufferedBytesIsReportedLater) {
    SocketPair p = tcpPair();
    const Bytes data = randomBytes(5, 8);
    sendAll(p.far.get(), data.data(), data.size());
    const char unread = 'x';
    sendAll(p.near.get(), &unread, 1);
    p.far.reset();  // unread data: the peer resets
    ASSERT_TRUE(waitForTcpClose(p.near.get()));

    SbufStream in(p.near.get(), 16);
    in.timeout(kPatient);
    EXPECT_FALSE(in.readable(10));
    EXPECT_EQ(in.buffered(), 5);
    Bytes got(5);
    in.get(got.data(), SbufStream::RAW, 5);
    EXPECT_EQ(got, data);
    try {
        in.get(got.data(), SbufStream::RAW, 1);
        FAIL() << "no error after the buffered bytes";
    } catch (const SbufStreamEOFException&) {
        FAIL() << "reset reported as end of stream";
    } catch (const SbufStreamException& e) {
        EXPECT_STREQ(e.what(), std::strerror(ECONNRESET));
    }
}

// Bad arguments and a bad descriptor are the stream's errors, never a crash or a wait.
TEST(SbufStreamErrors, BadArgumentsAreRejected) {
    SocketPair p = unixPair();
    SbufStream s(p.near.get(), 16);
    s.timeout(kPatient);
    char buf[16] = {};
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"get unknown kind", [&] { s.get(buf, 4, 1); }},
        {"get negative kind", [&] { s.get(buf, -1, 1); }},
        {"put unknown kind", [&] { s.put(buf, 4, 1, true); }},
        {"get negative count", [&] { s.get(buf, SbufStream::RAW, -1); }},
        {"put negative count", [&] { s.put(buf, SbufStream::INT16, -1, true); }},
        {"get size overflow", [&] { s.get(buf, SbufStream::INT64, LONG_MAX); }},
        {"put size overflow", [&] { s.put(buf, SbufStream::INT16, LONG_MAX / 2 + 1, true); }},
        {"get null buffer", [&] { s.get(nullptr, SbufStream::RAW, 1); }},
        {"put null buffer", [&] { s.put(nullptr, SbufStream::INT32, 1, true); }},
        {"readable beyond limit", [&] { s.readable(SbufStream::MAX_BUFFER_SIZE + 1); }},
    };
    for (const auto& [name, call] : cases) EXPECT_THROW(call(), SbufStreamException) << name;
    EXPECT_NO_THROW(s.get(nullptr, SbufStream::RAW, 0));
    EXPECT_NO_THROW(s.put(nullptr, SbufStream::RAW, 0, true));
}

TEST(SbufStreamErrors, BadDescriptorIsAnErrorNotATimeout) {
    SbufStream s(-1, 16);
    s.timeout(kPatient);
    char c = 'x';
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"get", [&] { s.get(&c, SbufStream::RAW, 1); }},
        {"put", [&] { s.put(&c, SbufStream::RAW, 1, true); }},
        {"readable", [&] { s.readable(1); }},
    };
    for (const auto& [name, call] : cases) {
        try {
            call();
            ADD_FAILURE() << name << ": no error";
        } catch (const SbufStreamTimeoutException&) {
            ADD_FAILURE() << name << ": reported as a time-out";
        } catch (const SbufStreamException& e) {
            EXPECT_STREQ(e.what(), std::strerror(EBADF)) << name;
        }
    }
}

// ---------------------------------------------------------------------------------
// readable().

// The patient time-out shows that readable never waits: a wait would hang the test.
TEST(SbufStreamReadable, TellsWhatCanBeTakenWithoutWaiting) {
    const Bytes header = randomBytes(36, 9);
    SocketPair p = unixPair();
    SbufStream in(p.near.get(), 16);
    in.timeout(kPatient);
    EXPECT_FALSE(in.readable());
    EXPECT_TRUE(in.readable(0));

    sendAll(p.far.get(), header.data(), 20);
    EXPECT_TRUE(in.readable(1));
    EXPECT_FALSE(in.readable(36));
    sendAll(p.far.get(), header.data() + 20, 16);
    EXPECT_TRUE(in.readable(36));  // more than the 16-byte buffer
    EXPECT_FALSE(in.readable(37));
    EXPECT_EQ(in.buffered(), 36);

    Bytes got(36);
    in.get(got.data(), SbufStream::RAW, 36);
    EXPECT_EQ(got, header);
    EXPECT_FALSE(in.readable());
}

TEST(SbufStreamReadable, EndOfStreamOnlyWhenNothingIsBuffered) {
    SocketPair p = unixPair();
    SbufStream in(p.near.get(), 16);
    in.timeout(kPatient);
    const char two[2] = {'a', 'b'};
    sendAll(p.far.get(), two, 2);
    p.far.reset();

    EXPECT_FALSE(in.readable(3));  // two bytes, then the end: no throw yet
    EXPECT_TRUE(in.readable(2));
    char got[2] = {};
    in.get(got, SbufStream::RAW, 2);
    EXPECT_EQ(std::memcmp(got, two, 2), 0);
    EXPECT_THROW(in.readable(), SbufStreamEOFException);
}

// ---------------------------------------------------------------------------------
// Lifetime.

// Deleting a stream pushes out what is queued and leaves the descriptor open.
TEST(SbufStreamLifetime, DestructorFlushesAndKeepsDescriptor) {
    SocketPair p = unixPair();
    const Bytes data = randomBytes(5, 10);
    {
        SbufStream out(p.near.get(), 1024);
        out.timeout(kPatient);
        out.put(data.data(), SbufStream::RAW, long(data.size()), false);
    }
    EXPECT_NE(::fcntl(p.near.get(), F_GETFD), -1);
    EXPECT_EQ(recvAll(p.far.get(), data.size()), data);
    SbufStream again(p.near.get(), 1024);
    again.put(data.data(), SbufStream::RAW, long(data.size()), true);
    EXPECT_EQ(recvAll(p.far.get(), data.size()), data);
}

}  // namespace
