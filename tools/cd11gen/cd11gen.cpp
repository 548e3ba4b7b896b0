// cd11gen: puts generated CD11 packets of one station into a lumo, one 10-second Data-frame
// body per packet, the packet time equal to the body's nominal time.
//
//   cd11gen LUMO --net NET --sta STA --chan BHZ,BHN,BHE --sps 40 --start EPOCH --frames N
//           [--every SECONDS]
//
// Prints one line on success; every error is one line on standard error and exit status 1
// (2 for a bad command line).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cd11_config.h"
#include "cd11gen_body.h"
#include "keld/options.h"
#include "keld/usage.h"
#include "qel/exception.h"
#include "qel/lumo.h"
#include "qel/signalmgr.h"

// The program-side globals of the libraries (this tool makes no configuration).
CD11Config* Cd11Cnf = nullptr;
// Left null: the libraries read these globals, and nothing in this program builds a configuration
// for either of them.
QelConfig* QelCnf = nullptr;

namespace {

// Exit status for a failure after the command line was accepted; bad command lines go through
// keld::refuseUsage instead.
constexpr int kExitFailure = 1;
// Upper bound that whole() enforces for --frames.
constexpr long kMaxFrames = 10'000'000;
// Upper bound for --every, checked in parse().
constexpr double kMaxEverySeconds = 3600.0;
// Turns --start seconds into epoch milliseconds and each frame's milliseconds back into the packet
// time in seconds.
constexpr double kMillisPerSecond = 1000.0;
constexpr const char* kProgram = "cd11gen";

constexpr char kSynopsis[] =
    "usage: cd11gen LUMO --net NET --sta STA --chan BHZ,BHN,BHE --sps 40 --start EPOCH --frames N\n"
    "               [--every SECONDS]\n";

using keld::UsageError;

// Filled by setOption. frames stays 0 only when --frames was not given, since whole() accepts 1 at
// least. every 0 means no pause between packets.
struct Request {
    std::string lumo;
    cd11gen::Station station;
    int64_t startMillis = 0;
    long frames = 0;
    double every = 0.0;
};

// strtod must consume the whole text. Empty text, trailing characters ("12x") and a non-finite
// result ("inf", "nan") are refused.
double number(const std::string& option, const std::string& text) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(value))
        throw UsageError(option + " '" + text + "' is not a number");
    return value;
}

// The range lo..hi is inclusive. On overflow strtol returns LONG_MAX or LONG_MIN, and both lie
// outside every range used here, so an oversized number is refused too.
long whole(const std::string& option, const std::string& text, long lo, long hi) {
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < lo || value > hi)
        throw UsageError(option + " '" + text + "' must be a whole number from " + std::to_string(lo) + " to " +
                         std::to_string(hi));
    return value;
}

// Splits at every comma and keeps empty words: "BHZ,,BHE" gives three words with an empty middle
// one, and "" gives one empty word. checkStation later refuses empty channel codes.
std::vector<std::string> commaList(const std::string& text) {
    std::vector<std::string> words;
    size_t from = 0;
    for (;;) {
        size_t comma = text.find(',', from);
        words.push_back(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) return words;
        from = comma + 1;
    }
}

// Each option assigns its field, so a repeated option keeps its last value. --start is rounded to
// whole milliseconds: "1.5" gives 1500.
void setOption(Request& r, const std::string& option, const std::string& value) {
    if (option == "--net") r.station.net = value;
    else if (option == "--sta") r.station.sta = value;
    else if (option == "--chan") r.station.channels = commaList(value);
    else if (option == "--sps") r.station.sps = static_cast<int>(whole(option, value, 1, cd11gen::kMaxSps));
    else if (option == "--start") r.startMillis = std::llround(number(option, value) * kMillisPerSecond);
    else if (option == "--frames") r.frames = whole(option, value, 1, kMaxFrames);
    else if (option == "--every") r.every = number(option, value);
}

Request parse(int argc, char** argv) {
    Request r;
    keld::CommandLine line = keld::readCommandLine(argc, argv, 1,
                                                   {{"--net", true},
                                                    {"--sta", true},
                                                    {"--chan", true},
                                                    {"--sps", true},
                                                    {"--start", true},
                                                    {"--frames", true},
                                                    {"--every", true}});
    for (const keld::GivenOption& option : line.options) setOption(r, option.name, option.value);
    // Presence is asked directly because a start of 0 is a valid epoch and cannot mark a missing
    // option the way frames == 0 does.
    bool haveStart = line.has("--start");
    if (line.operands.size() > 1)
        throw UsageError("more than one lumo named: '" + line.operands[0] + "' and '" + line.operands[1] + "'");
    if (!line.operands.empty()) r.lumo = line.operands[0];
    if (r.lumo.empty()) throw UsageError("no lumo named");
    if (!haveStart) throw UsageError("--start is missing");
    if (r.frames == 0) throw UsageError("--frames is missing");
    // number() accepts negative values, so the lower bound is checked here.
    if (r.every < 0 || r.every > kMaxEverySeconds)
        throw UsageError("--every must lie in 0.." + std::to_string(static_cast<int>(kMaxEverySeconds)) + " seconds");
    // Station limits are checked once here so that a bad station is a usage error rather than a
    // failure thrown by makeBody.
    std::string problem = cd11gen::checkStation(r.station);
    if (!problem.empty()) throw UsageError(problem);
    return r;
}

// Puts the frames; returns the ids of the first and the last packet.
std::pair<int, int> generate(const Request& r) {
    auto connection = QelLumoTag::getQelLumoTag("", r.lumo, false)->openPersist("write");
    const std::string srcname = cd11gen::sourceName(r.station);
    int first = -1;
    int last = -1;
    for (long i = 0; i < r.frames; ++i) {
        // Pauses only between packets, never before the first. A true result from waitForStop ends
        // the loop early, and the ids returned then cover only the packets already put.
        if (i > 0 && r.every > 0 && QelSignalMgr::waitForStop(r.every)) break;
        // Frames follow each other at 10-second steps: a start of 1000 s gives 1,020,000 ms for i
        // = 2.
        int64_t millis = r.startMillis + i * cd11gen::kFrameMillis;
        std::vector<char> packet = cd11gen::makePacket(r.station, cd11gen::makeBody(r.station, millis));
        // The packet time is the body's nominal time in seconds.
        auto lumoPacket = std::make_shared<QelLumoPacket>(kProgram, -1, srcname, millis / kMillisPerSecond,
                                                          packet.data(), static_cast<int>(packet.size()));
        last = connection->put(lumoPacket);
        // first takes the id of the first put packet and stays -1 if nothing was put.
        if (first < 0) first = last;
    }
    connection->close();
    return {first, last};
}

}  // namespace

// Returns 0 when every packet was put, 1 on a failure, 2 for a bad command line.
int main(int argc, char** argv) {
    // Help is answered before any parsing, so it works with an otherwise invalid command line.
    if (keld::asksForHelp(argc, argv)) return keld::showUsage(kSynopsis);
    Request request;
    try {
        request = parse(argc, argv);
    } catch (const UsageError& e) {
        return keld::refuseUsage(kProgram, e.what(), kSynopsis);
    }
    try {
        auto [first, last] = generate(request);
        std::printf("cd11gen: put %ld packets %s into '%s', ids %d..%d\n", request.frames,
                    cd11gen::sourceName(request.station).c_str(), request.lumo.c_str(), first, last);
        return 0;
    } catch (const std::exception& e) {
        // Reached by errors from opening the lumo, building a packet, or putting one.
        std::fprintf(stderr, "cd11gen: %s\n", e.what());
        return kExitFailure;
    }
}
