// CD11Frame: the frame buffer, building and reading, and the library's shared helpers.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <new>
#include <ostream>
#include <sstream>

#include "cd11.h"
#include "cd11_config.h"
#include "cd11_internal.h"
#include "keld/byteorder.h"
#include "keld/msglog.h"
#include "keld/process.h"
#include "keld/text.h"
#include "qel/logmgr.h"
#include "qel/signalmgr.h"
#include "sbuf/sbuf.h"

namespace {

// A begun frame whose bytes stop coming for this long is cut off (frame_stall_limit_sec).
constexpr double kDefaultStallLimitSec = 60.0;
// While a begun frame waits for more bytes, the stop request is checked this often.
constexpr int kStallPollSliceMs = 250;
// A payload area grows by at least this much while its bytes arrive.
constexpr int kPayloadReadChunk = 64 * 1024;
constexpr int kSmallTrailer = 256;  // trailers up to this size are moved through the stack

[[noreturn]] void dieOutOfMemory(const char* function, int line, unsigned long bytes, const char* buffer) {
    msglog_die(0, "Out of memory in %s at line %d of '%s'\n\tCan't malloc %lu bytes for %s\n", function, line,
               "cd11_frame", bytes, buffer);
}

// Frame buffers are kept for reuse by the thread that lets them go. A receiver makes and
// drops a frame for every one it reads; a buffer kept by its thread costs neither the
// allocator's bins (a Data frame is too large for its per-thread cache) nor cold memory.
// Bounded in blocks, block size and bytes per thread. Plain data, so that frames dropped
// while the thread ends (after its cache was emptied) are still handled: they are freed.
constexpr int kCachedBlocks = 96;
constexpr int kLargestCachedBlock = 64 * 1024;
constexpr long kCachedBytes = 1024 * 1024;

struct BufferCache {
    struct Block {
        unsigned char* bytes;
        int capacity;
    };
    Block blocks[kCachedBlocks];
    int count;
    long bytes;
    bool closed;  // the thread is ending: blocks are freed, not kept
};
thread_local BufferCache t_buffers{};

struct BufferCacheCloser {
    ~BufferCacheCloser() {
        for (int i = 0; i < t_buffers.count; ++i) free(t_buffers.blocks[i].bytes);
        t_buffers.count = 0;
        t_buffers.bytes = 0;
        t_buffers.closed = true;
    }
};

// A kept block of at least n bytes (the newest such: its bytes are the likeliest to be in
// the CPU's cache), or null; capacity is set to its size.
unsigned char* takeBuffer(int n, int& capacity) {
    for (int i = t_buffers.count - 1; i >= 0; --i) {
        BufferCache::Block block = t_buffers.blocks[i];
        if (block.capacity < n) continue;
        t_buffers.blocks[i] = t_buffers.blocks[--t_buffers.count];
        t_buffers.bytes -= block.capacity;
        capacity = block.capacity;
        return block.bytes;
    }
    return nullptr;
}

// Keeps the block for a later frame of this thread, or frees it.
void giveBuffer(unsigned char* bytes, int capacity) {
    if (bytes == nullptr) return;
    if (!t_buffers.closed && capacity <= kLargestCachedBlock && t_buffers.count < kCachedBlocks &&
        t_buffers.bytes + capacity <= kCachedBytes) {
        thread_local BufferCacheCloser closer;  // empties the cache when the thread ends
        (void)closer;
        if (!t_buffers.closed) {
            t_buffers.blocks[t_buffers.count++] = {bytes, capacity};
            t_buffers.bytes += capacity;
            return;
        }
    }
    free(bytes);
}

}  // namespace

double cd11lib::steadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace cd11lib {

// Read once per call (the lumo layer may change it while frames are read).
long maxPayloadSize() {
    long lumoMax = lumo_max_data_bytes();
    if (lumoMax <= 0) lumoMax = LUMO_MAX_DATA_BYTES_DEFAULT;
    long intLimit = static_cast<long>(INT_MAX) - kHeaderSize - kMaxTrailerSize;
    return std::min(lumoMax, intLimit);
}

bool tracing() { return tarvo::logs(QelLogMgr::kLevelExtremelyVerbose); }

void logTrace(const std::string& text) {
    if (tracing()) logMgr()->extremelyVerbose(text);
}

void logTrace(const char* text) {
    if (tracing()) logMgr()->extremelyVerbose(text);
}

void logVerbose(const std::string& text) {
    if (QelLogMgr* log = logMgr()) log->verbose(text);
}

void logComplaint(const std::string& text) {
    if (QelLogMgr* log = logMgr()) log->msglog_complain(text);
}

std::string hexDump(const void* data, long n) {
    if (n <= 0) return "";
    char* text = dump_hex_text(data, n);
    if (!text) return "";
    std::string result(strip_eol(text));
    free(text);
    return result;
}

WireCursor::WireCursor(const unsigned char* data, long size, const char* context)
    : m_data(data), m_size(size < 0 ? 0 : size), m_context(context) {}

const unsigned char* WireCursor::take(long n, const char* field) {
    if (n < 0 || n > m_size - m_pos) {
        std::ostringstream text;
        text << m_context << ": " << field << " needs " << n << " bytes at offset " << m_pos << " of " << m_size;
        throw Cd11SocketErrorException(text.str());
    }
    const unsigned char* at = m_data + m_pos;
    m_pos += n;
    return at;
}

int16_t WireCursor::i16(const char* field) { return static_cast<int16_t>(be16_get(take(2, field))); }
uint16_t WireCursor::u16(const char* field) { return be16_get(take(2, field)); }
int32_t WireCursor::i32(const char* field) { return static_cast<int32_t>(be32_get(take(4, field))); }
uint32_t WireCursor::u32(const char* field) { return be32_get(take(4, field)); }
int64_t WireCursor::i64(const char* field) { return static_cast<int64_t>(be64_get(take(8, field))); }
const unsigned char* WireCursor::bytes(long n, const char* field) { return take(n, field); }

void WireCursor::requireRange(int64_t value, int64_t lo, int64_t hi, const char* field) const {
    if (value >= lo && value <= hi) return;
    std::ostringstream text;
    text << m_context << ": " << field << " " << value << " out of range " << lo << ".." << hi;
    throw Cd11SocketErrorException(text.str());
}

std::string getText(const unsigned char* field, int width) {
    if (!field || width <= 0) return "";
    const void* nul = memchr(field, 0, static_cast<size_t>(width));
    size_t n = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - field) : static_cast<size_t>(width);
    return std::string(reinterpret_cast<const char*>(field), n);
}

void putText(unsigned char* field, int width, const std::string& text) {
    if (!field || width <= 0) return;
    size_t n = std::min(strnlen(text.c_str(), text.size()), static_cast<size_t>(width));
    memcpy(field, text.data(), n);
    memset(field + n, 0, static_cast<size_t>(width) - n);
}

}  // namespace cd11lib

using namespace cd11lib;

// ---- construction -------------------------------------------------------------------

CD11Frame::CD11Frame() {
    m_frameSize = m_headerSize + m_payloadSize + m_trailerSize;
    m_nbo_frameBuf = takeBuffer(m_frameSize, m_bufCapacity);
    if (!m_nbo_frameBuf) {
        m_nbo_frameBuf = static_cast<unsigned char*>(malloc(static_cast<size_t>(m_frameSize)));
        if (!m_nbo_frameBuf)
            dieOutOfMemory("CD11Frame", __LINE__, static_cast<unsigned long>(m_frameSize), "m_nbo_frameBuf");
        m_bufCapacity = m_frameSize;
    }
    memset(m_nbo_frameBuf, 0, static_cast<size_t>(m_frameSize));
    m_headerBuf = m_nbo_frameBuf;
    m_payloadBuf = m_headerBuf + m_headerSize;
    m_trailerBuf = m_payloadBuf + m_payloadSize;
    m_header = new (m_headerView) CD11FrameHeader(this);
    m_trailer = new (m_trailerView) CD11FrameTrailer(this);
}

// Every other constructor delegates to CD11Frame(), so the destructor releases a frame
// whose building or reading failed.
CD11Frame::~CD11Frame() {
    if (m_header) m_header->~CD11FrameHeader();
    delete m_payload;
    if (m_trailer) m_trailer->~CD11FrameTrailer();
    giveBuffer(m_nbo_frameBuf, m_bufCapacity);
}

void CD11Frame::requireType(CD11FrameType type, CD11FrameType required, const char* name) {
    if (type == required) return;
    throw Cd11Exception("Cannot create CD11 Frame type " + type2string(type, true) + " with '" + name +
                        "' Frame constructor");
}

void CD11Frame::attachPayload(CD11FramePayload* payload) {
    m_payload = payload;
    if (m_payload) m_payload->resetPointers();
}

void CD11Frame::finishBuilding(CD11FrameType type) {
    m_header->setFromPayload(type);
    m_trailer->sign();
    m_trailer->addCRC();
}

CD11Frame::CD11Frame(CD11FrameType type, std::shared_ptr<QelLumoPacket> packet) : CD11Frame() {
    requireType(type, CD11FrameType::Data, "Data");
    attachPayload(new CD11DataPayload(this, std::move(packet)));
    finishBuilding(type);
}

CD11Frame::CD11Frame(CD11FrameType type, const std::string& stationName, const std::string& stationType, int ip,
                     unsigned short port)
    : CD11Frame() {
    requireType(type, CD11FrameType::ConnRequest, "ConnRequest");
    attachPayload(new CD11ConnRequestPayload(this, stationName, stationType, ip, port));
    finishBuilding(type);
}

CD11Frame::CD11Frame(CD11FrameType type, int ip, unsigned short port) : CD11Frame() {
    requireType(type, CD11FrameType::ConnResponse, "ConnResponse");
    attachPayload(new CD11ConnResponsePayload(this, ip, port));
    finishBuilding(type);
}

CD11Frame::CD11Frame(CD11FrameType type, int optionType, int optionSize, const std::string& optionRequest)
    : CD11Frame() {
    requireType(type, CD11FrameType::OptionRequest, "OptionRequest");
    attachPayload(new CD11OptionRequestPayload(this, optionType, optionSize, optionRequest));
    finishBuilding(type);
}

CD11Frame::CD11Frame(CD11FrameType type, CD11OptionRequestPayload* request) : CD11Frame() {
    requireType(type, CD11FrameType::OptionResponse, "OptionResponse");
    attachPayload(new CD11OptionResponsePayload(this, request));
    finishBuilding(type);
}

CD11Frame::CD11Frame(CD11FrameType type, const std::string& message) : CD11Frame() {
    requireType(type, CD11FrameType::Alert, "Alert");
    attachPayload(new CD11AlertPayload(this, message));
    finishBuilding(type);
}

CD11Frame::CD11Frame(CD11FrameType type, GapSet* gaps) : CD11Frame() {
    requireType(type, CD11FrameType::AckNack, "AckNack");
    attachPayload(new CD11AckNackPayload(this, gaps));
    finishBuilding(type);
}

// ---- reading ------------------------------------------------------------------------

void CD11Frame::checkTrailerOffset() const {
    long offset = m_header->trailerOffset();
    long maxOffset = m_headerSize + maxPayloadSize();
    if (offset >= m_headerSize && offset <= maxOffset) return;
    std::ostringstream text;
    text << "Malformed CD11Frame: trailer offset " << offset << " out of range " << m_headerSize << ".." << maxOffset;
    throw Cd11SocketErrorException(text.str());
}

void CD11Frame::readParts(SbufStream* in) {
    m_header->unmarshal(in);
    checkTrailerOffset();
    attachPayload(CD11FramePayload::create(this, in));
    // A type without a payload class: its bytes are still read, so the stream stays in step.
    if (!m_payload) receivePayload(in, m_header->trailerOffset() - m_headerSize);
    m_trailer->unmarshal(in);
}

void CD11Frame::readParts(std::istream& in) {
    m_header->read(in);
    checkTrailerOffset();
    attachPayload(CD11FramePayload::create(this, in));
    if (!m_payload) receivePayload(in, m_header->trailerOffset() - m_headerSize);
    m_trailer->read(in);
}

void CD11Frame::verify() {
    // The CRC first: a frame damaged in transit is a transport error (dropped and asked for
    // again), not a forged signature; only a frame that arrived intact can fail its signature.
    if (paramInt("ignore_verify") == 0) {
        m_trailer->verifyCRC();
        m_trailer->authenticate();
        return;
    }
    logTrace("\tTest mode, skipping verification of CD11Frame");
    try {
        m_trailer->verifyCRC();
    } catch (const Cd11ChecksumException& e) {
        logComplaint(std::string("\tTest mode, ignoring that *** Checksum Failed *** for incoming CD11Frame: ") +
                     e.what());
    }
}

CD11Frame::CD11Frame(SbufStream* in) : CD11Frame() {
    try {
        readParts(in);
    } catch (const SbufStreamTimeoutException&) {
        throw Cd11TimeoutException("SBUF stream buffer timed out attempting to read CD11Frame");
    } catch (const SbufStreamEOFException&) {
        throw Cd11EOFException("Received EOF while reading CD11Frame");
    } catch (const SbufStreamException& e) {
        throw Cd11SocketErrorException(std::string("Socket error while reading CD11Frame: ") + e.what());
    } catch (const Cd11TimeoutException&) {
        throw;
    } catch (const Cd11EOFException&) {
        throw;
    } catch (const Cd11SocketErrorException&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // A payload refused its bytes after they were taken from the stream: the trailer
        // is still unread, so the stream is out of step.
        throw Cd11SocketErrorException(std::string("Malformed CD11Frame: ") + e.what());
    }
    verify();
    logMarshaled("\tSuccessfully UNmarshaled CD11Frame, type=");
}

CD11Frame::CD11Frame(std::istream& in) : CD11Frame() {
    readParts(in);
    verify();
}

void CD11Frame::receiveBytes(SbufStream* in, long offset, long n) {
    if (offset < 0 || n < 0 || offset > m_frameSize - n)
        throw Cd11Exception("CD11Frame::receiveBytes: range outside the frame buffer");
    while (n > 0) {
        long ready = in->buffered();
        if (ready > 0) {
            long take = std::min(ready, n);
            in->get(m_nbo_frameBuf + offset, SbufStream::RAW, take);
            offset += take;
            n -= take;
        } else if (!m_readBegun) {
            // The first byte of a frame: a time-out of the stream here means no frame.
            in->get(m_nbo_frameBuf + offset, SbufStream::RAW, 1);
            offset += 1;
            n -= 1;
        } else {
            waitForMore(in);
            continue;
        }
        m_readBegun = true;
        m_progressed = true;
    }
}

// Waits for more bytes of a begun frame without giving up on the stream's time-out: the
// frame ends only when it is complete, a stop is requested or it stalls for too long. Both
// are checked before every wait, so that a peer trickling bytes cannot hold a stop off.
void CD11Frame::waitForMore(SbufStream* in) {
    if (stopRequested()) throw Cd11SocketErrorException("CD11Frame cut off: stop requested in the middle of a frame");
    double limit = paramDouble("frame_stall_limit_sec");
    if (limit <= 0) limit = kDefaultStallLimitSec;
    // The stall is counted from the first wait after bytes came (not from each take of bytes,
    // which would read the clock for every piece of every frame): later by the few
    // microseconds spent on those bytes.
    double now = steadySeconds();
    if (m_progressed) {
        m_lastProgress = now;
        m_progressed = false;
    }
    double idle = now - m_lastProgress;
    if (idle > limit) {
        std::ostringstream text;
        text << "CD11Frame cut off: no byte for " << limit << " seconds in the middle of a frame";
        throw Cd11SocketErrorException(text.str());
    }
    // A stop request raised during the wait ends it at once: the check above then throws.
    pollfd waitFor[2] = {{in->fd(), POLLIN, 0}, {QelSignalMgr::stopWakeFd(), POLLIN, 0}};
    int rc = ::poll(waitFor, waitFor[1].fd >= 0 ? 2 : 1, kStallPollSliceMs);
    if (rc > 0 && waitFor[0].revents != 0) {
        in->readable(1);  // takes what is there; throws at the end of the stream or on an error
        return;
    }
    if (rc < 0 && errno != EINTR)
        throw Cd11SocketErrorException(std::string("Socket error while reading CD11Frame: ") + strerror(errno));
}

void CD11Frame::receiveBytes(std::istream& in, long offset, long n) {
    if (offset < 0 || n < 0 || offset > m_frameSize - n)
        throw Cd11Exception("CD11Frame::receiveBytes: range outside the frame buffer");
    if (n == 0) return;
    in.read(reinterpret_cast<char*>(m_nbo_frameBuf + offset), n);
    if (in.gcount() == n && in) return;
    if (in.bad() && !in.eof()) throw Cd11Exception("Stream error while reading CD11Frame");
    throw Cd11EOFException("Received EOF while reading CD11Frame");
}

template <class Source>
void CD11Frame::receivePayloadFrom(Source& in, int n) {
    if (n < 0 || n > maxPayloadSize()) throw Cd11SocketErrorException("Malformed CD11Frame: payload size out of range");
    long have = 0;
    while (have < n) {
        long target = std::min<long>(n, std::max<long>(kPayloadReadChunk, 2 * have));
        growPayload(static_cast<int>(target), false);  // the bytes read next fill it
        receiveBytes(in, m_headerSize + have, target - have);
        have = target;
    }
}

void CD11Frame::receivePayload(SbufStream* in, int n) { receivePayloadFrom(in, n); }
void CD11Frame::receivePayload(std::istream& in, int n) { receivePayloadFrom(in, n); }

// ---- output -------------------------------------------------------------------------

void CD11Frame::logMarshaled(const char* what) const {
    if (!tracing()) return;
    std::ostringstream text;
    text << what << type2string(m_header->frameType(), true) << ", sequence=" << m_header->frameCreator() << ":"
         << m_header->frameDestination() << ":" << m_header->seriesNumber() << ":" << m_header->sequenceNumber();
    logTrace(text.str());
}

void CD11Frame::marshal(SbufStream* out) { marshal(out, true); }

void CD11Frame::marshal(SbufStream* out, bool flushNow) const {
    out->put(m_nbo_frameBuf, SbufStream::RAW, m_frameSize, flushNow);
    logMarshaled("\tSuccessfully marshaled CD11Frame, type=");
}

void CD11Frame::write(std::ostream& out) const {
    out.write(reinterpret_cast<const char*>(m_nbo_frameBuf), m_frameSize);
}

std::string CD11Frame::toString(const std::string& title) const {
    std::ostringstream text;
    if (!title.empty()) text << title << ":\n\n";
    text << m_header->toString();
    text << (m_payload ? m_payload->toString() : std::string("Null payload\n"));
    text << m_trailer->toString();
    text << "\n\tFrame metrics:\n\n";
    text << "\t\tCD11 Frame size:\t" << m_frameSize << " bytes\n";
    text << "\t\tCD11 Frame (size%4):\t" << m_frameSize % 4 << (m_frameSize % 4 == 0 ? " => PASS" : " => FAIL") << "\n";
    return text.str();
}

void CD11Frame::print(std::ostream& out) const { out << toString(""); }

// ---- access -------------------------------------------------------------------------

CD11ConnRequestPayload* CD11Frame::crqPayload() const { return dynamic_cast<CD11ConnRequestPayload*>(m_payload); }
CD11ConnResponsePayload* CD11Frame::crsPayload() const { return dynamic_cast<CD11ConnResponsePayload*>(m_payload); }
CD11OptionRequestPayload* CD11Frame::orqPayload() const { return dynamic_cast<CD11OptionRequestPayload*>(m_payload); }
CD11OptionResponsePayload* CD11Frame::orsPayload() const { return dynamic_cast<CD11OptionResponsePayload*>(m_payload); }
CD11DataPayload* CD11Frame::dataPayload() const { return dynamic_cast<CD11DataPayload*>(m_payload); }
CD11AlertPayload* CD11Frame::alertPayload() const { return dynamic_cast<CD11AlertPayload*>(m_payload); }
CD11AckNackPayload* CD11Frame::acknackPayload() const { return dynamic_cast<CD11AckNackPayload*>(m_payload); }

std::string CD11Frame::type2string(CD11FrameType type, bool quoted) {
    std::string name;
    switch (type) {
    case CD11FrameType::Unassigned: name = "Unassigned"; break;
    case CD11FrameType::ConnRequest: name = "ConnRequest"; break;
    case CD11FrameType::ConnResponse: name = "ConnResponse"; break;
    case CD11FrameType::OptionRequest: name = "OptionRequest"; break;
    case CD11FrameType::OptionResponse: name = "OptionResponse"; break;
    case CD11FrameType::Data: name = "Data"; break;
    case CD11FrameType::AckNack: name = "AckNack"; break;
    case CD11FrameType::Alert: name = "Alert"; break;
    case CD11FrameType::CommandRequest: name = "CommandRequest"; break;
    case CD11FrameType::CommandResponse: name = "CommandResponse"; break;
    case CD11FrameType::CD1Encapsulation: name = "CD1Encapsulation"; break;
    default: name = "UNKNOWN(type=" + std::to_string(static_cast<int32_t>(type)) + ")"; break;
    }
    return quoted ? "'" + name + "'" : name;
}

std::string CD11Frame::frameTypeString(bool quoted) const { return type2string(m_header->frameType(), quoted); }

std::string CD11Frame::frameSetName() const { return m_header->frameCreator() + ":" + m_header->frameDestination(); }

// Saturates just below INT_MAX so that a rounded size never overflows.
int CD11Frame::pad4(int n) {
    constexpr int kLargestPadded = INT_MAX - 3;
    if (n > kLargestPadded) return kLargestPadded;
    if (n % 4 == 0) return n;
    return n - (n % 4) + 4;
}

// ---- growing the buffer -------------------------------------------------------------

void CD11Frame::resize() { resizeBuffer(true); }

void CD11Frame::resizeBuffer(bool zeroFill) {
    long newSize = static_cast<long>(m_headerSize) + m_payloadSize + m_trailerSize;
    if (newSize > INT_MAX)
        throw Cd11Exception("CD11Frame::resize: frame of " + std::to_string(newSize) + " bytes is too large");
    int oldSize = m_frameSize;
    if (newSize > m_bufCapacity) {
        int capacity = 0;
        unsigned char* kept = takeBuffer(static_cast<int>(newSize), capacity);
        if (kept) {
            memcpy(kept, m_nbo_frameBuf, static_cast<size_t>(oldSize));
            giveBuffer(m_nbo_frameBuf, m_bufCapacity);
            m_nbo_frameBuf = kept;
            m_bufCapacity = capacity;
        } else {
            auto* grown = static_cast<unsigned char*>(realloc(m_nbo_frameBuf, static_cast<size_t>(newSize)));
            if (!grown) dieOutOfMemory("resize", __LINE__, static_cast<unsigned long>(newSize), "m_nbo_frameBuf");
            m_nbo_frameBuf = grown;
            m_bufCapacity = static_cast<int>(newSize);
        }
    }
    m_frameSize = static_cast<int>(newSize);
    if (zeroFill && m_frameSize > oldSize)
        memset(m_nbo_frameBuf + oldSize, 0, static_cast<size_t>(m_frameSize - oldSize));
    m_headerBuf = m_nbo_frameBuf;
    m_payloadBuf = m_headerBuf + m_headerSize;
    m_trailerBuf = m_payloadBuf + m_payloadSize;
    m_header->resetPointers();
    if (m_payload) m_payload->resetPointers();
    m_trailer->resetPointers();
}

void CD11Frame::resizePayload(int n) { growPayload(n, true); }

void CD11Frame::growPayload(int n, bool zeroFill) {
    if (n <= m_payloadSize) return;
    if (n > maxPayloadSize())
        throw Cd11Exception("CD11Frame::resizePayload: payload of " + std::to_string(n) + " bytes is too large");
    // The trailer moves to the end of the grown payload; a small one is kept on the stack
    // meanwhile (this runs for every frame read).
    unsigned char small[kSmallTrailer];
    unsigned char* saved = nullptr;
    if (m_trailerSize > kSmallTrailer) {
        saved = static_cast<unsigned char*>(calloc(static_cast<size_t>(m_trailerSize), 1));
        if (!saved)
            dieOutOfMemory("resizePayload", __LINE__, static_cast<unsigned long>(m_trailerSize), "trailerTmpBuf");
    } else if (m_trailerSize >= 1) {
        saved = small;
    }
    if (saved) memcpy(saved, m_trailerBuf, static_cast<size_t>(m_trailerSize));
    int oldPayload = m_payloadSize;
    m_payloadSize = n;
    resizeBuffer(false);  // the grown payload is zeroed here, the trailer's place gets its bytes back
    if (zeroFill) memset(m_payloadBuf + oldPayload, 0, static_cast<size_t>(n - oldPayload));
    if (saved) {
        memcpy(m_trailerBuf, saved, static_cast<size_t>(m_trailerSize));
        if (saved != small) free(saved);
    }
}

// The trailer is the last area, so growing it keeps its bytes in place; resize zeroes the rest.
void CD11Frame::resizeTrailer(int n) {
    if (n <= m_trailerSize) return;
    if (n > kMaxTrailerSize)
        throw Cd11Exception("CD11Frame::resizeTrailer: trailer of " + std::to_string(n) + " bytes is too large");
    m_trailerSize = n;
    resize();
}
