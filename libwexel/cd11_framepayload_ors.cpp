// CD11OptionResponsePayload: the option response (frame type 4), echoing a request's option.
#include <ostream>
#include <sstream>

#include "cd11.h"
#include "cd11_wire_layout.h"
#include "keld/byteorder.h"

using namespace cd11lib;
using namespace cd11lib::option;

namespace {

// Returns the request so it can be used inline. A null request throws instead of being
// dereferenced.
CD11OptionRequestPayload* requireRequest(CD11OptionRequestPayload* request) {
    if (!request) throw Cd11Exception("CD11OptionResponsePayload: no option request to answer");
    return request;
}

}  // namespace

// The request's size is bounded by its own payload (checked when it was read), so the
// echoed value never reaches past either payload.
CD11OptionResponsePayload::CD11OptionResponsePayload(CD11Frame* frame, CD11OptionRequestPayload* request)
    : CD11FramePayload(frame) {
    requireRequest(request);
    // The echoed length is the request's declared size clamped to the request's own payload. It is
    // then checked again by optionPayloadSize below.
    int optionSize = optionValueLength(request->option1Size(), request->payloadSize());
    allocate(optionPayloadSize(optionSize, "CD11OptionResponsePayload"));
    optionCount(1);
    option1Type(request->option1Type());
    // This must precede option1Response, whose write length is read back from this field.
    option1Size(optionSize);
    option1Response(request->option1Request());
}

// These checks match the request's reading constructors: fixed fields first, then count and size,
// all before any accessor reads the size.
CD11OptionResponsePayload::CD11OptionResponsePayload(CD11Frame* frame, SbufStream* in) : CD11FramePayload(frame, in) {
    unmarshal(in);
    requireMinSize(kFixedSize, "CD11OptionResponsePayload");
    checkReceivedOption(base(), m_size, "CD11OptionResponsePayload");
}

CD11OptionResponsePayload::CD11OptionResponsePayload(CD11Frame* frame, std::istream& in) : CD11FramePayload(frame, in) {
    read(in);
    requireMinSize(kFixedSize, "CD11OptionResponsePayload");
    checkReceivedOption(base(), m_size, "CD11OptionResponsePayload");
}

// The layout is identical to the option request's, so the value starts at kValueAt here as well.
void CD11OptionResponsePayload::resetPointers() {
    unsigned char* p = base();
    m_optionCount = p + kCountAt;
    m_option1Type = p + kTypeAt;
    m_option1Size = p + kSizeAt;
    m_option1Value = p + kValueAt;
}

int CD11OptionResponsePayload::optionCount() const { return static_cast<int32_t>(be32_get(m_optionCount)); }
void CD11OptionResponsePayload::optionCount(int count) { be32_put(m_optionCount, static_cast<uint32_t>(count)); }
int CD11OptionResponsePayload::option1Type() const { return static_cast<int32_t>(be32_get(m_option1Type)); }
void CD11OptionResponsePayload::option1Type(int type) { be32_put(m_option1Type, static_cast<uint32_t>(type)); }
int CD11OptionResponsePayload::option1Size() const { return static_cast<int32_t>(be32_get(m_option1Size)); }
void CD11OptionResponsePayload::option1Size(int size) { be32_put(m_option1Size, static_cast<uint32_t>(size)); }

// The length is clamped to the payload, as in the request, for a size field that claims more bytes
// than were received.
std::string CD11OptionResponsePayload::option1Response() const {
    return getText(m_option1Value, optionValueLength(option1Size(), m_size));
}

void CD11OptionResponsePayload::option1Response(const std::string& value) {
    putText(m_option1Value, optionValueLength(option1Size(), m_size), value);
}

std::string CD11OptionResponsePayload::toString() const {
    std::ostringstream text;
    text << "\tFrame payload\n";
    text << "\t\tOption Count\t\t" << optionCount() << "\n";
    text << "\t\tOption 1 Type\t\t" << option1Type() << "\n";
    text << "\t\tOption 1 Size\t\t" << option1Size() << "\n";
    text << "\t\tOption 1 Response\t" << option1Response() << "\n";
    text << sizeLines("ORs");
    return text.str();
}
