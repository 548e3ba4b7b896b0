// cd11check: compares the CD11 packets of two lumos frame by frame.
//
//   cd11check [--match REGEX] [--list RUNS] LUMO_A LUMO_B
//
// Every CD11 packet (source name ending in "/CD11", and matching REGEX as a whole when
// given) is keyed by the sequence number of its Data-frame body: the whole seconds of the
// body's nominal time divided by 10. The first line of the output is
//
//   frames A N, frames B M, missing X, differing Y, duplicates Z
//
// N and M count the packets; X counts the numbers of A that B lacks; Y the numbers for
// which B holds a body that no packet of A with that number holds; Z the packets of B
// beyond the first of their number. Then "missing: ..." and "differing: ..." list those
// numbers as runs (at most RUNS runs each, default 100). Frames that B holds and A does not
// are counted in M only.
//
// A CD11 packet without a readable body has no number: one of A that B does not hold byte
// for byte is counted after the summary (", unreadable missing U") and its packet id in A
// listed ("unreadable missing: ids of A ...").
//
// A packet pushed out of its lumo (a full ring overwritten by new packets) between the
// first reading and the comparison of its bytes leaves its number undecided: it is counted
// after the summary (", pushed out P") and its number listed ("pushed out: ..."), neither
// as differing nor as missing. Compare lumos that are not being written, or large enough.
//
// A check that compared nothing (A holds no CD11 packet that --match selects) passes
// nothing: it says so ("cd11check: nothing matched: ...") and exits 1.
//
// Exit status: 0 when A holds CD11 packets and X, Y and U are 0, 1 when not, 2 for a bad
// command line or a lumo that cannot be read.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame_compare.h"
#include "keld/options.h"
#include "keld/process.h"
#include "keld/usage.h"
#include "qel/exception.h"
#include "qel/lumo.h"

namespace {

constexpr int kExitSame = 0;
constexpr int kExitDifferent = 1;
constexpr int kExitTrouble = 2;
constexpr std::size_t kDefaultRuns = 100;
constexpr std::size_t kMostRuns = 1000000;
constexpr char kCd11Suffix[] = "/CD11";
constexpr char kAnyCd11[] = ".*/CD11";

constexpr char kUsage[] =
    "usage: cd11check [--match REGEX] [--list RUNS] LUMO_A LUMO_B\n"
    "  Compares the CD11 packets of two lumos by the sequence numbers of their Data-frame\n"
    "  bodies (nominal time / 10 s) and by body bytes. Prints\n"
    "    frames A N, frames B M, missing X, differing Y, duplicates Z\n"
    "  then the missing and differing numbers. A CD11 packet of A without a readable body\n"
    "  that B lacks counts as unreadable missing. Exit 1 when X or Y is not 0, a packet\n"
    "  is unreadable missing or nothing matched (A holds no CD11 packet), 2 on errors.\n"
    "  A packet pushed out of its lumo while the check runs is counted apart\n"
    "  (pushed out P), neither as missing nor as differing.\n"
    "  --match REGEX  only packets whose whole source name matches REGEX (both lumos)\n"
    "  --list RUNS    list at most RUNS runs of numbers (default 100)\n";

using keld::UsageError;

struct Options {
    std::string match;
    std::size_t runs = kDefaultRuns;
    std::vector<std::string> lumos;
};

std::size_t parseRuns(const std::string& text) {
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || text[0] == '-' || *end != '\0' || value > kMostRuns) {
        throw UsageError("--list takes a number from 0 to " + std::to_string(kMostRuns) + ", not '" + text + "'");
    }
    return static_cast<std::size_t>(value);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    keld::CommandLine line = keld::readCommandLine(argc, argv, 1, {{"--match", true}, {"--list", true}});
    for (const keld::GivenOption& option : line.options) {
        if (option.name == "--match") o.match = option.value;
        if (option.name == "--list") o.runs = parseRuns(option.value);
    }
    o.lumos = line.operands;
    if (o.lumos.size() != 2) {
        throw UsageError("two lumos are needed, not " + std::to_string(o.lumos.size()));
    }
    return o;
}

bool endsWith(const std::string& text, const char* suffix) {
    std::size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// One lumo opened for reading, with its frames indexed.
class LumoFrames {
public:
    LumoFrames(const std::string& path, const std::string& match)
        : m_connection(QelLumoTag::getQelLumoTag("", path, false)->openPersist("read")) {
        m_connection->select(match.empty() ? kAnyCd11 : match);
    }

    // Reads every packet present now (packets that arrive meanwhile may be included).
    void load() {
        for (;;) {
            std::shared_ptr<QelLumoPacket> packet;
            try {
                packet = m_connection->reap_timeout(0.0);
            } catch (const QelTimeoutException&) {
                return;
            }
            if (!endsWith(packet->getSrcname(), kCd11Suffix)) {
                continue;
            }
            cd11check::addPacket(m_index, packet->getPktBuf(), packet->getNbytes(), packet->getPktid());
        }
    }

    // The bytes an indexed entry stands for, read again: the body of a readable packet, the
    // whole of an unreadable one. Nothing when they cannot be read any more.
    std::optional<std::string> bytes(const cd11check::FrameEntry& entry) {
        try {
            auto packet = m_connection->get(entry.pktid);
            if (!entry.readable) {
                return std::string(packet->getPktBuf(), static_cast<std::size_t>(packet->getNbytes()));
            }
            std::string_view body;
            int64_t seq = 0;
            if (cd11check::frameOfPacket(packet->getPktBuf(), packet->getNbytes(), body, seq)) {
                return std::string(body);
            }
        } catch (const QelException&) {
            // pushed out meanwhile
        }
        return std::nullopt;
    }

    const cd11check::FrameIndex& index() const { return m_index; }

private:
    std::shared_ptr<QelLumoConnection> m_connection;
    cd11check::FrameIndex m_index;
};

int run(const Options& o) {
    if (!o.match.empty()) {
        try {
            std::regex check(o.match, std::regex::ECMAScript);
        } catch (const std::regex_error& e) {
            throw UsageError("--match '" + o.match + "' is not a regular expression: " + e.what());
        }
    }
    LumoFrames a(o.lumos[0], o.match);
    LumoFrames b(o.lumos[1], o.match);
    a.load();
    b.load();
    auto sameBytes = [&](const cd11check::FrameEntry& ea, const cd11check::FrameEntry& eb) {
        std::optional<std::string> bytesA = a.bytes(ea);
        std::optional<std::string> bytesB = b.bytes(eb);
        if (!bytesA || !bytesB) return cd11check::Bytes::Gone;
        return cd11check::sameIf(*bytesA == *bytesB);
    };
    cd11check::Comparison c = cd11check::compare(a.index(), b.index(), sameBytes);
    std::printf("%s\n", cd11check::summaryLine(c).c_str());
    if (c.missing > 0) {
        std::printf("missing: %s\n", cd11check::runsText(c.missingNumbers, o.runs).c_str());
    }
    if (c.differing > 0) {
        std::printf("differing: %s\n", cd11check::runsText(c.differingNumbers, o.runs).c_str());
    }
    if (c.unreadableMissing > 0) {
        std::printf("unreadable missing: ids of A %s\n", cd11check::runsText(c.unreadableMissingIds, o.runs).c_str());
    }
    if (!c.pushedOutNumbers.empty()) {
        std::printf("pushed out: %s\n", cd11check::runsText(c.pushedOutNumbers, o.runs).c_str());
    }
    if (a.index().unreadable > 0 || b.index().unreadable > 0) {
        std::fprintf(stderr, "cd11check: CD11 packets without a readable Data-frame body: A %ld, B %ld\n",
                     a.index().unreadable, b.index().unreadable);
    }
    if (a.index().frames == 0 && a.index().unreadable == 0) {
        std::fflush(stdout);  // the reason after the summary line
        std::fprintf(stderr, "cd11check: nothing matched: A holds no CD11 packet%s%s%s, so nothing was compared\n",
                     o.match.empty() ? "" : " whose source name matches '", o.match.c_str(),
                     o.match.empty() ? "" : "'");
        return kExitDifferent;
    }
    return (c.missing == 0 && c.differing == 0 && c.unreadableMissing == 0) ? kExitSame : kExitDifferent;
}

}  // namespace

int main(int argc, char** argv) {
    Program_Name = "cd11check";
    if (keld::asksForHelp(argc, argv)) return keld::showUsage(kUsage);
    try {
        return run(parseOptions(argc, argv));
    } catch (const UsageError& e) {
        return keld::refuseUsage("cd11check", e.what(), kUsage);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cd11check: %s\n", e.what());
        return kExitTrouble;
    }
}
