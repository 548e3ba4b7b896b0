// Hostile input: lengths and counts that no frame can hold, truncated frames and frames of
// types without a payload class. Every case is refused with the library's exceptions.
#include <gtest/gtest.h>

#include <climits>

#include "wexel_test_util.h"

using namespace wexeltest;

namespace {

// Malformed cases must raise Cd11SocketErrorException, and Truncated cases Cd11EOFException.
enum class Refusal { Malformed, Truncated };

struct Mutation {
    const char* name;
    std::string (*base)();  // a sound frame
    // The header is 36 bytes, so the payload starts at 36. The trailer offset at byte 4 counts
    // from the frame start, and the authentication size sits 4 bytes past the trailer.
    size_t at;              // offset of a 32-bit field (from the frame start)
    uint32_t value;
    Refusal refusal;
};

std::string alertFrame() { return bytesOf(CD11Frame(CD11FrameType::Alert, "hello")); }
std::string optionFrame() { return bytesOf(CD11Frame(CD11FrameType::OptionRequest, 1, 5, "ABCDE")); }
std::string connFrame() { return bytesOf(CD11Frame(CD11FrameType::ConnRequest, "STA", "IDC", 1, 2)); }
// This frame is read from a fixture file, so it needs the fixture directory to be present.
std::string dataFrame() { return readFile(fixtureDir() + "/BOSA-3min/6224716.cd11"); }

constexpr size_t kTrailerOffsetAt = 4;
constexpr size_t kPayloadAt = 36;

// Alert frame "hello": payload 12 bytes, trailer at 48. Option frame: payload 20, trailer at 56.
const Mutation kMutations[] = {
    {"trailer offset -1", alertFrame, kTrailerOffsetAt, 0xFFFFFFFFu, Refusal::Malformed},
    {"trailer offset 0", alertFrame, kTrailerOffsetAt, 0, Refusal::Malformed},
    {"trailer offset 35", alertFrame, kTrailerOffsetAt, 35, Refusal::Malformed},
    {"trailer offset INT_MAX", alertFrame, kTrailerOffsetAt, INT_MAX, Refusal::Malformed},
    {"trailer offset INT_MIN", alertFrame, kTrailerOffsetAt, 0x80000000u, Refusal::Malformed},
    {"trailer offset too large", alertFrame, kTrailerOffsetAt, 36u + 64u * 1024 * 1024, Refusal::Malformed},
    {"trailer offset past the bytes", alertFrame, kTrailerOffsetAt, 36 + 4096, Refusal::Truncated},
    {"auth size -1", alertFrame, 48 + 4, 0xFFFFFFFFu, Refusal::Malformed},
    {"auth size 1025", alertFrame, 48 + 4, 1025, Refusal::Malformed},
    {"auth size INT_MAX", alertFrame, 48 + 4, INT_MAX, Refusal::Malformed},
    {"auth size 1024 without the bytes", alertFrame, 48 + 4, 1024, Refusal::Truncated},
    {"message size -1", alertFrame, kPayloadAt, 0xFFFFFFFFu, Refusal::Malformed},
    {"message size past the payload", alertFrame, kPayloadAt, 9, Refusal::Malformed},
    {"message size INT_MAX", alertFrame, kPayloadAt, INT_MAX, Refusal::Malformed},
    {"alert payload too short", alertFrame, kTrailerOffsetAt, 36 + 2, Refusal::Malformed},
    {"option count -1", optionFrame, kPayloadAt, 0xFFFFFFFFu, Refusal::Malformed},
    {"option count INT_MAX", optionFrame, kPayloadAt, INT_MAX, Refusal::Malformed},
    {"option size -1", optionFrame, kPayloadAt + 8, 0xFFFFFFFFu, Refusal::Malformed},
    {"option size past the payload", optionFrame, kPayloadAt + 8, 9, Refusal::Malformed},
    {"option size INT_MAX", optionFrame, kPayloadAt + 8, INT_MAX, Refusal::Malformed},
    {"option payload too short", optionFrame, kTrailerOffsetAt, 36 + 8, Refusal::Malformed},
    {"conn request payload too short", connFrame, kTrailerOffsetAt, 36 + 28, Refusal::Malformed},
    {"data trailer offset INT_MAX", dataFrame, kTrailerOffsetAt, INT_MAX, Refusal::Malformed},
    {"data trailer offset -1", dataFrame, kTrailerOffsetAt, 0xFFFFFFFFu, Refusal::Malformed},
};

// After the field is rewritten, fixCRC recomputes the checksum, so the altered field is the only
// defect the reader can find.
std::string mutated(const Mutation& m) {
    std::string bytes = m.base();
    put32(bytes, m.at, m.value);
    fixCRC(bytes);
    return bytes;
}

class HostileTest : public ::testing::Test {
protected:
    void SetUp() override { testConfig(); }
};

TEST_F(HostileTest, MutatedLengthsAreRefusedFromAStream) {
    for (const auto& m : kMutations) {
        SCOPED_TRACE(m.name);
        std::string bytes = mutated(m);
        if (m.refusal == Refusal::Malformed) EXPECT_THROW(frameFromBytes(bytes), Cd11SocketErrorException);
        else EXPECT_THROW(frameFromBytes(bytes), Cd11EOFException);
    }
}

// On a connection a malformed frame breaks it: every later read fails at once, although
// sound frames follow.
TEST_F(HostileTest, MalformedFrameBreaksTheConnection) {
    // Only Malformed cases are sent here. In a Truncated case, the sound frames that follow would
    // supply the missing bytes.
    std::string sound = alertFrame();
    for (const auto& m : kMutations) {
        if (m.refusal != Refusal::Malformed) continue;
        SCOPED_TRACE(m.name);
        Loopback loop;
        RawClient client(loop.port());
        loop.accept();
        ASSERT_TRUE(loop.server);
        ASSERT_TRUE(client.send(mutated(m) + sound + sound));
        EXPECT_THROW(loop.server->recvCD11Frame(), Cd11SocketErrorException);
        // Once broken, the connection refuses every later receive with a message containing
        // "broken", and also refuses a send, even though sound frames are waiting.
        EXPECT_TRUE(loop.server->isBroken());
        try {
            loop.server->recvCD11Frame();
            ADD_FAILURE() << "a broken connection gave a frame";
        } catch (const Cd11SocketErrorException& e) {
            EXPECT_NE(std::string(e.what()).find("broken"), std::string::npos);
        }
        EXPECT_THROW(loop.server->sendCD11Frame(frameFromBytes(sound)), Cd11SocketErrorException);
    }
}

TEST_F(HostileTest, EveryTruncationIsEndOfStream) {
    for (const std::string& good : {alertFrame(), optionFrame(), dataFrame()}) {
        // Every prefix from the empty string up to one byte short of the whole frame must end the
        // stream with the same message.
        for (size_t n = 0; n < good.size(); ++n) {
            try {
                frameFromBytes(good.substr(0, n));
                ADD_FAILURE() << "prefix of " << n << " bytes accepted";
            } catch (const Cd11EOFException& e) {
                EXPECT_STREQ(e.what(), "Received EOF while reading CD11Frame");
            }
        }
    }
}

// Types without a payload class are read whole, so the next frame is found.
TEST_F(HostileTest, FramesWithoutPayloadClassKeepTheStreamInStep) {
    std::string follower = optionFrame();
    // These types have no payload class. The unknown frame must re-serialise byte for byte, and
    // the frame after it must be read intact, which shows the reader stayed in step.
    for (uint32_t type : {0u, 8u, 9u, 13u, 99u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(type);
        std::string odd = alertFrame();
        put32(odd, 0, type);
        fixCRC(odd);
        std::istringstream in(odd + follower);
        CD11Frame first(in);
        EXPECT_EQ(first.payload(), nullptr);
        EXPECT_EQ(static_cast<uint32_t>(first.header()->frameType()), type);
        EXPECT_EQ(bytesOf(first), odd);
        CD11Frame second(in);
        EXPECT_EQ(bytesOf(second), follower);
    }
}

TEST_F(HostileTest, FailingInputStreamIsEndOfStream) {
    std::istringstream in(alertFrame());
    // The stream is put into a failed state before any byte is read, so construction fails without
    // reading anything.
    in.setstate(std::ios::badbit);
    EXPECT_THROW(CD11Frame frame(in), Cd11Exception);
}

}  // namespace
