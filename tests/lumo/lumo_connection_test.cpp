// The framework's lumo connections within one process: reading, filters, positioning,
// refusals, eviction, persistence of read positions and removal of the lumo.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "keld/process.h"
#include "lumo/lumo_positions.h"
#include "lumo/lumo_store.h"
#include "lumo_test_util.h"
#include "qel/exception.h"
#include "qel/lumo.h"
#include "test_config.h"

namespace {

using lumotest::makePacket;
using lumotest::TempDir;
using Connection = std::shared_ptr<QelLumoConnection>;

constexpr double kHang = 30.0;  // generous limit for waits that should end at once

// A caught-up reader's wait in a thread of its own: "packet", "eof" when the wait ends with
// the end of its lumo, or the text of any other failure.
std::future<std::string> waitInTheBackground(const Connection& waiting) {
    return std::async(std::launch::async, [waiting] {
        try {
            waiting->reap_timeout(kHang);
            return std::string("packet");
        } catch (const QelEOFException&) {
            return std::string("eof");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    });
}

class LumoConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        testConfig().params().set("statefile", "");
        lumo::PositionBook::instance().resetForTests();
        lumo::CreateOptions o;
        o.capacity = 1 << 20;
        o.maxPacket = 8192;
        create(o);
    }

    void create(const lumo::CreateOptions& o) {
        std::filesystem::remove_all(m_lumo);
        lumo::Store::create(m_lumo, o);
        m_tag = QelLumoTag::getQelLumoTag("datalumo", m_lumo, false);
    }

    Connection writer() { return m_tag->openPersist("write"); }
    Connection reader() { return m_tag->openPersist("read"); }

    // Puts packets with these source names and times; seq is the position in the list.
    void putAll(const std::vector<std::pair<std::string, double>>& packets, std::size_t size = 64) {
        auto w = writer();
        for (std::size_t i = 0; i < packets.size(); ++i) {
            w->put(makePacket(packets[i].first, packets[i].second, i, size));
        }
    }

    // Every packet a poll can reap now, as seqs.
    static std::vector<int64_t> drain(QelLumoConnection& c) {
        std::vector<int64_t> seqs;
        for (;;) {
            try {
                auto p = c.reap_timeout(0);
                seqs.push_back(lumotest::checkPayload(p->getPktBuf(), static_cast<std::size_t>(p->getNbytes())));
            } catch (const QelTimeoutException&) {
                return seqs;
            }
        }
    }

    TempDir m_dir;
    std::string m_lumo = m_dir.sub("ring");
    std::shared_ptr<QelLumoTag> m_tag;
};

TEST_F(LumoConnectionTest, ReadersGetEveryPacketOnceInIdOrder) {
    auto w = writer();
    auto r = reader();
    std::vector<char> bytes = lumotest::payload(0, 300);
    auto sent = std::make_shared<QelLumoPacket>("sender", 0, "IM_ABC/CD11", 1559841960.5, bytes.data(), 300);
    EXPECT_EQ(w->put(sent), 0);
    EXPECT_EQ(w->put(makePacket("IM_DEF/CD11", 2.0, 1, 40)), 1);

    auto got = r->reap_timeout(kHang);
    EXPECT_EQ(got->getPktid(), 0);
    EXPECT_EQ(got->getSrcname(), "IM_ABC/CD11");
    EXPECT_EQ(got->getSrcProgram(), "sender");
    EXPECT_DOUBLE_EQ(got->getTime(), 1559841960.5);
    ASSERT_EQ(got->getNbytes(), 300);
    EXPECT_EQ(std::vector<char>(got->getPktBuf(), got->getPktBuf() + 300), bytes);
    EXPECT_EQ(r->reap_timeout(kHang)->getPktid(), 1);
    EXPECT_THROW(r->reap_timeout(0), QelTimeoutException);
    EXPECT_EQ(r->reap_ready(), nullptr);
    EXPECT_EQ(r->get(0)->getSrcname(), "IM_ABC/CD11");  // get does not move the read position
    EXPECT_THROW(r->reap_timeout(0), QelTimeoutException);

    // reap_ready takes what is there, in order, the same way, and never waits.
    EXPECT_EQ(w->put(makePacket("IM_DEF/CD11", 3.0, 2, 40)), 2);
    EXPECT_EQ(w->put(makePacket("IM_DEF/CD11", 4.0, 3, 40)), 3);
    auto ready = r->reap_ready();
    ASSERT_NE(ready, nullptr);
    EXPECT_EQ(ready->getPktid(), 2);
    EXPECT_DOUBLE_EQ(ready->getTime(), 3.0);
    EXPECT_EQ(r->reap_timeout(kHang)->getPktid(), 3);
    EXPECT_EQ(r->reap_ready(), nullptr);
    EXPECT_THROW(w->reap_ready(), QelException);  // a write connection
}

TEST_F(LumoConnectionTest, FiltersMatchTheWholeSourceName) {
    putAll({{"AA_ONE/CD11", 1}, {"BB_TWO/CD11", 2}, {"AA_THREE/RAW", 3}, {"XAA_FOUR/CD11", 4}});
    struct Case {
        const char* select;
        const char* reject;
        std::vector<int64_t> seqs;
    };
    const Case cases[] = {
        {"", "", {0, 1, 2, 3}},      {"AA.*", "", {0, 2}},
        {".*/CD11", "BB.*", {0, 3}}, {"AA", "", {}},  // anchored: a part of the name is no match
        {"", ".*RAW", {0, 1, 3}},
    };
    for (const Case& c : cases) {
        lumo::PositionBook::instance().resetForTests();
        auto r = reader();
        r->select(c.select);
        r->reject(c.reject);
        EXPECT_EQ(drain(*r), c.seqs) << "select '" << c.select << "' reject '" << c.reject << "'";
    }
}

TEST_F(LumoConnectionTest, InvalidExpressionsNameThemselves) {
    auto r = reader();
    for (const std::string bad : {"(", "[a-", "*x", "a{2,1}"}) {
        for (int which = 0; which < 2; ++which) {
            try {
                which == 0 ? r->select(bad) : r->reject(bad);
                ADD_FAILURE() << "accepted '" << bad << "'";
            } catch (const QelException& e) {
                EXPECT_NE(std::string(e.what()).find("'" + bad + "'"), std::string::npos) << e.what();
            }
        }
    }
}

TEST_F(LumoConnectionTest, PutRefusesPacketsTheLumoCannotTake) {
    auto w = writer();
    auto r = reader();
    std::vector<char> big(8193);
    struct Case {
        const char* name;
        std::shared_ptr<QelLumoPacket> packet;
        Connection connection;
    };
    const Case cases[] = {
        {"larger than the largest packet", std::make_shared<QelLumoPacket>("p", 0, "S", 1, big.data(), 8193), w},
        {"source name of 64 characters", makePacket(std::string(64, 'N'), 1, 0, 20), w},
        {"empty source name", makePacket("", 1, 0, 20), w},
        {"control character in the name", makePacket("A\nB", 1, 0, 20), w},
        {"time not a number", makePacket("S", std::nan(""), 0, 20), w},
        {"no packet", nullptr, w},
        {"read connection", makePacket("S", 1, 0, 20), r},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(c.connection->put(c.packet), QelException) << c.name;
    }
    EXPECT_THROW(w->reap_timeout(0), QelException);
    EXPECT_THROW(w->after(0), QelException);
    // The largest packet and the longest name still go in.
    EXPECT_EQ(w->put(std::make_shared<QelLumoPacket>("p", 0, std::string(63, 'N'), 1, big.data(), 8192)), 0);
    EXPECT_EQ(r->reap_timeout(kHang)->getNbytes(), 8192);
}

// A run of puts writes its packets in order, and stops, without throwing, at the first one
// that put would refuse, which put then reports.
TEST_F(LumoConnectionTest, RunsOfPutsStopAtThePacketPutWouldRefuse) {
    auto w = writer();
    auto r = reader();
    std::vector<char> big(8193);
    const std::pair<const char*, std::shared_ptr<QelLumoPacket>> refused[] = {
        {"larger than the largest packet", std::make_shared<QelLumoPacket>("p", 0, "S", 1, big.data(), 8193)},
        {"empty source name", makePacket("", 1, 0, 20)},
        {"time not a number", makePacket("S", std::nan(""), 0, 20)},
        {"no packet", nullptr},
    };
    int64_t seq = 0;
    for (const auto& [name, bad] : refused) {
        const uint64_t first = static_cast<uint64_t>(seq);
        std::vector<std::shared_ptr<QelLumoPacket>> run{
            makePacket("S", 1, first, 20), makePacket("S", 1, first + 1, 20), bad, makePacket("S", 1, first + 3, 20)};
        EXPECT_EQ(w->putRun(run, 0), 2u) << name;
        EXPECT_THROW(w->put(bad), QelException) << name;
        EXPECT_EQ(w->putRun(run, 3), 1u) << name;
        EXPECT_EQ(drain(*r), (std::vector<int64_t>{seq, seq + 1, seq + 3})) << name;
        seq += 4;
    }
    // A run longer than one hold of the writers' lock; a packet that names no program is
    // put under the name that put gives it.
    std::vector<char> one = lumotest::payload(0, 20);
    w->put(std::make_shared<QelLumoPacket>("", 0, "S", 1, one.data(), 20));
    const std::string programOfPut = r->reap_timeout(0)->getSrcProgram();
    std::vector<std::shared_ptr<QelLumoPacket>> many;
    std::vector<int64_t> expected;
    for (int i = 0; i < 300; ++i) {
        std::vector<char> bytes = lumotest::payload(static_cast<uint64_t>(seq + i), 100 + static_cast<std::size_t>(i));
        many.push_back(std::make_shared<QelLumoPacket>(i % 2 == 0 ? "" : "other", 0, "S", i, bytes.data(),
                                                       static_cast<int>(bytes.size())));
        expected.push_back(seq + i);
    }
    EXPECT_EQ(w->putRun(many, 0), many.size());
    EXPECT_EQ(r->reap_timeout(0)->getSrcProgram(), programOfPut);
    EXPECT_EQ(r->reap_timeout(0)->getSrcProgram(), "other");
    expected.erase(expected.begin(), expected.begin() + 2);
    EXPECT_EQ(drain(*r), expected);
    // A read connection, a closed one and an empty run write nothing.
    EXPECT_EQ(r->putRun(many, 0), 0u);
    EXPECT_EQ(w->putRun(many, many.size()), 0u);
    w->close();
    EXPECT_EQ(w->putRun(many, 0), 0u);
}

// A packet that names no program is put under the configured program name, as it is when
// the put happens, in runs as in single puts.
TEST_F(LumoConnectionTest, PacketsWithoutProgramTakeTheProgramNameOfTheMoment) {
    auto w = writer();
    auto r = reader();
    std::vector<char> bytes = lumotest::payload(0, 20);
    auto unnamed = std::make_shared<QelLumoPacket>("", 0, "S", 1, bytes.data(), 20);
    for (const char* name : {"first_name", "second_name", "first_name"}) {
        testConfig().params().set("program_name", name);
        w->put(unnamed);
        EXPECT_EQ(w->putRun({unnamed}, 0), 1u);
        EXPECT_EQ(r->reap_timeout(0)->getSrcProgram(), name);
        EXPECT_EQ(r->reap_timeout(0)->getSrcProgram(), name);
    }
    testConfig().params().set("program_name", "");
}

TEST_F(LumoConnectionTest, SlowReaderIsToldWhatItLostAndGoesOnAtTheOldest) {
    lumo::CreateOptions o;
    o.capacity = 64 * 1024;
    o.maxPacket = 4096;
    create(o);
    auto w = writer();
    auto r = reader();
    for (uint64_t seq = 0; seq < 5; ++seq) {
        w->put(makePacket("S", static_cast<double>(seq), seq, 1000));
    }
    EXPECT_EQ(drain(*r).size(), 5u);
    w->put(makePacket("S", 5, 5, 1000));
    EXPECT_EQ(r->reap_timeout(kHang)->getPktid(), 5);  // reader at 6 from here on
    for (uint64_t seq = 6; seq < 400; ++seq) {
        w->put(makePacket("S", static_cast<double>(seq), seq, 1000));
    }
    auto store = lumo::Store::open(m_lumo);
    int64_t oldest = store->window().oldest;
    ASSERT_GT(oldest, 6);

    lumotest::LogCapture log;
    std::vector<int64_t> seqs = drain(*r);
    EXPECT_TRUE(log.contains(std::to_string(oldest - 6) + " packets lost"))
        << (log.lines().empty() ? "" : log.lines()[0]);
    ASSERT_FALSE(seqs.empty());
    EXPECT_EQ(seqs.front(), oldest);
    EXPECT_EQ(seqs.back(), 399);
    EXPECT_EQ(static_cast<int64_t>(seqs.size()), 400 - oldest);

    try {
        r->get(3);
        FAIL() << "got an evicted packet";
    } catch (const QelException& e) {
        EXPECT_NE(std::string(e.what()).find("evicted"), std::string::npos) << e.what();
    }
    EXPECT_THROW(r->get(400), QelException);
    EXPECT_THROW(r->get(-1), QelException);
}

TEST_F(LumoConnectionTest, IdsWrapFromTheLargestIntToZero) {
    lumo::CreateOptions o;
    o.capacity = 1 << 20;
    o.maxPacket = 8192;
    o.firstId = (int64_t{1} << 31) - 2;
    create(o);
    const int top = std::numeric_limits<int>::max();
    auto w = writer();
    std::vector<int> ids;
    for (uint64_t seq = 0; seq < 4; ++seq) {
        ids.push_back(w->put(makePacket("S", 10.0 * static_cast<double>(seq), seq, 50)));
    }
    EXPECT_EQ(ids, (std::vector<int>{top - 1, top, 0, 1}));
    auto r = reader();
    std::vector<int> reaped;
    for (int i = 0; i < 4; ++i) {
        reaped.push_back(r->reap_timeout(kHang)->getPktid());
    }
    EXPECT_EQ(reaped, ids);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto p = r->get(ids[i]);
        EXPECT_EQ(lumotest::checkPayload(p->getPktBuf(), static_cast<std::size_t>(p->getNbytes())),
                  static_cast<int64_t>(i));
    }
    EXPECT_EQ(r->after(5.0), top);                // seq 1 at time 10
    EXPECT_EQ(r->after(15.0), 0);                 // seq 2 at time 20
    EXPECT_THROW(r->get(2), QelException);        // not written yet
    EXPECT_THROW(r->get(top - 2), QelException);  // before the first packet
}

// Times not rising with ids, ties, and a source that the filter can leave out.
class LumoPositioningTest : public LumoConnectionTest {
protected:
    void SetUp() override {
        LumoConnectionTest::SetUp();
        putAll({{"A", 10.0}, {"A", 20.0}, {"A", 20.0}, {"B", 15.0}, {"A", 30.0}});
    }
    struct Case {
        const char* name;
        double time;
        const char* select;
        int id;  // -1: none
    };
    void check(const Case& c, bool after) {
        lumo::PositionBook::instance().resetForTests();
        auto r = reader();
        r->select(c.select);
        if (c.id < 0) {
            EXPECT_THROW(after ? r->after(c.time) : r->before(c.time), QelLumoPositioningException) << c.name;
            return;
        }
        EXPECT_EQ(after ? r->after(c.time) : r->before(c.time), c.id) << c.name;
        EXPECT_EQ(r->reap_timeout(kHang)->getPktid(), c.id) << c.name << ": the next reap yields it";
    }
};

TEST_F(LumoPositioningTest, AfterFindsTheSmallestTimeAboveT) {
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"before the first", 5.0, "", 0},       {"exact time of the first", 10.0, "", 3},
        {"between packets", 25.0, "", 4},       {"tie: lowest id", 15.0, "", 1},
        {"exact time, filtered", 10.0, "A", 1}, {"after the last", 30.0, "", -1},
        {"filtered out", 15.0, "B", -1},        {"minus infinity", -inf, "", 0},
        {"not a number", std::nan(""), "", -1},
    };
    for (const Case& c : cases) {
        check(c, true);
    }
}

TEST_F(LumoPositioningTest, BeforeFindsTheGreatestTimeBelowT) {
    const Case cases[] = {
        {"after the last", 100.0, "", 4},
        {"between packets", 25.0, "", 2},  // tie at 20: the highest id, mirror of
                                           // after
        {"exact time", 20.0, "", 3},
        {"filtered", 20.0, "A", 0},
        {"before the first", 10.0, "", -1},
        {"filtered out", 15.0, "B", -1},
    };
    for (const Case& c : cases) {
        check(c, false);
    }
}

TEST_F(LumoConnectionTest, ReopenedReadersResumeByOrderOfOpening) {
    putAll({{"S", 0}, {"S", 1}, {"S", 2}, {"S", 3}, {"S", 4}});
    auto first = reader();
    auto second = reader();
    first->reap_timeout(kHang);
    first->reap_timeout(kHang);
    second->reap_timeout(kHang);
    auto third = reader();  // order 2: nothing saved, starts at the oldest
    EXPECT_EQ(third->reap_timeout(kHang)->getPktid(), 0);
    first->close();
    second->close();
    third->close();
    auto again1 = reader();
    auto again2 = reader();
    EXPECT_EQ(again1->reap_timeout(kHang)->getPktid(), 2);
    EXPECT_EQ(again2->reap_timeout(kHang)->getPktid(), 1);
    // after() moves the saved position too.
    again1->after(0.5);
    again1->close();
    EXPECT_EQ(reader()->reap_timeout(kHang)->getPktid(), 1);
}

TEST_F(LumoConnectionTest, StateFileCarriesPositionsToANewProcess) {
    std::string statefile = m_dir.sub("tarvosend.state");
    testConfig().params().set("statefile", statefile);
    putAll({{"S", 0}, {"S", 1}, {"S", 2}, {"S", 3}});
    {
        auto r = reader();
        r->reap_timeout(kHang);
        r->reap_timeout(kHang);
        r->reap_timeout(kHang);
    }
    EXPECT_FALSE(std::filesystem::exists(statefile + "+"));
    lumo::PositionBook::instance().resetForTests();  // as a restarted program
    EXPECT_EQ(reader()->reap_timeout(kHang)->getPktid(), 3);

    // A position of an earlier lumo at the same path does not apply to a new one.
    lumo::CreateOptions o;
    o.capacity = 1 << 20;
    o.maxPacket = 8192;
    create(o);
    putAll({{"S", 0}});
    lumo::PositionBook::instance().resetForTests();
    EXPECT_EQ(reader()->reap_timeout(kHang)->getPktid(), 0);
    testConfig().params().set("statefile", "");
}

// The next id saved for the only reader in a state file; -1 when there is no file yet.
int64_t savedNext(const std::string& statefile) {
    std::ifstream in(statefile);
    if (!in) {
        return -1;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int skipped = 0;
    auto entries = lumo::parsePositions(text, &skipped);
    return entries.size() == 1 ? entries.begin()->second.next : -2;
}

// With a save interval the file is written at the first change, then at most once per
// interval: held-back positions reach it when the interval has passed (also while no
// packet comes) and whenever the connection closes.
TEST_F(LumoConnectionTest, SaveIntervalHoldsWritesBackUntilItPassesOrTheConnectionCloses) {
    putAll({{"S", 0}, {"S", 1}, {"S", 2}, {"S", 3}});
    std::string held = m_dir.sub("held.state");
    testConfig().params().set("statefile", held);
    testConfig().params().set("statefile_save_interval_sec", 3600.0);
    {
        auto r = reader();
        r->reap_timeout(kHang);
        EXPECT_EQ(savedNext(held), 1);
        r->reap_timeout(kHang);
        r->reap_timeout(kHang);
        r->reap_timeout(kHang);
        EXPECT_THROW(r->reap_timeout(0), QelTimeoutException);
        EXPECT_EQ(savedNext(held), 1);
        r->close();
        EXPECT_EQ(savedNext(held), 4);
    }

    std::string due = m_dir.sub("due.state");
    testConfig().params().set("statefile", due);
    testConfig().params().set("statefile_save_interval_sec", 0.05);
    lumo::PositionBook::instance().resetForTests();
    auto r = reader();
    for (int i = 0; i < 4; ++i) {
        r->reap_timeout(kHang);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(r->reap_ready(), nullptr);  // idle: the held position goes out
    EXPECT_EQ(savedNext(due), 4);
    testConfig().params().set("statefile_save_interval_sec", 0.0);
    testConfig().params().set("statefile", "");
}

// A record whose bytes no longer match its check is skipped with a complaint, and the
// reader goes on with the next packet: with filters (the name is looked at first) and
// without (the packet is read at once).
TEST_F(LumoConnectionTest, DamagedRecordIsSkippedWithAComplaintWithAndWithoutFilters) {
    putAll({{"S", 0}, {"S", 1}, {"S", 2}});
    {
        std::vector<char> wanted = lumotest::payload(1, 64);
        std::fstream ring(m_lumo + "/" + lumo::kRingFileName, std::ios::in | std::ios::out | std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(ring)), std::istreambuf_iterator<char>());
        std::size_t at = text.find(std::string(wanted.begin(), wanted.end()));
        ASSERT_NE(at, std::string::npos);
        ring.seekp(static_cast<std::streamoff>(at + 10));
        ring.put(static_cast<char>(text[at + 10] ^ 0x20));
    }
    for (const char* select : {"", "S"}) {
        SCOPED_TRACE(std::string("select '") + select + "'");
        lumo::PositionBook::instance().resetForTests();
        lumotest::LogCapture log;
        auto r = reader();
        if (*select != '\0') r->select(select);
        EXPECT_EQ(drain(*r), (std::vector<int64_t>{0, 2}));
        EXPECT_TRUE(log.contains("packet 1 fails its check and is skipped"));
    }
}

TEST_F(LumoConnectionTest, UnwritableStateFileIsAComplaintNotAFailure) {
    testConfig().params().set("statefile", m_dir.sub("no/such/dir/state"));
    putAll({{"S", 0}, {"S", 1}});
    lumotest::LogCapture log;
    auto r = reader();
    EXPECT_EQ(r->reap_timeout(kHang)->getPktid(), 0);
    EXPECT_EQ(r->reap_timeout(kHang)->getPktid(), 1);
    EXPECT_TRUE(log.contains("cannot save lumo read positions"));
    testConfig().params().set("statefile", "");
}

TEST_F(LumoConnectionTest, TagsReachLumosByRegistrationOrPath) {
    testConfig().addLumo(m_lumo, "lumotest_tag");
    set_lumo_max_data_bytes(0);
    auto tag = QelLumoTag::getQelLumoTag("lumotest_tag", "", false);
    EXPECT_EQ(lumo_max_data_bytes(), 8192);
    tag->openPersist("write")->put(makePacket("S", 1, 0, 20));
    EXPECT_EQ(m_tag->openPersist("read")->reap_timeout(kHang)->getPktid(), 0);

    EXPECT_THROW(QelLumoTag::getQelLumoTag("never_registered", "", false), QelException);
    try {
        QelLumoTag::getQelLumoTag("datalumo", m_dir.sub("absent"), false);
        FAIL() << "opened a missing lumo";
    } catch (const QelException& e) {
        EXPECT_NE(std::string(e.what()).find("lumo create " + m_dir.sub("absent")), std::string::npos);
    }
    EXPECT_THROW(m_tag->openPersist("append"), QelException);
}

TEST_F(LumoConnectionTest, ClosedConnectionsEnd) {
    auto r = reader();
    auto w = writer();
    r->close();
    w->close();
    r->close();  // again: nothing
    EXPECT_THROW(r->reap_timeout(0), QelEOFException);
    EXPECT_THROW(w->put(makePacket("S", 1, 0, 20)), QelEOFException);
}

TEST_F(LumoConnectionTest, RemovedOrRecreatedLumoEndsOpenConnections) {
    putAll({{"S", 0}});
    auto w = writer();
    auto r = reader();
    auto waiting = reader();
    drain(*waiting);
    auto pending = waitInTheBackground(waiting);
    std::filesystem::remove_all(m_lumo);
    EXPECT_EQ(pending.get(), "eof");
    EXPECT_THROW(r->reap_timeout(0), QelEOFException);
    EXPECT_THROW(w->put(makePacket("S", 1, 1, 20)), QelEOFException);
    EXPECT_THROW(r->get(0), QelEOFException);

    lumo::CreateOptions o;
    o.capacity = 1 << 20;
    o.maxPacket = 8192;
    lumo::Store::create(m_lumo, o);
    EXPECT_THROW(w->put(makePacket("S", 1, 1, 20)), QelEOFException);
    // The tag reaches the new lumo with the next connection.
    EXPECT_EQ(m_tag->openPersist("write")->put(makePacket("S", 1, 1, 20)), 0);
}

// A lumo made anew at the path while the old ring keeps a link (its directory or its ring
// file renamed away, or a hard link kept): a reader waiting on the old ring ends with EOF,
// said once in a complaint however often it waits again, and a reader opened again through
// the tag reads the new lumo from its first packet.
TEST_F(LumoConnectionTest, ReaderOfARingMovedAwayEndsAndTheTagReachesTheNewLumo) {
    struct Case {
        const char* name;
        std::function<void()> moveAway;
    };
    const Case cases[] = {
        {"directory renamed", [&] { std::filesystem::rename(m_lumo, m_dir.sub("moved")); }},
        {"ring file renamed", [&] { std::filesystem::rename(m_lumo + "/lumo.ring", m_lumo + "/old.ring"); }},
        {"ring kept by a hard link",
         [&] {
             std::filesystem::create_hard_link(m_lumo + "/lumo.ring", m_dir.sub("kept.ring"));
             std::filesystem::remove_all(m_lumo);
         }},
    };
    lumo::CreateOptions o;
    o.capacity = 1 << 20;
    o.maxPacket = 8192;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(m_dir.sub("moved"));
        std::filesystem::remove(m_dir.sub("kept.ring"));
        create(o);
        putAll({{"OLD", 0}, {"OLD", 1}});
        auto waiting = reader();
        EXPECT_EQ(drain(*waiting), (std::vector<int64_t>{0, 1}));
        auto pending = waitInTheBackground(waiting);
        lumotest::LogCapture log;
        c.moveAway();
        lumo::Store::create(m_lumo, o);
        EXPECT_EQ(pending.get(), "eof");
        EXPECT_THROW(waiting->reap_timeout(kHang), QelEOFException);
        EXPECT_EQ(log.count("the reader leaves its old ring for the lumo at its path"), 1) << log.text();
        auto w = m_tag->openPersist("write");
        for (int i = 0; i < 3; ++i) w->put(makePacket("NEW", i, static_cast<uint64_t>(i), 64));
        EXPECT_EQ(drain(*m_tag->openPersist("read")), (std::vector<int64_t>{0, 1, 2}));
    }
}

// Open descriptors and mappings of lumo files in this process.
std::pair<int, int> lumoResources() {
    int fds = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++fds;
    }
    int maps = 0;
    std::ifstream in("/proc/self/maps");
    for (std::string line; std::getline(in, line);) {
        maps += line.find(lumo::kRingFileName) != std::string::npos;
    }
    return {fds, maps};
}

TEST_F(LumoConnectionTest, ConnectionsOpenedAndClosedManyTimesLeakNothing) {
    std::string statefile = m_dir.sub("state");
    testConfig().params().set("statefile", statefile);
    m_tag.reset();
    auto before = lumoResources();
    for (int round = 0; round < 100; ++round) {
        if (round % 25 == 24) {  // now and then the lumo is made anew under the same path
            std::filesystem::remove_all(m_lumo);
            lumo::CreateOptions o;
            o.capacity = 1 << 20;
            o.maxPacket = 8192;
            lumo::Store::create(m_lumo, o);
        }
        auto tag = QelLumoTag::getQelLumoTag("datalumo", m_lumo, false);
        auto w = tag->openPersist("write");
        auto current = tag->openPersist("read");
        auto retrieval = tag->openPersist("read");
        w->put(makePacket("S", round, static_cast<uint64_t>(round), 40));
        current->reap_timeout(kHang);
        retrieval->after(round - 0.5);
        current->close();
        retrieval->close();
        w->close();
    }
    EXPECT_EQ(lumoResources(), before);
    testConfig().params().set("statefile", "");
}

// A caught-up reader sleeps on the ring's wake-up word, not only in its poll slices
// (100 ms): puts made while it waits reach it far sooner than polling would allow.
TEST_F(LumoConnectionTest, WaitingReaderWakesOnAPut) {
    constexpr int kPuts = 40;
    constexpr auto kPollSlice = std::chrono::milliseconds(100);
    auto r = reader();
    std::atomic<int> got{0};
    auto pending = std::async(std::launch::async, [&] {
        int first = -1;
        for (int i = 0; i < kPuts; ++i) {
            int id = r->reap_timeout(kHang)->getPktid();
            first = i == 0 ? id : first;
            got.store(i + 1);
        }
        return first;
    });
    auto w = writer();
    auto start = std::chrono::steady_clock::now();
    auto giveUp = start + std::chrono::duration<double>(kHang);
    for (int i = 0; i < kPuts; ++i) {
        while (got.load() < i && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the reader waits again
        w->put(makePacket("S", i, static_cast<uint64_t>(i), 20));
    }
    EXPECT_EQ(pending.get(), 0);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Polling alone takes about one slice a put; a quarter of that is a generous bound.
    EXPECT_LT(elapsed, kPuts * kPollSlice / 4)
        << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
}

}  // namespace
