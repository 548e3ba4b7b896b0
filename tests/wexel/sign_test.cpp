// Signing and verification through the signing client. This program defines the client's
// two calls itself, so the frame library reaches this stand-in instead of a daemon.
#include <gtest/gtest.h>

#include <cstring>

#include "sealix/sealix.h"
#include "wexel_test_util.h"

using namespace wexeltest;

namespace {

// What the stand-in signer does, and what it was given.
struct FakeSigner {
    // A nonzero signResult is returned as the signing failure; signatureLength bytes are written,
    // capped by the caller's buffer; verifyResult is the verdict; the last three fields record the
    // latest call.
    int signResult = 0;
    int signatureLength = 13;
    int verifyResult = 1;
    uint32_t keyid = 0;
    size_t signedBytes = 0;
    std::string verifiedSignature;
} fake;

int dummyClient;
// The address of a global gives a non-null handle for the configuration; the functions below
// ignore it.
Sealix* fakeHandle() { return reinterpret_cast<Sealix*>(&dummyClient); }

}  // namespace

// Defined at global scope with the client's own names, so the frame library links to these; it
// fills min(signatureLength, *sigsize) bytes with 0xA5 and reports that length back.
int sealix_sign(Sealix*, uint32_t keyid, const void*, size_t n, void* signature, int* sigsize) {
    fake.keyid = keyid;
    fake.signedBytes = n;
    if (fake.signResult != 0) return fake.signResult;
    int length = std::min(fake.signatureLength, *sigsize);
    memset(signature, 0xA5, static_cast<size_t>(length));
    *sigsize = length;
    return 0;
}

// Records the signature it received and returns verifyResult: 1 passes, while 0, negative codes
// and other values give the different refusals checked below.
int sealix_verify(Sealix*, uint32_t keyid, const void*, size_t n, const void* signature, int sigsize) {
    fake.keyid = keyid;
    fake.signedBytes = n;
    fake.verifiedSignature.assign(static_cast<const char*>(signature), static_cast<size_t>(sigsize));
    return fake.verifyResult;
}

namespace {

class SignTest : public ::testing::Test {
protected:
    void SetUp() override {
        testConfig().setSealix(fakeHandle());
        // fake is global, so each test resets it to the defaults.
        fake = FakeSigner{};
    }
    // Clears the handle so no later test signs or verifies through it.
    void TearDown() override { testConfig().setSealix(nullptr); }

    // An Alert frame signed under key 5 ("hello": 12 payload bytes).
    std::string signedAlert() {
        CD11Frame frame(CD11FrameType::Alert, "hello");
        frame.trailer()->authKeyIdentifier(5);
        frame.trailer()->sign();
        frame.trailer()->addCRC();
        return bytesOf(frame);
    }
};

TEST_F(SignTest, SignatureIsPaddedIntoTheTrailer) {
    std::string bytes = signedAlert();
    EXPECT_EQ(fake.keyid, 5u);
    // 36 header bytes plus the 12-byte payload: a four-byte size and "hello" padded to 8.
    EXPECT_EQ(fake.signedBytes, 36u + 12u);
    auto frame = frameFromBytes(bytes);
    const CD11FrameTrailer* trailer = frame->trailer();
    EXPECT_EQ(trailer->authSize(), 13);
    // 16 fixed bytes plus the 13-byte signature padded to 16.
    EXPECT_EQ(trailer->trailerSize(), 32);
    EXPECT_EQ(frame->frameSize(), 36 + 12 + 32);
    // Within the trailer the signature fills bytes 8 to 20, three zeros pad it to 24, and the
    // frame's last 8 bytes follow.
    std::string trailerBytes = bytes.substr(48);
    EXPECT_EQ(trailerBytes.substr(8, 13), std::string(13, '\xA5'));
    EXPECT_EQ(trailerBytes.substr(21, 3), std::string(3, '\0'));
    EXPECT_EQ(trailerBytes.substr(24), bytes.substr(bytes.size() - 8));
    // Reading the frame back verified it, passing the same 13 bytes.
    EXPECT_EQ(fake.verifiedSignature, std::string(13, '\xA5'));
    EXPECT_EQ(frame->alertPayload()->message(), "hello");
}

TEST_F(SignTest, VerificationResults) {
    struct Case {
        int result;
        const char* text;
        bool signatureFailure;
    };
    // 0, -2 and -3 raise Cd11AuthSignatureException with a reason and the frame's set, sequence
    // and key; any other result, here 2, raises a plain Cd11Exception.
    const Case cases[] = {
        // A refusal says why and names the frame, so that an operator can act on it.
        {0,
         "Alert frame failed verification with sealixd: the signature did not verify (frame set 'TEST:0', "
         "sequence number ",
         true},
        {-2,
         "Failed while attempting to verify Alert frame with sealixd, rc = -2: the signing service could not be "
         "reached or did not answer in time (frame set 'TEST:0', sequence number ",
         true},
        {-3,
         "Failed while attempting to verify Alert frame with sealixd, rc = -3: the signing service answered "
         "something malformed (frame set 'TEST:0', sequence number ",
         true},
        {2, "Unexpected failure in CD11FrameTrailer::verify()", false},
    };
    std::string bytes = signedAlert();
    for (const auto& c : cases) {
        fake.verifyResult = c.result;
        try {
            frameFromBytes(bytes);
            ADD_FAILURE() << "result " << c.result << " accepted";
        } catch (const Cd11AuthSignatureException& e) {
            EXPECT_TRUE(c.signatureFailure);
            // rfind with position 0 tests for a prefix, because the sequence number follows the
            // fixed text.
            EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find(", key identifier 5)"), std::string::npos) << e.what();
        } catch (const Cd11Exception& e) {
            EXPECT_FALSE(c.signatureFailure);
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // With ignore_verify set, even a refusing verdict lets the frame through.
    ScopedParam ignore("ignore_verify", 1);
    fake.verifyResult = 0;
    EXPECT_NO_THROW(frameFromBytes(bytes));
}

TEST_F(SignTest, SigningFailures) {
    CD11Frame frame(CD11FrameType::Alert, "hello");
    frame.trailer()->authKeyIdentifier(5);
    fake.signResult = -1;
    // Both a nonzero sign result and a missing client raise Cd11AuthSignatureException.
    EXPECT_THROW(frame.trailer()->sign(), Cd11AuthSignatureException);
    fake.signResult = 0;
    testConfig().setSealix(nullptr);
    EXPECT_THROW(frame.trailer()->sign(), Cd11AuthSignatureException);
}

TEST_F(SignTest, UnsignedFramesNeverReachTheSigner) {
    CD11Frame frame(CD11FrameType::Alert, "hello");
    // Neither building nor reading an unsigned frame calls the signer, and the trailer stays at 16
    // bytes.
    EXPECT_EQ(fake.signedBytes, 0u);
    EXPECT_EQ(frame.trailer()->trailerSize(), 16);
    frameFromBytes(bytesOf(frame));
    EXPECT_EQ(fake.signedBytes, 0u);
}

}  // namespace
