// QelLumoPacket: one packet with its source, time and bytes.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>

#include "lumo/lumo_text.h"
#include "qel/exception.h"
#include "qel/lumo.h"

// Copies nbytes from bytes; a null pointer is accepted only for an empty packet, and a negative
// count is rejected before any copy.
QelLumoPacket::QelLumoPacket(const std::string& srcProgram, int pktid, const std::string& srcname, double time,
                             const char* bytes, int nbytes)
    : m_srcProgram(srcProgram), m_pktid(pktid), m_srcname(srcname), m_time(time) {
    if (nbytes < 0) {
        throw QelException("packet byte count " + std::to_string(nbytes) + " is negative");
    }
    if (nbytes > 0 && bytes == nullptr) {
        throw QelException("packet of " + std::to_string(nbytes) + " bytes has no bytes");
    }
    m_bytes.assign(bytes, bytes + nbytes);
}

// Rejects sizes above INT_MAX so the byte count still fits the int that getInt("nbytes") returns.
QelLumoPacket::QelLumoPacket(std::string srcProgram, int pktid, std::string srcname, double time,
                             std::vector<char>&& bytes)
    : m_srcProgram(std::move(srcProgram)), m_pktid(pktid), m_srcname(std::move(srcname)), m_time(time) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw QelException("packet of " + std::to_string(bytes.size()) + " bytes is too large");
    }
    m_bytes = std::move(bytes);
}

char* QelLumoPacket::getPktBufCopy() const {
    // Allocates at least one byte so an empty packet still yields a non-null buffer; the caller
    // owns it and releases it with free.
    char* copy = static_cast<char*>(std::malloc(m_bytes.empty() ? 1 : m_bytes.size()));
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    if (!m_bytes.empty()) {
        std::memcpy(copy, m_bytes.data(), m_bytes.size());
    }
    return copy;
}

std::string QelLumoPacket::getString(const std::string& key) const {
    if (key == "srcname") {
        return m_srcname;
    }
    if (key == "src_program") {
        return m_srcProgram;
    }
    if (key == "nbytes" || key == "pktid") {
        return std::to_string(getInt(key));
    }
    if (key == "time") {
        // Three decimals, so 12.3456 becomes "12.346".
        char text[64];
        std::snprintf(text, sizeof text, "%.3f", m_time);
        return text;
    }
    // Unknown keys read as empty text, as getInt gives 0 and getDouble 0.0.
    return std::string();
}

int QelLumoPacket::getInt(const std::string& key) const {
    if (key == "nbytes") {
        return getNbytes();
    }
    if (key == "pktid") {
        return m_pktid;
    }
    if (key == "time") {
        // Truncates toward zero, so -3.9 gives -3; NaN, infinities and magnitudes of 2147483647 or
        // more read 0 instead of reaching an undefined cast.
        return std::isfinite(m_time) && std::fabs(m_time) < 2147483647.0 ? static_cast<int>(m_time) : 0;
    }
    return 0;
}

double QelLumoPacket::getDouble(const std::string& key) const {
    if (key == "time") {
        return m_time;
    }
    if (key == "nbytes" || key == "pktid") {
        // Goes through getInt so nbytes and pktid read the same from every accessor.
        return getInt(key);
    }
    return 0.0;
}

std::string QelLumoPacket::describe() const { return lumo::packetLine(m_pktid, m_srcname, m_time, m_bytes.size()); }
