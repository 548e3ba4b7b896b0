// The receive path at a trickle makes no heap allocation that a frame does not need: a
// Data frame read from a connection and put into a lumo costs its frame, its payload and
// its lumo packet, and nothing for log lines that are not logged or for looks at names and
// files. Counted by replacing the program's operator new, on the test's thread only.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "lumo/lumo_positions.h"
#include "lumo/lumo_store.h"
#include "process_harness.h"
#include "qel/lumo.h"
#include "wexel_test_util.h"

namespace {

thread_local bool t_counting = false;
thread_local long t_allocations = 0;

void* allocate(std::size_t n) {
    if (t_counting) ++t_allocations;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace wexeltest;

// Allocations made on this thread while it lives.
class Counted {
public:
    Counted() : m_before(t_allocations) { t_counting = true; }
    ~Counted() { t_counting = false; }
    long count() const { return t_allocations - m_before; }

private:
    long m_before;
};

constexpr long kFrameAllocations = 2;   // the frame (with its control block) and its payload
constexpr long kPacketAllocations = 2;  // the packet's bytes and the packet (with its control block)

TEST(SteadyReceive, ADataFrameCostsOnlyItsOwnAllocations) {
    testConfig().params().set("statefile", "");
    lumo::PositionBook::instance().resetForTests();
    testharness::TempDir temp("steady_alloc.");
    const std::string dir = temp.file("lumo");
    lumo::CreateOptions options;
    options.capacity = 4 << 20;
    options.maxPacket = 64 * 1024;
    lumo::Store::create(dir, options);
    std::shared_ptr<QelLumoConnection> lumo = QelLumoTag::getQelLumoTag("datalumo", dir, false)->openPersist("write");

    Loopback loop;
    CD11ConnectedSocket client(kLoopback, loop.port(), 1.0);
    loop.accept();
    ASSERT_TRUE(loop.server);
    std::vector<std::shared_ptr<CD11Frame>> frames;
    for (const auto& file : fixtureFiles())
        if (file.parent_path().filename() == "BOSA-3min") frames.push_back(frameFromBytes(readFile(file.string())));
    ASSERT_FALSE(frames.empty());

    // The first round warms what is kept for later frames (buffers, the channel records,
    // the connection's frame-set names); the second is the steady state.
    for (int round = 0; round < 2; ++round) {
        for (const auto& sent : frames) {
            client.sendCD11Frame(sent);
            long frameCost = 0;
            long packetCost = 0;
            {
                Counted counted;
                std::shared_ptr<CD11Frame> frame = loop.server->recvCD11Frame();
                frameCost = counted.count();
                std::shared_ptr<QelLumoPacket> packet = frame->dataPayload()->lumoPacket("IM", "BOSA");
                lumo->put(packet);
                packetCost = counted.count() - frameCost;
            }
            if (round == 0) continue;
            EXPECT_EQ(frameCost, kFrameAllocations) << "reading frame " << sent->header()->sequenceNumber();
            EXPECT_EQ(packetCost, kPacketAllocations) << "putting frame " << sent->header()->sequenceNumber();
        }
    }
    lumo->close();
}

}  // namespace
