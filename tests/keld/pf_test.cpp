// Parameter files: parsing, printing back, quoting, look-ups and refusals.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "keld/pf.h"
#include "log_capture.h"

namespace {

// Lets a std::unique_ptr own a parsed tree, so each test releases its tree through parm_free on
// every exit path, including a failed ASSERT.
struct PfDeleter {
    void operator()(Pf* pf) const { parm_free(pf); }
};
using PfPtr = std::unique_ptr<Pf, PfDeleter>;

// Compiles the whole string, embedded NUL bytes included, because the length is passed rather than
// found from a terminator. A failed compile is recorded together with the text, but the pointer is
// still returned (possibly null), so callers that go on to use it check it themselves.
PfPtr compile(const std::string& text) {
    Pf* pf = nullptr;
    // Passing size() instead of relying on c_str() is what lets a test hand in bytes that lie past
    // a NUL.
    int rc = parm_compile_counted(text.data(), long(text.size()), &pf);
    EXPECT_EQ(rc, 0) << text;
    return PfPtr(pf);
}

// Prints the tree. The caller owns the malloc'd text and releases it with std::free. A null result
// is recorded as a failure and turned into an empty string, so later comparisons still run.
std::string to_text(Pf* pf) {
    char* text = parm_to_string(pf);
    EXPECT_NE(text, nullptr);
    std::string out = text != nullptr ? text : "";
    std::free(text);
    return out;
}

// parm_quote hands back malloc'd text or null, and null becomes an empty string here. The null
// case is checked directly, against parm_quote itself, at the end of QuotedNamesRoundTrip.
std::string quote(const std::string& name) {
    char* q = parm_quote(name.c_str());
    std::string out = q != nullptr ? q : "";
    std::free(q);
    return out;
}

// Copies the keys in the order parm_keys yields them. The printed-form tests show that this order
// is key order, not file order.
std::vector<std::string> keys_of(Pf* pf) {
    std::vector<std::string> keys;
    Tbl* list = parm_keys(pf);
    for (long i = 0; i < list_count(list); i++) {
        keys.emplace_back(static_cast<char*>(list_get(list, i)));
    }
    list_free(list, nullptr);
    return keys;
}

// Meant for keys that hold a list (PF_TBL). An empty list, such as "gaps &Tbl{ }", gives an empty
// vector.
std::vector<std::string> list_of(Pf* pf, const char* key) {
    std::vector<std::string> values;
    Tbl* list = parm_get_tbl(pf, key);
    for (long i = 0; i < list_count(list); i++) {
        values.emplace_back(static_cast<char*>(list_get(list, i)));
    }
    list_free(list, nullptr);
    return values;
}

// Two trees are equal when they hold the same keys with values of the same kinds and texts,
// compared through the public look-ups only.
void expect_same_tree(Pf* a, Pf* b, const std::string& where = "top") {
    // ASSERT in a void helper ends only this call, not the calling test. A key mismatch therefore
    // stops the descent into this level while the test goes on.
    std::vector<std::string> keys = keys_of(a);
    ASSERT_EQ(keys, keys_of(b)) << where;
    for (const std::string& key : keys) {
        Pf* va = nullptr;
        Pf* vb = nullptr;
        // Only a's kind picks the branch; b must report the same kind. va and vb are used only
        // when the value is a nested table.
        int kind = parm_get(a, key.c_str(), &va);
        ASSERT_EQ(kind, parm_get(b, key.c_str(), &vb)) << where << " / " << key;
        // Strings and lists are compared by text. Any other kind falls to the recursive branch,
        // and where grows into a path such as "top / framesets / TEST:0" for failure messages.
        if (kind == PF_STRING) {
            EXPECT_STREQ(parm_get_string(a, key.c_str()), parm_get_string(b, key.c_str())) << key;
        } else if (kind == PF_TBL) {
            EXPECT_EQ(list_of(a, key.c_str()), list_of(b, key.c_str())) << key;
        } else {
            expect_same_tree(va, vb, where + " / " + key);
        }
    }
}

// The receiver's state file as the state manager writes it.
const char kStateFile[] =
    "time 1765540000.123\n"
    "framesets &Arr{\n"
    "   OTHER:1 &Arr{\n"
    "      lowest_sequence 7\n"
    "      last_sequence 20\n"
    "      gaps &Tbl{\n"
    "      }\n"
    "   }\n"
    "   TEST:0 &Arr{\n"
    "      lowest_sequence 176554000\n"
    "      last_sequence 176554105\n"
    "      gaps &Tbl{\n"
    "         176554010\n"
    "         176554012\n"
    "         176554015\n"
    "         176554016\n"
    "      }\n"
    "   }\n"
    "}\n";

// The same tree as the printer writes it: keys in key order, 3 blanks per level.
const char kStateFilePrinted[] =
    "framesets &Arr{\n"
    "   OTHER:1 &Arr{\n"
    "      gaps &Tbl{\n"
    "      }\n"
    "      last_sequence 20\n"
    "      lowest_sequence 7\n"
    "   }\n"
    "   TEST:0 &Arr{\n"
    "      gaps &Tbl{\n"
    "         176554010\n"
    "         176554012\n"
    "         176554015\n"
    "         176554016\n"
    "      }\n"
    "      last_sequence 176554105\n"
    "      lowest_sequence 176554000\n"
    "   }\n"
    "}\n"
    "time 1765540000.123\n";

TEST(ParameterFile, StateFileParsesAndPrintsBack) {
    PfPtr pf = compile(kStateFile);
    double when = 0.0;
    // The fourth argument marks the key as required. FetchIsStrictAndComplainsOnlyWhenRequired
    // shows that 1 logs a complaint naming the key and 0 fails silently.
    ASSERT_EQ(parm_fetch(pf.get(), "time", PF_FETCH_DOUBLE, 1, &when), 0);
    EXPECT_DOUBLE_EQ(when, 1765540000.123);

    Pf* framesets = nullptr;
    ASSERT_EQ(parm_get(pf.get(), "framesets", &framesets), PF_ARR);
    EXPECT_EQ(keys_of(framesets), (std::vector<std::string>{"OTHER:1", "TEST:0"}));
    Pf* block = nullptr;
    ASSERT_EQ(parm_get(framesets, "TEST:0", &block), PF_ARR);
    EXPECT_STREQ(parm_get_string(block, "lowest_sequence"), "176554000");
    EXPECT_STREQ(parm_get_string(block, "last_sequence"), "176554105");
    EXPECT_EQ(list_of(block, "gaps"), (std::vector<std::string>{"176554010", "176554012", "176554015", "176554016"}));
    // One brace path reaches two levels down, and a key containing ':' works inside braces.
    EXPECT_EQ(list_of(pf.get(), "framesets{OTHER:1}{gaps}"), std::vector<std::string>{});

    // Printed back in key order, it parses to the same tree.
    std::string printed = to_text(pf.get());
    // The printer sorts keys, so "time" moves after "framesets". Inside each block the keys come
    // out as gaps, last_sequence, lowest_sequence, which is alphabetical order and not the file's
    // order.
    EXPECT_EQ(printed, kStateFilePrinted);
    PfPtr again = compile(printed);
    expect_same_tree(pf.get(), again.get());
}

TEST(ParameterFile, StateFileReadsFromStream) {
    FILE* stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    std::fputs(kStateFile, stream);
    // fputs leaves the position at the end, so the stream must be rewound or the read would see no
    // text.
    std::rewind(stream);
    Pf* pf = nullptr;
    ASSERT_EQ(parm_read_stream(stream, &pf), 0);
    // The stream is closed before the tree is used. The look-up after this shows the tree does not
    // depend on the open stream.
    std::fclose(stream);
    PfPtr owned(pf);
    // A null out-pointer asks only for the kind.
    EXPECT_EQ(parm_get(pf, "framesets{TEST:0}", nullptr), PF_ARR);

    FILE* out = tmpfile();
    // Writing to a stream and reading it back must give the same tree as the text printer does.
    ASSERT_EQ(parm_write_stream(out, pf), 0);
    std::rewind(out);
    Pf* again = nullptr;
    ASSERT_EQ(parm_read_stream(out, &again), 0);
    std::fclose(out);
    PfPtr owned_again(again);
    expect_same_tree(pf, again);
}

// A parameter file in a looser hand: comments, odd spacing, carriage returns, a duplicate key.
const char kProgramFile[] =
    "# receiver settings\n"
    "frame_creator   TARVOTKE   # trailing comment\n"
    "sealixd_address localhost:6511\r\n"
    "motto  several words, a#b kept  \n"
    "max_connections 4\n"
    "max_connections 10\n"
    "time_intervals_sec &Arr{\n"
    "\tinternal_timeout 1.5\n"
    "    acknack_interval 60\n"
    "    nested &Arr{   # a comment after the opener\n"
    "        deeper &Arr{\n"
    "            leaf value at depth three\n"
    "        }\n"
    "        list &Tbl{\n"
    "            first entry\n"
    "            # a comment line inside a list\n"
    "            second\n"
    "        }\n"
    "    }\n"
    "}\n"
    "networks &Arr{\n"
    "    ABC XX\n"
    "    default IM\n"
    "}\n"
    "odd{key} exact\n";

TEST(ParameterFile, NestedTablesParsePrintAndParseToEqualTree) {
    // kProgramFile exercises several rules. A '#' after blanks starts a comment, but "a#b" inside
    // a word is kept. Blanks around a bare value and a trailing carriage return are dropped. Tabs
    // and spaces both indent.
    PfPtr pf = compile(kProgramFile);
    EXPECT_STREQ(parm_get_string(pf.get(), "frame_creator"), "TARVOTKE");
    EXPECT_STREQ(parm_get_string(pf.get(), "sealixd_address"), "localhost:6511");
    EXPECT_STREQ(parm_get_string(pf.get(), "motto"), "several words, a#b kept");
    // max_connections appears twice, 4 then 10, and the later line wins.
    EXPECT_EQ(parm_get_int(pf.get(), "max_connections"), 10);

    std::string text = to_text(pf.get());
    PfPtr again = compile(text);
    expect_same_tree(pf.get(), again.get());
    // Printing is stable: the printed form prints as itself.
    EXPECT_EQ(to_text(again.get()), text);
}

TEST(ParameterFile, NestedLookups) {
    PfPtr pf = compile(kProgramFile);
    struct Case {
        const char* key;
        int kind;
        const char* text;  // expected text of a PF_STRING
    };
    // The cases cover several rules. A key containing braces is matched as it stands before any
    // path is read. Lists cannot be indexed. A string has no sub-keys. Any malformed path
    // (unclosed brace, empty braces, text after a brace, no leading name, empty key) is simply
    // PF_ABSENT rather than an error.
    const Case cases[] = {
        {"time_intervals_sec{internal_timeout}", PF_STRING, "1.5"},
        {"time_intervals_sec{nested}{deeper}{leaf}", PF_STRING, "value at depth three"},
        {"time_intervals_sec{nested}{list}", PF_TBL, nullptr},
        {"time_intervals_sec{nested}", PF_ARR, nullptr},
        {"networks{default}", PF_STRING, "IM"},
        {"odd{key}", PF_STRING, "exact"},  // found as it stands
        {"time_intervals_sec{missing}", PF_ABSENT, nullptr},
        {"time_intervals_sec{nested}{list}{0}", PF_ABSENT, nullptr},
        {"frame_creator{x}", PF_ABSENT, nullptr},  // a text has no keys
        {"time_intervals_sec{internal_timeout", PF_ABSENT, nullptr},
        {"time_intervals_sec{}", PF_ABSENT, nullptr},
        {"time_intervals_sec{nested}x", PF_ABSENT, nullptr},
        {"{internal_timeout}", PF_ABSENT, nullptr},
        {"", PF_ABSENT, nullptr},
    };
    for (const Case& c : cases) {
        Pf* value = nullptr;
        EXPECT_EQ(parm_get(pf.get(), c.key, &value), c.kind) << c.key;
        // parm_has_key must agree with parm_get for every case, malformed paths included.
        EXPECT_EQ(parm_has_key(pf.get(), c.key) != 0, c.kind != PF_ABSENT) << c.key;
        if (c.text != nullptr) {
            EXPECT_STREQ(parm_get_string(pf.get(), c.key), c.text) << c.key;
        }
    }
    EXPECT_DOUBLE_EQ(parm_get_double(pf.get(), "time_intervals_sec{internal_timeout}"), 1.5);
    EXPECT_EQ(list_of(pf.get(), "time_intervals_sec{nested}{list}"),
              (std::vector<std::string>{"first entry", "second"}));
    // A null tree or a null key yields PF_ABSENT.
    EXPECT_EQ(parm_get(nullptr, "x", nullptr), PF_ABSENT);
    EXPECT_EQ(parm_get(pf.get(), nullptr, nullptr), PF_ABSENT);
}

TEST(ParameterFile, ArrOfTextsKeepsKeyOrderAndSkipsSubtables) {
    PfPtr pf = compile(kProgramFile);
    // parm_get_arr builds a flat map of the string values of a table, and the caller frees it with
    // map_free.
    Arr* networks = parm_get_arr(pf.get(), "networks");
    ASSERT_NE(networks, nullptr);
    EXPECT_STREQ(static_cast<char*>(map_get(networks, "ABC")), "XX");
    EXPECT_STREQ(static_cast<char*>(map_get(networks, "default")), "IM");
    map_free(networks, nullptr, nullptr);

    Arr* intervals = parm_get_arr(pf.get(), "time_intervals_sec");
    ASSERT_NE(intervals, nullptr);
    // time_intervals_sec holds internal_timeout, acknack_interval and nested. Dropping the table
    // nested leaves 2 entries.
    EXPECT_EQ(map_count(intervals), 2);  // the nested table has no text
    map_free(intervals, nullptr, nullptr);

    // Each typed getter gives null when the value is of another kind: a string is not a table, and
    // a table is not a list.
    EXPECT_EQ(parm_get_arr(pf.get(), "frame_creator"), nullptr);
    EXPECT_EQ(parm_get_tbl(pf.get(), "networks"), nullptr);
}

TEST(ParameterFile, TypedValues) {
    PfPtr pf = compile(
        "int 42\nneg -7\nnumtail 12abc\nbig 99999999999\nreal 2.5e1\nword abc\n"
        "yes Yes\non on\nzero 0\noff off\none 1\nblock &Arr{\n}\n");
    // parm_get_int takes a leading number: "12abc" gives 12. Values out of int range, such as
    // 99999999999, words and absent keys all give 0.
    EXPECT_EQ(parm_get_int(pf.get(), "int"), 42);
    EXPECT_EQ(parm_get_int(pf.get(), "neg"), -7);
    EXPECT_EQ(parm_get_int(pf.get(), "numtail"), 12);  // the leading number
    EXPECT_EQ(parm_get_int(pf.get(), "big"), 0);       // out of range: not an int
    EXPECT_EQ(parm_get_int(pf.get(), "word"), 0);
    EXPECT_EQ(parm_get_int(pf.get(), "absent"), 0);
    // "2.5e1" reads as 25.0, and a table read as a double gives 0.0.
    EXPECT_DOUBLE_EQ(parm_get_double(pf.get(), "real"), 25.0);
    EXPECT_DOUBLE_EQ(parm_get_double(pf.get(), "block"), 0.0);
    // Truth is read leniently: "Yes", "on" and "1" give 1, while "0", "off", an arbitrary word and
    // an absent key give 0.
    for (const char* key : {"yes", "on", "one"}) {
        EXPECT_EQ(parm_get_boolean(pf.get(), key), 1) << key;
    }
    for (const char* key : {"zero", "off", "word", "absent"}) {
        EXPECT_EQ(parm_get_boolean(pf.get(), key), 0) << key;
    }
}

TEST(ParameterFile, FetchIsStrictAndComplainsOnlyWhenRequired) {
    // Unlike parm_get_int, parm_fetch refuses "12x" as a number. It also refuses a table fetched
    // as a string and a null destination.
    PfPtr pf = compile("time 1234.5\nbad 12x\ncount 3\nname TEST:0\nblock &Arr{\n}\n");
    LogCapture log;
    double d = 0.0;
    int i = 0;
    char* s = nullptr;
    EXPECT_EQ(parm_fetch(pf.get(), "time", PF_FETCH_DOUBLE, 1, &d), 0);
    EXPECT_DOUBLE_EQ(d, 1234.5);
    EXPECT_EQ(parm_fetch(pf.get(), "count", PF_FETCH_INT, 1, &i), 0);
    EXPECT_EQ(i, 3);
    EXPECT_EQ(parm_fetch(pf.get(), "name", PF_FETCH_STRING, 1, &s), 0);
    EXPECT_STREQ(s, "TEST:0");
    // Successful fetches write nothing to the log.
    EXPECT_TRUE(log.lines().empty());

    // With the required flag 0, failures return a negative value and stay silent.
    EXPECT_LT(parm_fetch(pf.get(), "missing", PF_FETCH_DOUBLE, 0, &d), 0);
    EXPECT_LT(parm_fetch(pf.get(), "bad", PF_FETCH_INT, 0, &i), 0);
    EXPECT_TRUE(log.lines().empty());

    // With the flag 1, each failure logs a line naming the key in single quotes. The
    // null-destination call is checked only for its return value.
    EXPECT_LT(parm_fetch(pf.get(), "missing", PF_FETCH_DOUBLE, 1, &d), 0);
    EXPECT_LT(parm_fetch(pf.get(), "bad", PF_FETCH_DOUBLE, 1, &d), 0);
    EXPECT_LT(parm_fetch(pf.get(), "block", PF_FETCH_STRING, 1, &s), 0);
    EXPECT_LT(parm_fetch(pf.get(), "time", PF_FETCH_DOUBLE, 1, nullptr), 0);
    std::string text = log.text();
    EXPECT_NE(text.find("'missing'"), std::string::npos) << text;
    EXPECT_NE(text.find("'bad'"), std::string::npos) << text;
    EXPECT_NE(text.find("'block'"), std::string::npos) << text;
}

// Names as they may arrive from the wire: every one must read back as the same bytes,
// as a key, as a value and as a list entry.
TEST(ParameterFile, QuotedNamesRoundTrip) {
    const std::string names[] = {
        "TEST:0",
        "with blank",
        " leading and trailing ",
        "open{brace",
        "close}brace",
        "}",
        "&Arr{",
        "&Tbl{",
        "#hash",
        "a # comment-like",
        "\"quoted\"",
        "back\\slash\\",
        "new\nline",
        "cr\rhere",
        "tab\there",
        std::string("\x01\x02\x1b\x7f", 4),
        "\xc3\xbc\xff",
        "",
        "\\x41 not an escape when bare",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(testing::PrintToString(name));
        std::string q = quote(name);
        // A quoted form never holds a raw newline, so it always fits on the single line a token
        // needs.
        EXPECT_EQ(q.find('\n'), std::string::npos);
        // Places the quoted name in three spots: as a table key, as a string value and as a list
        // entry. Each must read back as exactly the original bytes.
        std::string text = "framesets &Arr{\n   " + q + " &Arr{\n      last_sequence 5\n   }\n}\n" + "value " + q +
                           "\n" + "list &Tbl{\n   " + q + "\n}\n";
        PfPtr pf = compile(text);
        ASSERT_NE(pf, nullptr);
        Pf* framesets = nullptr;
        ASSERT_EQ(parm_get(pf.get(), "framesets", &framesets), PF_ARR);
        EXPECT_EQ(keys_of(framesets), std::vector<std::string>{name});
        Pf* block = nullptr;
        EXPECT_EQ(parm_get(framesets, name.c_str(), &block), PF_ARR);
        EXPECT_STREQ(parm_get_string(block, "last_sequence"), "5");
        ASSERT_NE(parm_get_string(pf.get(), "value"), nullptr);
        EXPECT_EQ(std::string(parm_get_string(pf.get(), "value")), name);
        EXPECT_EQ(list_of(pf.get(), "list"), std::vector<std::string>{name});

        // And the printer quotes what needs it.
        PfPtr again = compile(to_text(pf.get()));
        expect_same_tree(pf.get(), again.get());
    }
    // Exact forms: a plain word stays bare, and a blank forces double quotes. Quote, backslash,
    // newline and tab get backslash escapes, and other control bytes become \x with two hex
    // digits.
    EXPECT_EQ(quote("TEST:0"), "TEST:0");
    EXPECT_EQ(quote("a b"), "\"a b\"");
    EXPECT_EQ(quote("q\"\\\n\t\x01"), "\"q\\\"\\\\\\n\\t\\x01\"");
    EXPECT_EQ(parm_quote(nullptr), nullptr);
}

TEST(ParameterFile, QuotedTokensAcceptedEscapes) {
    // In a quoted token, \x takes two hex digits in either case, \r is accepted, a comment may
    // follow the quoted value, and "" is an empty string.
    PfPtr pf = compile("\"k 1\" \"v\\x41\\x4a\\r\"   # comment\nplain \"\"\n");
    EXPECT_STREQ(parm_get_string(pf.get(), "k 1"), "vAJ\r");
    EXPECT_STREQ(parm_get_string(pf.get(), "plain"), "");
}

TEST(ParameterFile, CountedTextStopsAtLengthAndAtNul) {
    // sizeof minus 1 drops only the literal's own terminator, so the NUL between "b 2" and "c 3"
    // is passed in. Reading stops there, leaving keys a and b.
    const char text[] = "a 1\nb 2\0c 3\n";
    PfPtr pf = compile(std::string(text, sizeof text - 1));
    EXPECT_EQ(keys_of(pf.get()), (std::vector<std::string>{"a", "b"}));
    Pf* cut = nullptr;
    // A length of 3 covers just "a 1", so b is never seen. A negative length is refused.
    ASSERT_EQ(parm_compile_counted("a 1\nb 2", 3, &cut), 0);
    PfPtr owned(cut);
    EXPECT_EQ(keys_of(cut), std::vector<std::string>{"a"});
    EXPECT_NE(parm_compile_counted("a 1", -1, &cut), 0);
}

// Each case pairs a label for the trace, a text that must be refused, and the line the complaint
// must name.
struct Malformed {
    const char* name;
    std::string text;
    int line;
};

std::string deeply_nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; i++) {
        text += "k &Arr{\n";
    }
    for (int i = 0; i < depth; i++) {
        text += "}\n";
    }
    return text;
}

const std::vector<Malformed>& malformed_cases() {
    static const std::vector<Malformed> cases = {
        {"unclosed table", "a 1\nb &Arr{\n   c 2\n", 2},
        {"unclosed list", "a &Tbl{\n   1\n", 1},
        {"unclosed inner table", "a &Arr{\n b &Arr{\n }\n", 1},
        {"stray brace", "a 1\n}\n", 2},
        {"one brace too many", "a &Arr{\n}\n}\n", 3},
        {"text after brace", "a &Arr{\n} b\n", 2},
        {"key without value", "a 1\nlonely\n", 2},
        {"key with only a comment", "a # nothing\n", 1},
        {"text after opener", "a &Arr{ b 1\n}\n", 1},
        {"open quote", "k \"no end\n", 1},
        {"unknown escape", "k \"bad \\q\"\n", 1},
        {"short hex escape", "k \"\\x4\"\n", 1},
        {"nul escape", "k \"\\x00\"\n", 1},
        {"text after quoted value", "k \"v\" more\n", 1},
        {"text after quoted key", "\"k\"x v\n", 1},
        {"table inside a list", "l &Tbl{\n   &Arr{\n   }\n}\n", 2},
        {"nested too deeply", deeply_nested(150), 101},
    };
    return cases;
}

TEST(ParameterFile, MalformedTextIsRefusedWithFileAndLine) {
    for (const Malformed& c : malformed_cases()) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Pf* pf = nullptr;
        // Uncounted text is named "<text>" in complaints, and every complaint carries ":
        // complaint: ".
        EXPECT_NE(parm_compile(c.text.c_str(), &pf), 0);
        // A refused text leaves the out-pointer null.
        EXPECT_EQ(pf, nullptr);
        std::string text = log.text();
        std::string where = "<text> line " + std::to_string(c.line) + ":";
        EXPECT_NE(text.find(where), std::string::npos) << text;
        EXPECT_NE(text.find(": complaint: "), std::string::npos) << text;
    }
}

class TempDir {
public:
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable buffer that ends in a NUL, not
    // the string's own storage.
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "keld_test.XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        m_path = mkdtemp(buffer.data());
    }
    ~TempDir() {
        // The error_code overload of remove_all keeps the destructor from throwing.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    std::string file(const std::string& name, const std::string& content) const {
        std::string path = m_path + "/" + name;
        // Binary mode keeps NUL and carriage-return bytes exactly. The temporary stream is flushed
        // and closed at the end of the statement, before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

TEST(ParameterFile, ReadRefusalsNameTheFileOrStream) {
    TempDir dir;
    const Malformed& c = malformed_cases().front();
    std::string path = dir.file("broken.pf", c.text);
    LogCapture log;
    Pf* pf = nullptr;
    EXPECT_LT(parm_read(path.c_str(), &pf), 0);
    // A file read names the path in single quotes where a compile names "<text>".
    std::string where = "'" + path + "' line " + std::to_string(c.line) + ":";
    EXPECT_NE(log.text().find(where), std::string::npos) << log.text();

    log.clear();
    FILE* stream = std::fopen(path.c_str(), "r");
    ASSERT_NE(stream, nullptr);
    EXPECT_LT(parm_read_stream(stream, &pf), 0);
    std::fclose(stream);
    // A stream read of the same bytes names "<stream>" and the same line.
    EXPECT_NE(log.text().find("<stream> line 2:"), std::string::npos) << log.text();
}

// A NUL byte is no text: a file holding one (a torn write, a binary) is refused rather than
// read up to it, which would drop every later key without a word.
TEST(ParameterFile, FileWithNulByteIsRefusedWithItsLine) {
    TempDir dir;
    const char torn[] = "station ABC\nport 1\0\0\0\nlater 2\n";
    std::string path = dir.file("torn.pf", std::string(torn, sizeof torn - 1));
    LogCapture log;
    Pf* pf = nullptr;
    EXPECT_LT(parm_read(path.c_str(), &pf), 0);
    // Takes ownership in case a failed read still leaves a tree; the check below expects none. pf
    // is reset before the stream read for the same reason.
    PfPtr owned(pf);
    EXPECT_EQ(pf, nullptr);
    EXPECT_NE(log.text().find("'" + path + "' line 2:"), std::string::npos) << log.text();

    log.clear();
    FILE* stream = std::fopen(path.c_str(), "r");
    ASSERT_NE(stream, nullptr);
    pf = nullptr;
    EXPECT_LT(parm_read_stream(stream, &pf), 0);
    std::fclose(stream);
    PfPtr owned_too(pf);
    EXPECT_EQ(pf, nullptr);
    EXPECT_NE(log.text().find("<stream> line 2:"), std::string::npos) << log.text();
}

TEST(ParameterFile, BareNamePrefersThePfFile) {
    TempDir dir;
    // A program's executable often sits beside its parameter file under the bare name.
    dir.file("prog", std::string("\x7f"
                                 "ELF}}}\0\0",
                                 9));
    dir.file("prog.pf", "station ABC\n");
    dir.file("plain", "station DEF\n");
    struct Case {
        std::string name;
        const char* station;  // null: the read fails
    };
    // "plain" has no .pf sibling and is read as it is. An absent path and a directory both fail
    // with a negative result.
    const Case cases[] = {
        {dir.path() + "/prog", "ABC"},  {dir.path() + "/prog.pf", "ABC"},
        {dir.path() + "/plain", "DEF"}, {dir.path() + "/absent", nullptr},
        {dir.path(), nullptr},  // a directory is not a parameter file
    };
    for (const Case& c : cases) {
        Pf* pf = nullptr;
        int rc = parm_read(c.name.c_str(), &pf);
        PfPtr owned(pf);
        if (c.station == nullptr) {
            EXPECT_LT(rc, 0) << c.name;
        } else {
            ASSERT_EQ(rc, 0) << c.name;
            EXPECT_STREQ(parm_get_string(pf, "station"), c.station) << c.name;
        }
    }
}

TEST(ParameterFile, EmptyTextIsAnEmptyTree) {
    // Blank lines, comments and blank-only lines give a tree with no keys, which prints as an
    // empty string.
    PfPtr pf = compile("\n# only comments\n   \n");
    EXPECT_TRUE(keys_of(pf.get()).empty());
    EXPECT_EQ(to_text(pf.get()), "");
}

}  // namespace

// This test sits outside the anonymous namespace but uses its helpers, which is allowed in the
// same file. The text mixes quoted empty strings, leading and trailing blanks, text that looks
// like syntax, escaped control bytes, an empty key and an empty nested table. The printer must
// quote each so the reparse is equal and the print is stable.
TEST(ParameterFile, AwkwardValuesPrintBackToAnEqualTree) {
    // Values and list entries that look like syntax, are empty, or hold blanks and control bytes.
    PfPtr pf = compile(
        "empty \"\"\n"
        "lead \"  leading\"\n"
        "trail \"trailing  \"\n"
        "hash \"#not a comment\"\n"
        "opener \"&Arr{\"\n"
        "closer }\n"
        "lines \"one\\ntwo\\r\\tthree\"\n"
        "control \"\\x01\\x7f\\xff\"\n"
        "quotes \"say \\\"hi\\\" \\\\ back\"\n"
        "list &Tbl{\n"
        "    \"\"\n"
        "    \"&Tbl{\"\n"
        "    \"}\"\n"
        "    \"  spaced  \"\n"
        "}\n"
        "\"key with blanks\" &Arr{\n"
        "    \"\" empty-key\n"
        "    inner &Arr{\n"
        "    }\n"
        "}\n");
    ASSERT_NE(pf, nullptr);
    EXPECT_STREQ(parm_get_string(pf.get(), "lead"), "  leading");
    // \xff comes through as one raw byte, not as text that is then re-encoded.
    EXPECT_STREQ(parm_get_string(pf.get(), "control"), "\x01\x7f\xff");
    const std::string text = to_text(pf.get());
    PfPtr again = compile(text);
    ASSERT_NE(again, nullptr) << text;
    expect_same_tree(pf.get(), again.get());
    EXPECT_EQ(to_text(again.get()), text);
}
