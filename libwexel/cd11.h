// CD-1.1 frames: one frame is one buffer in network byte order (36-byte header, payload,
// trailer with authentication fields and CRC-64) and three views over it: the header, one
// payload object chosen by the frame type, and the trailer.
//
// Frames are built by a constructor per frame type, or read (and checked) from a socket
// stream or an input stream. A frame is never changed once its constructor has returned;
// frames travel as std::shared_ptr<CD11Frame>.
//
// Everything read from the wire is bounded before use: a trailer offset, an authentication
// size or a payload field that its frame cannot hold is refused with
// Cd11SocketErrorException (the stream is out of step after it), never read past the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "cd11_exception.h"
#include "program_context.h"

class SbufStream;
class QelLumoPacket;
class GapSet;
struct gap;
struct Tbl;

class CD11Frame;
class CD11FrameHeader;
class CD11FrameTrailer;
class CD11FramePayload;
class CD11ConnRequestPayload;
class CD11ConnResponsePayload;
class CD11OptionRequestPayload;
class CD11OptionResponsePayload;
class CD11DataPayload;
class CD11AckNackPayload;
class CD11AlertPayload;

// The frame-type field of the header. Values without an enumerator may arrive from the
// wire and are kept unchanged.
enum class CD11FrameType : int32_t {
    Unassigned = -1,
    ConnRequest = 1,
    ConnResponse = 2,
    OptionRequest = 3,
    OptionResponse = 4,
    Data = 5,
    AckNack = 6,
    Alert = 7,
    CommandRequest = 8,
    CommandResponse = 9,
    CD1Encapsulation = 13,
};

// Helpers shared by the frame, its views and the payload classes.
namespace cd11lib {

// Sizes of the fixed frame parts and the bounds applied to wire lengths.
inline constexpr int kHeaderSize = 36;
inline constexpr int kMinTrailerSize = 16;  // key id, auth size, CRC
inline constexpr int kMaxAuthSize = 1024;   // the longest signature
inline constexpr int kMaxTrailerSize = kMinTrailerSize + kMaxAuthSize;

// Layout of the trailer (32-bit fields big-endian): the authentication key identifier,
// the authentication size A, the A bytes of the value zero-filled to a multiple of 4, and
// the CRC-64 as its last 8 bytes.
inline constexpr int kTrailerKeyIdAt = 0;
inline constexpr int kTrailerKeyIdSize = 4;
inline constexpr int kTrailerAuthSizeAt = 4;
inline constexpr int kTrailerAuthValueAt = 8;
inline constexpr int kTrailerCrcSize = 8;
static_assert(kTrailerAuthValueAt + kTrailerCrcSize == kMinTrailerSize);

// The largest payload a frame may carry: the largest lumo packet (Lumo_max_data_bytes,
// its default when unset), kept so that header, payload and trailer sizes fit an int.
long maxPayloadSize();

// Parameters of the program's configuration (program_context.h).
using tarvo::paramDouble;
using tarvo::paramInt;
using tarvo::paramString;

// True when per-frame traces (the extremely-verbose level) are logged.
bool tracing();
// Logging through the configuration's log manager; nothing happens without one.
void logTrace(const std::string& text);  // extremely verbose
// The same for a fixed text, which costs nothing (no string is made) while traces are off.
void logTrace(const char* text);
void logVerbose(const std::string& text);
void logComplaint(const std::string& text);

// The outside hex dump of n bytes without its final newline ("" for none).
std::string hexDump(const void* data, long n);

// A bounds-checked reader over received bytes: every read that would pass the end of the
// range throws Cd11SocketErrorException naming the context and the field.
class WireCursor {
public:
    WireCursor(const unsigned char* data, long size, const char* context);

    // Each returns the field at the cursor in host order and advances; throws
    // Cd11SocketErrorException when fewer bytes remain than the field needs.
    int16_t i16(const char* field);
    uint16_t u16(const char* field);
    int32_t i32(const char* field);
    uint32_t u32(const char* field);
    int64_t i64(const char* field);
    // The next n bytes (n >= 0 and within the range); throws otherwise.
    const unsigned char* bytes(long n, const char* field);
    void skip(long n, const char* field) { bytes(n, field); }

    long offset() const { return m_pos; }
    long remaining() const { return m_size - m_pos; }
    // Throws Cd11SocketErrorException "<context>: <field> <value> out of range lo..hi"
    // unless lo <= value <= hi.
    void requireRange(int64_t value, int64_t lo, int64_t hi, const char* field) const;

private:
    const unsigned char* take(long n, const char* field);
    const unsigned char* m_data;
    long m_size;
    long m_pos = 0;
    const char* m_context;
};

// Fixed-width NUL-padded text fields: the characters before the first NUL, at most width.
std::string getText(const unsigned char* field, int width);
// Copies at most width characters (stopping at a NUL of the text) and NUL-fills the rest.
void putText(unsigned char* field, int width, const std::string& text);

}  // namespace cd11lib

// The 36-byte header view.
class CD11FrameHeader {
public:
    explicit CD11FrameHeader(CD11Frame* frame);
    void resetPointers();
    int headerSize() const { return m_size; }

    CD11FrameType frameType() const;
    void frameType(CD11FrameType type);
    int trailerOffset() const;
    void trailerOffset(int offset);
    std::string frameCreator() const;
    void frameCreator(const std::string& creator);
    std::string frameDestination() const;
    void frameDestination(const std::string& destination);
    int64_t sequenceNumber() const;
    void sequenceNumber(int64_t number);
    int seriesNumber() const;
    void seriesNumber(int number);

    // Fills type, trailer offset, creator and destination (parameters frame_creator and
    // frame_destination) and, for Data frames, the sequence number from the nominal time
    // and the series number (parameter series_number). Throws Cd11Exception as
    // epochToSequence does.
    void setFromPayload(CD11FrameType type);
    // Whole seconds of the time divided by epoch_to_sequence_modulo_sec (toward zero).
    // Throws Cd11Exception when that parameter is 0 or less, or the time is not finite
    // or beyond a 64-bit sequence number.
    int64_t epochToSequence(double nominalTime) const;

    // Read the 36 header bytes; throw as CD11Frame's readers do.
    void unmarshal(SbufStream* in);
    void read(std::istream& in);

    std::string toString() const;
    void print(std::ostream& out) const;

    static constexpr int kCreatorWidth = 8;

private:
    CD11Frame* m_frame;
    int m_size = cd11lib::kHeaderSize;
    unsigned char* m_type = nullptr;
    unsigned char* m_trailerOffset = nullptr;
    unsigned char* m_creator = nullptr;
    unsigned char* m_destination = nullptr;
    unsigned char* m_sequence = nullptr;
    unsigned char* m_series = nullptr;
};

// The trailer view: authentication key identifier, size and value, and the CRC-64.
class CD11FrameTrailer {
public:
    explicit CD11FrameTrailer(CD11Frame* frame);
    void resetPointers();
    int trailerSize() const { return m_size; }

    unsigned int authKeyIdentifier() const;
    void authKeyIdentifier(unsigned int keyId);
    int authSize() const;
    void authSize(int size);
    // The value bytes (an empty text when the size is 0 or less).
    const unsigned char* authValue() const;
    // Copies n bytes into the value field when n >= 1 (the field must be large enough).
    void authValue(const unsigned char* bytes, int n);
    uint64_t commCRC() const;
    void commCRC(uint64_t crc);

    // Signs header and payload under the key identifier in the trailer (none: 16-byte
    // trailer, size 0). Throws Cd11AuthSignatureException when the signing client fails
    // or there is no signing client.
    void sign();
    // Verifies the signature of a frame with a non-zero key identifier. Throws
    // Cd11AuthSignatureException when it is bad, cannot be checked or there is no signing
    // client; Cd11Exception for an unexpected result of the client.
    void authenticate();
    // " (frame set 'CREATOR:DEST', sequence number N, key identifier K)", for failure texts.
    std::string frameIdentity(unsigned int keyId) const;
    // Writes the CRC of the whole frame into the CRC field.
    void addCRC();
    // Throws Cd11ChecksumException (with the remainder) when the frame's CRC fails. A frame
    // with a key identifier and no signature is checked with the key identifier read as 0.
    void verifyCRC() const;

    // CRC-64, generator x^64+x^4+x^3+x+1, initial 0, no reflection, no final XOR: the
    // remainder of the bytes (first bit highest) divided by the generator. Folds 256 bytes
    // a step with 512-bit carry-less multiplication where the CPU has it, 64 bytes a step
    // with 128-bit carry-less multiplication where it has only that (checked once, at the
    // first call), eight bytes a step elsewhere and for short inputs. Thread-safe.
    static uint64_t calculateCRC(const unsigned char* data, size_t n);
    // The same result one byte a step (the reference method).
    static uint64_t calculateCRCBytewise(const unsigned char* data, size_t n);
    // Continues a remainder over more bytes (calculateCRC is crcUpdate(0, ...)).
    static uint64_t crcUpdate(uint64_t crc, const unsigned char* data, size_t n);
    // crcUpdate eight bytes a step whatever the CPU (the method used where it lacks
    // carry-less multiplication, and for short inputs).
    static uint64_t crcUpdateSliced(uint64_t crc, const unsigned char* data, size_t n);
    // True when crcUpdate folds with the CPU's carry-less multiplication.
    static bool crcUsesCarrylessMultiply();
    // The methods of crcUpdate, each needing more of the CPU than the one before: eight
    // bytes a step, folding with 128-bit and with 512-bit carry-less multiplication.
    enum class CrcMethod { Sliced, Fold, FoldWide };
    // The widest method this CPU has: the one crcUpdate uses.
    static CrcMethod crcMethod();
    // True when this CPU can run the method (Sliced always).
    static bool crcMethodAvailable(CrcMethod method);
    // crcUpdate by the given method, whatever the widest is (the same result by every
    // method); a method this CPU lacks falls back to crcUpdate. Short inputs go eight bytes
    // a step in every method.
    static uint64_t crcUpdateBy(CrcMethod method, uint64_t crc, const unsigned char* data, size_t n);
    // The tables are built at compile time; kept for callers that ask for it.
    static void generateChecksumTable() {}

    static constexpr uint64_t s_generatorPolynomial = 0x1B;

    // Read the trailer of a frame whose header and payload have been read. Throws
    // Cd11SocketErrorException for an authentication size outside 0..1024.
    void unmarshal(SbufStream* in);
    void read(std::istream& in);

    std::string toString() const;
    void print(std::ostream& out) const;

private:
    template <class Source>
    void readFrom(Source& in);
    int signedRangeSize() const;

    CD11Frame* m_frame;
    int m_size = cd11lib::kMinTrailerSize;
    unsigned char* m_keyId = nullptr;
    unsigned char* m_authSize = nullptr;
    unsigned char* m_authValue = nullptr;
    unsigned char* m_crc = nullptr;
};

// One CD-1.1 frame. Not copyable; shared through std::shared_ptr.
class CD11Frame final {
public:
    // An empty frame: 36-byte header, no payload, 16-byte trailer, all bytes zero.
    CD11Frame();

    // Building constructors; type must be the one the arguments are for, otherwise they
    // throw Cd11Exception "Cannot create CD11 Frame type 'X' with 'Y' Frame constructor".
    // Payload failures (Cd11Exception) and signing failures (Cd11AuthSignatureException)
    // pass to the caller; the partly built frame is released.
    // Data: from a CD11 lumo packet.
    CD11Frame(CD11FrameType type, std::shared_ptr<QelLumoPacket> packet);
    // ConnRequest: station name and type, the requester's IPv4 address (host order) and port.
    CD11Frame(CD11FrameType type, const std::string& stationName, const std::string& stationType, int ip,
              unsigned short port);
    // ConnResponse: the address (host order) and port the peer is to connect to.
    CD11Frame(CD11FrameType type, int ip, unsigned short port);
    // OptionRequest: one option of the type, size in bytes and value.
    CD11Frame(CD11FrameType type, int optionType, int optionSize, const std::string& optionRequest);
    // OptionResponse: echoes the option of a received request (which its frame keeps).
    CD11Frame(CD11FrameType type, CD11OptionRequestPayload* request);
    // Alert: one message.
    CD11Frame(CD11FrameType type, const std::string& message);
    // AckNack: from a gap set, which the caller keeps (and guards).
    CD11Frame(CD11FrameType type, GapSet* gaps);

    // Reading constructors: header, payload, trailer, then the signature (unless the
    // parameter ignore_verify is set) and the CRC. Throws Cd11TimeoutException when no byte
    // of a frame came within the stream's time-out, Cd11EOFException at the end of the
    // stream, Cd11SocketErrorException for a stream failure, a frame cut off for too long,
    // a stop request in mid-frame or a length that the frame cannot hold,
    // Cd11AuthSignatureException or Cd11Exception when the signature fails, and
    // Cd11ChecksumException when the CRC fails (only a complaint under ignore_verify).
    // Once a frame's first byte has come, time-outs of the stream do not end the read:
    // it goes on until the frame is complete, a stop is requested, or no byte has come
    // for frame_stall_limit_sec (parameter; 60 s when unset).
    explicit CD11Frame(SbufStream* in);
    // The same from an input stream; a stream that ends early or fails gives
    // Cd11EOFException ("Received EOF while reading CD11Frame").
    explicit CD11Frame(std::istream& in);

    ~CD11Frame();
    CD11Frame(const CD11Frame&) = delete;
    CD11Frame& operator=(const CD11Frame&) = delete;

    // Writes the frame's bytes to the stream and flushes; the stream's exceptions pass on.
    virtual void marshal(SbufStream* out);
    // Puts the frame's bytes into the stream, flushing only when flushNow is set (or the
    // stream's buffer fills).
    void marshal(SbufStream* out, bool flushNow) const;
    // Writes the frame's bytes to the output stream.
    void write(std::ostream& out) const;
    // Multi-line dump of header, payload and trailer; the title, when given, comes first.
    std::string toString(const std::string& title = "") const;
    void print(std::ostream& out) const;

    // Pointers into the buffer, valid until it is next resized.
    unsigned char* frameBufPtr() const { return m_nbo_frameBuf; }
    unsigned char* headerBufPtr() const { return m_headerBuf; }
    unsigned char* payloadBufPtr() const { return m_payloadBuf; }
    unsigned char* trailerBufPtr() const { return m_trailerBuf; }
    int frameSize() const { return m_frameSize; }
    int headerSize() const { return m_headerSize; }
    int payloadSize() const { return m_payloadSize; }
    int trailerSize() const { return m_trailerSize; }

    // The views; owned by the frame. payload() is null for types without a payload class.
    CD11FrameHeader* header() const { return m_header; }
    CD11FramePayload* payload() const { return m_payload; }
    CD11FrameTrailer* trailer() const { return m_trailer; }

    // The payload as its class, or null when the frame holds none of that class.
    CD11ConnRequestPayload* crqPayload() const;
    CD11ConnResponsePayload* crsPayload() const;
    CD11OptionRequestPayload* orqPayload() const;
    CD11OptionResponsePayload* orsPayload() const;
    CD11DataPayload* dataPayload() const;
    CD11AlertPayload* alertPayload() const;
    CD11AckNackPayload* acknackPayload() const;

    // "ConnRequest", ... or "UNKNOWN(type=N)"; in single quotes when quoted.
    static std::string type2string(CD11FrameType type, bool quoted);
    std::string frameTypeString(bool quoted) const;
    // Frame creator, ":" and frame destination.
    std::string frameSetName() const;
    // n rounded up to a multiple of 4.
    static int pad4(int n);

    // Growing the buffer (payload constructors and the trailer only): the area becomes n
    // bytes long; it never shrinks; added bytes are zero; the trailer bytes keep their place
    // at the end.
    void resizePayload(int n);
    void resizeTrailer(int n);
    void resize();

    // Used by the views and payloads while a frame is read: read n bytes into the buffer
    // at the offset (which must lie within it). The socket-stream variant finishes a
    // begun frame across time-outs (see the reading constructor); both throw as it does.
    void receiveBytes(SbufStream* in, long offset, long n);
    void receiveBytes(std::istream& in, long offset, long n);
    // Grows the payload area to n bytes while reading them, so that a claimed size costs
    // memory only as the bytes arrive. n must have been bounded by the caller.
    void receivePayload(SbufStream* in, int n);
    void receivePayload(std::istream& in, int n);

private:
    template <class Source>
    void receivePayloadFrom(Source& in, int n);
    void growPayload(int n, bool zeroFill);
    void resizeBuffer(bool zeroFill);
    void readParts(SbufStream* in);
    void readParts(std::istream& in);
    void waitForMore(SbufStream* in);
    void checkTrailerOffset() const;
    void verify();
    void logMarshaled(const char* what) const;
    void attachPayload(CD11FramePayload* payload);
    void requireType(CD11FrameType type, CD11FrameType required, const char* name);
    void finishBuilding(CD11FrameType type);

    unsigned char* m_nbo_frameBuf = nullptr;
    unsigned char* m_headerBuf = nullptr;
    unsigned char* m_payloadBuf = nullptr;
    unsigned char* m_trailerBuf = nullptr;
    int m_frameSize = 0;
    int m_bufCapacity = 0;  // bytes allocated at m_nbo_frameBuf
    int m_headerSize = cd11lib::kHeaderSize;
    int m_payloadSize = 0;
    int m_trailerSize = cd11lib::kMinTrailerSize;
    CD11FrameHeader* m_header = nullptr;
    CD11FramePayload* m_payload = nullptr;
    CD11FrameTrailer* m_trailer = nullptr;
    // The header and trailer views live in the frame itself: a receiver makes a frame for
    // every one it reads, and each allocation less counts.
    alignas(CD11FrameHeader) unsigned char m_headerView[sizeof(CD11FrameHeader)];
    alignas(CD11FrameTrailer) unsigned char m_trailerView[sizeof(CD11FrameTrailer)];

    // Progress of a read from a socket stream: whether a byte of the frame has come, and
    // when the last one came (steady clock, seconds).
    bool m_readBegun = false;
    double m_lastProgress = 0.0;
    bool m_progressed = false;  // bytes came since m_lastProgress was set
};

// A payload: a view over the payload area of its frame. Every payload class has a building
// constructor and reading constructors from an SbufStream and an std::istream; a received
// payload whose fields its size cannot hold is refused with Cd11SocketErrorException.
class CD11FramePayload {
public:
    // Building: size 0 until the subclass grows it.
    explicit CD11FramePayload(CD11Frame* frame);
    // Reading: the size is the header's trailer offset less 36 (bounded by the frame
    // reader); nothing is read yet.
    CD11FramePayload(CD11Frame* frame, SbufStream* in);
    CD11FramePayload(CD11Frame* frame, std::istream& in);
    virtual ~CD11FramePayload();
    CD11FramePayload(const CD11FramePayload&) = delete;
    CD11FramePayload& operator=(const CD11FramePayload&) = delete;

    // Recompute the field pointers from the frame's payload address.
    virtual void resetPointers() = 0;
    virtual std::string toString() const = 0;
    // Writes toString() to the stream.
    virtual void print(std::ostream& out) const;

    // Read the payload bytes (the area grows as they come), then resetPointers(); throw
    // as the frame readers do.
    void unmarshal(SbufStream* in);
    void read(std::istream& in);
    int payloadSize() const { return m_size; }

    // Makes the payload of the frame's type and reads it; null for a type without a payload
    // class (nothing is read then). Exceptions of the reading constructor pass on.
    static CD11FramePayload* create(CD11Frame* frame, SbufStream* in);
    static CD11FramePayload* create(CD11Frame* frame, std::istream& in);

protected:
    // Building: sets m_size, grows the frame's payload area, then resetPointers().
    void allocate(int size);
    // The payload area of the frame (valid until the buffer moves).
    unsigned char* base() const;
    // "\t\t<tag> Payload size:\t..." and the "(size%4)" alignment line.
    std::string sizeLines(const std::string& tag) const;
    // Throws Cd11SocketErrorException naming the class when the received payload is
    // shorter than its fixed fields.
    void requireMinSize(int minSize, const char* className) const;

    CD11Frame* m_frame;
    int m_size = 0;
};

// Connection request (type 1): 32 bytes.
class CD11ConnRequestPayload : public CD11FramePayload {
public:
    static constexpr int kSize = 32;
    static constexpr short kMajorVersion = 3;
    static constexpr short kMinorVersion = 4;
    static constexpr const char* kServiceType = "TCP";

    // Versions 3.4, station name and type, service type "TCP", address (host order), port.
    CD11ConnRequestPayload(CD11Frame* frame, const std::string& stationName, const std::string& stationType, int ip,
                           unsigned short port);
    CD11ConnRequestPayload(CD11Frame* frame, SbufStream* in);
    CD11ConnRequestPayload(CD11Frame* frame, std::istream& in);
    void resetPointers() override;
    std::string toString() const override;

    short majorVersion() const;
    void majorVersion(short v);
    short minorVersion() const;
    void minorVersion(short v);
    std::string stationName() const;
    void stationName(const std::string& name);
    std::string stationType() const;
    void stationType(const std::string& type);
    std::string serviceType() const;
    void serviceType(const std::string& type);
    int requesterIPAddress() const;
    void requesterIPAddress(int ip);
    unsigned short requesterPort() const;
    void requesterPort(unsigned short port);
    int secondIPAddress() const;
    void secondIPAddress(int ip);
    unsigned short secondPort() const;
    void secondPort(unsigned short port);
    std::string requesterIPDottedDecimal() const;

private:
    unsigned char* m_majorVersion = nullptr;
    unsigned char* m_minorVersion = nullptr;
    unsigned char* m_stationName = nullptr;
    unsigned char* m_stationType = nullptr;
    unsigned char* m_serviceType = nullptr;
    unsigned char* m_requesterIP = nullptr;
    unsigned char* m_requesterPort = nullptr;
    unsigned char* m_secondIP = nullptr;
    unsigned char* m_secondPort = nullptr;
};

// Connection response (type 2): 32 bytes, the request's layout.
class CD11ConnResponsePayload : public CD11FramePayload {
public:
    static constexpr int kSize = 32;

    // Versions 3.4, service type "TCP", address (host order), port.
    CD11ConnResponsePayload(CD11Frame* frame, int ip, unsigned short port);
    CD11ConnResponsePayload(CD11Frame* frame, SbufStream* in);
    CD11ConnResponsePayload(CD11Frame* frame, std::istream& in);
    void resetPointers() override;
    std::string toString() const override;

    short majorVersion() const;
    void majorVersion(short v);
    short minorVersion() const;
    void minorVersion(short v);
    std::string responderName() const;
    void responderName(const std::string& name);
    std::string responderType() const;
    void responderType(const std::string& type);
    std::string serviceType() const;
    void serviceType(const std::string& type);
    int responderIPAddress() const;
    void responderIPAddress(int ip);
    unsigned short responderPort() const;
    void responderPort(unsigned short port);
    int secondIPAddress() const;
    void secondIPAddress(int ip);
    unsigned short secondPort() const;
    void secondPort(unsigned short port);
    std::string responderIPDottedDecimal() const;

private:
    unsigned char* m_majorVersion = nullptr;
    unsigned char* m_minorVersion = nullptr;
    unsigned char* m_responderName = nullptr;
    unsigned char* m_responderType = nullptr;
    unsigned char* m_serviceType = nullptr;
    unsigned char* m_responderIP = nullptr;
    unsigned char* m_responderPort = nullptr;
    unsigned char* m_secondIP = nullptr;
    unsigned char* m_secondPort = nullptr;
};

// Option request (type 3): option count, one option's type, size and value (padded to 4).
class CD11OptionRequestPayload : public CD11FramePayload {
public:
    static constexpr int kFixedSize = 12;

    // Throws Cd11Exception for a negative option size or one that no frame can carry.
    CD11OptionRequestPayload(CD11Frame* frame, int optionType, int optionSize, const std::string& optionRequest);
    CD11OptionRequestPayload(CD11Frame* frame, SbufStream* in);
    CD11OptionRequestPayload(CD11Frame* frame, std::istream& in);
    void resetPointers() override;
    std::string toString() const override;

    int optionCount() const;
    void optionCount(int count);
    int option1Type() const;
    void option1Type(int type);
    int option1Size() const;
    void option1Size(int size);
    // At most option1Size() characters, ending before the first NUL.
    std::string option1Request() const;
    // Writes up to option1Size() characters (to the text's first NUL) and NUL-fills the
    // rest of those option1Size() bytes.
    void option1Request(const std::string& value);

private:
    unsigned char* m_optionCount = nullptr;
    unsigned char* m_option1Type = nullptr;
    unsigned char* m_option1Size = nullptr;
    unsigned char* m_option1Value = nullptr;
};

// Option response (type 4): the request's layout; echoes a request's option.
class CD11OptionResponsePayload : public CD11FramePayload {
public:
    static constexpr int kFixedSize = 12;

    // Echoes type, size and value of the request; throws Cd11Exception for a null request.
    CD11OptionResponsePayload(CD11Frame* frame, CD11OptionRequestPayload* request);
    CD11OptionResponsePayload(CD11Frame* frame, SbufStream* in);
    CD11OptionResponsePayload(CD11Frame* frame, std::istream& in);
    void resetPointers() override;
    std::string toString() const override;

    int optionCount() const;
    void optionCount(int count);
    int option1Type() const;
    void option1Type(int type);
    int option1Size() const;
    void option1Size(int size);
    std::string option1Response() const;
    void option1Response(const std::string& value);

private:
    unsigned char* m_optionCount = nullptr;
    unsigned char* m_option1Type = nullptr;
    unsigned char* m_option1Size = nullptr;
    unsigned char* m_option1Value = nullptr;
};

// Data (type 5): one CD-1.1 data-frame body, taken from or turned into a CD11 lumo packet.
class CD11DataPayload : public CD11FramePayload {
public:
    static constexpr int kFixedSize = 32;

    // From a CD11 lumo packet (source name ending in "/CD11"); throws Cd11Exception when
    // it is none or holds no body whose subframes fit it.
    CD11DataPayload(CD11Frame* frame, std::shared_ptr<QelLumoPacket> packet);
    // Reading; throws Cd11SocketErrorException for a payload shorter than its 32 bytes of
    // fixed fields. The rest of a received body is checked where it is used.
    CD11DataPayload(CD11Frame* frame, SbufStream* in);
    CD11DataPayload(CD11Frame* frame, std::istream& in);
    void resetPointers() override;
    std::string toString() const override;

    int nChannels() const;
    int channelStringCount() const;
    // The nominal time in epoch seconds; throws Cd11Exception when its 20 characters are
    // not a CD-1.1 time text.
    double nominalTime() const;
    // A new list of channel lines ("SITE CHN [LC]") that the caller frees with
    // list_free(list, free), or null when there is none or the channel strings do not fit
    // the payload (the packet library logs why).
    Tbl* channelStrings() const;
    // A new seed code ("NET_STA_CHN[_LC] V", each code spelt as sourceNamePart does) that
    // the caller frees with free(); throws Cd11Exception for a line of fewer than two words
    // or a seed code longer than 1023 characters. The line is not changed.
    static char* channelLine2seedCode(const std::string& network, char* line);
    // A new CD11 lumo packet "<network>_<station>/CD11" (codes spelt as sourceNamePart
    // does) at the nominal time; throws Cd11Exception when the nominal time is no time,
    // there is no channel, or the body's channel subframes do not fit the payload.
    std::shared_ptr<QelLumoPacket> lumoPacket(const std::string& network, const std::string& station) const;
    // The same packet made the general way: channel lines, a seed code of each, cd11_stuff.
    // lumoPacket takes it for bodies it cannot build directly; tests compare the two.
    std::shared_ptr<QelLumoPacket> lumoPacketTheGeneralWay(const std::string& network, double time,
                                                           const std::string& srcname) const;
    // The spelling of a network, station, channel or location code inside source names and
    // seed codes: ASCII letters, digits and '-' stand as they are; every other byte ('_',
    // '/', '%', blanks, control characters, ...) becomes '%' and two upper-case hex digits,
    // so "AB_C/D" is spelt "AB%5FC%2FD". Distinct codes keep distinct spellings.
    static std::string sourceNamePart(const std::string& code);

private:
    unsigned char* m_nChannels = nullptr;
    unsigned char* m_frameTimeLength = nullptr;
    unsigned char* m_nominalTime = nullptr;
    unsigned char* m_channelStringCount = nullptr;
    unsigned char* m_channelStrings = nullptr;
};

// AckNack (type 6): a frame set's lowest and highest sequence numbers and its gaps.
class CD11AckNackPayload : public CD11FramePayload {
public:
    static constexpr int kFixedSize = 40;
    static constexpr int kFrameSetWidth = 20;
    static constexpr int kGapSize = 16;

    // From a gap set, which is only read; throws Cd11Exception for a null set. A set with
    // more ranges than a frame carries sends its highest ones (with a complaint).
    CD11AckNackPayload(CD11Frame* frame, GapSet* gaps);
    // Reading; throws Cd11SocketErrorException for a payload shorter than 40 bytes or a
    // gap count that is negative or more than the payload holds.
    CD11AckNackPayload(CD11Frame* frame, SbufStream* in);
    CD11AckNackPayload(CD11Frame* frame, std::istream& in);
    void resetPointers() override;
    std::string toString() const override;

    std::string frameSetAcked() const;
    void frameSetAcked(const std::string& name);
    int64_t lowestSeqNo() const;
    void lowestSeqNo(int64_t number);
    int64_t highestSeqNo() const;
    void highestSeqNo(int64_t number);
    int gapCount() const;
    void gapCount(int count);
    // The gap at the index, or {0, -1} outside 0..gapsHeld()-1.
    gap getGap(int index) const;
    // Writes the gap at the index; throws Cd11Exception for an index outside the gaps
    // that the payload was sized for.
    void setGap(int index, const gap& range);
    // The number of gaps that the payload holds: gapCount(), but never more than its size
    // carries and never below 0.
    int gapsHeld() const;
    // A new gap set from the payload, owned by the caller. Empty or reversed ranges are
    // left out, so that no number is taken for missing that was not.
    GapSet* gapSet() const;

private:
    // Throws Cd11SocketErrorException when a received gap count is negative or more than
    // the payload holds.
    void checkReceivedGapCount() const;

    unsigned char* m_frameSet = nullptr;
    unsigned char* m_lowestSeqNo = nullptr;
    unsigned char* m_highestSeqNo = nullptr;
    unsigned char* m_gapCount = nullptr;
    unsigned char* m_gaps = nullptr;
};

// Alert (type 7): one message (size, then the characters padded to 4).
class CD11AlertPayload : public CD11FramePayload {
public:
    static constexpr int kFixedSize = 4;

    // Throws Cd11Exception for a message that no frame can carry.
    CD11AlertPayload(CD11Frame* frame, const std::string& message);
    CD11AlertPayload(CD11Frame* frame, SbufStream* in);
    CD11AlertPayload(CD11Frame* frame, std::istream& in);
    void resetPointers() override;
    std::string toString() const override;

    int messageSize() const;
    void messageSize(int size);
    // At most messageSize() characters, ending before the first NUL.
    std::string message() const;
    // Writes the text (NUL from its first NUL on) and sets the size to its length; the
    // payload must have been sized for it.
    void message(const std::string& text);

private:
    unsigned char* m_messageSize = nullptr;
    unsigned char* m_message = nullptr;
};
