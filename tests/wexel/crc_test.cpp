// CRC-64 of the trailer: check values, the fast method against the reference, and
// detection of every single-bit change of a frame.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "keld/byteorder.h"
#include "wexel_test_util.h"

using namespace wexeltest;

namespace {

uint64_t crcOf(const std::string& bytes) {
    return CD11FrameTrailer::calculateCRC(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

TEST(Crc64, CheckValues) {
    const std::pair<std::string, uint64_t> cases[] = {
        {"123456789", 0x3233343536373AF2ULL},
        {std::string("123456789") + std::string(8, '\0'), 0xE4FFBEA588933790ULL},
        {"", 0},
        {"\x01", 1},
        // Eight bytes are their own remainder; one more shifts the top byte out through the table.
        {std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8), 0x8000000000000000ULL},
        {std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00", 9), 0x1BULL},
    };
    for (const auto& [bytes, crc] : cases) {
        EXPECT_EQ(crcOf(bytes), crc) << bytes.size();
        EXPECT_EQ(
            CD11FrameTrailer::calculateCRCBytewise(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
            crc);
    }
}

TEST(Crc64, FastMethodEqualsByteAtATime) {
    std::mt19937_64 random(20240611);
    std::vector<unsigned char> data(9000);
    for (auto& b : data) b = static_cast<unsigned char>(random());
    // Every length up to a few words (tails of all sizes), then random lengths and offsets.
    for (size_t n = 0; n <= 80; ++n)
        ASSERT_EQ(CD11FrameTrailer::calculateCRC(data.data(), n),
                  CD11FrameTrailer::calculateCRCBytewise(data.data(), n))
            << n;
    for (int round = 0; round < 300; ++round) {
        size_t offset = random() % 64;
        size_t n = random() % (data.size() - offset);
        ASSERT_EQ(CD11FrameTrailer::calculateCRC(data.data() + offset, n),
                  CD11FrameTrailer::calculateCRCBytewise(data.data() + offset, n))
            << offset << "+" << n;
    }
}

// Every method this CPU has (eight bytes a step, 128-bit and 512-bit folding), each
// called by name, against the reference.
std::vector<CD11FrameTrailer::CrcMethod> availableMethods() {
    std::vector<CD11FrameTrailer::CrcMethod> methods;
    for (auto method : {CD11FrameTrailer::CrcMethod::Sliced, CD11FrameTrailer::CrcMethod::Fold,
                        CD11FrameTrailer::CrcMethod::FoldWide})
        if (CD11FrameTrailer::crcMethodAvailable(method)) methods.push_back(method);
    return methods;
}

// Long inputs take a folding method where the CPU has it: every length around the block
// and step sizes of both foldings, all alignments, a nonzero starting register, random
// lengths and offsets, by every method.
TEST(Crc64, EveryMethodEqualsByteAtATime) {
    std::mt19937_64 random(7);
    std::vector<unsigned char> data(70000);
    for (auto& b : data) b = static_cast<unsigned char>(random());
    const auto methods = availableMethods();
    ASSERT_EQ(methods.back(), CD11FrameTrailer::crcMethod());
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool wide =
        __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    const bool narrow = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    EXPECT_EQ(CD11FrameTrailer::crcMethod(), wide     ? CD11FrameTrailer::CrcMethod::FoldWide
                                             : narrow ? CD11FrameTrailer::CrcMethod::Fold
                                                      : CD11FrameTrailer::CrcMethod::Sliced);
#endif
    for (size_t n = 100; n <= 800; ++n)
        for (size_t offset : {0, 1, 5, 8, 15, 33, 63}) {
            const unsigned char* p = data.data() + offset;
            uint64_t expected = CD11FrameTrailer::calculateCRCBytewise(p, n);
            ASSERT_EQ(CD11FrameTrailer::calculateCRC(p, n), expected) << offset << "+" << n;
            for (auto method : methods)
                ASSERT_EQ(CD11FrameTrailer::crcUpdateBy(method, 0, p, n), expected)
                    << static_cast<int>(method) << ": " << offset << "+" << n;
        }
    for (int round = 0; round < 200; ++round) {
        size_t offset = random() % 64;
        size_t n = random() % (data.size() - offset);
        uint64_t expected = CD11FrameTrailer::calculateCRCBytewise(data.data() + offset, n);
        for (auto method : methods)
            ASSERT_EQ(CD11FrameTrailer::crcUpdateBy(method, 0, data.data() + offset, n), expected)
                << static_cast<int>(method) << ": " << offset << "+" << n;
    }
    // A register with every bit set and a random one, continued over long inputs.
    for (uint64_t reg : {~uint64_t{0}, uint64_t{random()}}) {
        std::vector<unsigned char> whole(data.begin(), data.begin() + 5000);
        unsigned char head[8];  // the eight bytes that leave reg as the register
        be64_put(head, reg);
        std::vector<unsigned char> prefixed(head, head + 8);
        prefixed.insert(prefixed.end(), whole.begin(), whole.end());
        uint64_t expected = CD11FrameTrailer::calculateCRCBytewise(prefixed.data(), prefixed.size());
        for (auto method : methods)
            for (size_t split : {size_t{0}, size_t{9}, size_t{300}, size_t{2049}}) {
                uint64_t first = CD11FrameTrailer::crcUpdateBy(method, reg, whole.data(), split);
                EXPECT_EQ(CD11FrameTrailer::crcUpdateBy(method, first, whole.data() + split, whole.size() - split),
                          expected)
                    << static_cast<int>(method) << ", split " << split;
            }
    }
}

// The fixture frames (real stations' data) leave remainder 0 by every method, whole and
// continued from any point.
TEST(Crc64, EveryMethodPassesTheFixtureFrames) {
    const auto methods = availableMethods();
    for (const auto& file : fixtureFiles()) {
        std::string bytes = readFile(file.string());
        auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        ASSERT_EQ(CD11FrameTrailer::calculateCRCBytewise(p, bytes.size()), 0u) << file;
        for (auto method : methods) {
            EXPECT_EQ(CD11FrameTrailer::crcUpdateBy(method, 0, p, bytes.size()), 0u)
                << static_cast<int>(method) << file;
            for (size_t split : {size_t{1}, size_t{100}, bytes.size() / 2})
                EXPECT_EQ(CD11FrameTrailer::crcUpdateBy(method, CD11FrameTrailer::crcUpdateBy(method, 0, p, split),
                                                        p + split, bytes.size() - split),
                          0u)
                    << static_cast<int>(method) << file << " split " << split;
        }
    }
}

TEST(Crc64, UpdateContinuesARemainder) {
    std::string bytes(1000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t split : {0, 1, 7, 8, 9, 500, 999, 1000})
        EXPECT_EQ(CD11FrameTrailer::crcUpdate(CD11FrameTrailer::calculateCRC(data, split), data + split,
                                              bytes.size() - split),
                  crcOf(bytes))
            << split;
}

// The CRC field of a built frame holds the CRC of the frame with that field zeroed, and the
// whole frame then leaves remainder 0.
TEST(Crc64, BuiltFrameCarriesItsCRC) {
    testConfig();
    for (const auto& frame : builtFrames()) {
        std::string bytes = bytesOf(*frame);
        EXPECT_EQ(crcOf(bytes), 0u);
        put64(bytes, bytes.size() - 8, 0);
        EXPECT_EQ(crcOf(bytes), frame->trailer()->commCRC());
        EXPECT_NO_THROW(frame->trailer()->verifyCRC());
    }
}

void expectEveryBitFlipDetected(const std::string& good) {
    for (size_t bit = 0; bit < good.size() * 8; ++bit) {
        std::string bad = good;
        bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
        try {
            std::istringstream in(bad);
            CD11Frame frame(in);
            ADD_FAILURE() << "flip of bit " << bit << " not detected";
        } catch (const Cd11ChecksumException& e) {
            EXPECT_NE(e.remainder(), 0u);
        } catch (const Cd11Exception&) {
            // A flip in a length field may make the frame malformed instead: also refused.
        }
    }
}

TEST(Crc64, EverySingleBitFlipIsDetected) {
    testConfig();
    for (const auto& frame : builtFrames()) expectEveryBitFlipDetected(bytesOf(*frame));
    expectEveryBitFlipDetected(readFile(fixtureDir() + "/BOSA-3min/6224716.cd11"));
}

TEST(Crc64, ChecksumFailureTextAndRemainder) {
    testConfig();
    CD11Frame alert(CD11FrameType::Alert, "x");
    std::string bytes = bytesOf(alert);
    bytes[40] ^= 1;
    try {
        frameFromBytes(bytes);
        FAIL();
    } catch (const Cd11ChecksumException& e) {
        EXPECT_EQ(std::string(e.what()), "CRC check failed, nonzero remainder=" + std::to_string(e.remainder()) +
                                             " computed for verification on 60 bytes of Alert frame (received CRC=" +
                                             std::to_string(alert.trailer()->commCRC()) + ")");
    }
}

// A key identifier without a signature: the CRC is checked as if the key were 0, and the
// frame keeps its key identifier.
TEST(Crc64, KeyIdentifierWithoutSignatureIsCheckedAsZero) {
    testConfig();
    ScopedParam ignore("ignore_verify", 1);
    CD11Frame alert(CD11FrameType::Alert, "x");
    std::string bytes = bytesOf(alert);  // CRC made over key identifier 0
    size_t keyAt = alert.header()->trailerOffset();
    put32(bytes, keyAt, 7);
    auto frame = frameFromBytes(bytes);
    EXPECT_NO_THROW(frame->trailer()->verifyCRC());
    EXPECT_EQ(frame->trailer()->authKeyIdentifier(), 7u);

    fixCRC(bytes);                       // now computed over key identifier 7
    auto other = frameFromBytes(bytes);  // the failure is only a complaint under ignore_verify
    EXPECT_THROW(other->trailer()->verifyCRC(), Cd11ChecksumException);
}

TEST(Crc64, IgnoreVerifyPassesAFrameWithABadCRC) {
    testConfig();
    CD11Frame alert(CD11FrameType::Alert, "x");
    std::string bytes = bytesOf(alert);
    bytes[bytes.size() - 1] ^= 0x40;
    EXPECT_THROW(frameFromBytes(bytes), Cd11ChecksumException);
    ScopedParam ignore("ignore_verify", 1);
    auto frame = frameFromBytes(bytes);
    EXPECT_EQ(frame->alertPayload()->message(), "x");
}

}  // namespace
