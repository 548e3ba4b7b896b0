// QelLumoPacket: one packet with its source, time and bytes.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "qel/exception.h"
#include "qel/lumo.h"
#include "qel/lumo_text.h"

namespace lumo {

std::string utcText(double epoch) {
    constexpr double kCalendarLimit = 1e11;  // seconds; well inside what gmtime handles
    char text[64];
    if (!std::isfinite(epoch) || std::fabs(epoch) >= kCalendarLimit) {
        std::snprintf(text, sizeof text, "%.3f", epoch);
        return text;
    }
    auto millis = static_cast<long long>(std::floor(epoch * 1000.0 + 0.5));
    long long seconds = millis / 1000;
    long long rest = millis % 1000;
    if (rest < 0) {
        rest += 1000;
        --seconds;
    }
    time_t whole = static_cast<time_t>(seconds);
    struct tm parts {};
    if (gmtime_r(&whole, &parts) == nullptr) {
        std::snprintf(text, sizeof text, "%.3f", epoch);
        return text;
    }
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03lld", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, rest);
    return text;
}

}  // namespace lumo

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

char* QelLumoPacket::getPktBufCopy() const {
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
        char text[64];
        std::snprintf(text, sizeof text, "%.3f", m_time);
        return text;
    }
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
        return std::isfinite(m_time) && std::fabs(m_time) < 2147483647.0 ? static_cast<int>(m_time) : 0;
    }
    return 0;
}

double QelLumoPacket::getDouble(const std::string& key) const {
    if (key == "time") {
        return m_time;
    }
    if (key == "nbytes" || key == "pktid") {
        return getInt(key);
    }
    return 0.0;
}

std::string QelLumoPacket::describe() const {
    return std::to_string(m_pktid) + " " + m_srcname + " " + lumo::utcText(m_time) + " " +
           std::to_string(m_bytes.size()) + " bytes";
}
