// libmseed's messages go to the message log: collected per thread while a record is read
// (MseedMessages), then dropped when the reader gives its own reason for a refusal, or
// queued (msglog_log) as one line when it does not.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "keld/msglog.h"
#include "mseed/mseed_libmseed.h"

#include <libmseed.h>

namespace {

// Messages kept for one line; later ones are counted.
constexpr std::size_t kMostMessages = 8;

// The messages of the reading under way on this thread (collecting false: none is).
struct Collected {
    bool collecting = false;
    std::vector<std::string> messages;
    long more = 0;  // messages beyond kMostMessages

    void clear() {
        messages.clear();
        more = 0;
    }
};

thread_local Collected t_collected;

// A message as one line of printable text: line ends dropped, other control and non-ASCII
// bytes (the record's names come from outside) as \xHH.
std::string cleaned(const char* message) {
    std::string text;
    for (const char* p = message; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\n' || c == '\r') continue;
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            text += static_cast<char>(c);
        } else {
            static const char kHex[] = "0123456789abcdef";
            text += "\\x";
            text += kHex[c >> 4];
            text += kHex[c & 0xf];
        }
    }
    return text;
}

// Adds a message to the collection, once.
void add(std::string text) {
    for (const std::string& message : t_collected.messages)
        if (message == text) return;
    if (t_collected.messages.size() < kMostMessages) {
        t_collected.messages.push_back(std::move(text));
    } else {
        ++t_collected.more;
    }
}

void fromLibmseed(char* message) {
    if (message == nullptr) return;
    std::string text = cleaned(message);
    if (text.empty()) return;
    if (!t_collected.collecting) {
        msglog_log(0, "libmseed: %s", text.c_str());
        return;
    }
    add(std::move(text));
}

}  // namespace

void mseed_log_to_msglog() {
    static std::once_flag once;
    std::call_once(once, [] { ms_loginit(fromLibmseed, nullptr, fromLibmseed, nullptr); });
}

MseedMessages::MseedMessages() : m_outer(!t_collected.collecting) {
    mseed_log_to_msglog();
    if (!m_outer) return;
    t_collected.clear();
    t_collected.collecting = true;
}

MseedMessages::~MseedMessages() {
    if (!m_outer) return;
    t_collected.collecting = false;
    if (t_collected.messages.empty()) return;
    std::string line;
    for (const std::string& message : t_collected.messages) {
        if (!line.empty()) line += "; ";
        line += message;
    }
    if (t_collected.more > 0) line += "; and " + std::to_string(t_collected.more) + " more";
    t_collected.clear();
    msglog_log(0, "libmseed: %s", line.c_str());
}

void MseedMessages::drop() {
    if (t_collected.collecting) t_collected.clear();
}

std::vector<std::string> MseedMessages::take() {
    std::vector<std::string> taken;
    if (!t_collected.collecting) return taken;
    taken.swap(t_collected.messages);
    t_collected.clear();
    return taken;
}

void MseedMessages::addEarlier(const std::vector<std::string>& messages) {
    if (!t_collected.collecting) return;
    std::vector<std::string> later;
    later.swap(t_collected.messages);
    for (const std::string& message : messages) add(message);
    for (std::string& message : later) add(std::move(message));
}
