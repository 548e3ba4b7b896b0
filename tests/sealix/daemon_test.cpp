// The signing client against a real sealixd process on a loopback port: signatures that
// verify, damaged ones that do not, key problems, many threads at once, a service that
// is gone or silent, and hostile requests.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <linux/sockios.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <latch>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ec.h>

#include "keld/byteorder.h"
#include "keld/msglog.h"
#include "log_capture.h"
#include "sealix/sealix.h"
#include "sealix/sealix_net.h"
#include "sealix/sealix_protocol.h"
#include "sealix_test_support.h"

using namespace sealix;
using namespace sealixtest;

namespace {

// Key identifiers of the shared key directory.
constexpr uint32_t DSA_KEY = 7;
constexpr uint32_t ED_KEY = 8;
constexpr uint32_t DSA_PUBLIC_ONLY = 9;  // the public half of key 7
constexpr uint32_t ED_CERTIFICATE = 10;  // a certificate of key 8
constexpr uint32_t GARBAGE_FILE = 11;
constexpr uint32_t UNSUPPORTED_TYPE = 12;  // an EC key
constexpr uint32_t NO_SUCH_KEY = 99;

constexpr size_t DSA_SIGNATURE = 40;
constexpr size_t ED_SIGNATURE = 64;
constexpr double CALL_TIMEOUT = 20.0;  // generous: a hang limit, never measured
constexpr auto HANG_LIMIT = std::chrono::seconds(60);

std::vector<uint8_t> message(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 31);
    return out;
}

struct ClientFree {
    void operator()(Sealix* handle) const { sealix_free(handle); }
};
using Client = std::unique_ptr<Sealix, ClientFree>;

Client client_for(const std::string& address, double timeout = CALL_TIMEOUT) {
    return Client(sealix_create(address.c_str(), 0, timeout));
}

// Signs through the client; the signature, or empty with *rc set on failure.
std::vector<uint8_t> sign(Sealix* client, uint32_t keyid, const std::vector<uint8_t>& data, int* rc = nullptr) {
    std::vector<uint8_t> sig(SEALIX_MAX_SIGNATURE);
    int size = SEALIX_MAX_SIGNATURE;
    const int result = sealix_sign(client, keyid, data.data(), data.size(), sig.data(), &size);
    if (rc != nullptr) *rc = result;
    if (result != 0) return {};
    sig.resize(static_cast<size_t>(size));
    return sig;
}

int verify(Sealix* client, uint32_t keyid, const std::vector<uint8_t>& data, const std::vector<uint8_t>& sig) {
    return sealix_verify(client, keyid, data.data(), data.size(), sig.data(), static_cast<int>(sig.size()));
}

// Runs f in a thread and waits for it within the hang limit.
template <typename F>
auto within_hang_limit(F f) {
    auto future = std::async(std::launch::async, f);
    if (future.wait_for(HANG_LIMIT) != std::future_status::ready) {
        ADD_FAILURE() << "call did not return within the hang limit";
        std::abort();  // the call still runs; nothing sensible can follow
    }
    return future.get();
}

// The leading byte of r or of s is zero: such values are padded in r||s.
bool has_padded_half(const std::vector<uint8_t>& sig) {
    return sig.size() == DSA_SIGNATURE && (sig[0] == 0 || sig[DSA_SIGNATURE / 2] == 0);
}

// A plain TCP connection to the daemon for sending hand-made bytes, from the given
// loopback source address; receive_buffer, when not 0, is set before the connect.
class RawConnection {
public:
    explicit RawConnection(uint16_t port, const char* source = "127.0.0.1", int receive_buffer = 0) {
        m_fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (receive_buffer > 0) ::setsockopt(m_fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(m_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            m_fd.reset();
        }
        if (m_fd.valid()) set_nonblocking(m_fd.get());
    }
    bool ok() const { return m_fd.valid(); }
    int fd() const { return m_fd.get(); }
    bool send(const std::vector<uint8_t>& bytes) {
        return send_all(m_fd.get(), bytes, Clock::now() + HANG_LIMIT) == Io::Ok;
    }
    void close_writing() { ::shutdown(m_fd.get(), SHUT_WR); }
    // The next response's status, or nothing when none comes.
    std::optional<Status> status() {
        uint8_t prefix[LENGTH_PREFIX_SIZE];
        if (recv_exact(m_fd.get(), prefix, Clock::now() + HANG_LIMIT, nullptr) != Io::Ok) return std::nullopt;
        const uint32_t length = be32_get(prefix);
        if (length > SEALIX_MAX_RESPONSE) return std::nullopt;
        std::vector<uint8_t> body(length);
        if (recv_exact(m_fd.get(), body, Clock::now() + HANG_LIMIT, nullptr) != Io::Ok) return std::nullopt;
        auto response = parse_response(body);
        if (!response) return std::nullopt;
        return response->status;
    }
    // Whether the daemon has closed the connection (end of stream within the hang limit).
    bool closed_by_daemon() {
        uint8_t byte;
        size_t got = 0;
        return recv_exact(m_fd.get(), std::span<uint8_t>(&byte, 1), Clock::now() + HANG_LIMIT, &got) == Io::Closed;
    }
    // Sends the request again and again without reading a reply, until the daemon closes
    // the connection; stalled is set once the daemon has taken nothing for stall_ms. False
    // when the connection is still open at the hang limit.
    bool pipeline_until_closed(const std::vector<uint8_t>& request, int stall_ms, std::atomic<bool>& stalled) {
        std::vector<uint8_t> batch;
        for (int i = 0; i < 64; ++i) batch.insert(batch.end(), request.begin(), request.end());
        size_t offset = 0;
        const auto limit = Clock::now() + HANG_LIMIT;
        while (Clock::now() < limit) {
            pollfd p{m_fd.get(), POLLOUT, 0};
            const int ready = ::poll(&p, 1, stall_ms);
            if (ready == 0) stalled = true;
            if (ready <= 0) continue;
            if ((p.revents & (POLLERR | POLLHUP)) != 0) return true;
            const ssize_t n = ::send(m_fd.get(), batch.data() + offset, batch.size() - offset, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
            if (n > 0) offset = (offset + static_cast<size_t>(n)) % batch.size();
        }
        return false;
    }

private:
    Fd m_fd;
};

std::vector<uint8_t> fields(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values) put_u32(out, v);
    return out;
}

std::vector<uint8_t> with_prefix(uint32_t length, std::vector<uint8_t> body) {
    std::vector<uint8_t> out = fields({length});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A figure of /proc/PID/status in bytes ("VmHWM" the peak resident size, "VmRSS" the
// resident size now); 0 when it cannot be read.
size_t process_figure(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stoul(line.substr(name.size() + 1)) * 1024;  // in kB
    }
    return 0;
}

// Bytes on their way to the program that listens on the port: sent to it and not yet
// acknowledged, or received by its sockets and not yet read (IPv4, from /proc/net/tcp).
size_t unread_at_port(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    size_t unread = 0;
    const auto port_of = [](const std::string& address) {
        return address.size() < 4 ? 0ul : std::stoul(address.substr(address.size() - 4), nullptr, 16);
    };
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const size_t colon = queues.find(':');
        if (colon == std::string::npos) continue;
        if (port_of(remote) == port) unread += std::stoul(queues.substr(0, colon), nullptr, 16);
        if (port_of(local) == port) unread += std::stoul(queues.substr(colon + 1), nullptr, 16);
    }
    return unread;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One daemon and one key directory for the whole suite; keys are made once.
class SealixDaemonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_keys = new TempDir();
        s_dsa = make_dsa_key().release();
        s_ed = make_ed25519_key().release();
        write_private_pem(s_keys->file("7.pem"), s_dsa);
        write_private_pem(s_keys->file("8.pem"), s_ed);
        write_public_pem(s_keys->file("9.pem"), s_dsa);
        write_certificate_pem(s_keys->file("10.pem"), s_ed);
        write_file(s_keys->file("11.pem"), "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
        Pkey ec(EVP_EC_gen("P-256"));
        ASSERT_TRUE(ec);
        write_private_pem(s_keys->file("12.pem"), ec.get());
        s_daemon = new Daemon(s_keys->path());
    }
    static void TearDownTestSuite() {
        delete s_daemon;
        delete s_keys;
        EVP_PKEY_free(s_dsa);
        EVP_PKEY_free(s_ed);
    }
    void SetUp() override {
        client = client_for(s_daemon->address());
        ASSERT_TRUE(client);
    }

    static EVP_PKEY* key_of(uint32_t keyid) { return keyid == DSA_KEY || keyid == DSA_PUBLIC_ONLY ? s_dsa : s_ed; }

    static TempDir* s_keys;
    static Daemon* s_daemon;
    static EVP_PKEY* s_dsa;
    static EVP_PKEY* s_ed;
    Client client;
};

TempDir* SealixDaemonTest::s_keys = nullptr;
Daemon* SealixDaemonTest::s_daemon = nullptr;
EVP_PKEY* SealixDaemonTest::s_dsa = nullptr;
EVP_PKEY* SealixDaemonTest::s_ed = nullptr;

// A key to sign with, the key file to verify with, and the signature's length.
struct KeyCase {
    const char* name;
    uint32_t sign_id;
    uint32_t verify_id;
    size_t sigsize;
};

const KeyCase KEY_CASES[] = {
    {"DSA private key", DSA_KEY, DSA_KEY, DSA_SIGNATURE},
    {"Ed25519 private key", ED_KEY, ED_KEY, ED_SIGNATURE},
    {"DSA public key file", DSA_KEY, DSA_PUBLIC_ONLY, DSA_SIGNATURE},
    {"Ed25519 certificate file", ED_KEY, ED_CERTIFICATE, ED_SIGNATURE},
};

TEST_F(SealixDaemonTest, SignaturesVerifyHereAndWithTheCryptoLibrary) {
    for (const KeyCase& k : KEY_CASES) {
        for (size_t n : {size_t{0}, size_t{1}, size_t{1000}, size_t{1} << 20}) {
            SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(n) + " bytes");
            const auto data = message(n);
            int rc = -100;
            const auto sig = sign(client.get(), k.sign_id, data, &rc);
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(sig.size(), k.sigsize);
            EXPECT_EQ(verify(client.get(), k.verify_id, data, sig), 1);
            EXPECT_TRUE(local_verify(key_of(k.verify_id), data, sig));
        }
    }
}

TEST_F(SealixDaemonTest, OneFlippedBitMakesASignatureBad) {
    const auto data = message(300);
    for (const KeyCase& k : KEY_CASES) {
        const auto sig = sign(client.get(), k.sign_id, data);
        ASSERT_EQ(sig.size(), k.sigsize) << k.name;
        for (size_t bit : {size_t{0}, size_t{7}, data.size() * 4 + 3, data.size() * 8 - 1}) {
            SCOPED_TRACE(std::string(k.name) + ", data bit " + std::to_string(bit));
            auto damaged = data;
            damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            EXPECT_EQ(verify(client.get(), k.verify_id, damaged, sig), 0);
        }
        for (size_t bit : {size_t{0}, sig.size() * 4 + 1, sig.size() * 8 - 1}) {
            SCOPED_TRACE(std::string(k.name) + ", signature bit " + std::to_string(bit));
            auto damaged = sig;
            damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            EXPECT_EQ(verify(client.get(), k.verify_id, data, damaged), 0);
        }
    }
}

TEST_F(SealixDaemonTest, SignaturesOfTheWrongLengthAreBad) {
    const auto data = message(64);
    for (const KeyCase& k : KEY_CASES) {
        const auto sig = sign(client.get(), k.sign_id, data);
        ASSERT_EQ(sig.size(), k.sigsize) << k.name;
        auto longer = sig;
        longer.push_back(0);
        const std::vector<std::vector<uint8_t>> wrong = {{},
                                                         std::vector<uint8_t>(sig.begin(), sig.end() - 1),
                                                         longer,
                                                         std::vector<uint8_t>(SEALIX_MAX_SIGNATURE, 0x5A)};
        for (const auto& w : wrong) {
            SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(w.size()) + " bytes");
            EXPECT_EQ(verify(client.get(), k.verify_id, data, w), 0);
        }
    }
}

TEST_F(SealixDaemonTest, SignaturesMadeElsewhereVerify) {
    // As a station would sign: the crypto library directly, DSA as r||s.
    for (uint32_t keyid : {DSA_KEY, ED_KEY}) {
        const auto data = message(500, static_cast<uint8_t>(keyid));
        const auto sig = local_sign(key_of(keyid), data);
        EXPECT_EQ(verify(client.get(), keyid, data, sig), 1) << keyid;
    }
}

TEST_F(SealixDaemonTest, DsaHalvesWithLeadingZeroBytesArePadded) {
    // About one DSA signature in 128 has r or s below 2^152, written with a leading zero
    // byte; look for one in each direction.
    constexpr int TRIES = 4000;
    bool local_found = false;
    for (int i = 0; i < TRIES && !local_found; ++i) {
        const auto data = message(40, static_cast<uint8_t>(i));
        const auto sig = local_sign(s_dsa, data);
        if (!has_padded_half(sig)) continue;
        local_found = true;
        EXPECT_EQ(verify(client.get(), DSA_KEY, data, sig), 1);
    }
    EXPECT_TRUE(local_found);
    bool daemon_found = false;
    for (int i = 0; i < TRIES && !daemon_found; ++i) {
        const auto data = message(40, static_cast<uint8_t>(i));
        const auto sig = sign(client.get(), DSA_KEY, data);
        ASSERT_EQ(sig.size(), DSA_SIGNATURE);
        if (!has_padded_half(sig)) continue;
        daemon_found = true;
        EXPECT_TRUE(local_verify(s_dsa, data, sig));
    }
    EXPECT_TRUE(daemon_found);
}

TEST_F(SealixDaemonTest, KeyProblemsGiveNegativeResults) {
    struct Case {
        const char* name;
        uint32_t keyid;
        int sign_rc;
        int verify_rc;
    };
    const Case cases[] = {
        {"no key file", NO_SUCH_KEY, SEALIX_ERR_UNKNOWN_KEY, SEALIX_ERR_UNKNOWN_KEY},
        {"public key only", DSA_PUBLIC_ONLY, SEALIX_ERR_REFUSED, 0},
        {"certificate only", ED_CERTIFICATE, SEALIX_ERR_REFUSED, 0},
        {"not a key", GARBAGE_FILE, SEALIX_ERR_REFUSED, SEALIX_ERR_REFUSED},
        {"EC key", UNSUPPORTED_TYPE, SEALIX_ERR_REFUSED, SEALIX_ERR_REFUSED},
    };
    const auto data = message(100);
    const auto good = sign(client.get(), DSA_KEY, data);
    ASSERT_EQ(good.size(), DSA_SIGNATURE);
    const std::vector<uint8_t> wrong(DSA_SIGNATURE, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int rc = 0;
        sign(client.get(), c.keyid, data, &rc);
        EXPECT_EQ(rc, c.sign_rc);
        EXPECT_EQ(verify(client.get(), c.keyid, data, wrong), c.verify_rc);
    }
    // The connection stays usable after refusals.
    EXPECT_EQ(verify(client.get(), DSA_KEY, data, good), 1);
}

TEST_F(SealixDaemonTest, BadArgumentsAreRefusedWithoutACheck) {
    const auto data = message(16);
    std::vector<uint8_t> sig(SEALIX_MAX_SIGNATURE + 1);
    int size = SEALIX_MAX_SIGNATURE;
    EXPECT_EQ(sealix_sign(nullptr, DSA_KEY, data.data(), data.size(), sig.data(), &size), SEALIX_ERR_ARGUMENT);
    EXPECT_EQ(sealix_sign(client.get(), DSA_KEY, nullptr, 5, sig.data(), &size), SEALIX_ERR_ARGUMENT);
    EXPECT_EQ(sealix_sign(client.get(), DSA_KEY, data.data(), data.size(), nullptr, &size), SEALIX_ERR_ARGUMENT);
    EXPECT_EQ(sealix_sign(client.get(), DSA_KEY, data.data(), data.size(), sig.data(), nullptr), SEALIX_ERR_ARGUMENT);
    size = -1;
    EXPECT_EQ(sealix_sign(client.get(), DSA_KEY, data.data(), data.size(), sig.data(), &size), SEALIX_ERR_ARGUMENT);
    EXPECT_EQ(sealix_sign(client.get(), DSA_KEY, data.data(), SEALIX_MAX_DATA + 1, sig.data(), &size),
              SEALIX_ERR_ARGUMENT);

    EXPECT_EQ(sealix_verify(nullptr, DSA_KEY, data.data(), data.size(), sig.data(), 40), SEALIX_ERR_ARGUMENT);
    EXPECT_EQ(sealix_verify(client.get(), DSA_KEY, nullptr, 5, sig.data(), 40), SEALIX_ERR_ARGUMENT);
    EXPECT_EQ(sealix_verify(client.get(), DSA_KEY, data.data(), data.size(), nullptr, 40), SEALIX_ERR_ARGUMENT);
    EXPECT_EQ(sealix_verify(client.get(), DSA_KEY, data.data(), data.size(), sig.data(), -1), SEALIX_ERR_ARGUMENT);
    EXPECT_EQ(sealix_verify(client.get(), DSA_KEY, data.data(), data.size(), sig.data(), SEALIX_MAX_SIGNATURE + 1),
              SEALIX_ERR_ARGUMENT);
    EXPECT_EQ(sealix_verify(client.get(), DSA_KEY, data.data(), SEALIX_MAX_DATA + 1, sig.data(), 40),
              SEALIX_ERR_ARGUMENT);
}

TEST_F(SealixDaemonTest, ASignatureLongerThanTheBufferIsNotWritten) {
    const auto data = message(16);
    std::vector<uint8_t> buffer(ED_SIGNATURE, 0xEE);
    int size = ED_SIGNATURE - 1;
    EXPECT_EQ(sealix_sign(client.get(), ED_KEY, data.data(), data.size(), buffer.data(), &size),
              SEALIX_ERR_SMALL_BUFFER);
    EXPECT_EQ(size, static_cast<int>(ED_SIGNATURE) - 1);
    EXPECT_EQ(buffer, std::vector<uint8_t>(ED_SIGNATURE, 0xEE));
    size = ED_SIGNATURE;
    EXPECT_EQ(sealix_sign(client.get(), ED_KEY, data.data(), data.size(), buffer.data(), &size), 0);
    EXPECT_EQ(size, static_cast<int>(ED_SIGNATURE));
}

TEST_F(SealixDaemonTest, EightThreadsSigningAndVerifyingAtOnceGetCorrectAnswers) {
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 40;
    std::vector<std::string> failures[THREADS];
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < ROUNDS; ++round) {
                const uint32_t keyid = (t + round) % 2 == 0 ? DSA_KEY : ED_KEY;
                const auto data = message(64 + static_cast<size_t>(t), static_cast<uint8_t>(round));
                const auto sig = sign(client.get(), keyid, data);
                auto damaged = data;
                damaged[static_cast<size_t>(round) % damaged.size()] ^= 0x10;
                const int good = verify(client.get(), keyid, data, sig);
                const int bad = verify(client.get(), keyid, damaged, sig);
                if (sig.empty() || good != 1 || bad != 0) {
                    failures[t].push_back("round " + std::to_string(round) + ": signature " +
                                          std::to_string(sig.size()) + " bytes, good " + std::to_string(good) +
                                          ", bad " + std::to_string(bad));
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << failures[t].front();
    }
}

TEST_F(SealixDaemonTest, AZeroTimeOutMeansTheDefaultNotAnInstantFailure) {
    for (double timeout : {0.0, -3.0}) {
        Client defaulted = client_for(s_daemon->address(), timeout);
        ASSERT_TRUE(defaulted);
        const auto data = message(10);
        const auto sig = sign(defaulted.get(), ED_KEY, data);
        EXPECT_EQ(verify(defaulted.get(), ED_KEY, data, sig), 1) << timeout;
    }
}

TEST_F(SealixDaemonTest, AHostNameIsLookedUp) {
    Client named = client_for("localhost:" + std::to_string(s_daemon->port()));
    ASSERT_TRUE(named);
    const auto data = message(10);
    const auto sig = sign(named.get(), ED_KEY, data);
    EXPECT_EQ(verify(named.get(), ED_KEY, data, sig), 1);
}

TEST(SealixClient, AddressesThatAreNotUnderstoodGiveNoHandle) {
    for (const char* address : {"host:", "a:b:c", "host:99999", "x y:1", "host:0", "localhost"}) {
        EXPECT_EQ(sealix_create(address, 0, 1.0), nullptr) << address;
    }
    Client defaulted(sealix_create("", 0, 1.0));
    EXPECT_TRUE(defaulted);
    Client named(sealix_create("localhost:6511", 0, 1.0));
    EXPECT_TRUE(named);
    sealix_set_verbose(nullptr, 1);
    sealix_free(nullptr);
}

// Each test here runs its own daemon, or none.
class SealixServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        keys = std::make_unique<TempDir>();
        key = make_ed25519_key();
        write_private_pem(keys->file("7.pem"), key.get());
        data = message(200);
        sig = local_sign(key.get(), data);
    }
    std::unique_ptr<TempDir> keys;
    Pkey key;
    std::vector<uint8_t> data;
    std::vector<uint8_t> sig;
};

TEST_F(SealixServiceTest, AStoppedDaemonGivesANegativeResultAndAComplaintNamingIt) {
    auto daemon = std::make_unique<Daemon>(keys->path());
    const std::string address = daemon->address();
    Client client = client_for(address, 2.0);
    ASSERT_EQ(verify(client.get(), 7, data, sig), 1);
    auto status = daemon->stop(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    LogCapture log;
    const int rc = within_hang_limit([&] { return verify(client.get(), 7, data, sig); });
    EXPECT_EQ(rc, SEALIX_ERR_UNREACHABLE);
    EXPECT_TRUE(log.contains(address));
    int sign_rc = 0;
    within_hang_limit([&] { return sign(client.get(), 7, data, &sign_rc); });
    EXPECT_EQ(sign_rc, SEALIX_ERR_UNREACHABLE);
}

TEST_F(SealixServiceTest, ASilentServiceGivesANegativeResultWithinTheTimeOut) {
    // A socket that listens but never accepts: connections complete, nothing answers.
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    for (double timeout : {0.3, 0.0}) {  // 0: the default of a few seconds, not forever
        Client client = client_for(address, timeout);
        const int rc = within_hang_limit([&] { return verify(client.get(), 7, data, sig); });
        EXPECT_EQ(rc, SEALIX_ERR_UNREACHABLE) << timeout;
    }
}

TEST_F(SealixServiceTest, AClientSurvivesADaemonRestart) {
    auto first = std::make_unique<Daemon>(keys->path());
    const uint16_t port = first->port();
    Client client = client_for(first->address());
    ASSERT_EQ(verify(client.get(), 7, data, sig), 1);  // leaves a pooled connection
    first.reset();
    Daemon second(keys->path(), {}, "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(verify(client.get(), 7, data, sig), 1);
}

// A pooled connection that the service closed (here by restarting) gives its place back:
// one call after each restart, more calls than the client has places, all answered (a
// closed connection that kept its place would leave the 17th call none).
TEST_F(SealixServiceTest, ConnectionsTheServiceClosedGiveTheirPlaceBack) {
    auto daemon = std::make_unique<Daemon>(keys->path());
    const std::string address = daemon->address();
    Client client = client_for(address, 2.0);
    for (int call = 0; call <= SEALIX_MAX_CONNECTIONS; ++call) {
        ASSERT_EQ(within_hang_limit([&] { return verify(client.get(), 7, data, sig); }), 1) << "call " << call;
        daemon.reset();  // closes the connection the call left in the pool
        daemon = std::make_unique<Daemon>(keys->path(), std::vector<std::string>{}, address);
    }
}

TEST_F(SealixServiceTest, TheDaemonExitsCleanlyOnEitherSignalWithClientsConnected) {
    for (int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        Daemon daemon(keys->path());
        Client client = client_for(daemon.address());
        ASSERT_EQ(verify(client.get(), 7, data, sig), 1);
        RawConnection idle(daemon.port());
        ASSERT_TRUE(idle.ok());
        RawConnection half(daemon.port());
        ASSERT_TRUE(half.send(with_prefix(100, {1, 2, 3})));
        auto status = daemon.stop(signo);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
}

TEST_F(SealixServiceTest, BadRequestsGetErrorsAndTheDaemonServesTheNextClient) {
    Daemon daemon(keys->path());
    const auto good_request = encode_request(Op::Verify, 7, data, sig);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool close_writing;
        Status expected;
        bool connection_kept;
    };
    const std::vector<uint8_t> unknown_op = fields({1, 9, 7, 0});
    const std::vector<uint8_t> inconsistent = fields({1, 2, 7, 100, 1});
    const std::vector<Case> cases = {
        {"unknown operation", with_prefix(16, unknown_op), false, Status::UnknownOp, true},
        {"other version", with_prefix(16, fields({2, 2, 7, 0})), false, Status::BadVersion, true},
        {"data longer than the body", with_prefix(20, inconsistent), false, Status::Malformed, true},
        {"empty body", with_prefix(0, {}), false, Status::Malformed, true},
        {"length 2^32-1", fields({0xFFFFFFFFu}), false, Status::TooLarge, false},
        {"length just above the limit", fields({static_cast<uint32_t>(SEALIX_MAX_REQUEST + 1)}), false,
         Status::TooLarge, false},
        {"not this protocol", {'G', 'E', 'T', ' ', '/', '\r', '\n', '\r', '\n'}, false, Status::TooLarge, false},
        {"body cut short", with_prefix(100, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), true, Status::Truncated, false},
        {"length prefix cut short", {0, 0}, true, Status::Truncated, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection raw(daemon.port());
        ASSERT_TRUE(raw.ok());
        ASSERT_TRUE(raw.send(c.bytes));
        if (c.close_writing) raw.close_writing();
        EXPECT_EQ(raw.status(), std::optional<Status>(c.expected));
        if (c.connection_kept) {
            ASSERT_TRUE(raw.send(good_request));
            EXPECT_EQ(raw.status(), std::optional<Status>(Status::Ok));
        } else {
            EXPECT_TRUE(raw.closed_by_daemon());
        }
        Client next = client_for(daemon.address());
        EXPECT_EQ(verify(next.get(), 7, data, sig), 1);
    }
}

TEST_F(SealixServiceTest, ClientsBeyondTheLimitAreTurnedAwayUntilASlotFrees) {
    Daemon daemon(keys->path(), {"-c", "2"});
    const auto request = encode_request(Op::Verify, 7, data, sig);
    auto first = std::make_unique<RawConnection>(daemon.port());
    RawConnection second(daemon.port());
    for (RawConnection* raw : {first.get(), &second}) {  // both now hold a slot
        ASSERT_TRUE(raw->send(request));
        ASSERT_EQ(raw->status(), std::optional<Status>(Status::Ok));
    }
    Client client = client_for(daemon.address());
    EXPECT_EQ(verify(client.get(), 7, data, sig), SEALIX_ERR_REFUSED);
    first.reset();
    // The freed slot is seen once the daemon has noticed the closed connection.
    int rc = SEALIX_ERR_REFUSED;
    const auto limit = Clock::now() + HANG_LIMIT;
    while (rc != 1 && Clock::now() < limit) {
        rc = verify(client.get(), 7, data, sig);
        if (rc != 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(rc, 1);
}

// Idle connections cost the daemon no thread and no place for long: more of them than the
// old one-thread-per-client limit leave the checks of a real client working, and one that
// never sends a request is closed after a few seconds.
TEST_F(SealixServiceTest, IdleClientsDoNotStopSignatureChecks) {
    Daemon daemon(keys->path());
    constexpr int kIdle = 40;
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<RawConnection>(daemon.port()));
        ASSERT_TRUE(idle.back()->ok());
    }
    // Some idle ones have been served once (pooled connections of another client look so).
    const auto request = encode_request(Op::Verify, 7, data, sig);
    for (int i = 0; i < kIdle / 2; ++i) {
        ASSERT_TRUE(idle[i]->send(request));
        ASSERT_EQ(idle[i]->status(), std::optional<Status>(Status::Ok));
    }
    Client client = client_for(daemon.address(), 2.0);
    EXPECT_EQ(verify(client.get(), 7, data, sig), 1);
    // One that trickles a request in holds no worker either.
    RawConnection slow(daemon.port());
    ASSERT_TRUE(slow.send(with_prefix(100, {1, 2, 3})));
    EXPECT_EQ(verify(client.get(), 7, data, sig), 1);
    // A connection that never asked anything is closed soon (not after a minute).
    const auto before = Clock::now();
    EXPECT_TRUE(idle.back()->closed_by_daemon());
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(30));
}

// The client keeps its connection and asks again on it: with room for one connection
// only, call after call is answered (a new connection per call would find the old one
// still held and be turned away now and then).
TEST_F(SealixServiceTest, TheClientReusesItsConnection) {
    Daemon daemon(keys->path(), {"-c", "1"});
    Client client = client_for(daemon.address(), 2.0);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(verify(client.get(), 7, data, sig), 1) << "call " << i;
}

// A connection that only ever sends requests the daemon cannot take (here empty ones, 4
// bytes each) keeps no place: the first-request bound runs on while refusals come back.
// A client asking real questions at the same pace keeps its connection.
TEST_F(SealixServiceTest, RefusedRequestsDoNotKeepAConnectionOpen) {
    Daemon daemon(keys->path());
    const auto good_request = encode_request(Op::Verify, 7, data, sig);
    RawConnection refused(daemon.port());
    RawConnection asking(daemon.port());
    ASSERT_TRUE(refused.ok() && asking.ok());
    bool closed = false;
    const auto limit = Clock::now() + std::chrono::seconds(20);  // well below the 60 s idle bound
    while (!closed && Clock::now() < limit) {
        closed = !refused.send(with_prefix(0, {})) || refused.status() != std::optional<Status>(Status::Malformed);
        ASSERT_TRUE(asking.send(good_request));
        ASSERT_EQ(asking.status(), std::optional<Status>(Status::Ok));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(closed);
    ASSERT_TRUE(asking.send(good_request));
    EXPECT_EQ(asking.status(), std::optional<Status>(Status::Ok));
}

// One address holds at most -p connections; another address is still served, and a
// place freed is taken again.
TEST_F(SealixServiceTest, ConnectionsPerAddressAreBounded) {
    Daemon daemon(keys->path(), {"-c", "10", "-p", "2"});
    const auto request = encode_request(Op::Verify, 7, data, sig);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (const char* source : {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2", "127.0.0.3"}) {
        SCOPED_TRACE(source);
        held.push_back(std::make_unique<RawConnection>(daemon.port(), source));
        ASSERT_TRUE(held.back()->send(request));
        ASSERT_EQ(held.back()->status(), std::optional<Status>(Status::Ok));
    }
    for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(source);
        RawConnection third(daemon.port(), source);
        ASSERT_TRUE(third.ok());
        EXPECT_EQ(third.status(), std::optional<Status>(Status::Busy));
    }
    held.front().reset();
    std::optional<Status> status;
    const auto limit = Clock::now() + HANG_LIMIT;
    while (status != Status::Ok && Clock::now() < limit) {
        RawConnection again(daemon.port(), "127.0.0.1");
        if (again.send(request)) status = again.status();
        if (status != Status::Ok) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status, std::optional<Status>(Status::Ok));
}

// Clients that pipeline requests and never read the replies (more of them than the daemon
// has workers) are dropped as soon as a reply finds no room, instead of holding a worker
// each while it waits: a real client's calls are answered meanwhile. Their requests name a
// key that does not exist: understood requests whose replies cost no signature each, so
// that the replies fill the sockets in well under a second on a loaded machine as well
// (signing them took some 20 s of processor time).
TEST_F(SealixServiceTest, AClientThatDoesNotReadItsRepliesIsDroppedNotWaitedOn) {
    Daemon daemon(keys->path());
    constexpr int NON_READERS = 8;  // twice the workers
    constexpr int STALL_MS = 300;
    constexpr uint32_t NO_SUCH_KEY = 4242;
    const auto request = encode_request(Op::Sign, NO_SUCH_KEY, data);
    std::vector<std::unique_ptr<RawConnection>> non_readers;
    for (int i = 0; i < NON_READERS; ++i) {
        const std::string source = "127.0.0." + std::to_string(2 + i);
        non_readers.push_back(std::make_unique<RawConnection>(daemon.port(), source.c_str(), 1));
        ASSERT_TRUE(non_readers.back()->ok());
    }
    std::vector<std::thread> threads;
    std::atomic<bool> stalled[NON_READERS] = {};
    std::atomic<bool> done[NON_READERS] = {};
    bool closed[NON_READERS] = {};
    for (int i = 0; i < NON_READERS; ++i) {
        threads.emplace_back([&, i] {
            closed[i] = non_readers[i]->pipeline_until_closed(request, STALL_MS, stalled[i]);
            done[i] = true;
        });
    }
    // Once each has filled its connection (or been dropped already), a worker that waited
    // for them would be taken for seconds; the client gives up after 2.
    testharness::waitUntil(
        [&] {
            for (int i = 0; i < NON_READERS; ++i)
                if (!stalled[i] && !done[i]) return false;
            return true;
        },
        60.0);
    Client client = client_for(daemon.address(), 2.0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(verify(client.get(), 7, data, sig), 1) << "call " << i;
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < NON_READERS; ++i) EXPECT_TRUE(closed[i]) << "connection " << i;
}

// A client dropped for leaving its replies unread is told so at once, though it sends
// nothing more: a closing handshake would wait behind the replies it does not read. It
// sends one request at a time; with one connection per address, a second connection from
// its address is taken only once it has been dropped.
TEST_F(SealixServiceTest, AClientDroppedForUnreadRepliesIsToldWithoutSendingMore) {
    Daemon daemon(keys->path(), {"-p", "1"});
    const char* source = "127.0.0.9";
    const auto request = encode_request(Op::Sign, 7, data);
    const auto probe_request = encode_request(Op::Verify, 7, data, sig);
    RawConnection non_reader(daemon.port(), source, 1);
    ASSERT_TRUE(non_reader.ok());
    const auto has_ended = [&](int timeout_ms) {
        pollfd p{non_reader.fd(), 0, 0};  // an error or hang-up is reported unasked
        return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
    };
    bool dropped = false;
    bool told = false;
    const auto limit = Clock::now() + HANG_LIMIT;
    while (!dropped && !told && Clock::now() < limit) {
        told = has_ended(0) || !non_reader.send(request);
        if (told) break;
        // Until the daemon has the request, and a moment for it to answer.
        int unsent = 1;
        while (unsent > 0 && Clock::now() < limit && ::ioctl(non_reader.fd(), SIOCOUTQ, &unsent) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        RawConnection probe(daemon.port(), source);
        ASSERT_TRUE(probe.send(probe_request));
        dropped = probe.status() == std::optional<Status>(Status::Ok);
    }
    ASSERT_TRUE(dropped || told);
    if (!told) told = has_ended(10000);
    EXPECT_TRUE(told);
}

// One process with many calls in flight stays within its share of the daemon's places for
// its address: the client holds at most SEALIX_MAX_CONNECTIONS connections and the calls
// beyond them wait for one. With the daemon allowing the address exactly that many, 200
// threads verifying at once are all answered (a connection per call in flight was turned
// away as "busy").
TEST_F(SealixServiceTest, TwoHundredVerifiesInFlightFromOneProcessAreAllAnswered) {
    Daemon daemon(keys->path(), {"-p", std::to_string(SEALIX_MAX_CONNECTIONS)});
    Client client = client_for(daemon.address());
    constexpr int THREADS = 200;
    constexpr int ROUNDS = 3;
    std::latch start(THREADS);
    std::atomic<int> answered{0};
    std::vector<int> results(THREADS * ROUNDS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();  // all start at once
            for (int round = 0; round < ROUNDS; ++round) {
                results[t * ROUNDS + round] = verify(client.get(), 7, data, sig);
                if (results[t * ROUNDS + round] == 1) ++answered;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answered.load(), THREADS * ROUNDS);
    for (int i = 0; i < THREADS * ROUNDS; ++i) {
        if (results[i] != 1) {
            ADD_FAILURE() << "call " << i << " gave " << results[i];
            break;
        }
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SEALIX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SEALIX_TEST_SANITIZED 1
#endif
#endif

// Requests that never end hold memory in the daemon only up to one bound for all of them:
// 64 connections each announce an 8 MiB request and send all of it but the last byte. The
// daemon holds a few of them whole and turns the others away as "busy" with a complaint,
// instead of some 540 MB for all 64; a client with a request of the usual size is still
// answered, and a request announced larger than any client sends is refused with a
// complaint as well.
TEST_F(SealixServiceTest, RequestsThatNeverEndHoldBoundedMemoryInAll) {
    const std::string log = keys->file("sealixd.log");
    Daemon daemon(keys->path(), {}, "127.0.0.1:0", log);
    constexpr int CONNECTIONS = 64;
    constexpr size_t ANNOUNCED = size_t{8} << 20;
    const size_t before = process_figure(daemon.pid(), "VmHWM");
    ASSERT_GT(before, 0u);

    // A sign request of consistent fields, all of it but its last byte.
    auto request =
        with_prefix(static_cast<uint32_t>(ANNOUNCED), fields({1, 1, 7, static_cast<uint32_t>(ANNOUNCED - 16)}));
    request.resize(LENGTH_PREFIX_SIZE + ANNOUNCED - 1, 0x5A);
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (int i = 0; i < CONNECTIONS; ++i) {
        connections.push_back(std::make_unique<RawConnection>(daemon.port()));
        ASSERT_TRUE(connections.back()->ok());
    }
    std::vector<std::thread> senders;
    for (int i = 0; i < CONNECTIONS; ++i) {
        senders.emplace_back([&, i] { connections[i]->send(request); });
    }
    for (auto& sender : senders) sender.join();
    // Once the daemon has read what it was sent, it holds what it will hold.
    EXPECT_TRUE(testharness::waitUntil([&] { return unread_at_port(daemon.port()) == 0; }, 60.0));
#ifndef SEALIX_TEST_SANITIZED
    // (A sanitizer keeps freed memory aside for a while and adds its own: no figure there.)
    // The most the daemon may hold: the shared budget (four of the largest requests), the
    // allowance of every connection, and room for the program itself.
    constexpr size_t HELD_LIMIT = 4 * SEALIX_MAX_REQUEST + CONNECTIONS * (size_t{64} << 10) + (size_t{48} << 20);
    const size_t peak = process_figure(daemon.pid(), "VmHWM");
    EXPECT_LT(peak - before, HELD_LIMIT) << "peak " << peak << " bytes, first " << before;
#endif
    // The ones turned away were told so when they were (the others hear nothing yet): all
    // but the few that the budget holds whole.
    int busy = 0;
    for (auto& connection : connections) {
        pollfd p{connection->fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) == 1 && connection->status() == std::optional<Status>(Status::Busy)) ++busy;
    }
    EXPECT_GE(busy, CONNECTIONS - 4);

    RawConnection huge(daemon.port());
    ASSERT_TRUE(huge.send(fields({static_cast<uint32_t>(SEALIX_MAX_REQUEST + 1)})));
    EXPECT_EQ(huge.status(), std::optional<Status>(Status::TooLarge));
    Client client = client_for(daemon.address());
    EXPECT_EQ(verify(client.get(), 7, data, sig), 1);

    daemon.stop(SIGTERM);
    const std::string complaints = file_text(log);
    EXPECT_NE(complaints.find("refused a request of " + std::to_string(ANNOUNCED) + " bytes from 127.0.0.1"),
              std::string::npos)
        << complaints;
    EXPECT_NE(complaints.find("announced as " + std::to_string(SEALIX_MAX_REQUEST + 1)), std::string::npos)
        << complaints;
}

}  // namespace
