/*
 * Builds the body of one CD-1.1 Data frame and wraps it into a CD11 lumo packet. makeBody checks
 * the station first, then writes the frame header: channel count, frame length, nominal time text,
 * and the channel strings padded to 4 bytes. After that come one subframe per channel with sine
 * samples. Writer appends big-endian fields to a byte vector. Its patchInt32 fills in length
 * fields whose values are known only after a subframe is written. makePacket passes the body and a
 * list of seed codes to cd11_stuff and copies out the packet it returns.
 */
#include "cd11gen_body.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "Pkt.h"
#include "keld/byteorder.h"
#include "keld/tbl.h"

namespace cd11gen {
namespace {

constexpr int kInt32Size = 4;
constexpr int kSampleSize = 4;
// Written into each subframe's data format field; it matches the 4-byte integer samples written by
// writeSubframe.
constexpr char kDataFormat[] = "s4";
constexpr float kCalib = 1.0f;
constexpr float kCalper = 1.0f;
// Channel status: the format byte, then the last GPS time text (no clock drift).
constexpr int kStatusFormat = 1;
// With 40 samples per second one period spans 200 samples.
constexpr double kSinePeriodSeconds = 5.0;
constexpr double kBaseAmplitude = 1000.0;
constexpr double kMillisPerSecond = 1000.0;
constexpr double kTwoPi = 6.283185307179586;

// Appends big-endian fields and fixed-width texts to a growing buffer.
class Writer {
public:
    // Keeps a reference, so the vector must outlive the Writer. Offsets are indices, so earlier
    // offsets stay valid as the vector grows.
    explicit Writer(std::vector<char>& out) : m_out(out) {}
    void int32(int32_t value) {
        char field[kInt32Size];
        be32_put(field, static_cast<uint32_t>(value));
        m_out.insert(m_out.end(), field, field + kInt32Size);
    }
    void float32(float value) {
        char field[kInt32Size];
        befloat_put(field, value);
        m_out.insert(m_out.end(), field, field + kInt32Size);
    }
    void byte(int value) { m_out.push_back(static_cast<char>(value)); }
    // The text's first width characters, NUL-padded to width.
    void text(const std::string& text, size_t width) {
        // Longer texts are cut to width. A text of exactly width characters gets no terminating
        // NUL.
        for (size_t i = 0; i < width; ++i) m_out.push_back(i < text.size() ? text[i] : '\0');
    }
    // Pads the total size of the buffer to a multiple of 4, counted from the buffer's start.
    void padTo4() {
        while (m_out.size() % kInt32Size != 0) m_out.push_back('\0');
    }
    size_t size() const { return m_out.size(); }
    // Overwrites an int32 field already written. The offset is not checked, so the caller must
    // give one with at least 4 bytes after it.
    void patchInt32(size_t offset, int32_t value) { be32_put(&m_out[offset], static_cast<uint32_t>(value)); }

private:
    std::vector<char>& m_out;
};

std::string timeText(int64_t millis) {
    char text[CD11_TIME_BUFFER_SIZE];
    // A nonzero result from cd11_epoch2utc means the time has no text form, and the frame is
    // refused.
    if (cd11_epoch2utc(text, static_cast<double>(millis) / kMillisPerSecond) != 0)
        throw std::invalid_argument("time " + std::to_string(millis / 1000) + " has no CD-1.1 time text");
    return text;
}

void writeStatus(Writer& w, const std::string& time) {
    std::vector<char> status(CD11_STATUS_SIZE, '\0');
    status[CD11_STATUS_FORMAT_OFFSET] = static_cast<char>(kStatusFormat);
    // The time text is copied from the GPS time offset and cut short where the clock drift field
    // begins. Every other status byte stays 0.
    for (size_t i = 0; i < time.size() && CD11_STATUS_GPS_TIME_OFFSET + i < CD11_STATUS_CLOCK_DRIFT_OFFSET; ++i)
        status[CD11_STATUS_GPS_TIME_OFFSET + i] = time[i];
    w.int32(CD11_STATUS_SIZE);
    for (char c : status) w.byte(c);
}

void writeSubframe(Writer& w, const Station& station, size_t channel, int64_t startMillis, const std::string& time) {
    // One frame's worth of samples: 40 sps gives 400 samples, 1600 data bytes.
    const int samples = station.sps * kFrameSeconds;
    size_t start = w.size();
    // Both fields depend on the subframe's final size, so they are written as 0 and patched once
    // everything else is written.
    w.int32(0);  // channel_length, patched below
    w.int32(0);  // authentication_offset, patched below
    w.byte(0);   // authentication: unsigned
    w.byte(0);   // compression: none
    w.byte(0);   // sensor type
    w.byte(0);   // option flag
    w.text(station.sta, CD11_SITE_NAME_SIZE);
    w.text(station.channels[channel], CD11_CHANNEL_NAME_SIZE);
    w.text("", CD11_LOCATION_NAME_SIZE);
    w.text(kDataFormat, CD11_DATA_FORMAT_SIZE);
    w.float32(kCalib);
    w.float32(kCalper);
    w.text(time, CD11_TIME_TEXT_LENGTH);
    w.int32(kFrameMillis);
    w.int32(samples);
    writeStatus(w, time);
    w.int32(samples * kSampleSize);
    // Sample index counted from the epoch, so consecutive frames continue the sine. At 40 sps a
    // start of 20,000 ms gives 800 and the next frame 1200 = 800 + 400. Integer division truncates
    // a start between samples.
    int64_t first = startMillis * station.sps / 1000;
    for (int k = 0; k < samples; ++k) w.int32(sampleValue(channel, first + k, station.sps));
    // Start of the three trailing fields, needed for the authentication offset.
    size_t tail = w.size();
    w.int32(0);  // subframe count
    w.int32(0);  // authentication key
    w.int32(0);  // authentication size
    // Patched last because the size is only known now. Subtracting CD11_SUB_AUTH_OFFSET_OFFSET
    // leaves out the bytes in front of the authentication-offset field.
    w.patchInt32(start + CD11_SUB_CHANNEL_LENGTH_OFFSET,
                 static_cast<int32_t>(w.size() - start - CD11_SUB_AUTH_OFFSET_OFFSET));
    // The authentication key field's position, relative to the subframe start, derived from the
    // recorded tail position.
    w.patchInt32(start + CD11_SUB_AUTH_OFFSET_OFFSET,
                 static_cast<int32_t>(tail - start + CD11_SUB_TAIL_AUTH_KEY_OFFSET));
}

}  // namespace

// Returns the first problem found, in this order: net, sta, channel count, each channel, forbidden
// characters, sample rate. Only net and sta are checked for '_', '/' and blanks; sourceName and
// makePacket join them with '_' and '/'.
std::string checkStation(const Station& station) {
    if (station.net.empty() || station.net.size() > kMaxNetChars)
        return "network code must have 1 to " + std::to_string(kMaxNetChars) + " characters";
    if (station.sta.empty() || station.sta.size() > kMaxStaChars)
        return "station code must have 1 to " + std::to_string(kMaxStaChars) + " characters";
    if (station.channels.empty() || station.channels.size() > kMaxChannels)
        return "there must be 1 to " + std::to_string(kMaxChannels) + " channels";
    for (const std::string& chan : station.channels)
        if (chan.empty() || chan.size() > kMaxChanChars)
            return "channel code '" + chan + "' must have 1 to " + std::to_string(kMaxChanChars) + " characters";
    for (const std::string* code : {&station.net, &station.sta})
        if (code->find_first_of("_/ ") != std::string::npos) return "'" + *code + "' holds '_', '/' or a blank";
    if (station.sps < 1 || station.sps > kMaxSps) return "samples per second must lie in 1.." + std::to_string(kMaxSps);
    return "";
}

// The period is 5 × sps samples, at least 5 since sps ≥ 1. The phase is folded into 0..period-1 so
// that indices before the epoch work too. Example: sps 40, index 50, channel 0 gives phase 50 of
// 200, sin(π/2), so 1000; channel 2 would peak at 3000.
int32_t sampleValue(size_t channel, int64_t sampleIndex, int sps) {
    const int64_t period = static_cast<int64_t>(kSinePeriodSeconds * sps);
    int64_t phase = sampleIndex % period;
    if (phase < 0) phase += period;
    double amplitude = kBaseAmplitude * static_cast<double>(channel + 1);
    return static_cast<int32_t>(std::lround(amplitude * std::sin(kTwoPi * static_cast<double>(phase) / period)));
}

std::vector<char> makeBody(const Station& station, int64_t startMillis) {
    std::string problem = checkStation(station);
    if (!problem.empty()) throw std::invalid_argument(problem);
    const std::string time = timeText(startMillis);
    const int n = static_cast<int>(station.channels.size());
    std::vector<char> body;
    Writer w(body);
    // Frame header: channel count, frame length in ms, nominal time, and the total length of the
    // channel strings (n fixed-size strings).
    w.int32(n);
    w.int32(kFrameMillis);
    w.text(time, CD11_TIME_TEXT_LENGTH);
    w.int32(n * CD11_CHANNEL_STRING_SIZE);
    for (const std::string& chan : station.channels) {
        w.text(station.sta, CD11_SITE_NAME_SIZE);
        w.text(chan, CD11_CHANNEL_NAME_SIZE);
        w.text("", CD11_LOCATION_NAME_SIZE);
    }
    // Subframes start on a 4-byte boundary after the channel strings.
    w.padTo4();
    for (size_t c = 0; c < station.channels.size(); ++c) writeSubframe(w, station, c, startMillis, time);
    return body;
}

std::vector<char> makePacket(const Station& station, const std::vector<char>& body) {
    // codes is declared before list, so it is destroyed after it. The list holds pointers into
    // these strings (code.data()), which must stay valid while cd11_stuff runs.
    std::vector<std::string> codes;
    for (const std::string& chan : station.channels)
        codes.push_back(station.net + "_" + station.sta + "_" + chan + " V");
    std::unique_ptr<Tbl, void (*)(Tbl*)> list(list_new(static_cast<long>(codes.size())),
                                              [](Tbl* t) { list_free(t, nullptr); });
    if (!list) throw std::runtime_error("out of memory for the seed codes");
    for (std::string& code : codes)
        if (list_push(list.get(), code.data()) < 0) throw std::runtime_error("out of memory for the seed codes");
    char* packet = nullptr;
    int nbytes = 0;
    int capacity = 0;
    int rc = cd11_stuff(body.data(), static_cast<int>(body.size()), list.get(), &packet, &nbytes, &capacity);
    // Takes ownership before rc is checked, so the buffer from cd11_stuff is freed on the throw as
    // well as on success.
    std::unique_ptr<char, void (*)(void*)> owned(packet, std::free);
    if (rc != 0) throw std::runtime_error("the packet library refused the generated body");
    // The bytes are copied out before owned frees the buffer.
    return std::vector<char>(packet, packet + nbytes);
}

std::string sourceName(const Station& station) { return station.net + "_" + station.sta + "/CD11"; }

}  // namespace cd11gen
