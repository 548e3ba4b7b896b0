// CD11FrameHeader: the 36-byte header view.
#include <cmath>
#include <ostream>
#include <sstream>

#include "cd11.h"
#include "cd11_sequence.h"
#include "keld/byteorder.h"
#include "keld/msglog.h"

using namespace cd11lib;

namespace {

// Field offsets within the header.
constexpr int kTypeAt = 0;
constexpr int kTrailerOffsetAt = 4;
constexpr int kCreatorAt = 8;
constexpr int kDestinationAt = 16;
constexpr int kSequenceAt = 24;
constexpr int kSeriesAt = 32;

}  // namespace

// The constructor points the field pointers into the frame's header buffer at once, so the frame's
// header buffer must already exist when the header is built.
CD11FrameHeader::CD11FrameHeader(CD11Frame* frame) : m_frame(frame) { resetPointers(); }

// Each field pointer is the buffer start plus a fixed offset. Call this again whenever the frame's
// header buffer may have been replaced, or the getters and setters touch the old memory.
void CD11FrameHeader::resetPointers() {
    unsigned char* base = m_frame->headerBufPtr();
    m_type = base + kTypeAt;
    m_trailerOffset = base + kTrailerOffsetAt;
    m_creator = base + kCreatorAt;
    m_destination = base + kDestinationAt;
    m_sequence = base + kSequenceAt;
    m_series = base + kSeriesAt;
}

// All numeric fields are big-endian. Reading as unsigned and then casting to a signed type turns a
// raw value of 2^31 or more into a negative number. The enum cast does no range check, so an
// unknown type code passes through unchanged.
CD11FrameType CD11FrameHeader::frameType() const {
    return static_cast<CD11FrameType>(static_cast<int32_t>(be32_get(m_type)));
}
void CD11FrameHeader::frameType(CD11FrameType type) { be32_put(m_type, static_cast<uint32_t>(type)); }
int CD11FrameHeader::trailerOffset() const { return static_cast<int32_t>(be32_get(m_trailerOffset)); }
void CD11FrameHeader::trailerOffset(int offset) { be32_put(m_trailerOffset, static_cast<uint32_t>(offset)); }
// Creator and destination are both read and written with the same width, kCreatorWidth.
std::string CD11FrameHeader::frameCreator() const { return getText(m_creator, kCreatorWidth); }
void CD11FrameHeader::frameCreator(const std::string& creator) { putText(m_creator, kCreatorWidth, creator); }
std::string CD11FrameHeader::frameDestination() const { return getText(m_destination, kCreatorWidth); }
void CD11FrameHeader::frameDestination(const std::string& destination) {
    putText(m_destination, kCreatorWidth, destination);
}
int64_t CD11FrameHeader::sequenceNumber() const { return static_cast<int64_t>(be64_get(m_sequence)); }
void CD11FrameHeader::sequenceNumber(int64_t number) { be64_put(m_sequence, static_cast<uint64_t>(number)); }
int CD11FrameHeader::seriesNumber() const { return static_cast<int32_t>(be32_get(m_series)); }
void CD11FrameHeader::seriesNumber(int number) { be32_put(m_series, static_cast<uint32_t>(number)); }

// The trailer offset counts from the start of the frame: a 100-byte payload under a 36-byte header
// gives 136. Without a payload object, the frame's own payload size is used instead.
void CD11FrameHeader::setFromPayload(CD11FrameType type) {
    frameType(type);
    CD11FramePayload* payload = m_frame->payload();
    trailerOffset((payload ? payload->payloadSize() : m_frame->payloadSize()) + m_size);
    frameCreator(paramString("frame_creator"));
    frameDestination(paramString("frame_destination"));
    // Only Data frames get a sequence and series number. For every other type those bytes are left
    // as they were.
    if (frameType() != CD11FrameType::Data) return;
    CD11DataPayload* data = m_frame->dataPayload();
    // The sequence number is derived from the Data payload's nominal time, so a Data frame without
    // one cannot be filled in.
    if (!data) throw Cd11Exception("CD11FrameHeader::setFromPayload: Data frame without a Data payload");
    sequenceNumber(epochToSequence(data->nominalTime()));
    seriesNumber(paramInt("series_number"));
}

// Before cd11_sequence_of is called, the modulo must be positive and the time must be finite with
// a magnitude below CD11_LARGEST_SEQUENCE_SECONDS. NaN fails the isfinite test, and each failure
// throws Cd11Exception.
int64_t CD11FrameHeader::epochToSequence(double nominalTime) const {
    int modulo = paramInt("epoch_to_sequence_modulo_sec");
    if (modulo <= 0)
        throw Cd11Exception("CD11FrameHeader::epochToSequence: epoch_to_sequence_modulo_sec must be positive, not " +
                            std::to_string(modulo));
    if (!std::isfinite(nominalTime) || std::fabs(nominalTime) >= CD11_LARGEST_SEQUENCE_SECONDS) {
        std::ostringstream text;
        text << "CD11FrameHeader::epochToSequence: nominal time " << nominalTime << " cannot be made a sequence number";
        throw Cd11Exception(text.str());
    }
    return cd11_sequence_of(nominalTime, modulo);
}

void CD11FrameHeader::unmarshal(SbufStream* in) {
    // Exactly m_size bytes are read into the header at offset 0. Because the field getters read
    // from that buffer, no separate decoding step follows.
    m_frame->receiveBytes(in, 0, m_size);
    logTrace("\tSuccessfully UNmarshaled CD11FrameHeader");
}

void CD11FrameHeader::read(std::istream& in) { m_frame->receiveBytes(in, 0, m_size); }

std::string CD11FrameHeader::toString() const {
    std::string type = CD11Frame::type2string(frameType(), true);
    std::ostringstream text;
    text << "\n";
    text << "\tFrame header for " << type << " frame:\n";
    text << "\t\tFrame Type\t\t" << type << " (" << static_cast<int32_t>(frameType()) << ")\n";
    text << "\t\tTrailer Offset\t\t" << trailerOffset() << "\n";
    text << "\t\tFrame Creator\t\t" << msglog_shown(frameCreator()) << "\n";
    text << "\t\tFrame Destination\t" << msglog_shown(frameDestination()) << "\n";
    text << "\t\tSequence Number\t\t" << sequenceNumber() << "\n";
    text << "\t\tSeries Number\t\t" << seriesNumber() << "\n";
    text << "\t\tHeader Size\t\t" << m_size << "\n";
    // The header size must be a multiple of 4: 36 % 4 is 0, so a 36-byte header prints "0 =>
    // PASS".
    text << "\t\tHeader Padding (%4)\t" << m_size % 4 << (m_size % 4 == 0 ? " => PASS" : " => FAIL") << "\n";
    return text.str();
}

void CD11FrameHeader::print(std::ostream& out) const { out << toString(); }
