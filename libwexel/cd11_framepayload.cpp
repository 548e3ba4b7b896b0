// CD11FramePayload: the payload base and the factory that reads a payload by frame type.
#include <ostream>
#include <sstream>

#include "cd11.h"

using namespace cd11lib;

namespace {

// The payload size that a received header announces; throws when no frame can hold it.
int receivedPayloadSize(CD11Frame* frame) {
    // The sum is done in long, so a corrupt trailer offset cannot overflow it. For example,
    // trailer offset 136 minus a 36-byte header gives 100. A trailer offset inside the header
    // gives a negative size and throws before any payload bytes are read.
    long size = static_cast<long>(frame->header()->trailerOffset()) - frame->header()->headerSize();
    if (size < 0 || size > maxPayloadSize()) {
        std::ostringstream text;
        text << "Malformed CD11Frame: payload size " << size << " out of range 0.." << maxPayloadSize();
        throw Cd11SocketErrorException(text.str());
    }
    return static_cast<int>(size);
}

// One switch serves both stream kinds. Source is either SbufStream* or std::istream&, so the
// stream is passed on, not copied. Each payload constructor reads its own bytes. The returned
// object is allocated with new and belongs to the caller.
template <class Source>
CD11FramePayload* makePayload(CD11Frame* frame, Source in) {
    switch (frame->header()->frameType()) {
    case CD11FrameType::ConnRequest: return new CD11ConnRequestPayload(frame, in);
    case CD11FrameType::ConnResponse: return new CD11ConnResponsePayload(frame, in);
    case CD11FrameType::OptionRequest: return new CD11OptionRequestPayload(frame, in);
    case CD11FrameType::OptionResponse: return new CD11OptionResponsePayload(frame, in);
    case CD11FrameType::Data: return new CD11DataPayload(frame, in);
    case CD11FrameType::AckNack: return new CD11AckNackPayload(frame, in);
    case CD11FrameType::Alert: return new CD11AlertPayload(frame, in);
    // A type without a payload class: the caller reads its bytes and says what it makes of
    // the frame (a line here for every such frame would let a peer fill the log).
    default: return nullptr;
    }
}

}  // namespace

// A payload built for sending starts at size 0 until allocate sets its size.
CD11FramePayload::CD11FramePayload(CD11Frame* frame) : m_frame(frame), m_size(0) {}

// The receiving constructors take their size from the header, so the header must be read before
// the payload is created.
CD11FramePayload::CD11FramePayload(CD11Frame* frame, SbufStream*)
    : m_frame(frame), m_size(receivedPayloadSize(frame)) {}

CD11FramePayload::CD11FramePayload(CD11Frame* frame, std::istream&)
    : m_frame(frame), m_size(receivedPayloadSize(frame)) {}

CD11FramePayload::~CD11FramePayload() = default;

void CD11FramePayload::print(std::ostream& out) const { out << toString(); }

void CD11FramePayload::unmarshal(SbufStream* in) {
    // After the bytes are received, the field pointers are re-aimed, because they must point into
    // the buffer that now holds those bytes.
    m_frame->receivePayload(in, m_size);
    resetPointers();
    if (tracing())
        logTrace("\tSuccessfully UNmarshaled CD11FramePayload, payload size " + std::to_string(m_size) +
                 " bytes, payload type " + m_frame->frameTypeString(true));
}

void CD11FramePayload::read(std::istream& in) {
    m_frame->receivePayload(in, m_size);
    resetPointers();
    if (tracing())
        logTrace("\tSuccessfully read CD11FramePayload, payload size " + std::to_string(m_size) +
                 " bytes, payload type " + m_frame->frameTypeString(true));
}

CD11FramePayload* CD11FramePayload::create(CD11Frame* frame, SbufStream* in) {
    // The explicit template argument keeps the istream as a reference; letting it be deduced would
    // try to copy the stream.
    return makePayload<SbufStream*>(frame, in);
}

CD11FramePayload* CD11FramePayload::create(CD11Frame* frame, std::istream& in) {
    return makePayload<std::istream&>(frame, in);
}

void CD11FramePayload::allocate(int size) {
    m_size = size;
    // Resizing may move the payload buffer, so the field pointers are re-aimed afterwards. Setters
    // must not run before this call.
    m_frame->resizePayload(size);
    resetPointers();
}

unsigned char* CD11FramePayload::base() const { return m_frame->payloadBufPtr(); }

// A 50-byte payload, for example, prints "2 => FAIL" because 50 % 4 is 2.
std::string CD11FramePayload::sizeLines(const std::string& tag) const {
    std::ostringstream text;
    text << "\t\t" << tag << " Payload size:\t" << m_size << " bytes\n";
    text << "\t\t" << tag << " Payload (size%4):\t" << m_size % 4 << (m_size % 4 == 0 ? " => PASS" : " => FAIL")
         << "\n";
    return text.str();
}

// The getters read fixed offsets up to minSize. A shorter received payload is rejected here as a
// socket error instead of being read past its end.
void CD11FramePayload::requireMinSize(int minSize, const char* className) const {
    if (m_size >= minSize) return;
    std::ostringstream text;
    text << className << ": payload of " << m_size << " bytes is shorter than its " << minSize
         << " bytes of fixed fields";
    throw Cd11SocketErrorException(text.str());
}
