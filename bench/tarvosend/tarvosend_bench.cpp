// tarvosend figures: frames per second from a lumo of 60,000 packets to the real receiver
// (with and without -S, in turns, three of each) and to a scripted consumer, each beside loopback TCP carrying
// frames of the same size in the same run, written in 32 KiB batches as tarvosend writes them; the time from an AckNack
// reporting 1,000 gaps to the last re-sent frame; and the time from SIGTERM to exit in three states. Prints one line
// per figure.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "loopback_limit.h"
#include "lumo/lumo_positions.h"
#include "qel/exception.h"
#include "qel/lumo.h"
#include "tvs_test_util.h"

namespace {

using tvstest::FakeConsumer;
using tvstest::Process;

constexpr long kStart = 1700000000;
constexpr int64_t kBase = kStart / 10;
constexpr int kDefaultFrames = 150000;
constexpr std::size_t kFrameOverhead = 36 + 16;  // header and unsigned trailer around the payload
constexpr double kGapFillTarget = 0.1;
constexpr double kStopTarget = 0.2;
constexpr int kGaps = 1000;
constexpr double kHang = 600.0;
constexpr double kReapSeconds = 1.0;
constexpr const char* kReceiverLumoSize = "64M";
constexpr int kReceiverRounds = 3;  // transfers to tarvotake, each with and without -S
constexpr long kReceiverLumoBytes = 64L << 20;

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string str(long value) { return std::to_string(value); }

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "tarvosend_bench: %s\n", what.c_str());
    std::exit(1);
}

void run(const std::vector<std::string>& argv, const std::string& log) {
    std::string out;
    if (tvstest::runToEnd(argv, log, out, kHang) != 0) fail(argv[0] + " failed: " + out);
}

class Bench {
public:
    explicit Bench(int frames) : m_frames(frames) {
        run({LUMO_BIN, "create", a(), "--size", "1G"}, sub("lumo.log"));
        run({CD11GEN_BIN, a(), "--net", "XX", "--sta", "ABC", "--chan", "BHZ,BHN,BHE", "--sps", "40", "--start",
             str(kStart), "--frames", str(frames)},
            sub("gen.log"));
        tvstest::writeFile(sub("send.pf"), "station ABC\ntime_intervals_sec &Arr{\n internal_timeout 1.0\n}\n");
        tvstest::writeFile(sub("take.pf"),
                           "max_connections 2\nnetworks &Arr{\n ABC XX\n}\n"
                           "time_intervals_sec &Arr{\n internal_timeout 1.0\n acknack_interval 60\n}\n");
    }

    // Frames per second after the first frame arrived.
    double toReceiver(bool stateFile, int round);
    void toConsumerAndGapFill();
    void stopLatencies();
    // Mean bytes of the frames sent (known once the consumer took them).
    std::size_t frameBytes() const { return m_frameBytes; }

private:
    std::string a() const { return m_dir.sub("A"); }
    std::string sub(const std::string& name) const { return m_dir.sub(name); }
    std::unique_ptr<Process> startSend(const std::string& consumer, const std::string& log, bool stateFile = false) {
        std::vector<std::string> argv{TARVOSEND_BIN, "-p", sub("send")};
        if (stateFile) argv.insert(argv.end(), {"-S", sub(log + ".state")});
        argv.insert(argv.end(), {a(), consumer});
        return std::make_unique<Process>(argv, sub(log));
    }
    double stopTime(Process& process) {
        double begin = now();
        process.signal(SIGTERM);
        if (process.wait(kHang) != 0) fail("tarvosend did not stop with status 0");
        return now() - begin;
    }

    tvstest::TempDir m_dir;
    int m_frames;
    std::size_t m_frameBytes = 2048;
};

// The real receiver writing lumo B; B is read here as the packets arrive. B is small, and the
// rate is counted only once it has wrapped: the first pass over a fresh lumo has the kernel
// find and zero a page for every 4 KiB written, which is start-up, not the steady state.
double Bench::toReceiver(bool stateFile, int round) {
    const std::string name = std::string(stateFile ? "B-S" : "B") + "-" + str(round);
    std::string b = sub(name);
    run({LUMO_BIN, "create", b, "--size", kReceiverLumoSize}, sub("lumo.log"));
    const int wrapped = static_cast<int>(std::min<long>(
        m_frames / 2, 2 * kReceiverLumoBytes / static_cast<long>(std::max<std::size_t>(1, m_frameBytes))));
    unsigned short port = tvstest::freePorts(3);
    Process take({TARVOTAKE_BIN, "-p", sub("take"), "-P", str(port), "-R", str(port + 1), b}, sub("take.log"));
    lumo::PositionBook::instance().resetForTests();
    auto reader = QelLumoTag::getQelLumoTag("", b, false)->openPersist("read");

    double begin = now();
    auto send = startSend("localhost:" + str(port), "send-" + name + ".log", stateFile);
    double steady = 0;
    double last = 0;
    for (int count = 0; count < m_frames;) {
        try {
            reader->reap_timeout(kReapSeconds);
        } catch (const QelTimeoutException&) {
            if (now() - begin > kHang) fail("the receiver's lumo stopped growing at " + str(count) + " packets");
            continue;
        }
        last = now();
        if (count++ == wrapped) steady = last;
    }
    double rate = (m_frames - 1 - wrapped) / (last - steady);
    std::printf(
        "to tarvotake%s: %d frames in %.3f s from start: %.0f frames/s (%.0f frames/s once its %s lumo wrapped)\n",
        stateFile ? " with -S" : "", m_frames, last - begin, m_frames / (last - begin), rate, kReceiverLumoSize);
    reader->close();
    stopTime(*send);
    take.signal(SIGTERM);
    take.wait(kHang);
    return rate;
}

// A scripted consumer takes every frame, then reports kGaps missing numbers (every tenth
// one, as single-number gaps) and waits for them to come again.
void Bench::toConsumerAndGapFill() {
    FakeConsumer consumer(FakeConsumer::Mode::Measure);
    double begin = now();
    auto send = startSend("localhost:" + str(consumer.port()), "send-consumer.log");
    if (!tvstest::waitUntil([&] { return consumer.dataCount() >= static_cast<size_t>(m_frames); }, kHang))
        fail("the consumer got only " + str(static_cast<long>(consumer.dataCount())) + " frames");
    double delivered = now() - begin;
    std::vector<FakeConsumer::Received> frames = consumer.data();
    std::size_t bytes = 0;
    for (const auto& f : frames) bytes += f.bodyBytes + kFrameOverhead;
    m_frameBytes = bytes / std::max<std::size_t>(1, frames.size());
    double rate =
        (frames.size() - 1) / std::chrono::duration<double>(frames.back().arrived - frames.front().arrived).count();
    double limit = benchlimit::loopbackFramesPerSecond(m_frameBytes, m_frames);
    std::printf(
        "to a consumer: %d frames in %.3f s from start: %.0f frames/s (%.0f after the first); "
        "batched loopback TCP, %zu-byte frames: %.0f frames/s, ratio %.2f\n",
        m_frames, delivered, m_frames / delivered, rate, m_frameBytes, limit, rate / limit);
    std::printf("RATIO tarvosend-to-consumer %.0f %.0f frames/s higher\n", rate, limit);

    std::vector<gap> gaps;
    int step = std::max(1, m_frames / kGaps);
    for (int i = 0; i < kGaps && i * step < m_frames; ++i) gaps.push_back({kBase + i * step, kBase + i * step + 1});
    size_t before = consumer.dataCount();
    if (!consumer.sendAckNack(gaps)) fail("the AckNack could not be sent");
    auto sentAt = std::chrono::steady_clock::now();  // on loopback it arrives within microseconds
    if (!tvstest::waitUntil([&] { return consumer.dataCount() >= before + gaps.size(); }, kHang))
        fail("the gaps were not filled");
    frames = consumer.data();
    double fill = std::chrono::duration<double>(frames[before + gaps.size() - 1].arrived - sentAt).count();
    std::printf("gap fill: %zu reported gaps filled, last one %.3f s after the AckNack (target: within %.1f s)\n",
                gaps.size(), fill, kGapFillTarget);
    std::printf("RATIO tarvosend-gap-fill-1000 %.4f %.4f s lower\n", fill, kGapFillTarget);
    double stop = stopTime(*send);
    std::printf("stop latency, consumer connected: %.3f s (target: within %.1f s)\n", stop, kStopTarget);
    std::printf("RATIO tarvosend-stop-connected %.4f %.4f s lower\n", stop, kStopTarget);
}

// From SIGTERM to exit while no consumer can be reached.
void Bench::stopLatencies() {
    auto waitForLog = [&](const std::string& log, const std::string& line) {
        if (!tvstest::waitUntil([&] { return tvstest::readFile(sub(log)).find(line) != std::string::npos; }, kHang))
            fail("no '" + line + "' in " + log);
    };
    {
        auto send = startSend("localhost:" + str(tvstest::freePorts(1)), "send-refused.log");
        waitForLog("send-refused.log", "Error connecting to data consumer");
        std::printf("stop latency, connection refused: %.3f s\n", stopTime(*send));
    }
    {
        tvstest::FullBacklog backlog;
        auto send = startSend("localhost:" + str(backlog.port()), "send-hanging.log");
        waitForLog("send-hanging.log", "tarvosend startup");
        tvstest::waitUntil([] { return false; }, 1.0);  // the connect is under way
        std::printf("stop latency, connect hanging on a full backlog: %.3f s\n", stopTime(*send));
    }
}

}  // namespace

// Returns 0 after printing the figures; 1 when a step fails.
int main(int argc, char** argv) {
    int frames = argc > 1 ? std::atoi(argv[1]) : kDefaultFrames;
    if (frames < 1) fail("the number of frames must be positive");
    Bench bench(frames);
    bench.toConsumerAndGapFill();
    // The transfers with and without -S take turns, so that both meet the machine in the
    // same states; the median of each is compared.
    std::vector<double> plains, withSs;
    for (int round = 0; round < kReceiverRounds; ++round) {
        plains.push_back(bench.toReceiver(false, round));
        withSs.push_back(bench.toReceiver(true, round));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    double plain = median(plains);
    double withS = median(withSs);
    double limit = benchlimit::loopbackFramesPerSecond(bench.frameBytes(), frames);
    std::printf(
        "to tarvotake (medians of %d): %.0f frames/s, with -S %.0f (%.2f of without); batched loopback TCP, %zu-byte "
        "frames: "
        "%.0f frames/s, ratio %.2f\n",
        kReceiverRounds, plain, withS, withS / plain, bench.frameBytes(), limit, plain / limit);
    std::printf("RATIO tarvosend-to-tarvotake %.0f %.0f frames/s higher\n", plain, limit);
    std::printf("RATIO tarvosend-S-vs-without %.0f %.0f frames/s higher\n", withS, plain);
    bench.stopLatencies();
    return 0;
}
