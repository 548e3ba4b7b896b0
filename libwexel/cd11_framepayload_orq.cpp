// CD11OptionRequestPayload: the option request (frame type 3).
#include <algorithm>
#include <climits>
#include <ostream>
#include <sstream>

#include "cd11.h"
#include "cd11_wire_layout.h"
#include "keld/byteorder.h"
#include "keld/msglog.h"

using namespace cd11lib;
using namespace cd11lib::option;

namespace cd11lib {

// Payload bytes for one option: the fixed fields up to kValueAt plus the value length rounded by
// CD11Frame::pad4. A negative size, or one that leaves no room for the fields within
// maxPayloadSize(), throws Cd11Exception naming className.
int optionPayloadSize(int optionSize, const char* className) {
    if (optionSize < 0 || optionSize > maxPayloadSize() - kValueAt)
        throw Cd11Exception(std::string(className) + ": option size " + std::to_string(optionSize) + " out of range");
    return kValueAt + CD11Frame::pad4(optionSize);
}

// Reads the fields in wire order: count, type, size. The count may not exceed the option headers
// that fit after the count field. The size may not exceed the bytes left after the size field, so
// the value lies inside the payload.
void checkReceivedOption(const unsigned char* payload, int size, const char* className) {
    WireCursor cursor(payload, size, className);
    int count = cursor.i32("option count");
    cursor.requireRange(count, 0, (size - kTypeAt) / kOptionHeaderSize, "option count");
    cursor.i32("option type");
    int optionSize = cursor.i32("option size");
    cursor.requireRange(optionSize, 0, cursor.remaining(), "option size");
}

// The declared size clamped to what follows kValueAt. If payloadSize - kValueAt is 8, a declared
// 12 gives 8 and a declared -3 gives 0.
int optionValueLength(int optionSize, int payloadSize) {
    return std::max(0, std::min(optionSize, payloadSize - kValueAt));
}

}  // namespace cd11lib

// Size is stored before the request text because option1Request(value) takes its byte count from
// option1Size().
CD11OptionRequestPayload::CD11OptionRequestPayload(CD11Frame* frame, int optionType, int optionSize,
                                                   const std::string& optionRequest)
    : CD11FramePayload(frame) {
    allocate(optionPayloadSize(optionSize, "CD11OptionRequestPayload"));
    optionCount(1);
    option1Type(optionType);
    option1Size(optionSize);
    option1Request(optionRequest);
}

// The payload is checked only after it has been read completely: first that the fixed fields are
// present, then the count and the size.
CD11OptionRequestPayload::CD11OptionRequestPayload(CD11Frame* frame, SbufStream* in) : CD11FramePayload(frame, in) {
    unmarshal(in);
    requireMinSize(kFixedSize, "CD11OptionRequestPayload");
    checkReceivedOption(base(), m_size, "CD11OptionRequestPayload");
}

CD11OptionRequestPayload::CD11OptionRequestPayload(CD11Frame* frame, std::istream& in) : CD11FramePayload(frame, in) {
    read(in);
    requireMinSize(kFixedSize, "CD11OptionRequestPayload");
    checkReceivedOption(base(), m_size, "CD11OptionRequestPayload");
}

// Fixed offsets into the current buffer. These pointers stay valid only while base() is unchanged.
void CD11OptionRequestPayload::resetPointers() {
    unsigned char* p = base();
    m_optionCount = p + kCountAt;
    m_option1Type = p + kTypeAt;
    m_option1Size = p + kSizeAt;
    m_option1Value = p + kValueAt;
}

// Each field is a big-endian 32-bit integer. A negative value is stored as its two's-complement
// bits, which the getter reads back.
int CD11OptionRequestPayload::optionCount() const { return static_cast<int32_t>(be32_get(m_optionCount)); }
void CD11OptionRequestPayload::optionCount(int count) { be32_put(m_optionCount, static_cast<uint32_t>(count)); }
int CD11OptionRequestPayload::option1Type() const { return static_cast<int32_t>(be32_get(m_option1Type)); }
void CD11OptionRequestPayload::option1Type(int type) { be32_put(m_option1Type, static_cast<uint32_t>(type)); }
int CD11OptionRequestPayload::option1Size() const { return static_cast<int32_t>(be32_get(m_option1Size)); }
void CD11OptionRequestPayload::option1Size(int size) { be32_put(m_option1Size, static_cast<uint32_t>(size)); }

// The length is clamped by m_size as well as by the stored size, so a size field set larger later
// still reads only within the payload.
std::string CD11OptionRequestPayload::option1Request() const {
    return getText(m_option1Value, optionValueLength(option1Size(), m_size));
}

void CD11OptionRequestPayload::option1Request(const std::string& value) {
    putText(m_option1Value, optionValueLength(option1Size(), m_size), value);
}

std::string CD11OptionRequestPayload::toString() const {
    std::ostringstream text;
    text << "\tFrame payload\n";
    text << "\t\tOption Count\t\t" << optionCount() << "\n";
    text << "\t\tOption 1 Type\t\t" << option1Type() << "\n";
    text << "\t\tOption 1 Size\t\t" << option1Size() << "\n";
    text << "\t\tOption 1 Request\t" << msglog_shown(option1Request()) << "\n";
    text << sizeLines("ORq");
    return text.str();
}
