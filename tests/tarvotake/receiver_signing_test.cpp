// The tarvotake program verifying signed frames through a real signing service: cd11peer
// signs the fixture frames with a station's private key, the service holds the public
// half, and frames altered after signing must not reach the lumo.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver_fixture.h"
#include "sealix_test_support.h"

using namespace harness;

namespace {

// cd11peer's exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 1;

constexpr size_t kFixtureFrames = 18;  // BOSA-3min
constexpr const char* kAllAcknowledged = "acknack TEST:0 lowest 6224716 highest 6224733 gaps";
// A station whose ConnRequest is refused is given up after this long (not a measure).
constexpr const char* kConnRequestWait = "time_intervals_sec{assignedport_maxwait} 2\n";
// The refusal names the station, the frame set, the sequence number and the reason.
constexpr const char* kDataRefused =
    "Refused a frame from station 'BOSA' whose signature could not be verified, shutting down connection thread: "
    "Data frame failed verification with sealixd: the signature did not verify (frame set 'TEST:0', sequence number ";

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string lastLine(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines = linesStartingWith(text, prefix);
    return lines.empty() ? std::string() : lines.back();
}

// True when a sanitizer build of a program reported a fault on its standard error.
bool sanitizerReport(const std::string& err) { return contains(err, "Sanitizer") || contains(err, "runtime error:"); }

// The stations' private keys and a signing service that holds only the public halves
// (so every signature it accepts was made by the station): key 7 is DSA, key 8 Ed25519.
// The "stranger" key is a DSA key the service does not know.
class SigningService {
public:
    SigningService() {
        sealixtest::Pkey dsa = sealixtest::make_dsa_key();
        sealixtest::Pkey ed25519 = sealixtest::make_ed25519_key();
        sealixtest::Pkey stranger = sealixtest::make_dsa_key();
        sealixtest::write_public_pem(m_service.file("7.pem"), dsa.get());
        sealixtest::write_public_pem(m_service.file("8.pem"), ed25519.get());
        sealixtest::write_private_pem(stationKey("dsa"), dsa.get());
        sealixtest::write_private_pem(stationKey("ed25519"), ed25519.get());
        sealixtest::write_private_pem(stationKey("stranger"), stranger.get());
        sealixtest::write_public_pem(stationKey("public"), dsa.get());
        sealixtest::write_file(stationKey("garbage"), "-----BEGIN PRIVATE KEY-----\nnot a key\n");
        m_daemon = std::make_unique<sealixtest::Daemon>(m_service.path());
    }

    std::string stationKey(const std::string& name) const { return m_station.file(name + ".pem"); }
    const std::string& address() const { return m_daemon->address(); }

private:
    sealixtest::TempDir m_service;
    sealixtest::TempDir m_station;
    std::unique_ptr<sealixtest::Daemon> m_daemon;
};

// One signing service for the tests of a suite (keys are slow to make).
class WithSigningService : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_service = std::make_unique<SigningService>(); }
    static void TearDownTestSuite() { s_service.reset(); }
    void SetUp() override { ASSERT_NE(s_service, nullptr) << "the signing service did not start"; }
    static std::unique_ptr<SigningService> s_service;
};

std::unique_ptr<SigningService> WithSigningService::s_service;

// ---------------------------------------------------------------------------------------
// Signed stations against the receiver.

struct SignedCase {
    const char* name;
    const char* keyId;
    const char* key;  // the station's key file
    std::vector<std::string> peerOptions;
    bool ignoreVerify;
    size_t stored;                           // the first `stored` frames reach the lumo, the others do not
    const char* logged;                      // a text the receiver logs ("" for none)
    const char* acknack = kAllAcknowledged;  // the station's last AckNack when all are stored
};

void PrintTo(const SignedCase& c, std::ostream* out) { *out << c.name; }

class SignedStation : public WithSigningService, public ::testing::WithParamInterface<SignedCase> {};

TEST_P(SignedStation, OnlyFramesWithGoodSignaturesAreStored) {
    const SignedCase& c = GetParam();
    ReceiverOptions options;
    options.ignoreVerify = c.ignoreVerify;
    options.extraPf = "sealixd_address " + s_service->address() + "\n" + kConnRequestWait;
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();

    std::vector<std::string> files = fixture("BOSA-3min");
    ASSERT_EQ(files.size(), kFixtureFrames);
    std::vector<std::string> args{"--sign", c.keyId, "--key", s_service->stationKey(c.key)};
    RunResult peer = receiver.send("BOSA", concat(concat(args, c.peerOptions), files));
    EXPECT_FALSE(sanitizerReport(peer.err)) << peer.err;
    if (c.stored == files.size()) {
        EXPECT_EQ(peer.status, kExitOk) << peer.out << peer.err;
        EXPECT_EQ(lastLine(peer.out, "acknack TEST:0 "), c.acknack) << peer.out;
        EXPECT_FALSE(receiver.logHas("sealix: ")) << receiver.log();
    } else {
        EXPECT_NE(peer.status, kExitOk) << peer.out << peer.err;
        EXPECT_NE(peer.status, -1) << "cd11peer did not end";
    }
    if (*c.logged) {
        EXPECT_TRUE(receiver.awaitLog(c.logged)) << receiver.log();
    }

    std::vector<LumoPacket> packets = lumoList(receiver.lumo());
    ASSERT_EQ(packets.size(), c.stored) << receiver.log();
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].srcname, "IM_BOSA/CD11");
        EXPECT_EQ(packetBody(lumoRaw(receiver.lumo(), packets[i].id)), frameBody(readBytes(files[i])))
            << "packet " << i << " against " << files[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Service, SignedStation,
    ::testing::Values(
        SignedCase{"DsaSignedStored", "7", "dsa", {}, false, kFixtureFrames, ""},
        // The station's closing Alert is signed as well.
        SignedCase{"Ed25519SignedStored",
                   "8",
                   "ed25519",
                   {"--alert", "signing off"},
                   false,
                   kFixtureFrames,
                   "Alert frame message is 'signing off'"},
        // Renumbered frames are signed again after their header changed.
        SignedCase{"RenumberedFramesSignedAgain",
                   "7",
                   "dsa",
                   {"--renumber", "1000"},
                   false,
                   kFixtureFrames,
                   "",
                   "acknack TEST:0 lowest 1000 highest 1017 gaps"},
        SignedCase{"AlteredSignatureRefused", "7", "dsa", {"--tamper-signature", "5"}, false, 4, kDataRefused},
        SignedCase{"AlteredSignedHeaderRefused", "8", "ed25519", {"--tamper-header", "5"}, false, 4, kDataRefused},
        SignedCase{"AlteredFirstFrameRefused", "8", "ed25519", {"--tamper-signature", "1"}, false, 0, kDataRefused},
        SignedCase{"AlteredFramesStoredUnverified",
                   "7",
                   "dsa",
                   {"--tamper-signature", "5", "--tamper-header", "9", "--tamper-signature", "18"},
                   true,
                   kFixtureFrames,
                   ""},
        // The station's own ConnRequest already fails: no data connection is made.
        SignedCase{"KeyTheServiceDoesNotHoldRefused",
                   "7",
                   "stranger",
                   {},
                   false,
                   0,
                   "Standard exception waiting to receive CD11 ConnRequest frame, attempting to continue: "
                   "ConnRequest frame failed verification with sealixd"},
        SignedCase{"UnknownKeyIdentifierRefused",
                   "9",
                   "dsa",
                   {},
                   false,
                   0,
                   "Standard exception waiting to receive CD11 ConnRequest frame, attempting to continue: "
                   "Failed while attempting to verify ConnRequest frame with sealixd, rc = -4: the signing service "
                   "has no key under this identifier (frame set 'CD11PEER:0', sequence number "}),
    [](const auto& info) { return std::string(info.param.name); });

// A key identifier damaged on the way is a transport error: the CRC catches it before the
// signature is checked, the frame is dropped and reported missing, and the connection goes
// on (it is no forgery, which would end the connection). The station waits until its last
// frame is acknowledged, however long the checks of the signatures take.
TEST_F(WithSigningService, KeyIdentifierDamagedInTransitIsACrcFailure) {
    ReceiverOptions options;
    options.extraPf = "sealixd_address " + s_service->address() + "\n" + kConnRequestWait;
    Receiver receiver(options);
    ASSERT_TRUE(receiver.start()) << receiver.log();

    std::vector<std::string> files = fixture("BOSA-3min");
    constexpr long kDamaged = 17;  // the 17th of 18: the 18th shows the gap before it
    RunResult peer = receiver.send(
        "BOSA", concat({"--sign", "7", "--key", s_service->stationKey("dsa"), "--damage-key", std::to_string(kDamaged)},
                       files));
    EXPECT_EQ(peer.status, kExitOk) << peer.out << peer.err;
    EXPECT_EQ(lastLine(peer.out, "acknack TEST:0 "),
              "acknack TEST:0 lowest 6224716 highest 6224733 gaps [6224732,6224733)")
        << peer.out << receiver.log();
    EXPECT_EQ(lumoCount(receiver.lumo()), static_cast<long>(files.size()) - 1) << receiver.log();
    EXPECT_FALSE(receiver.logHas("whose signature could not be verified")) << receiver.log();
}

// ---------------------------------------------------------------------------------------
// cd11peer refuses signing options that do not go together, and keys it cannot use,
// before it connects anywhere. {name} stands for a key file of the service fixture;
// {missing} for a file that does not exist.

struct OptionCase {
    std::vector<std::string> args;
    int status;
    const char* message;
};

TEST_F(WithSigningService, PeerRefusesUnusableSigningOptions) {
    const std::vector<OptionCase> cases = {
        {{"--sign", "7"}, kExitUsage, "cd11peer: --sign needs --key PEMFILE"},
        {{"--key", "{dsa}"}, kExitUsage, "cd11peer: --key needs --sign KEYID"},
        {{"--tamper-signature", "1"}, kExitUsage, "cd11peer: --tamper-signature and --tamper-header need --sign KEYID"},
        {{"--tamper-header", "1"}, kExitUsage, "cd11peer: --tamper-signature and --tamper-header need --sign KEYID"},
        {{"--sign", "0", "--key", "{dsa}"},
         kExitUsage,
         "cd11peer: --sign '0' is not a key identifier from 1 to 4294967295"},
        {{"--sign", "-7", "--key", "{dsa}"}, kExitUsage, "cd11peer: --sign '-7' is not a key identifier"},
        {{"--sign", "4294967296", "--key", "{dsa}"},
         kExitUsage,
         "cd11peer: --sign '4294967296' is not a key identifier"},
        {{"--sign", "7x", "--key", "{dsa}"}, kExitUsage, "cd11peer: --sign '7x' is not a key identifier"},
        {{"--sign", "7", "--key", "{missing}"}, kExitFailed, "' cannot be read"},
        {{"--sign", "7", "--key", "{public}"}, kExitFailed, "' holds no private key"},
        {{"--sign", "7", "--key", "{garbage}"}, kExitFailed, "' holds no private key"},
    };
    harness::TempDir dir;
    const std::map<std::string, std::string> values = {{"{dsa}", s_service->stationKey("dsa")},
                                                       {"{public}", s_service->stationKey("public")},
                                                       {"{garbage}", s_service->stationKey("garbage")},
                                                       {"{missing}", dir.file("missing.pem")}};
    // Nothing listens on this port: a peer that tried to connect would report that instead.
    const std::string nowhere = "127.0.0.1:" + std::to_string(freePorts(1));
    for (const OptionCase& c : cases) {
        std::vector<std::string> args{"send", nowhere, "--station", "BOSA", "--timeout", "10"};
        std::string shown;
        for (std::string arg : c.args) {
            shown += " " + arg;
            args.push_back(values.count(arg) ? values.at(arg) : arg);
        }
        args.push_back(fixture("BOSA-3min").front());
        RunResult result = run(CD11PEER_BIN, args, dir);
        EXPECT_FALSE(sanitizerReport(result.err)) << result.err;
        EXPECT_EQ(result.status, c.status) << "cd11peer" << shown << "\n" << result.err;
        EXPECT_TRUE(contains(result.err, c.message)) << "cd11peer" << shown << "\n" << result.err;
        EXPECT_FALSE(contains(result.out, "error ")) << "cd11peer" << shown << " tried to connect\n" << result.out;
    }
}

}  // namespace
