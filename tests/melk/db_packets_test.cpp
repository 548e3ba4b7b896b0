// Parameter-file, command and database-record packets. The database tests run records
// of an on-disk SQLite database through db packets into the temporary databases of the
// decoder, several threads at once among them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Packets_codecs.h"
#include "Packets_db.h"
#include "keld/byteorder.h"
#include "keld/pf.h"
#include "melk_test_util.h"
#include "tabdb/tabdb.h"

namespace fs = std::filesystem;

namespace {

using melktest::Encoded;
using melktest::LogCapture;
using melktest::PacketBuffer;
using melktest::PktPtr;
using melktest::unstuffAs;
using Bytes = std::vector<char>;

// Sets the network part of the source name to "XX" before stuffing, so every name a test expects,
// such as "XX/db/wfdisc", begins with that prefix.
Encoded encode(Packet* pkt, const char* type) {
    std::strcpy(pkt->parts.src_net, "XX");
    return melktest::stuffAs(pkt, type);
}

std::string text_of(Pf* pf) {
    char* text = parm_to_string(pf);
    std::string out = text ? text : "<none>";
    std::free(text);
    return out;
}

// ---------------------------------------------------------------- pf and cmd

constexpr const char* kTree =
    "name station one\n"
    "channels &Tbl{\n    BHZ\n    \"two words\"\n}\n"
    "gains &Arr{\n    BHZ 1.5\n    nested &Arr{\n        deep yes\n    }\n}\n";

// Both pf and cmd use the same layout: a 2-byte big-endian version of 1, then the NUL-terminated
// text that parm_to_string gives for the tree. Each is then decoded back and compared, down to the
// nested array entry.
TEST(PfPackets, TreeRoundTripsWithItsContent) {
    for (const auto& [type, content] : {std::pair{"pf", Pkt_pf}, std::pair{"cmd", Pkt_cn}}) {
        PktPtr pkt(newPkt());
        ASSERT_EQ(parm_compile(kTree, &pkt->pf), 0);
        Encoded e = encode(pkt.get(), type);
        ASSERT_EQ(e.rc, content) << type;
        EXPECT_EQ(pkt->version, 1);
        // The first two bytes, read big-endian, must be the version 1 that was also stored in the
        // packet.
        EXPECT_EQ(be16_get(e.bytes.data()), 1);
        EXPECT_EQ(e.bytes.back(), '\0');
        // Skipping the 2 header bytes leaves the NUL-terminated text, which must equal the printed
        // form of the tree.
        EXPECT_EQ(std::string(e.bytes.data() + 2), text_of(pkt->pf));
        int rc = 0;
        PktPtr back = unstuffAs(e.srcname, e.bytes, &rc);
        EXPECT_EQ(rc, content) << type;
        EXPECT_EQ(text_of(back->pf), text_of(pkt->pf));
        EXPECT_STREQ(parm_get_string(back->pf, "gains{nested}{deep}"), "yes");
    }
    // A Packet with only a string sends that text.
    PktPtr text_only(newPkt());
    // With no pf set, the string is sent as it is.
    text_only->string = strdup("a 1\n");
    Encoded e = encode(text_only.get(), "pf");
    ASSERT_EQ(e.rc, Pkt_pf);
    // 2 header bytes, 4 text bytes and the closing NUL make 7 bytes in all.
    EXPECT_EQ(e.bytes.size(), 4u + 3u);
}

TEST(PfPackets, OldVersionsUnparseableTextAndRefusals) {
    int rc = 0;
    // Version 0: 8 header bytes (the type codes 3 and 3 at bytes 4 to 7), no suffix needed.
    Bytes v0 = {0, 0, 0, 0, 0, 3, 0, 3};
    for (char c : std::string("k v\n")) v0.push_back(c);
    v0.push_back(0);
    // The version is read from the first two bytes, here 0, so the 8-byte header is skipped before
    // the text is parsed.
    PktPtr pkt = unstuffAs("XX_STA", v0, &rc);
    EXPECT_EQ(rc, Pkt_pf);
    EXPECT_EQ(pkt->version, 0);
    EXPECT_STREQ(parm_get_string(pkt->pf, "k"), "v");
    // Any other version has the 2-byte header.
    Bytes v7 = {0, 7, 'k', ' ', 'w', 0};
    pkt = unstuffAs("XX/pf", v7, &rc);
    EXPECT_EQ(rc, Pkt_pf);
    EXPECT_EQ(pkt->version, 7);
    EXPECT_STREQ(parm_get_string(pkt->pf, "k"), "w");

    LogCapture log;
    // This text opens an array it never closes, so it does not parse. It is 8 bytes long, which is
    // the count the refusal message reports.
    Bytes bad = {0, 1};
    for (char c : std::string("k &Arr{\n")) bad.push_back(c);
    bad.push_back(0);
    pkt = unstuffAs("XX/pf", bad, &rc);
    EXPECT_EQ(rc, -1);
    // On refusal the raw text is still kept in the packet's string while pf stays null.
    EXPECT_STREQ(pkt->string, "k &Arr{\n");
    EXPECT_EQ(pkt->pf, nullptr);
    pkt = unstuffAs("XX/cmd", bad, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_STREQ(pkt->string, "k &Arr{\n");
    // The count is 2 because the same bad bytes were decoded once as pf and once as cmd.
    EXPECT_EQ(log.count("unstuff_pf: the parameter-file text of 8 bytes does not parse"), 2)
        << "a text that does not parse is refused with that reason, not the parser's messages\n"
        << log.text();

    // A single byte cannot hold the 2-byte version header.
    pkt = unstuffAs("XX/pf", Bytes{0}, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.text().find("*stack* unstuff_pf: read 2 bytes, but only 1 bytes available."), std::string::npos);
    // The first two bytes read as version 0, which needs an 8-byte header, but only 5 bytes are
    // there.
    pkt = unstuffAs("XX/pf", Bytes{0, 0, 0, 0, 0}, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.text().find("*stack* unstuff_pf: read 8 bytes, but only 5 bytes available."), std::string::npos);

    // A packet with neither a pf nor a string has nothing to send and is refused.
    PktPtr empty(newPkt());
    EXPECT_EQ(encode(empty.get(), "pf").rc, -1);
    EXPECT_NE(log.text().find("no parameter file!"), std::string::npos);
}

// ---------------------------------------------------------------- db

constexpr const char* kSchema =
    "table wfdisc primary\n"
    "field sta\n"
    "field chan\n"
    "field time\n"
    "field dir extdir\n"
    "field dfile extfile\n"
    "table remark\n"
    "field commid\n"
    "field remark\n";

// Each test gets a fresh folder holding a schema named demo and a database opened with it. Records
// are added there, then encoded and decoded back into the decoder's temporary databases.
class DbPackets : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep the folders of concurrent runs and of separate
        // tests apart.
        m_dir = fs::temp_directory_path() / ("melk_db_test." + std::to_string(getpid()) + "." +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "wf");
        std::ofstream(m_dir / "demo.schema") << kSchema;
        // Pointing the schema path at the test folder is what lets both tabdb_open here and the
        // decoder find the demo schema by name.
        tabdb_set_schema_path(m_dir.c_str());
        m_db = tabdb_open((m_dir / "demo.db").c_str(), "demo");
        ASSERT_GE(m_db.database, 0);
        m_wfdisc = tabdb_lookup(m_db, nullptr, "wfdisc", nullptr, nullptr);
        m_remark = tabdb_lookup(m_db, nullptr, "remark", nullptr, nullptr);
    }
    void TearDown() override {
        // The decoder's temporary databases are closed first, then the test database. The schema
        // path is reset so later tests do not search the folder about to be removed.
        close_temp_pkt_databases();
        tabdb_close(m_db);
        tabdb_set_schema_path(nullptr);
        fs::remove_all(m_dir);
    }
    // A wfdisc record naming wf/<file>, with a file of `size` bytes when size >= 0.
    Dbptr wfdisc_record(const std::string& sta, const std::string& file, long size) {
        // A negative size writes no file, so the record names an external file that does not
        // exist.
        if (size >= 0) {
            std::ofstream(m_dir / "wf" / file, std::ios::binary) << std::string(size_t(size), 'w');
        }
        Dbptr db = m_wfdisc;
        // The five fields follow the schema order: sta, chan, time, dir and dfile. The quoted chan
        // holds a blank, which tests that quoting survives the round trip.
        db.record = tabdb_add(db, (sta + " \"B Z\" 1464983700.125 wf " + file).c_str());
        EXPECT_GE(db.record, 0);
        return db;
    }
    static std::string record_text(Dbptr db) {
        long size = 0;
        if (tabdb_query(db, TABDB_RECORD_SIZE, &size) != 0) return "<none>";
        // One extra byte is reserved for the terminator tabdb_get may write; it is trimmed off
        // again after the copy.
        std::string text(size_t(size) + 1, '\0');
        tabdb_get(db, text.data());
        text.resize(size_t(size));
        return text;
    }
    Encoded encode_record(Dbptr db) {
        PktPtr pkt(newPkt());
        // The packet carries only the Dbptr; the encoder reads the record, and its external file,
        // through it.
        pkt->db = db;
        return encode(pkt.get(), "db");
    }
    fs::path m_dir;
    Dbptr m_db{};
    Dbptr m_wfdisc{};
    Dbptr m_remark{};
};

TEST_F(DbPackets, RecordOnDiskArrivesInTheTemporaryDatabaseOfItsSchema) {
    Dbptr record = wfdisc_record("ABC", "a.w", 10);
    Encoded e = encode_record(record);
    ASSERT_EQ(e.rc, Pkt_db);
    // The table name travels as the subcode of the source name.
    EXPECT_EQ(e.srcname, "XX/db/wfdisc");
    // The body starts with version byte 1, followed by the NUL-terminated schema name.
    EXPECT_EQ(e.bytes[0], 1);
    EXPECT_STREQ(e.bytes.data() + 1, "demo");

    int rc = 0;
    PktPtr back = unstuffAs(e.srcname, e.bytes, &rc);
    ASSERT_EQ(rc, Pkt_db);
    // The decoded record lives in a temporary database of the decoder, not in the database it was
    // read from, and sits in that database's scratch record.
    EXPECT_NE(back->db.database, m_db.database);
    EXPECT_EQ(back->db.record, TABDB_SCRATCH);
    EXPECT_EQ(record_text(back->db), record_text(record));
    const char* table = nullptr;
    ASSERT_EQ(tabdb_query(back->db, TABDB_TABLE_NAME, &table), 0);
    EXPECT_STREQ(table, "wfdisc");
    EXPECT_EQ(back->dfile_size, 10);
    // The external file's 10 bytes arrive in dfile, with a NUL after them that is not counted in
    // dfile_size.
    EXPECT_EQ(std::string(back->dfile, 10), std::string(10, 'w'));
    EXPECT_EQ(back->dfile[10], '\0');
}

TEST_F(DbPackets, NonPrimaryTableIsRefusedAndTheNextEncodingWorks) {
    Dbptr remark = m_remark;
    // The schema marks only wfdisc as primary, so a remark record is refused.
    remark.record = tabdb_add(remark, "1 \"not sent\"");
    LogCapture log;
    Encoded refused = encode_record(remark);
    EXPECT_EQ(refused.rc, -1);
    EXPECT_TRUE(refused.bytes.empty());
    EXPECT_NE(log.text().find("Table remark is not a primary table"), std::string::npos);

    // A refusal must leave nothing behind that spoils the next encoding; here the external file is
    // missing and the record still encodes.
    Encoded fine = encode_record(wfdisc_record("ABC", "none.w", -1));
    EXPECT_EQ(fine.rc, Pkt_db);

    // The table pointer from tabdb_lookup names no record, so the encoder has no particular record
    // to send.
    Dbptr whole_table = m_wfdisc;
    EXPECT_EQ(encode_record(whole_table).rc, -1);
    EXPECT_NE(log.text().find("a particular record must be specified"), std::string::npos);
    EXPECT_EQ(encode_record(tabdb_invalid()).rc, -1);
}

// The table travels as the source name's subcode: a name whose parts leave room for the
// suffix but not for the whole table is refused, since it would be read into another table
// or none; one that keeps the table reads back into it.
TEST_F(DbPackets, ANameThatCutsTheTableIsRefused) {
    // The 31-character station together with each channel length fills the source name so that
    // fewer characters of the table fit.
    Dbptr record = wfdisc_record("ABC", "cut.w", -1);
    const std::string sta(31, 'S');
    const struct {
        int chanChars;
        const char* written;  // what the table would be written as
    } cases[] = {{24, ""}, {21, "wf"}, {18, "wfdis"}, {17, nullptr}};
    LogCapture log;
    for (const auto& c : cases) {
        const std::string chan(size_t(c.chanChars), 'C');
        SCOPED_TRACE(c.chanChars);
        PktPtr pkt(newPkt());
        pkt->db = record;
        split_srcname(("XX_" + sta + "_" + chan).c_str(), &pkt->parts);
        log.clear();
        Encoded e = encode(pkt.get(), "db");
        // For a refused case, the name in the log is the cut one, so it is built from the cut
        // table.
        const std::string name = "XX_" + sta + "_" + chan + "/db/" + (c.written ? c.written : "wfdisc");
        if (c.written != nullptr) {
            EXPECT_EQ(e.rc, -1) << "written as " << e.srcname;
            EXPECT_TRUE(log.contains("stuffPkt: the source name '" + name + "' cuts the subcode 'wfdisc'"))
                << log.text();
            continue;
        }
        ASSERT_EQ(e.rc, Pkt_db) << log.text();
        EXPECT_EQ(e.srcname, name);
        int rc = 0;
        PktPtr back = unstuffAs(e.srcname, e.bytes, &rc);
        ASSERT_EQ(rc, Pkt_db);
        const char* table = nullptr;
        ASSERT_EQ(tabdb_query(back->db, TABDB_TABLE_NAME, &table), 0);
        EXPECT_STREQ(table, "wfdisc");
        EXPECT_EQ(record_text(back->db), record_text(record));
    }
}

TEST_F(DbPackets, ExternalFileTravelsUpTo24999Bytes) {
    // A 24999-byte file travels with the record; a 25000-byte file is left out, while the record
    // itself is still sent.
    Encoded with = encode_record(wfdisc_record("ABC", "small.w", 24999));
    Encoded without = encode_record(wfdisc_record("ABC", "large.w", 25000));
    ASSERT_EQ(with.rc, Pkt_db);
    ASSERT_EQ(without.rc, Pkt_db);
    int rc = 0;
    PktPtr a = unstuffAs(with.srcname, with.bytes, &rc);
    EXPECT_EQ(rc, Pkt_db);
    EXPECT_EQ(a->dfile_size, 24999);
    PktPtr b = unstuffAs(without.srcname, without.bytes, &rc);
    EXPECT_EQ(rc, Pkt_db);
    EXPECT_EQ(b->dfile, nullptr);
    EXPECT_EQ(b->dfile_size, 0);
    EXPECT_EQ(without.bytes.back(), '\0');
    // Without a file the body is 1 version byte, 5 bytes for "demo" and its NUL, then the record
    // text and its NUL, and nothing after that.
    EXPECT_EQ(without.bytes.size(), 1 + 5 + record_text(b->db).size() + 1);
}

// Every decode of the same schema and table writes into one scratch record. The second decode
// therefore overwrites what the first packet's Dbptr reads.
TEST_F(DbPackets, DecodesOfOneSchemaAndTableShareTheScratchRecord) {
    Encoded first = encode_record(wfdisc_record("ONE", "x.w", -1));
    Encoded second = encode_record(wfdisc_record("TWO", "y.w", -1));
    int rc = 0;
    PktPtr a = unstuffAs(first.srcname, first.bytes, &rc);
    ASSERT_EQ(rc, Pkt_db);
    EXPECT_EQ(record_text(a->db).substr(0, 3), "ONE");
    PktPtr b = unstuffAs(second.srcname, second.bytes, &rc);
    ASSERT_EQ(rc, Pkt_db);
    EXPECT_EQ(a->db.database, b->db.database);
    EXPECT_EQ(a->db.table, b->db.table);
    EXPECT_EQ(a->db.record, b->db.record);
    // The first packet's Dbptr now reads the second record, so a caller must use a decoded record
    // before the next decode of that table.
    EXPECT_EQ(record_text(a->db).substr(0, 3), "TWO");

    // After closing, the next decode opens a new temporary database.
    close_temp_pkt_databases();
    // A second close in a row is accepted. The decode after it reopens a temporary database and
    // still yields the first record.
    close_temp_pkt_databases();
    PktPtr c = unstuffAs(first.srcname, first.bytes, &rc);
    ASSERT_EQ(rc, Pkt_db);
    EXPECT_EQ(record_text(c->db).substr(0, 3), "ONE");
}

// Builds a db body by hand. Version 0 gets 7 more zero bytes, making an 8-byte header, and its
// header text carries no NUL. Version 1 ends its schema name with a NUL. The record follows with
// its NUL, and the file bytes are appended as given.
Bytes db_packet(int version, const std::string& header, const std::string& record, const std::string& file) {
    Bytes bytes;
    bytes.push_back(char(version));
    if (version == 0) bytes.insert(bytes.end(), 7, '\0');
    bytes.insert(bytes.end(), header.begin(), header.end());
    if (version != 0) bytes.push_back('\0');
    bytes.insert(bytes.end(), record.begin(), record.end());
    bytes.push_back('\0');
    bytes.insert(bytes.end(), file.begin(), file.end());
    return bytes;
}

TEST_F(DbPackets, HandMadePacketsOfBothVersionsAndTheirRefusals) {
    int rc = 0;
    // In a version-0 header, the text before the blank is skipped and the schema name runs from
    // the blank up to the newline.
    PktPtr v0 = unstuffAs("XX/db/wfdisc", db_packet(0, "ignored demo\n", "A B 1 wf f", ""), &rc);
    EXPECT_EQ(rc, Pkt_db);
    EXPECT_EQ(v0->version, 0);
    EXPECT_EQ(record_text(v0->db), "A B 1 wf f");
    // The file is passed with its own trailing NUL, which dfile_size does not count, so the size
    // is 10.
    PktPtr file = unstuffAs("XX/db/wfdisc", db_packet(1, "demo", "A B 1 wf f", std::string("0123456789\0", 11)), &rc);
    EXPECT_EQ(rc, Pkt_db);
    EXPECT_EQ(file->dfile_size, 10);

    LogCapture log;
    // Each refused body must cause exactly one log line holding its message.
    const std::pair<Bytes, const char*> refused[] = {
        {db_packet(0, "noblank\n", "A B 1 wf f", ""), "newline before its blank"},
        {db_packet(0, "noblank", "x", ""), "unstuff_db: the version-0 header has no blank before its schema name"},
        {db_packet(0, "a\nb c", "A B 1 wf f", ""), "newline before its blank"},
        {db_packet(2, "demo", "A B 1 wf f", ""), "unstuff_db: version 2 is not known (0 or 1)"},
        {db_packet(1, "nosuchschema", "A B 1 wf f", ""), "schema nosuchschema not found"},
        {db_packet(1, "demo", "too few fields", ""), "tabdb: record text for table wfdisc has 3 fields"},
        {Bytes{1, 'd', 'e', 'm', 'o'}, "*stack* unstuff_db: read 6 bytes, but only 5 bytes available."},
        {Bytes{1, 'd', 'e', 'm', 'o', 0, 'A'}, "*stack* unstuff_db: read 8 bytes, but only 7 bytes available."},
        {Bytes{}, "unstuffPkt: the packet for XX/db/wfdisc holds no bytes"},
    };
    for (const auto& [bytes, message] : refused) {
        log.clear();
        PktPtr pkt = unstuffAs("XX/db/wfdisc", bytes, &rc);
        EXPECT_LT(rc, 0) << std::string(bytes.begin(), bytes.end());
        EXPECT_EQ(log.lines().size(), 1u) << message << "\n" << log.text();
        EXPECT_TRUE(log.contains(message)) << message << "\n" << log.text();
    }
    log.clear();
    // A schema that is found is still refused when the subcode names a table it lacks.
    PktPtr no_table = unstuffAs("XX/db/nosuch", db_packet(1, "demo", "A B 1 wf f", ""), &rc);
    EXPECT_LT(rc, 0);
    EXPECT_TRUE(log.contains("unstuff_db: the schema demo has no table 'nosuch'")) << log.text();
}

// A schema is looked up by its name on the schema path: a name that is a path, or that
// climbs out of a folder, is refused before any file is opened.
TEST_F(DbPackets, ASchemaNameThatIsAPathIsRefused) {
    // A valid schema file is placed outside the schema path, so a refused name shows that the
    // decoder never reaches it.
    fs::create_directories(m_dir / "elsewhere");
    std::ofstream(m_dir / "elsewhere" / "other.schema") << kSchema;
    LogCapture log;
    int rc = 0;
    for (const std::string& name :
         {(m_dir / "elsewhere" / "other.schema").string(), (m_dir / "elsewhere" / "other").string(),
          std::string("elsewhere/other"), std::string(".."), std::string("..other"), std::string("")}) {
        PktPtr pkt = unstuffAs("XX/db/wfdisc", db_packet(1, name, "A B 1 wf f", ""), &rc);
        EXPECT_EQ(rc, -1) << name;
        // The log quotes at most the first 64 characters of the refused name.
        EXPECT_NE(log.text().find("unstuff_db: schema name '" + name.substr(0, 64) +
                                  "' refused: a schema is found by its name only"),
                  std::string::npos)
            << name << "\n"
            << log.text();
    }
    // A version-0 header that names the schema by path is refused the same way.
    PktPtr v0 = unstuffAs("XX/db/wfdisc",
                          db_packet(0, "x " + (m_dir / "elsewhere" / "other").string() + "\n", "A B 1 wf f", ""), &rc);
    EXPECT_EQ(rc, -1);
    // A plain schema name still decodes after all these refusals.
    PktPtr named = unstuffAs("XX/db/wfdisc", db_packet(1, "demo", "A B 1 wf f", ""), &rc);
    EXPECT_EQ(rc, Pkt_db);
}

// An external file that the record leaves no room for is left out with the complaint.
TEST_F(DbPackets, AnExternalFileWithoutRoomIsLeftOutWithAComplaint) {
    Dbptr db = m_wfdisc;
    std::ofstream(m_dir / "wf" / "big.w", std::ios::binary) << std::string(24999, 'w');
    // The 10000-character station makes the record so large that a file which is under the
    // 25000-byte limit no longer fits beside it.
    db.record = tabdb_add(db, (std::string(10000, 'S') + " BHZ 1464983700.125 wf big.w").c_str());
    ASSERT_GE(db.record, 0);
    LogCapture log;
    Encoded e = encode_record(db);
    ASSERT_EQ(e.rc, Pkt_db);
    // The size matches the layout without a file: version byte, "demo" and its NUL, then the
    // record and its NUL.
    EXPECT_EQ(e.bytes.size(), 1 + 5 + record_text(db).size() + 1);
    EXPECT_NE(log.text().find("stuff_db: external file " + (m_dir / "wf" / "big.w").string() +
                              " of 24999 bytes left out: it does not fit the packet"),
              std::string::npos)
        << log.text();
}

TEST_F(DbPackets, EightThreadsEncodeAndDecodeAtOnce) {
    std::vector<Dbptr> records;
    for (int t = 0; t < 8; t++) {
        // Each thread gets its own record with file size 100 + t, so a decode that returned
        // another thread's record shows up as a wrong dfile_size.
        records.push_back(wfdisc_record("S" + std::to_string(t), "f" + std::to_string(t) + ".w", 100 + t));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        // Each of the 8 threads runs 40 encode and decode rounds. It closes the temporary
        // databases after rounds 10, 20, 30 and 40, while the other threads may be in the middle
        // of their own decodes.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; i++) {
                Encoded e = encode_record(records[size_t(t)]);
                int rc = 0;
                PktPtr back = unstuffAs(e.srcname, e.bytes, &rc);
                // Failures are counted atomically from all threads and checked only once, after
                // every thread has been joined.
                if (e.rc != Pkt_db || rc != Pkt_db || back->dfile_size != 100 + t) failures++;
                if (i % 10 == 9) close_temp_pkt_databases();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
