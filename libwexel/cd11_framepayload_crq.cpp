// CD11ConnRequestPayload: the connection request (frame type 1).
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

std::string cd11lib::dottedDecimal(const unsigned char* address) {
    char text[INET_ADDRSTRLEN];
    snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
    return text;
}

CD11ConnRequestPayload::CD11ConnRequestPayload(CD11Frame* frame, const std::string& stationName,
                                               const std::string& stationType, int ip, unsigned short port)
    : CD11FramePayload(frame) {
    // Allocate must come before the setters, which write through field pointers into the buffer.
    // The second IP and port are not set here.
    allocate(kSize);
    // Version and service type always come from the class constants, whatever the caller passes.
    majorVersion(kMajorVersion);
    minorVersion(kMinorVersion);
    requesterIPAddress(ip);
    requesterPort(port);
    // The this-> is required because the parameters stationName and stationType hide the member
    // functions of the same names.
    this->stationName(stationName);
    this->stationType(stationType);
    serviceType(kServiceType);
}

CD11ConnRequestPayload::CD11ConnRequestPayload(CD11Frame* frame, SbufStream* in) : CD11FramePayload(frame, in) {
    unmarshal(in);
    // Requiring kSize after the read ensures every fixed offset used by resetPointers lies inside
    // the received payload.
    requireMinSize(kSize, "CD11ConnRequestPayload");
}

CD11ConnRequestPayload::CD11ConnRequestPayload(CD11Frame* frame, std::istream& in) : CD11FramePayload(frame, in) {
    read(in);
    requireMinSize(kSize, "CD11ConnRequestPayload");
}

// Each field pointer is base() plus its fixed offset from cd11_wire_layout.h. Every accessor reads
// or writes through these pointers, so they must match the current buffer.
void CD11ConnRequestPayload::resetPointers() {
    unsigned char* p = base();
    m_majorVersion = p + kMajorAt;
    m_minorVersion = p + kMinorAt;
    m_stationName = p + kNameAt;
    m_stationType = p + kTypeAt;
    m_serviceType = p + kServiceAt;
    m_requesterIP = p + kIPAt;
    m_requesterPort = p + kPortAt;
    m_secondIP = p + kSecondIPAt;
    m_secondPort = p + kSecondPortAt;
}

// The 16-bit fields are big-endian on the wire and are cast to signed short, so 0x8000 and above
// read back negative.
short CD11ConnRequestPayload::majorVersion() const { return static_cast<short>(be16_get(m_majorVersion)); }
void CD11ConnRequestPayload::majorVersion(short v) { be16_put(m_majorVersion, static_cast<uint16_t>(v)); }
short CD11ConnRequestPayload::minorVersion() const { return static_cast<short>(be16_get(m_minorVersion)); }
void CD11ConnRequestPayload::minorVersion(short v) { be16_put(m_minorVersion, static_cast<uint16_t>(v)); }
// Text fields have fixed widths. getText and putText are given the field width, so a long name is
// bounded by kNameWidth.
std::string CD11ConnRequestPayload::stationName() const { return getText(m_stationName, kNameWidth); }
void CD11ConnRequestPayload::stationName(const std::string& name) { putText(m_stationName, kNameWidth, name); }
std::string CD11ConnRequestPayload::stationType() const { return getText(m_stationType, kTypeWidth); }
void CD11ConnRequestPayload::stationType(const std::string& type) { putText(m_stationType, kTypeWidth, type); }
std::string CD11ConnRequestPayload::serviceType() const { return getText(m_serviceType, kServiceWidth); }
void CD11ConnRequestPayload::serviceType(const std::string& type) { putText(m_serviceType, kServiceWidth, type); }
int CD11ConnRequestPayload::requesterIPAddress() const { return static_cast<int32_t>(be32_get(m_requesterIP)); }
void CD11ConnRequestPayload::requesterIPAddress(int ip) { be32_put(m_requesterIP, static_cast<uint32_t>(ip)); }
unsigned short CD11ConnRequestPayload::requesterPort() const { return be16_get(m_requesterPort); }
void CD11ConnRequestPayload::requesterPort(unsigned short port) { be16_put(m_requesterPort, port); }
int CD11ConnRequestPayload::secondIPAddress() const { return static_cast<int32_t>(be32_get(m_secondIP)); }
void CD11ConnRequestPayload::secondIPAddress(int ip) { be32_put(m_secondIP, static_cast<uint32_t>(ip)); }
unsigned short CD11ConnRequestPayload::secondPort() const { return be16_get(m_secondPort); }
void CD11ConnRequestPayload::secondPort(unsigned short port) { be16_put(m_secondPort, port); }
// This reads the raw wire bytes rather than the int, so it shows the same address that
// requesterIPAddress returns as a possibly negative number.
std::string CD11ConnRequestPayload::requesterIPDottedDecimal() const { return dottedDecimal(m_requesterIP); }

// The station name and type go through msglog_shown because they come from the peer. The service
// type and the numbers are printed as they are.
std::string CD11ConnRequestPayload::toString() const {
    std::ostringstream text;
    text << "\tFrame payload\n";
    text << "\t\tMajor Version\t\t" << majorVersion() << "\n";
    text << "\t\tMinor Version\t\t" << minorVersion() << "\n";
    text << "\t\tStation Name\t\t" << msglog_shown(stationName()) << "\n";
    text << "\t\tStation Type\t\t" << msglog_shown(stationType()) << "\n";
    text << "\t\tService Type\t\t" << serviceType() << "\n";
    text << "\t\tRequester IP Address\t" << requesterIPAddress() << "\n";
    text << "\t\tRequester IP Dot-Dec.\t" << requesterIPDottedDecimal() << "\n";
    text << "\t\tRequester Port\t\t" << requesterPort() << "\n";
    text << "\t\tSecond IP Address\t" << secondIPAddress() << "\n";
    text << "\t\tSecond Port\t\t" << secondPort() << "\n";
    text << sizeLines("CRq");
    return text.str();
}
