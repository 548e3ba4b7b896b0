// CD11ConnResponsePayload: the connection response (frame type 2).
#include <arpa/inet.h>

#include <cstdio>
#include <ostream>
#include <sstream>

#include "cd11.h"
#include "cd11_wire_layout.h"
#include "keld/byteorder.h"
#include "keld/msglog.h"

using namespace cd11lib;
using namespace cd11lib::conn;

// Responder name and type stay empty: the peer knows whom it asked.
CD11ConnResponsePayload::CD11ConnResponsePayload(CD11Frame* frame, int ip, unsigned short port)
    : CD11FramePayload(frame) {
    // The buffer is allocated before any setter writes through the field pointers. The second IP
    // and port are left untouched.
    allocate(kSize);
    // The request class constants are reused so that a response advertises the same version
    // numbers and service type as the requests this side builds.
    majorVersion(CD11ConnRequestPayload::kMajorVersion);
    minorVersion(CD11ConnRequestPayload::kMinorVersion);
    // The IP is stored big-endian, so the caller passes it as a host-order int, the form
    // responderIPAddress returns.
    responderIPAddress(ip);
    responderPort(port);
    serviceType(CD11ConnRequestPayload::kServiceType);
}

CD11ConnResponsePayload::CD11ConnResponsePayload(CD11Frame* frame, SbufStream* in) : CD11FramePayload(frame, in) {
    unmarshal(in);
    // The same kSize check as the request applies: a shorter payload is refused before any field
    // pointer could fall outside it.
    requireMinSize(kSize, "CD11ConnResponsePayload");
}

CD11ConnResponsePayload::CD11ConnResponsePayload(CD11Frame* frame, std::istream& in) : CD11FramePayload(frame, in) {
    read(in);
    requireMinSize(kSize, "CD11ConnResponsePayload");
}

// The offsets come from the conn namespace shared with the request, so both frames use one layout
// and differ only in how the fields are named.
void CD11ConnResponsePayload::resetPointers() {
    unsigned char* p = base();
    m_majorVersion = p + kMajorAt;
    m_minorVersion = p + kMinorAt;
    m_responderName = p + kNameAt;
    m_responderType = p + kTypeAt;
    m_serviceType = p + kServiceAt;
    m_responderIP = p + kIPAt;
    m_responderPort = p + kPortAt;
    m_secondIP = p + kSecondIPAt;
    m_secondPort = p + kSecondPortAt;
}

// Versions are big-endian 16-bit values cast to short, matching the request accessors byte for
// byte.
short CD11ConnResponsePayload::majorVersion() const { return static_cast<short>(be16_get(m_majorVersion)); }
void CD11ConnResponsePayload::majorVersion(short v) { be16_put(m_majorVersion, static_cast<uint16_t>(v)); }
short CD11ConnResponsePayload::minorVersion() const { return static_cast<short>(be16_get(m_minorVersion)); }
void CD11ConnResponsePayload::minorVersion(short v) { be16_put(m_minorVersion, static_cast<uint16_t>(v)); }
// Responder name and type are fixed-width fields bounded by kNameWidth and kTypeWidth in getText
// and putText.
std::string CD11ConnResponsePayload::responderName() const { return getText(m_responderName, kNameWidth); }
void CD11ConnResponsePayload::responderName(const std::string& name) { putText(m_responderName, kNameWidth, name); }
std::string CD11ConnResponsePayload::responderType() const { return getText(m_responderType, kTypeWidth); }
void CD11ConnResponsePayload::responderType(const std::string& type) { putText(m_responderType, kTypeWidth, type); }
std::string CD11ConnResponsePayload::serviceType() const { return getText(m_serviceType, kServiceWidth); }
void CD11ConnResponsePayload::serviceType(const std::string& type) { putText(m_serviceType, kServiceWidth, type); }
// The signed cast means addresses with a first byte of 128 or more read back negative, for example
// 0xC0A80001 gives -1062731775.
int CD11ConnResponsePayload::responderIPAddress() const { return static_cast<int32_t>(be32_get(m_responderIP)); }
void CD11ConnResponsePayload::responderIPAddress(int ip) { be32_put(m_responderIP, static_cast<uint32_t>(ip)); }
unsigned short CD11ConnResponsePayload::responderPort() const { return be16_get(m_responderPort); }
void CD11ConnResponsePayload::responderPort(unsigned short port) { be16_put(m_responderPort, port); }
int CD11ConnResponsePayload::secondIPAddress() const { return static_cast<int32_t>(be32_get(m_secondIP)); }
void CD11ConnResponsePayload::secondIPAddress(int ip) { be32_put(m_secondIP, static_cast<uint32_t>(ip)); }
unsigned short CD11ConnResponsePayload::secondPort() const { return be16_get(m_secondPort); }
void CD11ConnResponsePayload::secondPort(unsigned short port) { be16_put(m_secondPort, port); }
std::string CD11ConnResponsePayload::responderIPDottedDecimal() const { return dottedDecimal(m_responderIP); }

// Only the responder name goes through msglog_shown. The responder type and service type are
// written without it, unlike the request, which filters both station fields.
std::string CD11ConnResponsePayload::toString() const {
    std::ostringstream text;
    text << "\tFrame payload\n";
    text << "\t\tMajor Version\t\t" << majorVersion() << "\n";
    text << "\t\tMinor Version\t\t" << minorVersion() << "\n";
    text << "\t\tResponder Name\t\t" << msglog_shown(responderName()) << "\n";
    text << "\t\tResponder Type\t\t" << responderType() << "\n";
    text << "\t\tService Type\t\t" << serviceType() << "\n";
    text << "\t\tResponder IP Address\t" << responderIPAddress() << "\n";
    text << "\t\tResponder IP Dot-Dec.\t" << responderIPDottedDecimal() << "\n";
    text << "\t\tResponder Port\t\t" << responderPort() << "\n";
    text << "\t\tSecond IP Address\t" << secondIPAddress() << "\n";
    text << "\t\tSecond Port\t\t" << secondPort() << "\n";
    // The "CRs" label tags the size lines shared by all payload types, so a log can tell a
    // response from a request.
    text << sizeLines("CRs");
    return text.str();
}
