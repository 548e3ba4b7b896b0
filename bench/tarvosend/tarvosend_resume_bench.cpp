// What tarvosend's resumption after a reconnection costs, beside another tarvosend (today's
// release, --against) measured in the same run, the two taking turns round after round:
//   - per frame: frames per second to a scripted consumer from a lumo of N packets, with
//     -S (the state file that carries what is not yet acknowledged);
//   - per reconnection: the consumer acknowledges all but the last U frames, its connection
//     ends, new packets arrive; the frames of the connection after it that had been sent
//     before (re-sent), beside U, what may really be missing; and the time from the end of
//     the connection to the first new frame.
// Without --against this build is measured beside itself. Prints one line per figure and the
// medians as RATIO lines.
//
//   tarvosend_resume_bench [--against TARVOSEND] [--rounds R] [--frames N]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lumo/lumo_positions.h"
#include "tvs_test_util.h"

namespace {

using tvstest::FakeConsumer;
using tvstest::Process;

constexpr long kStart = 1700000000;
constexpr int64_t kBase = kStart / 10;
constexpr int kDefaultFrames = 100000;
constexpr int kDefaultRounds = 5;
constexpr int kUnacknowledged = 1000;  // U: frames the consumer has not acknowledged at the cut
constexpr int kNewFrames = 500;        // packets put after the cut
constexpr double kHang = 300.0;
// The least share of the other tarvosend's rate per frame allowed.
constexpr double kPerFrameLimit = 0.90;
// How much later than the other tarvosend's the first new frame after a cut may come.
constexpr double kFirstNewSlackSec = 0.25;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "tarvosend_resume_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string str(long value) { return std::to_string(value); }

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void run(const std::vector<std::string>& argv, const std::string& log) {
    std::string out;
    if (tvstest::runToEnd(argv, log, out, kHang) != 0) fail(argv[0] + " failed: " + out);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures {
    double framesPerSecond = 0;
    double resent = 0;
    double firstNewSeconds = 0;
};

class Bench {
public:
    explicit Bench(int frames) : m_frames(frames) {
        tvstest::writeFile(m_dir.sub("send.pf"), "station ABC\ntime_intervals_sec &Arr{\n internal_timeout 1.0\n}\n");
    }

    // One transfer and one reconnection with the tarvosend program.
    Figures measure(const std::string& program, const std::string& name) {
        const std::string a = m_dir.sub("A-" + name);
        run({LUMO_BIN, "create", a, "--size", "1G"}, m_dir.sub("lumo.log"));
        generate(a, 0, m_frames);
        lumo::PositionBook::instance().resetForTests();
        FakeConsumer consumer(FakeConsumer::Mode::Measure);
        Process send({program, "-p", m_dir.sub("send"), "-S", m_dir.sub(name + ".state"), a,
                      "localhost:" + str(consumer.port())},
                     m_dir.sub("send-" + name + ".log"));
        if (!tvstest::waitUntil([&] { return consumer.dataCount() >= static_cast<size_t>(m_frames); }, kHang))
            fail(name + ": the consumer got only " + str(static_cast<long>(consumer.dataCount())) + " frames");
        std::vector<FakeConsumer::Received> first = consumer.data();
        Figures figures;
        figures.framesPerSecond = (first.size() - 1) / seconds(first.back().arrived - first.front().arrived);

        // All but the last U frames acknowledged, then the connection ends and new packets come.
        if (!consumer.acknowledge(kBase, kBase + m_frames - 1 - kUnacknowledged))
            fail(name + ": the AckNack could not be sent");
        tvstest::waitUntil([] { return false; }, 2.0);  // taken, and a state file saved after it
        const size_t before = consumer.dataCount();
        auto cut = std::chrono::steady_clock::now();
        if (!consumer.dropConnection()) fail(name + ": no connection to end");
        generate(a, m_frames, kNewFrames);
        const int64_t newest = kBase + m_frames + kNewFrames - 1;
        auto all = [&] {
            std::vector<FakeConsumer::Received> data = consumer.data();
            return std::any_of(data.begin() + static_cast<long>(before), data.end(),
                               [&](const FakeConsumer::Received& r) { return r.sequence == newest; });
        };
        if (!tvstest::waitUntil(all, kHang)) fail(name + ": the new frames did not come after the reconnection");
        std::vector<FakeConsumer::Received> data = consumer.data();
        bool seenNew = false;
        for (size_t i = before; i < data.size(); ++i) {
            if (data[i].sequence < kBase + m_frames) {
                ++figures.resent;
            } else if (!seenNew) {
                seenNew = true;
                figures.firstNewSeconds = seconds(data[i].arrived - cut);
            }
        }
        send.signal(SIGTERM);
        if (send.wait(kHang) != 0) fail(name + ": tarvosend did not stop with status 0");
        std::printf(
            "%-8s %8.0f frames/s; after the cut: %5.0f frames re-sent (%d unacknowledged), first new frame "
            "%.3f s after it\n",
            name.c_str(), figures.framesPerSecond, figures.resent, kUnacknowledged, figures.firstNewSeconds);
        std::fflush(stdout);
        std::error_code ignored;
        std::filesystem::remove_all(a, ignored);
        return figures;
    }

private:
    void generate(const std::string& lumo, int from, int count) {
        run({CD11GEN_BIN, lumo, "--net", "XX", "--sta", "ABC", "--chan", "BHZ,BHN,BHE", "--sps", "40", "--start",
             str(kStart + 10L * from), "--frames", str(count)},
            m_dir.sub("gen.log"));
    }

    tvstest::TempDir m_dir;
    int m_frames;
};

}  // namespace

int main(int argc, char** argv) {
    std::string against;
    int rounds = kDefaultRounds;
    int frames = kDefaultFrames;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) fail("usage: tarvosend_resume_bench [--against TARVOSEND] [--rounds R] [--frames N]");
        if (arg == "--against") against = argv[++i];
        else if (arg == "--rounds") rounds = std::atoi(argv[++i]);
        else if (arg == "--frames") frames = std::atoi(argv[++i]);
        else fail("unknown option " + arg);
    }
    if (rounds < 1 || frames <= kUnacknowledged)
        fail("--rounds must be positive and --frames above " + str(kUnacknowledged));
    if (against.empty()) {
        against = TARVOSEND_BIN;
        std::printf("no --against: this build beside itself\n");
    }
    std::printf("this: %s\nother: %s\n%d frames, %d rounds\n", TARVOSEND_BIN, against.c_str(), frames, rounds);
    Bench bench(frames);
    std::vector<Figures> mine, theirs;
    for (int round = 0; round < rounds; ++round) {
        // The two take turns, each going first in every other round.
        if (round % 2 == 0) {
            mine.push_back(bench.measure(TARVOSEND_BIN, "this-" + str(round)));
            theirs.push_back(bench.measure(against, "other-" + str(round)));
        } else {
            theirs.push_back(bench.measure(against, "other-" + str(round)));
            mine.push_back(bench.measure(TARVOSEND_BIN, "this-" + str(round)));
        }
    }
    auto pick = [](const std::vector<Figures>& v, double Figures::*field) {
        std::vector<double> values;
        for (const Figures& f : v) values.push_back(f.*field);
        return median(values);
    };
    const double rate = pick(mine, &Figures::framesPerSecond);
    const double otherRate = pick(theirs, &Figures::framesPerSecond);
    const double resent = pick(mine, &Figures::resent);
    const double otherResent = pick(theirs, &Figures::resent);
    const double firstNew = pick(mine, &Figures::firstNewSeconds);
    const double otherFirstNew = pick(theirs, &Figures::firstNewSeconds);
    std::printf("per frame (medians): %.0f frames/s beside %.0f (%.2f; least allowed %.2f)\n", rate, otherRate,
                rate / otherRate, kPerFrameLimit);
    std::printf(
        "per reconnection (medians): %.0f frames re-sent beside %.0f (bound: the %d unacknowledged); first "
        "new frame %.3f s after the cut beside %.3f s (limit: %.2f s more)\n",
        resent, otherResent, kUnacknowledged, firstNew, otherFirstNew, kFirstNewSlackSec);
    std::printf("RATIO tarvosend-resume-per-frame %.3f %.2f ratio higher\n", rate / otherRate, kPerFrameLimit);
    std::printf("RATIO tarvosend-resume-resent-per-reconnection %.0f %d frames lower\n", resent, kUnacknowledged);
    std::printf("RATIO tarvosend-resume-first-new-frame %.3f %.3f s lower\n", firstNew,
                otherFirstNew + kFirstNewSlackSec);
    return 0;
}
