// Real CD-1.1 frames of other implementations, read from a stream and from a socket.
#include <gtest/gtest.h>

#include "wexel_test_util.h"

using namespace wexeltest;

namespace {

// What the fixture README says of each folder.
struct Expected {
    std::string creator, destination;
    unsigned keyId;
    int authSize;
};

Expected expectedFor(const std::filesystem::path& file) {
    if (file.parent_path().filename() == "LBTB") return {"LBTB", "0", 1, 40};
    return {"TEST", "0", 0, 0};
}

int64_t sequenceOf(const std::filesystem::path& file) { return std::stoll(file.stem().string()); }

void expectFixtureFrame(const CD11Frame& frame, const std::filesystem::path& file) {
    SCOPED_TRACE(file.string());
    Expected expected = expectedFor(file);
    const CD11FrameHeader* header = frame.header();
    EXPECT_EQ(header->frameType(), CD11FrameType::Data);
    EXPECT_EQ(header->sequenceNumber(), sequenceOf(file));
    EXPECT_EQ(header->frameCreator(), expected.creator);
    EXPECT_EQ(header->frameDestination(), expected.destination);
    EXPECT_EQ(frame.trailer()->authKeyIdentifier(), expected.keyId);
    EXPECT_EQ(frame.trailer()->authSize(), expected.authSize);
    EXPECT_EQ(frame.payloadSize(), header->trailerOffset() - 36);
    EXPECT_EQ(bytesOf(frame), readFile(file.string()));
    EXPECT_NO_THROW(frame.trailer()->verifyCRC());
}

class FixtureTest : public ::testing::Test {
protected:
    void SetUp() override {
        testConfig();
        files = fixtureFiles();
        ASSERT_EQ(files.size(), 23u);
    }
    std::vector<std::filesystem::path> files;
};

TEST_F(FixtureTest, EveryFrameReadsFromAStream) {
    for (const auto& file : files) {
        // LBTB is signed (key identifier 1) and there is no signing service here.
        ScopedParam ignore("ignore_verify", expectedFor(file).keyId != 0 ? 1 : 0);
        std::ifstream in(file, std::ios::binary);
        CD11Frame frame(in);
        expectFixtureFrame(frame, file);
        EXPECT_NE(frame.dataPayload(), nullptr);
    }
}

// Without a signing client a signed frame cannot be verified: it is refused, not crashed on.
TEST_F(FixtureTest, SignedFrameWithoutSigningClientIsRefused) {
    std::ifstream in(fixtureDir() + "/LBTB/9720700.cd11", std::ios::binary);
    ASSERT_EQ(testConfig().getSealix(), nullptr);
    EXPECT_THROW(CD11Frame frame(in), Cd11AuthSignatureException);
}

// All frames back to back on one connection, arriving in one piece or byte by byte.
TEST_F(FixtureTest, EveryFrameReadsFromASocket) {
    ScopedParam ignore("ignore_verify", 1);
    std::string all;
    for (const auto& file : files) all += readFile(file.string());
    for (bool dribble : {false, true}) {
        SCOPED_TRACE(dribble ? "dribbled" : "in one piece");
        Loopback loop;
        RawClient client(loop.port());
        ASSERT_TRUE(client.ok());
        loop.accept();
        ASSERT_TRUE(loop.server);
        std::thread sender([&] {
            if (!dribble) {
                client.send(all);
                return;
            }
            for (size_t i = 0; i < all.size(); i += 333) client.send(all.substr(i, 333));
        });
        for (const auto& file : files) {
            auto frame = loop.server->recvCD11Frame();
            expectFixtureFrame(*frame, file);
        }
        sender.join();
        Tbl* sets = loop.server->getFrameSets();
        ASSERT_EQ(sets->count, 2);
        list_free(sets, free);
    }
}

}  // namespace
