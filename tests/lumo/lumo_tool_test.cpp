// The lumo command-line tool, run as scripts run it.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "lumo/lumo_format.h"
#include "lumo/lumo_store.h"
#include "lumo_test_util.h"

namespace {

using lumotest::runProcess;
using lumotest::TempDir;

// LUMO_TOOL is a path set at build time.
std::string tool() { return LUMO_TOOL; }

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Counts '\n' characters, so a last line without a newline is not counted.
int lineCount(const std::string& text) {
    int n = 0;
    for (char c : text) {
        n += c == '\n';
    }
    return n;
}

class LumoToolTest : public ::testing::Test {
protected:
    // Every test starts from a fresh 1M ring that takes packets of at most 4K. "hello" holds 11
    // bytes with a NUL inside, which the length-taking string constructor keeps. "big" is 4097
    // bytes, one more than the largest packet.
    void SetUp() override {
        auto r = runProcess({tool(), "create", m_lumo, "--size", "1M", "--max-packet", "4K"});
        ASSERT_EQ(r.status, 0) << r.err;
        writeFile(m_dir.sub("hello"), std::string("hello\0world", 11));
        writeFile(m_dir.sub("big"), std::string(4097, 'x'));
    }
    // args is taken by value so the tool path can be put in front without touching the caller's
    // list.
    lumotest::ProcessResult lumo(std::vector<std::string> args) {
        args.insert(args.begin(), tool());
        return runProcess(args);
    }
    TempDir m_dir;
    // This depends on m_dir being declared first, because members are initialised in declaration
    // order.
    std::string m_lumo = m_dir.sub("ring");
};

TEST_F(LumoToolTest, PutInfoListAndDump) {
    // put prints the id it gave, and ids start at 0 in a fresh ring.
    EXPECT_EQ(lumo({"put", m_lumo, "IM_ABC/CD11", "1559841960", m_dir.sub("hello")}).out, "0\n");
    EXPECT_EQ(lumo({"put", m_lumo, "XX_DEF/RAW", "1559841970.25", m_dir.sub("hello")}).out, "1\n");

    auto info = lumo({"info", m_lumo});
    EXPECT_EQ(info.status, 0);
    // The 1M and 4K options appear here as 1048576 and 4096 bytes.
    EXPECT_NE(info.out.find("capacity 1048576 bytes, largest packet 4096 bytes"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("packets 2\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("oldest 0 2019-06-06 17:26:00.000 UTC"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("newest 1 2019-06-06 17:26:10.250 UTC"), std::string::npos) << info.out;

    EXPECT_EQ(lumo({"list", m_lumo}).out,
              "0 IM_ABC/CD11 2019-06-06 17:26:00.000 11 bytes\n"
              "1 XX_DEF/RAW 2019-06-06 17:26:10.250 11 bytes\n");
    EXPECT_EQ(lumo({"list", m_lumo, "--match", ".*/CD11"}).out, "0 IM_ABC/CD11 2019-06-06 17:26:00.000 11 bytes\n");
    EXPECT_EQ(lumo({"list", m_lumo, "--from", "1"}).out, "1 XX_DEF/RAW 2019-06-06 17:26:10.250 11 bytes\n");

    // --raw writes the stored bytes unchanged, including the NUL.
    EXPECT_EQ(lumo({"dump", m_lumo, "1", "--raw"}).out, std::string("hello\0world", 11));
    EXPECT_EQ(lumo({"dump", m_lumo, "0", "--mode", "dump"}).out,
              "#0 'IM_ABC/CD11': 2019-157 17:26:00.000 : 11 bytes\n"
              "#lumo x IM_ABC/CD11 11 1559841960.0000000\n"
              "00000000  68 65 6c 6c 6f 00 77 6f 72 6c 64                 |hello.world|\n");
    EXPECT_EQ(lumo({"dump", m_lumo, "1", "--mode", "terse"}).out,
              "#1 'XX_DEF/RAW': 2019-157 17:26:10.250 : 11 bytes\n");
    EXPECT_EQ(lumo({"list", m_lumo, "--show", "terse"}).out,
              "#0 'IM_ABC/CD11': 2019-157 17:26:00.000 : 11 bytes\n"
              "#1 'XX_DEF/RAW': 2019-157 17:26:10.250 : 11 bytes\n");
    // A source with no packet type still dumps its header line and exits 0, while stderr reports
    // that the packet could not be unstuffed.
    auto undecoded = lumo({"dump", m_lumo, "1"});
    EXPECT_EQ(undecoded.status, 0);
    EXPECT_NE(undecoded.out.find("#lumo x XX_DEF/RAW 11 1559841970.2500000"), std::string::npos) << undecoded.out;
    EXPECT_NE(undecoded.err.find("no packet type for 11 byte packet XX_DEF/RAW"), std::string::npos) << undecoded.err;
    EXPECT_NE(undecoded.err.find("complaint: *** couldn't unstuff packet ***"), std::string::npos) << undecoded.err;
}

// Returns an empty string when the file cannot be opened; the check on the golden text below
// relies on this.
std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Real packets of the SEED-wrapping and GCF families, put as their writers put them, dump
// as the display's expected texts (tests/data/show) with their own ids.
TEST_F(LumoToolTest, DumpOfRealSeedAndGcfPacketsPrintsTheExpectedTexts) {
    const std::string data = TARVO_TEST_DATA;
    // Only the first 1024 bytes of the GCF file are used, padded with zeros to 1063 bytes.
    std::string block = readBytes(data + "/gcf/20160603_1955n.gcf").substr(0, 1024);
    block.resize(1063, '\0');
    block[1060] = 1;  // big-endian
    struct Case {
        const char* srcname;
        const char* time;
        std::string bytes;
        const char* golden;
    };
    const Case cases[] = {
        {"XX_TEST_BHZ/MSEED", "1336780800",
         std::string(8, '\0') + readBytes(data + "/miniseed/reference-testdata-steim1.mseed2").substr(0, 512),
         "TEST-steim1-record0"},
        {"XX_TEST_LOG/MSEED", "1336780800",
         std::string(8, '\0') + readBytes(data + "/miniseed/reference-testdata-text.mseed2").substr(0, 512),
         "TEST-text-record0"},
        {"XX_6018_HHN/GCF", "1464983700", block, "6018-1955n-block0"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        writeFile(m_dir.sub("packet"), c.bytes);
        auto put = lumo({"put", m_lumo, c.srcname, c.time, m_dir.sub("packet")});
        // Ids follow the order of the puts, so case i gets id i; on failure, put's stderr is
        // shown.
        ASSERT_EQ(put.out, std::to_string(i) + "\n") << put.err;
        std::string expected = readBytes(data + "/show/" + c.golden + ".unstuff.txt");
        ASSERT_FALSE(expected.empty()) << c.golden;
        // Replaces everything before the first space of the golden text with "#i", the id this
        // ring gave the packet.
        expected.replace(0, expected.find(' '), "#" + std::to_string(i));
        auto dump = lumo({"dump", m_lumo, std::to_string(i)});
        EXPECT_EQ(dump.status, 0) << c.golden;
        EXPECT_EQ(dump.out, expected) << c.golden;
        EXPECT_EQ(dump.err, "") << c.golden;
    }
}

// Without --max-packet a lumo takes the default largest packet (16M), or the largest one
// its size holds when that is smaller; info shows it, and a packet of that size goes in
// under the longest source name. A --max-packet that the size cannot hold is refused.
TEST_F(LumoToolTest, CreateWithoutLargestPacketTakesTheDefaultOrTheLargestThatFits) {
    // 158 bytes in all; for --size 1M the largest packet is 1048576 - 158 = 1048418.
    const uint64_t overhead = 32 + 63 + 63;  // record head and the longest names
    struct Case {
        std::vector<std::string> options;
        uint64_t largest;  // 0: refused
    };
    // 17M is more than 16M plus the overhead, so the 16M default stands. One byte above the
    // largest that fits, or 2M in a 1M ring, is refused.
    const Case cases[] = {
        {{"--size", "1M"}, (1 << 20) - overhead},
        {{"--size", "64K"}, (64 << 10) - overhead},
        {{"--size", "17M"}, 16 << 20},
        {{"--size", "1M", "--max-packet", std::to_string((1 << 20) - overhead)}, (1 << 20) - overhead},
        {{"--size", "1M", "--max-packet", std::to_string((1 << 20) - overhead + 1)}, 0},
        {{"--size", "1M", "--max-packet", "2M"}, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string path = m_dir.sub("sized" + std::to_string(n++));
        std::vector<std::string> args{"create", path};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // Builds a label such as "--size 1M --max-packet 2M" for failure messages.
        std::string shown = args[2] + " " + args[3] + (args.size() > 4 ? " " + args[4] + " " + args[5] : "");
        auto created = lumo(args);
        if (c.largest == 0) {
            EXPECT_NE(created.status, 0) << shown;
            EXPECT_NE(created.err.find("largest packet must lie between"), std::string::npos) << shown << created.err;
            continue;
        }
        ASSERT_EQ(created.status, 0) << shown << ": " << created.err;
        auto info = lumo({"info", path});
        EXPECT_NE(info.out.find("largest packet " + std::to_string(c.largest) + " bytes"), std::string::npos)
            << shown << ": " << info.out;
        // The 16M case is not put, so no 16M file is written.
        if (c.largest < (16 << 20)) {
            writeFile(m_dir.sub("largest"), std::string(c.largest, 'p'));
            // 63 characters is the longest source name counted in the overhead.
            auto put = lumo({"put", path, std::string(63, 'S'), "1", m_dir.sub("largest")});
            EXPECT_EQ(put.status, 0) << shown << ": " << put.err;
            EXPECT_EQ(put.out, "0\n") << shown;
        }
    }
}

TEST_F(LumoToolTest, ErrorsAreOneLineAndANonZeroExit) {
    // One packet goes in first, so id 0 exists and "dump 5" fails because id 5 does not exist, not
    // because the ring is empty.
    lumo({"put", m_lumo, "S", "1", m_dir.sub("hello")});
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"info", m_dir.sub("absent")}, "lumo create "},
        {{"list", m_lumo, "--match", "(unclosed"}, "'(unclosed'"},
        {{"put", m_lumo, "S", "1", m_dir.sub("big")}, "larger than the largest packet"},
        {{"put", m_lumo, "S", "yesterday", m_dir.sub("hello")}, "time 'yesterday'"},
        {{"put", m_lumo, "S", "1", m_dir.sub("no-such-file")}, "cannot open"},
        {{"dump", m_lumo, "5"}, "does not exist"},
        {{"dump", m_lumo, "-3"}, "packet id"},
        {{"create", m_lumo}, "already exists"},
        {{"create", m_dir.sub("x"), "--size", "12Q"}, "byte count"},
        {{"create", m_dir.sub("x"), "--size", "1K"}, "size"},
        {{"frobnicate", m_lumo}, "unknown command"},
        {{"info"}, "argument"},
        {{"list", m_lumo, "--color", "red"}, "unknown option '--color'"},
        {{"info", "--bogus", m_lumo}, "unknown option '--bogus'"},  // the lumo is not taken as its value
        {{"info", m_lumo, "--size", "1K"}, "unknown option '--size' for info"},
        {{"list", m_lumo, "--show", "loud"}, "display mode 'loud'"},
        {{"list", m_lumo, "--channels", "BH."}, "--channels needs --show"},
        {{"dump", m_lumo, "0", "--raw", "--mode", "peek"}, "--raw writes the bytes as they are"},
        {{}, "no command"},
    };
    for (const Case& c : cases) {
        auto r = lumo(c.args);
        std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_NE(r.status, 0) << shown;
        // Exactly one newline on stderr: the error is a single line.
        EXPECT_EQ(lineCount(r.err), 1) << shown << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << shown << ": " << r.err;
        // Nothing reaches stdout on error.
        EXPECT_EQ(r.out, "") << shown;
    }
}

TEST_F(LumoToolTest, FollowShowsPacketsAsTheyCome) {
    // The follower starts before any put, so it must show packets that arrive after it began.
    pid_t follower = lumotest::startProcess({tool(), "list", m_lumo, "--follow"}, m_dir.sub("follow.out"));
    lumo({"put", m_lumo, "FIRST", "0", m_dir.sub("hello")});
    lumo({"put", m_lumo, "SECOND", "0", m_dir.sub("hello")});
    // Polls for up to 60 seconds until two lines arrive, then stops the follower either way; the
    // full output is checked only after it has exited.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lineCount(lumotest::readFile(m_dir.sub("follow.out"))) < 2 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(follower, SIGTERM);
    lumotest::waitProcess(follower);
    EXPECT_EQ(lumotest::readFile(m_dir.sub("follow.out")),
              "0 FIRST 1970-01-01 00:00:00.000 11 bytes\n1 SECOND 1970-01-01 00:00:00.000 11 bytes\n");
}

// A follower whose lumo is cut short under it ends with an error, not SIGBUS.
TEST_F(LumoToolTest, FollowOfARingCutShortEndsWithAnError) {
    // The ring is cut once to 4096 bytes and once to nothing.
    for (off_t length : {off_t{4096}, off_t{0}}) {
        SCOPED_TRACE(length);
        TempDir dir;
        std::string path = dir.sub("ring");
        ASSERT_EQ(lumo({"create", path, "--size", "1M", "--max-packet", "4K"}).status, 0);
        std::string out = dir.sub("follow.out");
        pid_t follower = lumotest::startProcess({tool(), "list", path, "--follow"}, out);
        lumo({"put", path, "FIRST", "0", m_dir.sub("hello")});
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Waits until the follower has shown the first packet, so the cut happens while it is
        // already reading the ring.
        while (lineCount(lumotest::readFile(out)) < 1 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(truncate((path + "/lumo.ring").c_str(), length), 0);
        lumo({"put", path, "SECOND", "0", m_dir.sub("hello")});  // refused
        // Status 1 is a normal error exit; dying by SIGBUS would give 128 + the signal number.
        EXPECT_EQ(lumotest::waitProcess(follower, 60), 1);
        // The cut ring is also refused by a fresh info run.
        EXPECT_EQ(lumo({"info", path}).status, 1);
    }
}

// A writers' lock that names a thread that no longer exists is refused as damage; `lumo
// repair` makes it anew, but only once no process has the lumo open for writing.
TEST_F(LumoToolTest, RepairMakesADamagedWritersLockAnewOnceNoProcessHasTheLumo) {
    {
        // The header is read and written back whole at offset 0, with only the mutex lock word
        // changed in between.
        lumo::RingHeader h{};
        int fd = ::open((m_lumo + "/lumo.ring").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pread(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
        reinterpret_cast<pthread_mutex_t*>(h.writerMutex)->__data.__lock = 0x3ffffff0;  // no such thread
        ASSERT_EQ(pwrite(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
        ::close(fd);
    }
    // The put is refused with status 1 and a "damaged lumo header" message.
    auto put = lumo({"put", m_lumo, "FIRST", "0", m_dir.sub("hello")});
    EXPECT_EQ(put.status, 1);
    EXPECT_NE(put.err.find("damaged lumo header"), std::string::npos) << put.err;
    // Stays open until reset() below, so the first repair sees another process with the lumo open.
    auto open = lumo::Store::open(m_lumo);  // a program that has it open
    auto refused = lumo({"repair", m_lumo});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("open for writing in another process"), std::string::npos) << refused.err;
    open.reset();
    auto repaired = lumo({"repair", m_lumo});
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    // The earlier put was refused, so after repair the ring is still empty and ids start at 0.
    EXPECT_EQ(lumo({"put", m_lumo, "FIRST", "0", m_dir.sub("hello")}).out, "0\n");
    EXPECT_EQ(lumo({"put", m_lumo, "SECOND", "0", m_dir.sub("hello")}).out, "1\n");
}

}  // namespace
