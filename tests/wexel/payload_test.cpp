// Payload layouts of the connection, option and alert frames.
#include <gtest/gtest.h>

#include "wexel_test_util.h"

using namespace wexeltest;

namespace {

// Copies exactly payloadSize() bytes from the payload pointer, so comparisons see neither header
// nor trailer.
std::string payloadBytes(const CD11Frame& frame) {
    return std::string(reinterpret_cast<const char*>(frame.payloadBufPtr()),
                       static_cast<size_t>(frame.payload()->payloadSize()));
}

// Encodes v as a four-byte string with put32; the OptionRequest layout check builds its expected
// integer fields this way.
std::string be32(uint32_t v) {
    std::string s(4, '\0');
    put32(s, 0, v);
    return s;
}

class PayloadTest : public ::testing::Test {
protected:
    // Each test starts from the shared test configuration so that frames can be built.
    void SetUp() override { testConfig(); }
};

TEST_F(PayloadTest, ConnRequestLayout) {
    CD11Frame frame(CD11FrameType::ConnRequest, "ABCDEFGHIJ", "IDC", 167772165, 4242);
    auto* crq = frame.crqPayload();
    // Traced layout: versions 3 and 4 in two bytes each, 8-byte name, 4-byte station type, 4-byte
    // service type, 4-byte address, 2-byte port, six zero bytes: 32 bytes in all.
    std::string expected = std::string("\x00\x03\x00\x04", 4) + "ABCDEFGH" + std::string("IDC\0", 4) +
                           std::string("TCP\0", 4) + std::string("\x0A\x00\x00\x05", 4) + "\x10\x92" +
                           std::string(6, '\0');
    EXPECT_EQ(payloadBytes(frame), expected);
    EXPECT_EQ(crq->stationName(), "ABCDEFGH");
    EXPECT_EQ(crq->stationType(), "IDC");
    EXPECT_EQ(crq->serviceType(), "TCP");
    EXPECT_EQ(crq->requesterIPAddress(), 167772165);
    EXPECT_EQ(crq->requesterIPDottedDecimal(), "10.0.0.5");
    EXPECT_EQ(crq->requesterPort(), 4242);
    EXPECT_EQ(crq->majorVersion(), 3);
    EXPECT_EQ(crq->minorVersion(), 4);
}

TEST_F(PayloadTest, ConnResponseLayout) {
    CD11Frame frame(CD11FrameType::ConnResponse, static_cast<int>(0xC0000201u), 12477);
    auto* crs = frame.crsPayload();
    // Same 32-byte shape as the request, with 12 zero bytes where the request has name and station
    // type, so the responder name reads as empty.
    std::string expected = std::string("\x00\x03\x00\x04", 4) + std::string(12, '\0') + std::string("TCP\0", 4) +
                           std::string("\xC0\x00\x02\x01", 4) + "\x30\xBD" + std::string(6, '\0');
    EXPECT_EQ(payloadBytes(frame), expected);
    EXPECT_EQ(crs->responderIPAddress(), -1073741311);
    EXPECT_EQ(crs->responderIPDottedDecimal(), "192.0.2.1");
    EXPECT_EQ(crs->responderPort(), 12477);
    EXPECT_EQ(crs->responderName(), "");
}

TEST_F(PayloadTest, OptionRequestSizes) {
    struct Case {
        int size;
        std::string value;
        std::string stored;  // the value field, padding included
    };
    // Cases: an exact fit; a short value zero-padded to the size and then to a multiple of four;
    // size 0, which stores nothing; a long value cut to the size; an embedded NUL, after which
    // only zeros are stored (6 rounds up to 8).
    const Case cases[] = {
        {4, "ABCD", "ABCD"},   {5, "ABCDE", std::string("ABCDE\0\0\0", 8)},
        {0, "ignored", ""},    {4, "AB", std::string("AB\0\0", 4)},
        {4, "ABCDEF", "ABCD"}, {6, std::string("AB\0CD", 5), std::string("AB\0\0\0\0\0\0", 8)},
    };
    for (const auto& c : cases) {
        CD11Frame frame(CD11FrameType::OptionRequest, 1, c.size, c.value);
        auto* orq = frame.orqPayload();
        // Three four-byte fields plus the padded value: size 5 gives 12 + 8 = 20.
        EXPECT_EQ(orq->payloadSize(), 12 + static_cast<int>(c.stored.size())) << c.value;
        // A leading 1, the option type 1, the declared size, then the stored value.
        EXPECT_EQ(payloadBytes(frame), be32(1) + be32(1) + be32(static_cast<uint32_t>(c.size)) + c.stored);
        // The getter stops at the first NUL or at the size, whichever comes first: "ABCD" for {4,
        // "ABCDEF"}, "AB" for the NUL case, "" for size 0.
        EXPECT_EQ(orq->option1Request(), c.stored.substr(0, std::min(c.stored.find('\0'), size_t(c.size))));
        // The trailer that follows the payload is untouched by the value.
        EXPECT_EQ(frame.trailer()->authKeyIdentifier(), 0u);
        EXPECT_EQ(frame.trailer()->authSize(), 0);
    }
}

TEST_F(PayloadTest, OptionRequestRefusesSizesNoFrameCanCarry) {
    // Negative sizes and INT_MAX throw Cd11Exception instead of building a frame.
    for (int size : {-1, INT_MIN, INT_MAX})
        EXPECT_THROW(CD11Frame(CD11FrameType::OptionRequest, 1, size, "x"), Cd11Exception) << size;
}

TEST_F(PayloadTest, OptionResponseEchoesTheRequest) {
    CD11Frame request(CD11FrameType::OptionRequest, 7, 6, std::string("AB\0CD", 5));
    CD11Frame response(CD11FrameType::OptionResponse, request.orqPayload());
    auto* ors = response.orsPayload();
    EXPECT_EQ(ors->optionCount(), 1);
    EXPECT_EQ(ors->option1Type(), 7);
    EXPECT_EQ(ors->option1Size(), 6);
    EXPECT_EQ(ors->option1Response(), "AB");
    // Past the first four bytes the response repeats the request's type, size and padded value
    // byte for byte.
    EXPECT_EQ(payloadBytes(response).substr(4), payloadBytes(request).substr(4));
    EXPECT_THROW(CD11Frame(CD11FrameType::OptionResponse, static_cast<CD11OptionRequestPayload*>(nullptr)),
                 Cd11Exception);
}

TEST_F(PayloadTest, AlertSizes) {
    struct Case {
        std::string message;
        int payloadSize;
        std::string read;
    };
    // Payload is a four-byte size, then the text padded to a multiple of four: 41 → 44 + 4 = 48,
    // 40 → 44, empty → 4, five bytes → 8 + 4 = 12; messageSize keeps 5 while message() stops at
    // the NUL.
    const Case cases[] = {
        {std::string(41, 'm'), 48, std::string(41, 'm')},
        {std::string(40, 'm'), 44, std::string(40, 'm')},
        {"", 4, ""},
        {std::string("ab\0cd", 5), 12, "ab"},
    };
    for (const auto& c : cases) {
        CD11Frame frame(CD11FrameType::Alert, c.message);
        auto* alert = frame.alertPayload();
        EXPECT_EQ(alert->payloadSize(), c.payloadSize);
        EXPECT_EQ(alert->messageSize(), static_cast<int>(c.message.size()));
        EXPECT_EQ(alert->message(), c.read);
        // Skips the size field; after the readable text only zero bytes may remain.
        std::string field = payloadBytes(frame).substr(4);
        EXPECT_EQ(field.substr(0, c.read.size()), c.read);
        EXPECT_EQ(field.find_first_not_of('\0', c.read.size()), std::string::npos) << "padding must be zero";
    }
    CD11Frame empty(CD11FrameType::Alert, "");
    // An empty message prints as empty quotes in toString.
    EXPECT_NE(empty.payload()->toString().find("\t\tMessage\t\t\t''\n"), std::string::npos);
}

TEST_F(PayloadTest, AlertSetterRefusesATextLongerThanItsPayload) {
    CD11Frame frame(CD11FrameType::Alert, "abcd");
    // The payload was sized for four bytes, so an eight-byte text throws and the old text stays.
    EXPECT_THROW(frame.alertPayload()->message("abcdefgh"), Cd11Exception);
    EXPECT_EQ(frame.alertPayload()->message(), "abcd");
}

// Growing the trailer moves the buffer; the payload's getters follow it.
TEST_F(PayloadTest, GettersFollowTheBufferWhenItMoves) {
    CD11Frame frame(CD11FrameType::ConnRequest, "STA", "IDC", 1, 2);
    // Growing the trailer may move the frame buffer; the getters below must read from the new one.
    frame.resizeTrailer(16 + 1024);
    EXPECT_EQ(frame.crqPayload()->stationName(), "STA");
    EXPECT_EQ(frame.header()->frameType(), CD11FrameType::ConnRequest);
    // 36 header bytes, 32 ConnRequest payload bytes, and a 16 + 1024 byte trailer.
    EXPECT_EQ(frame.frameSize(), 36 + 32 + 16 + 1024);
}

}  // namespace
