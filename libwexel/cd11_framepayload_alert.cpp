// CD11AlertPayload: the alert message (frame type 7).
#include <algorithm>
#include <ostream>
#include <sstream>

#include "cd11.h"
#include "keld/byteorder.h"
#include "keld/msglog.h"

using namespace cd11lib;

namespace {

// The payload is a 4-byte big-endian message size at offset 0, followed by the message text at
// offset 4.
constexpr int kSizeAt = 0;
constexpr int kMessageAt = 4;

// The payload size for a message of the length; throws Cd11Exception when no frame can carry it.
int alertPayloadSize(size_t length) {
    // The length is compared as a size_t, so a very long string cannot wrap to a small int. The
    // throw happens before anything is allocated.
    if (length > static_cast<size_t>(maxPayloadSize() - kMessageAt))
        throw Cd11Exception("CD11AlertPayload: message of " + std::to_string(length) + " characters is too long");
    // The payload size is the 4-byte size field plus whatever CD11Frame::pad4 returns for the
    // length. messageSize stores only the unpadded length, so any bytes beyond it follow the text.
    return kMessageAt + CD11Frame::pad4(static_cast<int>(length));
}

}  // namespace

CD11AlertPayload::CD11AlertPayload(CD11Frame* frame, const std::string& text) : CD11FramePayload(frame) {
    // Allocate must run first, because message() writes into the payload and checks the text
    // against m_size.
    allocate(alertPayloadSize(text.size()));
    message(text);
}

CD11AlertPayload::CD11AlertPayload(CD11Frame* frame, SbufStream* in) : CD11FramePayload(frame, in) {
    unmarshal(in);
    requireMinSize(kFixedSize, "CD11AlertPayload");
    WireCursor cursor(base(), m_size, "CD11AlertPayload");
    // The size field is range-checked but not kept. A negative size, or one larger than the bytes
    // after the field, is refused here.
    int size = cursor.i32("message size");
    cursor.requireRange(size, 0, cursor.remaining(), "message size");
}

CD11AlertPayload::CD11AlertPayload(CD11Frame* frame, std::istream& in) : CD11FramePayload(frame, in) {
    read(in);
    requireMinSize(kFixedSize, "CD11AlertPayload");
    WireCursor cursor(base(), m_size, "CD11AlertPayload");
    int size = cursor.i32("message size");
    cursor.requireRange(size, 0, cursor.remaining(), "message size");
}

void CD11AlertPayload::resetPointers() {
    unsigned char* p = base();
    m_messageSize = p + kSizeAt;
    m_message = p + kMessageAt;
}

int CD11AlertPayload::messageSize() const { return static_cast<int32_t>(be32_get(m_messageSize)); }
void CD11AlertPayload::messageSize(int size) { be32_put(m_messageSize, static_cast<uint32_t>(size)); }

std::string CD11AlertPayload::message() const {
    // The size is clamped into the payload. With m_size 12 and a stored size of 20, min(20, 8)
    // gives 8 characters; a negative size gives 0.
    int length = std::max(0, std::min(messageSize(), m_size - kMessageAt));
    return getText(m_message, length);
}

void CD11AlertPayload::message(const std::string& text) {
    // The limit is the payload already allocated, so text longer than the text it was built for
    // throws even if a frame could carry it.
    if (text.size() > static_cast<size_t>(m_size - kMessageAt))
        throw Cd11Exception("CD11AlertPayload: message of " + std::to_string(text.size()) +
                            " characters does not fit the payload");
    int length = static_cast<int>(text.size());
    putText(m_message, length, text);
    // The size field is written after the text, so it records the exact character count without
    // padding.
    messageSize(length);
}

std::string CD11AlertPayload::toString() const {
    std::ostringstream text;
    text << "\tFrame payload\n";
    text << "\t\tMessage Size\t\t" << messageSize() << "\n";
    text << "\t\tMessage\t\t\t'" << msglog_shown(message()) << "'\n";
    text << sizeLines("Alert");
    return text.str();
}
