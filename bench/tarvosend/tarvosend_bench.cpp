// tarvosend figures: frames per second from a lumo of 10,000 packets to the real receiver
// and to a scripted consumer, the time to fill 1,000 gaps that a consumer reports, and the
// time from SIGTERM to exit in three states. Prints one line per figure.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qel/exception.h"
#include "qel/lumo.h"
#include "qel/lumo_positions.h"
#include "tvs_test_util.h"

namespace {

using tvstest::FakeConsumer;
using tvstest::Process;

constexpr long kStart = 1700000000;
constexpr int64_t kBase = kStart / 10;
constexpr int kDefaultFrames = 10000;
constexpr int kGaps = 1000;
constexpr double kHang = 600.0;
constexpr double kReapSeconds = 1.0;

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

    void toReceiver();
    void toConsumerAndGapFill();
    void stopLatencies();

private:
    std::string a() const { return m_dir.sub("A"); }
    std::string sub(const std::string& name) const { return m_dir.sub(name); }
    std::unique_ptr<Process> startSend(const std::string& consumer, const std::string& log) {
        return std::make_unique<Process>(std::vector<std::string>{TARVOSEND_BIN, "-p", sub("send"), a(), consumer},
                                         sub(log));
    }
    double stopTime(Process& process) {
        double begin = now();
        process.signal(SIGTERM);
        if (process.wait(kHang) != 0) fail("tarvosend did not stop with status 0");
        return now() - begin;
    }

    tvstest::TempDir m_dir;
    int m_frames;
};

// The real receiver writing lumo B; B is read here as the packets arrive.
void Bench::toReceiver() {
    std::string b = sub("B");
    run({LUMO_BIN, "create", b, "--size", "1G"}, sub("lumo.log"));
    unsigned short port = tvstest::freePorts(3);
    Process take({TARVOTAKE_BIN, "-p", sub("take"), "-P", str(port), "-R", str(port + 1), b}, sub("take.log"));
    lumo::PositionBook::instance().resetForTests();
    auto reader = QelLumoTag::getQelLumoTag("", b, false)->openPersist("read");

    double begin = now();
    auto send = startSend("localhost:" + str(port), "send.log");
    double first = 0;
    double last = 0;
    for (int count = 0; count < m_frames;) {
        try {
            reader->reap_timeout(kReapSeconds);
        } catch (const QelTimeoutException&) {
            if (now() - begin > kHang) fail("the receiver's lumo stopped growing at " + str(count) + " packets");
            continue;
        }
        last = now();
        if (count++ == 0) first = last;
    }
    std::printf("to tarvotake: %d frames in %.3f s from start: %.0f frames/s (%.0f frames/s after the first)\n",
                m_frames, last - begin, m_frames / (last - begin), (m_frames - 1) / (last - first));
    reader->close();
    stopTime(*send);
    take.signal(SIGTERM);
    take.wait(kHang);
}

// A scripted consumer takes every frame, then reports kGaps missing numbers (every tenth
// one, as single-number gaps) and waits for them to come again.
void Bench::toConsumerAndGapFill() {
    FakeConsumer consumer;
    double begin = now();
    auto send = startSend("localhost:" + str(consumer.port()), "send-consumer.log");
    if (!tvstest::waitUntil([&] { return consumer.dataCount() >= static_cast<size_t>(m_frames); }, kHang))
        fail("the consumer got only " + str(static_cast<long>(consumer.dataCount())) + " frames");
    double delivered = now() - begin;
    std::printf("to a consumer: %d frames in %.3f s from start: %.0f frames/s\n", m_frames, delivered,
                m_frames / delivered);

    std::vector<gap> gaps;
    int step = std::max(1, m_frames / kGaps);
    for (int i = 0; i < kGaps && i * step < m_frames; ++i) gaps.push_back({kBase + i * step, kBase + i * step + 1});
    size_t before = consumer.dataCount();
    double sentAt = now();
    if (!consumer.sendAckNack(gaps)) fail("the AckNack could not be sent");
    if (!tvstest::waitUntil([&] { return consumer.dataCount() >= before + gaps.size(); }, kHang))
        fail("the gaps were not filled");
    std::printf("gap fill: %zu reported gaps filled %.3f s after the AckNack was sent (target: within 10 s)\n",
                gaps.size(), now() - sentAt);
    std::printf("stop latency, consumer connected: %.3f s\n", stopTime(*send));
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
    bench.toReceiver();
    bench.toConsumerAndGapFill();
    bench.stopLatencies();
    return 0;
}
