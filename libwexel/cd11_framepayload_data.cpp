// CD11DataPayload: one CD-1.1 data-frame body (frame type 5), taken unchanged out of a CD11
// lumo packet on the transmitting side and turned back into one on the receiving side.
//
// The body is read only as far as the system needs it (channel count, nominal time,
// channel strings); the channel subframes travel as opaque bytes. A received body is not
// tested when it is read: its faults show where it is used (nominalTime, channelStrings,
// lumoPacket), which refuse it with Cd11Exception instead of reading past the payload.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>
#include <string_view>
#include <vector>

#include "Pkt.h"
#include "cd11.h"
#include "keld/byteorder.h"
#include "keld/ktime.h"
#include "keld/msglog.h"
#include "keld/tbl.h"
#include "qel/lumo.h"

using namespace cd11lib;

namespace {

constexpr const char* kCd11Suffix = "/CD11";
constexpr const char* kSegmentType = "V";
constexpr int kSeedCodeSize = 1024;
constexpr int kMinChannelLineWords = 2;
constexpr int kLocationWord = 2;
constexpr int kLumoPacketId = -1;

// Owners of the packet library's lists and buffers.
struct ListOfTexts {
    void operator()(Tbl* list) const { list_free(list, std::free); }
};
struct ListOfBorrowed {
    void operator()(Tbl* list) const { list_free(list, nullptr); }
};
struct MallocFree {
    void operator()(void* p) const { std::free(p); }
};
using TextsPtr = std::unique_ptr<Tbl, ListOfTexts>;
using WordsPtr = std::unique_ptr<Tbl, ListOfBorrowed>;
using BufferPtr = std::unique_ptr<char, MallocFree>;

// A field that came from the wire, fit for a log line: non-printable bytes as '?'.
std::string printable(const unsigned char* field, int width) {
    std::string text(reinterpret_cast<const char*>(field), static_cast<size_t>(width));
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < ' ' || static_cast<unsigned char>(c) > '~') c = '?';
    }
    return text;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The seed codes of the channel lines under the network code, as a new list of texts.
TextsPtr seedCodesOf(const std::string& network, const Tbl* lines) {
    TextsPtr seeds(list_new(lines->count));
    if (!seeds) throw Cd11Exception("CD11DataPayload: no memory for the seed codes");
    for (long i = 0; i < lines->count; ++i) {
        std::string line(static_cast<const char*>(list_get(lines, i)));
        char* seed = CD11DataPayload::channelLine2seedCode(network, line.data());
        if (list_push(seeds.get(), seed) < 0) {
            std::free(seed);
            throw Cd11Exception("CD11DataPayload: no memory for the seed codes");
        }
    }
    return seeds;
}

// The text of a fixed-width channel-string field: up to its first NUL.
std::string_view fieldText(const unsigned char* field, int width) {
    const char* start = reinterpret_cast<const char*>(field);
    const void* nul = std::memchr(start, 0, static_cast<size_t>(width));
    return {start, nul ? static_cast<size_t>(static_cast<const char*>(nul) - start) : static_cast<size_t>(width)};
}

// Copies at most maxChars characters of value into a zeroed field.
void putField(char* field, const std::string& value, int maxChars) {
    std::memcpy(field, value.data(), std::min(value.size(), static_cast<size_t>(maxChars)));
}

// The packet's channel records for the body's nchannels channel strings, as the general
// way makes them (listing the channel lines, making a seed code of each). False for
// strings that the general way would refuse. net: the network code as sourceNamePart
// spells it.
bool makeChannelRecords(const std::string& net, const unsigned char* body, int32_t nchannels,
                        std::vector<char>& records) {
    records.assign(static_cast<size_t>(CD11_CHANNEL_RECORD_SIZE * nchannels), 0);
    for (int32_t i = 0; i < nchannels; ++i) {
        const unsigned char* entry = body + CD11_BODY_CHANNEL_STRINGS_OFFSET + CD11_CHANNEL_STRING_SIZE * i;
        std::string_view site = fieldText(entry, CD11_SITE_NAME_SIZE);
        std::string_view chan = fieldText(entry + CD11_SITE_NAME_SIZE, CD11_CHANNEL_NAME_SIZE);
        std::string_view loc = fieldText(entry + CD11_SITE_NAME_SIZE + CD11_CHANNEL_NAME_SIZE, CD11_LOCATION_NAME_SIZE);
        if (site.empty() || chan.empty()) return false;
        // The channel line "SITE CHAN[ LOC]" and its first three words.
        char line[CD11_CHANNEL_STRING_SIZE + 2];
        size_t length = 0;
        auto append = [&](std::string_view part) {
            std::memcpy(line + length, part.data(), part.size());
            length += part.size();
        };
        append(site);
        append(" ");
        append(chan);
        if (!loc.empty()) {
            append(" ");
            append(loc);
        }
        std::string_view words[kLocationWord + 1];
        int count = 0;
        for (size_t at = 0; at < length && count <= kLocationWord;) {
            while (at < length && is_white(line[at])) ++at;
            size_t start = at;
            while (at < length && !is_white(line[at])) ++at;
            if (at > start) words[count++] = std::string_view(line + start, at - start);
        }
        if (count < kMinChannelLineWords) return false;
        std::string sta = CD11DataPayload::sourceNamePart(std::string(words[0]));
        std::string cha = CD11DataPayload::sourceNamePart(std::string(words[1]));
        std::string lc = count > kLocationWord ? CD11DataPayload::sourceNamePart(std::string(words[2])) : std::string();
        size_t seedLength = net.size() + 1 + sta.size() + 1 + cha.size() + (count > kLocationWord ? 1 + lc.size() : 0) +
                            1 + std::strlen(kSegmentType);
        if (seedLength >= static_cast<size_t>(kSeedCodeSize)) return false;
        char* record = records.data() + CD11_CHANNEL_RECORD_SIZE * i;
        putField(record + CD11_NET_FIELD_OFFSET, net, CD11_NET_MAX_CHARS);
        putField(record + CD11_STA_FIELD_OFFSET, sta, CD11_STA_MAX_CHARS);
        putField(record + CD11_CHAN_FIELD_OFFSET, cha, CD11_CHAN_MAX_CHARS);
        putField(record + CD11_LOC_FIELD_OFFSET, lc, CD11_LOC_MAX_CHARS);
        putField(record + CD11_SEGTYPE_FIELD_OFFSET, kSegmentType, CD11_SEGTYPE_MAX_CHARS);
    }
    return true;
}

// A station's frames list the same channels one after another: the records made for the
// last body a thread stuffed are kept with the network code and channel strings they were
// made from, and taken again for a body whose strings are the same bytes.
struct LastChannelRecords {
    std::string net;
    std::string strings;
    std::vector<char> records;
};
thread_local LastChannelRecords t_lastRecords;

// The CD11 lumo packet of a body, built straight from its channel strings: the same bytes
// as listing the channel lines, making a seed code of each and stuffing the body with them
// (the general way, which lumoPacket falls back to), without the texts in between. False
// for a body that the general way would refuse, so that it gives the refusal and its reasons.
// net: the network code as sourceNamePart spells it.
bool stuffDirectly(const std::string& net, const unsigned char* body, int size, std::vector<char>& packet) {
    int32_t nchannels = static_cast<int32_t>(be32_get(body + CD11_BODY_NCHANNELS_OFFSET));
    if (nchannels <= 0 ||
        CD11_BODY_CHANNEL_STRINGS_OFFSET + int64_t{CD11_CHANNEL_STRING_SIZE} * nchannels > int64_t{size})
        return false;
    std::string_view strings(reinterpret_cast<const char*>(body + CD11_BODY_CHANNEL_STRINGS_OFFSET),
                             static_cast<size_t>(CD11_CHANNEL_STRING_SIZE * nchannels));
    LastChannelRecords& last = t_lastRecords;
    if (last.strings != strings || last.net != net) {
        std::vector<char> records;
        if (!makeChannelRecords(net, body, nchannels, records)) return false;
        last.net = net;
        last.strings.assign(strings);
        last.records = std::move(records);
    }
    char head[CD11_PKT_HEADER_SIZE];
    be32_put(head, static_cast<uint32_t>(CD11_PKT_VERSION));
    be32_put(head + 4, static_cast<uint32_t>(nchannels));
    packet.clear();
    packet.reserve(static_cast<size_t>(CD11_PKT_HEADER_SIZE) + last.records.size() + static_cast<size_t>(size));
    packet.insert(packet.end(), head, head + CD11_PKT_HEADER_SIZE);
    packet.insert(packet.end(), last.records.begin(), last.records.end());
    const char* bytes = reinterpret_cast<const char*>(body);  // same type: one block copy
    packet.insert(packet.end(), bytes, bytes + size);
    return true;
}

}  // namespace

CD11DataPayload::CD11DataPayload(CD11Frame* frame, std::shared_ptr<QelLumoPacket> packet) : CD11FramePayload(frame) {
    if (!packet) throw Cd11Exception("CD11DataPayload: constructor given no lumo packet");
    std::string srcname = packet->getString("srcname");
    if (!endsWith(srcname, kCd11Suffix))
        throw Cd11Exception("CD11DataPayload: constructor supports only '/CD11' format lumo packets, srcname '" +
                            srcname + "' failed match");
    const char* body = nullptr;
    int bodyNbytes = 0;
    if (cd11_unstuff_frame(packet->getPktBuf(), packet->getNbytes(), &body, &bodyNbytes) < 0)
        throw Cd11Exception("CD11DataPayload: lumo packet '" + srcname + "' holds no valid CD-1.1 data frame body");
    if (bodyNbytes > maxPayloadSize())
        throw Cd11Exception("CD11DataPayload: lumo packet '" + srcname + "' holds a body of " +
                            std::to_string(bodyNbytes) + " bytes, more than a frame may carry");
    allocate(bodyNbytes);
    std::memcpy(base(), body, static_cast<size_t>(bodyNbytes));
}

CD11DataPayload::CD11DataPayload(CD11Frame* frame, SbufStream* in) : CD11FramePayload(frame, in) {
    unmarshal(in);
    requireMinSize(kFixedSize, "CD11DataPayload");
}

CD11DataPayload::CD11DataPayload(CD11Frame* frame, std::istream& in) : CD11FramePayload(frame, in) {
    read(in);
    requireMinSize(kFixedSize, "CD11DataPayload");
}

void CD11DataPayload::resetPointers() {
    unsigned char* p = base();
    m_nChannels = p + CD11_BODY_NCHANNELS_OFFSET;
    m_frameTimeLength = p + CD11_BODY_FRAME_TIME_LENGTH_OFFSET;
    m_nominalTime = p + CD11_BODY_NOMINAL_TIME_OFFSET;
    m_channelStringCount = p + CD11_BODY_CHANNEL_STRING_COUNT_OFFSET;
    m_channelStrings = p + CD11_BODY_CHANNEL_STRINGS_OFFSET;
}

// Every object holds at least the 32 bytes of fixed fields (a shorter received payload is
// refused by the reading constructors), so the fixed fields are always inside the payload.
int CD11DataPayload::nChannels() const { return static_cast<int32_t>(be32_get(m_nChannels)); }

int CD11DataPayload::channelStringCount() const { return static_cast<int32_t>(be32_get(m_channelStringCount)); }

double CD11DataPayload::nominalTime() const {
    char text[CD11_TIME_BUFFER_SIZE];
    std::memcpy(text, m_nominalTime, CD11_TIME_TEXT_LENGTH);
    text[CD11_TIME_TEXT_LENGTH] = '\0';
    double epoch = 0.0;
    if (cd11_utc2epoch(text, &epoch) < 0)
        throw Cd11Exception("CD11DataPayload: nominal time '" + printable(m_nominalTime, CD11_TIME_TEXT_LENGTH) +
                            "' is not a CD-1.1 time");
    return epoch;
}

Tbl* CD11DataPayload::channelStrings() const {
    return get_cd11_channels(reinterpret_cast<const char*>(base()), m_size);
}

char* CD11DataPayload::channelLine2seedCode(const std::string& network, char* line) {
    std::string copy(line != nullptr ? line : "");
    WordsPtr words(splitws(copy.data()));
    if (!words || words->count < kMinChannelLineWords)
        throw Cd11Exception("Failed to parse channel line from CD11 Data Frame");
    std::string seed = sourceNamePart(network);
    for (long i = 0; i < words->count && i <= kLocationWord; ++i)
        seed += "_" + sourceNamePart(static_cast<const char*>(list_get(words.get(), i)));
    seed += std::string(" ") + kSegmentType;
    if (seed.size() >= static_cast<size_t>(kSeedCodeSize))
        throw Cd11Exception("CD11DataPayload: seed code of network '" + network + "' is longer than " +
                            std::to_string(kSeedCodeSize - 1) + " characters");
    // Only the code's own bytes: a buffer of the largest size would be a large allocation,
    // which makes the allocator tidy its free lists on every frame.
    char* buffer = static_cast<char*>(std::calloc(seed.size() + 1, 1));
    if (buffer == nullptr)
        msglog_die(0, "Out of memory in %s at line %d of '%s'\n\tCan't malloc %lu bytes for seed_code\n", __func__,
                   __LINE__, "cd11_framepayload_data", static_cast<unsigned long>(seed.size() + 1));
    std::memcpy(buffer, seed.data(), seed.size());
    return buffer;
}

std::shared_ptr<QelLumoPacket> CD11DataPayload::lumoPacket(const std::string& network,
                                                           const std::string& station) const {
    double time = nominalTime();
    const std::string net = sourceNamePart(network);
    std::string srcname = net + "_" + sourceNamePart(station) + kCd11Suffix;
    std::vector<char> direct;
    if (stuffDirectly(net, base(), m_size, direct)) {
        const char* body = nullptr;
        int bodyNbytes = 0;
        if (cd11_unstuff_frame(direct.data(), static_cast<int>(direct.size()), &body, &bodyNbytes) == 0)
            return std::make_shared<QelLumoPacket>(paramString("program_name"), kLumoPacketId, std::move(srcname), time,
                                                   std::move(direct));
    }
    return lumoPacketTheGeneralWay(network, time, srcname);
}

std::shared_ptr<QelLumoPacket> CD11DataPayload::lumoPacketTheGeneralWay(const std::string& network, double time,
                                                                        const std::string& srcname) const {
    TextsPtr lines(channelStrings());
    if (!lines || lines->count == 0) throw Cd11Exception("Failed to get any channels from CD11 Data Frame");
    TextsPtr seeds = seedCodesOf(network, lines.get());

    char* bytes = nullptr;
    int nbytes = 0;
    int capacity = 0;
    int stuffed = cd11_stuff(reinterpret_cast<const char*>(base()), m_size, seeds.get(), &bytes, &nbytes, &capacity);
    BufferPtr packet(bytes);
    if (stuffed < 0) throw Cd11Exception("Failed to make a CD11 lumo packet from CD11 Data Frame");
    // The transmitter takes the body back out by walking its subframes: a body whose
    // subframes do not fit it is refused here rather than stored where nobody can send it.
    const char* body = nullptr;
    int bodyNbytes = 0;
    if (cd11_unstuff_frame(packet.get(), nbytes, &body, &bodyNbytes) < 0)
        throw Cd11Exception(
            "Failed to make a CD11 lumo packet from CD11 Data Frame: its channel subframes do not fit its " +
            std::to_string(m_size) + " bytes");
    return std::make_shared<QelLumoPacket>(paramString("program_name"), kLumoPacketId, srcname, time, packet.get(),
                                           nbytes);
}

std::string CD11DataPayload::sourceNamePart(const std::string& code) {
    static const char kHex[] = "0123456789ABCDEF";
    auto isPlain = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    };
    if (std::all_of(code.begin(), code.end(), [&](char c) { return isPlain(static_cast<unsigned char>(c)); }))
        return code;  // the usual case: nothing to spell
    std::string spelt;
    spelt.reserve(code.size() * 3);
    for (unsigned char c : code) {
        if (isPlain(c)) {
            spelt += static_cast<char>(c);
        } else {
            spelt += '%';
            spelt += kHex[c >> 4];
            spelt += kHex[c & 0xF];
        }
    }
    return spelt;
}

std::string CD11DataPayload::toString() const {
    std::ostringstream text;
    text << "\tFrame payload\n";
    text << "\t\tNumber of Channels\t" << nChannels() << "\n";
    text << "\t\tNominal Time\t\t";
    try {
        char* timeText = time_text(nominalTime());
        text << (timeText != nullptr ? timeText : "") << "\n";
        std::free(timeText);
    } catch (const Cd11Exception&) {
        text << "'" << printable(m_nominalTime, CD11_TIME_TEXT_LENGTH) << "' (not a CD-1.1 time)\n";
    }
    text << "\t\tChannel String Count\t" << channelStringCount() << "\n";
    text << "\t\tChannel Strings:\n";
    TextsPtr lines(channelStrings());
    for (long i = 0; lines && i < lines->count; ++i)
        text << "\t\t\t\t\t" << msglog_shown(static_cast<const char*>(list_get(lines.get(), i))) << "\n";
    text << sizeLines("Data");
    return text.str();
}
