// Signed frames over a real loopback connection, checked by the frame library's reader
// through the signing client against a real signing daemon process. The receiving daemon
// holds only public keys, as a data consumer's would; the sending peer signs either with
// the crypto library directly (an independent station) or through the frame library and a
// daemon of its own that holds the private key.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cd11.h"
#include "cd11_socket.h"
#include "sealix/sealix.h"
#include "sealix_test_support.h"
#include "signing_peer.h"
#include "test_config.h"

using namespace signpeer;

namespace {

constexpr int kLoopback = 0x7F000001;  // 127.0.0.1 in host order
constexpr int kBacklog = 8;
constexpr uint32_t kKeyId = 7;         // the peer's key
constexpr uint32_t kOtherKeyId = 8;    // a key of the other type, also known to the receiver
constexpr uint32_t kUnknownKeyId = 9;  // no key file under this identifier
constexpr size_t kDsaSignatureSize = 40;
constexpr size_t kEd25519SignatureSize = 64;
// Generous limits: they stop a hang, they never measure anything.
constexpr double kClientTimeout = 20.0;
constexpr double kSilentServiceTimeout = 1.0;
constexpr double kStreamTimeout = 10.0;
constexpr double kConnectMaxWait = 30.0;
constexpr int kAcceptAttempts = 30;
constexpr int kSendPollMs = 1000;
constexpr auto kHangLimit = std::chrono::seconds(90);

const std::string kFixtureDir = std::string(TARVO_TEST_DATA) + "/cd11-frames";

enum class KeyKind { Dsa, Ed25519 };

const char* kindName(KeyKind kind) { return kind == KeyKind::Dsa ? "Dsa" : "Ed25519"; }
void PrintTo(KeyKind kind, std::ostream* out) { *out << kindName(kind); }

struct ClientFree {
    void operator()(Sealix* handle) const { sealix_free(handle); }
};
using Client = std::unique_ptr<Sealix, ClientFree>;

Client clientFor(const std::string& address, double timeout = kClientTimeout) {
    Client client(sealix_create(address.c_str(), 0, timeout));
    if (!client) throw std::runtime_error("no signing client for " + address);
    return client;
}

// One key of each kind for the whole program (DSA parameters take a while to make).
EVP_PKEY* sharedKey(KeyKind kind) {
    static sealixtest::Pkey dsa = sealixtest::make_dsa_key();
    static sealixtest::Pkey ed25519 = sealixtest::make_ed25519_key();
    return kind == KeyKind::Dsa ? dsa.get() : ed25519.get();
}

KeyKind otherKind(KeyKind kind) { return kind == KeyKind::Dsa ? KeyKind::Ed25519 : KeyKind::Dsa; }

Bytes bytesOf(const CD11Frame& frame) { return Bytes(frame.frameBufPtr(), frame.frameBufPtr() + frame.frameSize()); }

// The receiving side's signing client, installed in the configuration for the life of the
// object.
class ScopedSealix {
public:
    explicit ScopedSealix(Sealix* handle) { testConfig().setSealix(handle); }
    ~ScopedSealix() { testConfig().setSealix(nullptr); }
    ScopedSealix(const ScopedSealix&) = delete;
    ScopedSealix& operator=(const ScopedSealix&) = delete;
};

// Ends the program with a message naming the step when the step has not finished within
// the hang limit, so that a hang is reported instead of stalling the run.
class HangGuard {
public:
    explicit HangGuard(std::string step) : m_step(std::move(step)), m_watch([this] { watch(); }) {}
    ~HangGuard() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_watch.join();
    }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

private:
    void watch() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_wake.wait_for(lock, kHangLimit, [this] { return m_done; })) return;
        std::fprintf(stderr, "hang: '%s' did not finish\n", m_step.c_str());
        std::abort();
    }

    std::string m_step;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_watch;
};

// A real loopback connection: a listener on a free port, the sending peer connected to it
// and the receiving end it accepted.
class Link {
public:
    Link() : m_listener(kLoopback, 0, kBacklog) {
        m_peer = std::make_unique<CD11ConnectedSocket>(kLoopback, m_listener.getLocalPort(), kStreamTimeout,
                                                       kConnectMaxWait);
        for (int attempt = 0; attempt < kAcceptAttempts && !m_receiver; ++attempt) {
            try {
                m_receiver.reset(m_listener.accept_timeout(kStreamTimeout));
            } catch (const Cd11TimeoutException&) {}
        }
        if (!m_receiver) throw std::runtime_error("the loopback connection was not accepted");
    }

    // Sends bytes exactly as given, as a station would: they need not be a sound frame.
    void sendBytes(const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(m_peer->fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                pollfd wait{m_peer->fd(), POLLOUT, 0};
                ::poll(&wait, 1, kSendPollMs);
            } else {
                throw std::runtime_error("sending to the loopback connection failed");
            }
        }
    }
    void sendFrame(std::shared_ptr<CD11Frame> frame) { m_peer->sendCD11Frame(std::move(frame)); }
    std::shared_ptr<CD11Frame> receive() { return m_receiver->recvCD11Frame(); }
    const CD11ConnectedSocket& receiver() const { return *m_receiver; }

private:
    CD11ListenerSocket m_listener;
    std::unique_ptr<CD11ConnectedSocket> m_peer;
    std::unique_ptr<CD11ConnectedSocket> m_receiver;
};

struct NamedFrame {
    std::string name;
    Bytes bytes;
};

// Unsigned frames the peer signs: one built by the frame library, and a real station's Data
// frame.
std::vector<NamedFrame> unsignedFrames() {
    CD11Frame alert(CD11FrameType::Alert, "hello");
    return {
        {"Alert", bytesOf(alert)},
        {"Data BOSA 6224716", readFile(kFixtureDir + "/BOSA-3min/6224716.cd11")},
    };
}

void flipBit(Bytes& bytes, size_t at) { bytes.at(at) ^= 0x01; }

// What a forger or a damaged link does to a signed frame; every alteration but the removal
// of the signature has its CRC recomputed afterwards, so that only the signature check can
// catch it.
struct Alteration {
    const char* name;
    std::function<Bytes(const Bytes&)> apply;
};

Bytes withCRC(Bytes bytes) {
    fixCRC(bytes);
    return bytes;
}

std::vector<Alteration> alterations() {
    return {
        {"signature bit",
         [](const Bytes& f) {
             Bytes b = f;
             flipBit(b, signedLength(f) + kAuthValueAt + signatureOf(f).size() - 1);
             return withCRC(b);
         }},
        {"signature one byte short",
         [](const Bytes& f) {
             Bytes b = f;
             put32(b, signedLength(f) + kAuthSizeAt, static_cast<uint32_t>(signatureOf(f).size() - 1));
             return withCRC(b);
         }},
        {"payload byte",
         [](const Bytes& f) {
             Bytes b = f;
             flipBit(b, (kHeaderSize + signedLength(f)) / 2);
             return withCRC(b);
         }},
        {"header sequence number",
         [](const Bytes& f) {
             Bytes b = f;
             flipBit(b, kSequenceAt + 7);
             return withCRC(b);
         }},
        {"key identifier of another key",
         [](const Bytes& f) {
             Bytes b = f;
             put32(b, signedLength(f) + kKeyIdAt, kOtherKeyId);
             return withCRC(b);
         }},
        {"key identifier the service does not hold",
         [](const Bytes& f) {
             Bytes b = f;
             put32(b, signedLength(f) + kKeyIdAt, kUnknownKeyId);
             return withCRC(b);
         }},
        {"signature removed", [](const Bytes& f) { return withoutSignature(f); }},
    };
}

// A receiving daemon holding the public halves of key 7 (the parameter's kind) and key 8
// (the other kind), and the receiver's signing client installed in the configuration.
class SignedFrameTest : public ::testing::TestWithParam<KeyKind> {
protected:
    void SetUp() override {
        sealixtest::write_public_pem(m_publicKeys.file(std::to_string(kKeyId) + ".pem"), key());
        sealixtest::write_public_pem(m_publicKeys.file(std::to_string(kOtherKeyId) + ".pem"),
                                     sharedKey(otherKind(GetParam())));
        m_daemon = std::make_unique<sealixtest::Daemon>(m_publicKeys.path());
        m_client = clientFor(m_daemon->address());
        m_installed = std::make_unique<ScopedSealix>(m_client.get());
    }
    void TearDown() override { m_installed.reset(); }

    EVP_PKEY* key() const { return sharedKey(GetParam()); }
    size_t signatureSize() const { return GetParam() == KeyKind::Dsa ? kDsaSignatureSize : kEd25519SignatureSize; }
    Bytes signedByPeer(const Bytes& frame) const { return signFrame(frame, kKeyId, key()); }

    sealixtest::TempDir m_publicKeys;
    std::unique_ptr<sealixtest::Daemon> m_daemon;
    Client m_client;
    std::unique_ptr<ScopedSealix> m_installed;
};

TEST_P(SignedFrameTest, FramesSignedByThePeerAreAccepted) {
    Link link;
    for (const auto& frame : unsignedFrames()) {
        SCOPED_TRACE(frame.name);
        Bytes sent = signedByPeer(frame.bytes);
        link.sendBytes(sent);
        std::shared_ptr<CD11Frame> got;
        ASSERT_NO_THROW(got = link.receive());
        EXPECT_EQ(bytesOf(*got), sent);
        EXPECT_EQ(got->trailer()->authKeyIdentifier(), kKeyId);
        EXPECT_EQ(static_cast<size_t>(got->trailer()->authSize()), signatureSize());
        EXPECT_EQ(static_cast<size_t>(got->trailer()->trailerSize()), 16 + (signatureSize() + 3) / 4 * 4);
        EXPECT_NE(got->payload(), nullptr);
    }
}

TEST_P(SignedFrameTest, AlteredFramesAreRefusedAndTheConnectionGoesOn) {
    Link link;
    for (const auto& frame : unsignedFrames()) {
        const Bytes good = signedByPeer(frame.bytes);
        for (const auto& alteration : alterations()) {
            SCOPED_TRACE(frame.name + ", " + alteration.name);
            Bytes altered = alteration.apply(good);
            ASSERT_NE(altered, good);
            link.sendBytes(altered);
            link.sendBytes(good);
            EXPECT_THROW(link.receive(), Cd11AuthSignatureException);
            std::shared_ptr<CD11Frame> next;
            ASSERT_NO_THROW(next = link.receive()) << "the frame after a refused one";
            EXPECT_EQ(bytesOf(*next), good);
            EXPECT_FALSE(link.receiver().isBroken());
        }
    }
}

TEST_P(SignedFrameTest, AlteredFramesAreTakenWhenVerificationIsOff) {
    ScopedParam ignore("ignore_verify", 1);
    Link link;
    for (const auto& frame : unsignedFrames()) {
        const Bytes good = signedByPeer(frame.bytes);
        for (const auto& alteration : alterations()) {
            SCOPED_TRACE(frame.name + ", " + alteration.name);
            Bytes altered = alteration.apply(good);
            link.sendBytes(altered);
            std::shared_ptr<CD11Frame> got;
            ASSERT_NO_THROW(got = link.receive());
            EXPECT_EQ(bytesOf(*got), altered);
        }
    }
}

// The building path: the peer's frame library signs through a daemon of its own that holds
// the private key; the result must be laid out as an independent station lays it out, carry
// a signature over header and payload, and pass the receiver's check.
TEST_P(SignedFrameTest, FramesSignedByTheFrameLibraryAreAccepted) {
    sealixtest::TempDir privateKeys;
    sealixtest::write_private_pem(privateKeys.file(std::to_string(kKeyId) + ".pem"), key());
    sealixtest::Daemon senderDaemon(privateKeys.path());
    Client sender = clientFor(senderDaemon.address());

    auto request = std::make_shared<CD11Frame>(CD11FrameType::OptionRequest, 1, 5, "ABCDE");
    std::vector<std::shared_ptr<CD11Frame>> frames = {
        std::make_shared<CD11Frame>(CD11FrameType::ConnRequest, "ABCD", "IDC", kLoopback, 4242),
        request,
        std::make_shared<CD11Frame>(CD11FrameType::OptionResponse, request->orqPayload()),
        std::make_shared<CD11Frame>(CD11FrameType::Alert, "Shutting down"),
    };
    testConfig().setSealix(sender.get());
    for (auto& frame : frames) {
        frame->trailer()->authKeyIdentifier(kKeyId);
        frame->trailer()->sign();
        frame->trailer()->addCRC();
    }
    testConfig().setSealix(m_client.get());

    Link link;
    for (auto& frame : frames) {
        SCOPED_TRACE(frame->frameTypeString(false));
        const Bytes bytes = bytesOf(*frame);
        const Bytes signature = signatureOf(bytes);
        EXPECT_EQ(signature.size(), signatureSize());
        EXPECT_TRUE(
            sealixtest::local_verify(key(), std::span<const uint8_t>(bytes.data(), signedLength(bytes)), signature));
        EXPECT_EQ(withTrailer(bytes, kKeyId, signature), bytes) << "trailer laid out differently";

        link.sendFrame(frame);
        std::shared_ptr<CD11Frame> got;
        ASSERT_NO_THROW(got = link.receive());
        EXPECT_EQ(bytesOf(*got), bytes);
    }
}

// Several receiver threads verify through the one signing client at once; each must get
// the verdict of its own frame.
TEST_P(SignedFrameTest, ReceiversInSeveralThreadsGetTheirOwnVerdicts) {
    constexpr int kThreads = 4;
    constexpr int kFramesEach = 24;
    const Bytes good = signedByPeer(unsignedFrames().back().bytes);
    const Bytes forged = alterations()[2].apply(good);  // a payload byte

    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            try {
                Link link;
                for (int i = 0; i < kFramesEach; ++i) {
                    bool sendGood = i % 2 == 0;
                    link.sendBytes(sendGood ? good : forged);
                    bool accepted = true;
                    try {
                        link.receive();
                    } catch (const Cd11AuthSignatureException&) {
                        accepted = false;
                    }
                    if (accepted != sendGood) ++wrong;
                }
            } catch (const std::exception&) {
                ++failed;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, SignedFrameTest, ::testing::Values(KeyKind::Dsa, KeyKind::Ed25519),
                         [](const ::testing::TestParamInfo<KeyKind>& info) {
                             return std::string(kindName(info.param));
                         });

// A socket that listens but never accepts: connections complete and nothing ever answers.
class SilentService {
public:
    SilentService() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_fd, kBacklog) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot make a silent service");
        m_address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }
    ~SilentService() { ::close(m_fd); }
    SilentService(const SilentService&) = delete;
    SilentService& operator=(const SilentService&) = delete;
    const std::string& address() const { return m_address; }

private:
    int m_fd;
    std::string m_address;
};

// Signed frames that cannot be checked are refused, within the signing client's time-out,
// while unsigned frames on the same connection still pass and verification turned off
// takes them all.
TEST(UnverifiableSignedFrames, AreRefusedNotHungAndNotTaken) {
    sealixtest::TempDir publicKeys;
    EVP_PKEY* key = sharedKey(KeyKind::Dsa);
    sealixtest::write_public_pem(publicKeys.file(std::to_string(kKeyId) + ".pem"), key);
    const Bytes plain = readFile(kFixtureDir + "/BOSA-3min/6224717.cd11");
    const Bytes signedFrame = signFrame(plain, kKeyId, key);
    // A real station's frame, signed under its key 1, which this service does not hold.
    const Bytes stationFrame = readFile(kFixtureDir + "/LBTB/9720700.cd11");

    auto stopped = std::make_unique<sealixtest::Daemon>(publicKeys.path());
    Client toStopped = clientFor(stopped->address());
    ASSERT_TRUE(stopped->stop(SIGTERM));
    SilentService silent;
    Client toSilent = clientFor(silent.address(), kSilentServiceTimeout);
    sealixtest::Daemon running(publicKeys.path());
    Client toRunning = clientFor(running.address());

    struct Case {
        const char* name;
        Sealix* client;
        const Bytes& frame;
    };
    const Case cases[] = {
        {"no signing client", nullptr, signedFrame},
        {"service stopped", toStopped.get(), signedFrame},
        {"service silent", toSilent.get(), signedFrame},
        {"station key not held", toRunning.get(), stationFrame},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedSealix installed(c.client);
        Link link;
        link.sendBytes(c.frame);
        link.sendBytes(plain);
        {
            HangGuard guard(std::string("receiving a signed frame, ") + c.name);
            EXPECT_THROW(link.receive(), Cd11AuthSignatureException);
        }
        std::shared_ptr<CD11Frame> next;
        ASSERT_NO_THROW(next = link.receive()) << "an unsigned frame needs no check";
        EXPECT_EQ(bytesOf(*next), plain);

        ScopedParam ignore("ignore_verify", 1);
        link.sendBytes(c.frame);
        std::shared_ptr<CD11Frame> got;
        ASSERT_NO_THROW(got = link.receive());
        EXPECT_EQ(bytesOf(*got), c.frame);
    }
}

}  // namespace
