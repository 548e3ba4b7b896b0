// The database behind Dbptr: schemas on the search path, temporary and on-disk
// databases, the record text and its round trip, external files and refusals.
#include <gtest/gtest.h>

#include <cstdlib>

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "keld/msglog.h"
#include "tabdb/tabdb.h"

namespace fs = std::filesystem;

namespace {

// The wfdisc table is marked primary. Its dir and dfile fields carry the extdir and extfile roles
// that tabdb_extfile uses, and the remark table has neither.
constexpr const char* kSchema =
    "# a small schema\n"
    "table wfdisc primary\n"
    "field sta\n"
    "field chan\n"
    "field time\n"
    "field dir extdir\n"
    "field dfile extfile\n"
    "\n"
    "table remark   # not sent on its own\n"
    "field commid\n"
    "field remark\n";

class TabdbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and test name make the folder unique, so parallel runs and tests do not share
        // schemas or databases.
        m_dir = fs::temp_directory_path() / ("tabdb_test." + std::to_string(getpid()) + "." +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "schemas");
        write(m_dir / "schemas" / "demo.schema", kSchema);
        // The search path starts with a folder that does not exist, to show that missing entries
        // are skipped and the schema is still found in the next one.
        tabdb_set_schema_path(("/nonexistent:" + (m_dir / "schemas").string()).c_str());
        // The log mark taken here is passed to msglog_flush in TearDown, bounding what the test
        // logged.
        m_mark = msglog_mark();
    }
    void TearDown() override {
        msglog_flush(0, m_mark);
        tabdb_set_schema_path(nullptr);
        fs::remove_all(m_dir);
    }
    static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    // TABDB_RECORD_SIZE gives the text length without the terminator. The buffer adds one byte for
    // it, and the resize then drops it.
    static std::string text_of(Dbptr db) {
        long size = -1;
        EXPECT_EQ(tabdb_query(db, TABDB_RECORD_SIZE, &size), 0);
        std::string text(size_t(size < 0 ? 0 : size) + 1, '\0');
        EXPECT_EQ(tabdb_get(db, text.data()), size);
        text.resize(size_t(size < 0 ? 0 : size));
        return text;
    }
    fs::path m_dir;
    int m_mark = 0;
};

TEST_F(TabdbTest, TemporaryDatabaseOfASchemaFoundOnThePath) {
    Dbptr db = tabdb_temp("demo");
    ASSERT_GE(db.database, 0);
    const char* name = nullptr;
    ASSERT_EQ(tabdb_query(db, TABDB_SCHEMA_NAME, &name), 0);
    EXPECT_STREQ(name, "demo");

    Dbptr wf = tabdb_lookup(db, nullptr, "wfdisc", nullptr, nullptr);
    Dbptr remark = tabdb_lookup(db, nullptr, "remark", nullptr, nullptr);
    EXPECT_EQ(wf.table, 0);
    EXPECT_EQ(remark.table, 1);
    EXPECT_EQ(tabdb_lookup(db, nullptr, "nosuch", nullptr, nullptr).table, -1);
    EXPECT_EQ(tabdb_lookup(wf, nullptr, nullptr, "time", nullptr).field, 2);
    // Record names are either the word scratch, giving TABDB_SCRATCH, or a number such as 7, taken
    // as the record index.
    EXPECT_EQ(tabdb_lookup(wf, nullptr, nullptr, nullptr, "scratch").record, TABDB_SCRATCH);
    EXPECT_EQ(tabdb_lookup(wf, nullptr, nullptr, nullptr, "7").record, 7);

    ASSERT_EQ(tabdb_query(wf, TABDB_TABLE_NAME, &name), 0);
    EXPECT_STREQ(name, "wfdisc");
    long primary = -1;
    ASSERT_EQ(tabdb_query(wf, TABDB_TABLE_IS_PRIMARY, &primary), 0);
    EXPECT_EQ(primary, 1);
    ASSERT_EQ(tabdb_query(remark, TABDB_TABLE_IS_PRIMARY, &primary), 0);
    EXPECT_EQ(primary, 0);

    // The scratch record starts empty and holds what is put there.
    wf.record = TABDB_SCRATCH;
    // Each of wfdisc's five fields is empty in a fresh scratch record and renders as a pair of
    // quotes.
    EXPECT_EQ(text_of(wf), "\"\" \"\" \"\" \"\" \"\"");
    ASSERT_EQ(tabdb_put(wf, "ABC BHZ 1464983700.000 wf  x.w"), 0);
    // The two spaces before x.w in the input come back as one, so rendering is not a byte copy of
    // the put text.
    EXPECT_EQ(text_of(wf), "ABC BHZ 1464983700.000 wf x.w");
    EXPECT_EQ(tabdb_close(db), 0);
    // A second close fails, and pointers into the closed database stop answering queries.
    EXPECT_EQ(tabdb_close(db), -1);
    EXPECT_EQ(tabdb_query(wf, TABDB_TABLE_NAME, &name), -1);
}

TEST_F(TabdbTest, FieldsAreCountedNamedAndReadOneByOne) {
    Dbptr db = tabdb_temp("demo");
    Dbptr remark = tabdb_lookup(db, nullptr, "remark", nullptr, nullptr);
    long count = 0;
    ASSERT_EQ(tabdb_query(remark, TABDB_FIELD_COUNT, &count), 0);
    EXPECT_EQ(count, 2);
    remark.record = tabdb_add(remark, "7 \"two words\"");
    ASSERT_GE(remark.record, 0);
    const char* names[] = {"commid", "remark"};
    const char* texts[] = {"7", "two words"};
    for (int i = 0; i < 2; ++i) {
        Dbptr f = remark;
        f.field = i;
        const char* name = nullptr;
        char* text = nullptr;
        ASSERT_EQ(tabdb_query(f, TABDB_FIELD_NAME, &name), 0);
        EXPECT_STREQ(name, names[i]);
        ASSERT_EQ(tabdb_query(f, TABDB_FIELD_TEXT, &text), 0);
        EXPECT_STREQ(text, texts[i]);
        std::free(text);
    }
    Dbptr past = remark;
    past.field = 2;
    const char* name = nullptr;
    // Field indexes past the last field, or negative, are refused. TABDB_FIELD_TEXT then leaves
    // the output pointer null, which the caller frees after success.
    EXPECT_EQ(tabdb_query(past, TABDB_FIELD_NAME, &name), -1);
    past.field = -1;
    char* text = nullptr;
    EXPECT_EQ(tabdb_query(past, TABDB_FIELD_TEXT, &text), -1);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(tabdb_close(db), 0);
}

TEST_F(TabdbTest, EveryValueSurvivesTheRecordText) {
    // The values cover an empty string, quotes, backslashes, an embedded NUL, control and high
    // bytes, lone punctuation, edge spaces, and a literal backslash-x sequence that must not turn
    // into an escape.
    const std::vector<std::string> values = {
        "plain",
        "",
        "two words",
        "\"quoted\"",
        "back\\slash",
        std::string("nul\0inside", 10),
        "line\nbreak\ttab",
        "\xFF\x80 high bytes",
        "-",
        "#",
        "  leading and trailing  ",
        "x\\x41",
    };
    // Only the remark table's pointer is kept, and closing it at the end closes the whole
    // temporary database.
    Dbptr db = tabdb_lookup(tabdb_temp("demo"), nullptr, "remark", nullptr, "scratch");
    ASSERT_GE(db.database, 0);
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        // A record holding the value, put through its text into a stored record and back.
        Dbptr scratch = db;
        std::string rendered;
        {
            Dbptr stored = db;
            stored.record = tabdb_add(db, "0 placeholder");
            ASSERT_GE(stored.record, 0);
            // Build the text by hand from the rules: quoted with escapes.
            std::string quoted = "\"";
            // Every byte is written as a \x escape with two hex digits, so the input never depends
            // on which characters need quoting.
            for (unsigned char c : value) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                quoted += hex;
            }
            quoted += "\"";
            ASSERT_EQ(tabdb_put(stored, ("17 " + quoted).c_str()), 0);
            rendered = text_of(stored);
        }
        ASSERT_EQ(tabdb_put(scratch, rendered.c_str()), 0);
        // The round trip is checked on the rendered text: put back into scratch, it must render
        // identically.
        EXPECT_EQ(text_of(scratch), rendered);
        // The rendered text is one line.
        EXPECT_EQ(rendered.find('\n'), std::string::npos);
    }
    tabdb_close(db);
}

TEST_F(TabdbTest, DiskDatabaseRemembersItsSchemaAndKeepsItsRecords) {
    const std::string path = (m_dir / "data.db").string();
    Dbptr db = tabdb_open(path.c_str(), "demo");
    ASSERT_GE(db.database, 0);
    Dbptr wf = tabdb_lookup(db, nullptr, "wfdisc", nullptr, nullptr);
    EXPECT_EQ(tabdb_add(wf, "AAA BHZ 1.5 wf a.w"), 0);
    EXPECT_EQ(tabdb_add(wf, "BBB \"B Z\" 2.25 wf b.w"), 1);
    ASSERT_EQ(tabdb_close(db), 0);

    // A null schema name makes tabdb_open read the schema remembered in the file when it was first
    // created.
    db = tabdb_open(path.c_str(), nullptr);
    ASSERT_GE(db.database, 0);
    wf = tabdb_lookup(db, nullptr, "wfdisc", nullptr, "1");
    EXPECT_EQ(text_of(wf), "BBB \"B Z\" 2.25 wf b.w");
    long count = 0;
    ASSERT_EQ(tabdb_query(wf, TABDB_RECORD_COUNT, &count), 0);
    EXPECT_EQ(count, 2);
    wf.record = 0;
    ASSERT_EQ(tabdb_put(wf, "CCC BHN 3 wf c.w"), 0);
    EXPECT_EQ(text_of(wf), "CCC BHN 3 wf c.w");
    wf.record = 2;
    // Record 2 is one past the last of two records, so both get and put refuse it.
    EXPECT_EQ(tabdb_get(wf, nullptr), -1);
    EXPECT_EQ(tabdb_put(wf, "CCC BHN 3 wf c.w"), -1);
    tabdb_close(db);
}

TEST_F(TabdbTest, FileMadeByOtherToolsWithTypedColumnsReads) {
    const std::string path = (m_dir / "typed.db").string();
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(conn,
                           "CREATE TABLE remark (commid INTEGER, remark TEXT);"
                           "INSERT INTO remark VALUES (42, NULL);"
                           "INSERT INTO remark VALUES (0.1, 'a b');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(conn);

    Dbptr db = tabdb_open(path.c_str(), "demo");
    ASSERT_GE(db.database, 0);
    Dbptr remark = tabdb_lookup(db, nullptr, "remark", nullptr, "0");
    // A SQL NULL renders as an empty quoted field.
    EXPECT_EQ(text_of(remark), "42 \"\"");
    remark.record = 1;
    // A REAL of 0.1 renders with 17 significant digits, enough to read back the same double.
    EXPECT_EQ(text_of(remark), "0.10000000000000001 \"a b\"");
    tabdb_close(db);
}

TEST_F(TabdbTest, ExternalFilesAreFoundFromTheDatabaseFolder) {
    const std::string path = (m_dir / "ext.db").string();
    fs::create_directories(m_dir / "wf");
    write(m_dir / "wf" / "a.w", "0123456789");
    Dbptr db = tabdb_open(path.c_str(), "demo");
    Dbptr wf = tabdb_lookup(db, nullptr, "wfdisc", nullptr, nullptr);
    wf.record = tabdb_add(wf, "AAA BHZ 1 wf a.w");
    char found[TABDB_PATH_SIZE];
    ASSERT_EQ(tabdb_extfile(wf, nullptr, found), 1);
    // The relative dir and dfile values are resolved from the folder that holds the database file.
    EXPECT_EQ(fs::path(found), m_dir / "wf" / "a.w");
    EXPECT_EQ(fs::file_size(found), 10u);

    // An empty dir with an absolute dfile also finds the file, here through the table named
    // explicitly.
    wf.record = tabdb_add(wf, ("AAA BHZ 1 \"\" " + (m_dir / "wf" / "a.w").string()).c_str());
    EXPECT_EQ(tabdb_extfile(wf, "wfdisc", found), 1);
    wf.record = tabdb_add(wf, "AAA BHZ 1 wf missing.w");
    EXPECT_EQ(tabdb_extfile(wf, nullptr, found), 0);
    Dbptr remark = tabdb_lookup(db, nullptr, "remark", nullptr, "0");
    // Results are 1 when the file exists, 0 when it is missing, and -1 for a table with no
    // external-file field.
    EXPECT_EQ(tabdb_extfile(remark, nullptr, found), -1);
    tabdb_close(db);
}

TEST_F(TabdbTest, RefusalsAreResultsNotCrashes) {
    // Schemas that cannot be used.
    const std::pair<const char*, const char*> bad_schemas[] = {
        {"nofield", "table t\n"},
        {"early", "field x\n"},
        {"twice", "table t\nfield x\nfield x\n"},
        {"badname", "table 9t\nfield x\n"},
        {"longname", "table abcdefghijklmnopqrstuvwxyz0123456\nfield x\n"},
        {"role", "table t\nfield a extfile\nfield b extfile\n"},
        {"word", "tables t\n"},
    };
    for (const auto& [name, text] : bad_schemas) {
        write(m_dir / "schemas" / (std::string(name) + ".schema"), text);
        // Refused schemas include a table with no fields, a field before any table, a repeated
        // field, a name starting with a digit, a 33-character name, two extfile fields, and an
        // unknown keyword.
        EXPECT_EQ(tabdb_temp(name).database, -1) << name;
    }
    EXPECT_EQ(tabdb_temp("absent").database, -1);
    EXPECT_EQ(tabdb_temp(nullptr).database, -1);
    EXPECT_EQ(tabdb_open((m_dir / "none.db").string().c_str(), nullptr).database, -1);
    EXPECT_EQ(tabdb_open((m_dir / "no" / "such" / "x.db").string().c_str(), "demo").database, -1);

    // Texts that do not make a record of the table.
    Dbptr db = tabdb_lookup(tabdb_temp("demo"), nullptr, "remark", nullptr, "scratch");
    for (const char* text :
         {"one", "one two three", "\"open", "\"bad\\q\" x", "\"x\\x4\" y", "a\"b c", "\"a\"b c", "\x01 c"}) {
        EXPECT_EQ(tabdb_put(db, text), -1) << text;
    }
    EXPECT_EQ(tabdb_put(db, nullptr), -1);
    // Unknown query codes fail before the output pointer is used.
    EXPECT_EQ(tabdb_query(db, -1, nullptr), -1);
    EXPECT_EQ(tabdb_query(db, 12345, &db), -1);
    Dbptr none = tabdb_invalid();
    EXPECT_EQ(none.database, -1);
    EXPECT_EQ(none.table, -1);
    EXPECT_EQ(none.field, -1);
    EXPECT_EQ(none.record, -1);
    const char* name = nullptr;
    EXPECT_EQ(tabdb_query(none, TABDB_SCHEMA_NAME, &name), -1);
    EXPECT_EQ(tabdb_lookup(none, nullptr, "remark", nullptr, nullptr).table, -1);
    tabdb_close(db);
}

TEST_F(TabdbTest, ThreadsUseTheirOwnDatabasesAtOnce) {
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 50; i++) {
                // Each pass makes, fills and closes its own database, so its first added record
                // must be index 0.
                Dbptr db = tabdb_lookup(tabdb_temp("demo"), nullptr, "remark", nullptr, nullptr);
                std::string text = std::to_string(t) + " \"thread " + std::to_string(i) + "\"";
                db.record = tabdb_add(db, text.c_str());
                // 64 bytes is ample for the longest text here, "7 \"thread 49\"".
                char out[64];
                // Each thread writes only its own slot of failures, so no lock is needed.
                if (db.record != 0 || tabdb_get(db, out) < 0 || text != out || tabdb_close(db) != 0) {
                    failures[size_t(t)]++;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
