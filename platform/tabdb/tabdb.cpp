// The database behind Dbptr: schemas read from description files, SQLite connections
// (in memory or on disk), scratch records and the one-line text form of a record.
//
// One process-wide lock guards the registry of open databases and every use of them,
// so each public function runs alone; schemas, once read, are never freed, which keeps
// the schema and table names that tabdb_query hands out valid.

#include "tabdb/tabdb.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "keld/msglog.h"

namespace {

// Limits applied while reading a schema: tables per schema, fields per table, table name length,
// and schema file size (1 MiB).
constexpr size_t kMaxTables = 1000;
constexpr size_t kMaxFields = 1000;
constexpr size_t kMaxTableName = 31;
constexpr size_t kMaxSchemaFileBytes = 1 << 20;
// Tried first when a bare name is looked up on the schema path, and stripped from the last
// component of a schema path to give the schema its name.
constexpr const char* kSchemaSuffix = ".schema";
// Table kept in each on-disk database that holds the schema name, so tabdb_open can find the
// schema when none is given; remember_schema_name keeps it to one row.
constexpr const char* kSchemaNameTable = "tabdb_schema";

// extdir and extfile hold the index of the field with that role, or -1 when no field has it.
// primary is set by the word "primary" in the table line.
struct Table {
    std::string name;
    bool primary = false;
    std::vector<std::string> fields;
    int extdir = -1;
    int extfile = -1;
};

struct Schema {
    std::string name;
    std::vector<Table> tables;
};

using Record = std::vector<std::string>;

// The connection belongs to the Database and is closed by its destructor, also on early failure
// paths in tabdb_temp and tabdb_open. schema points into g_schemas and is not owned. scratch has
// one slot per table, empty until tabdb_put stores a record there.
struct Database {
    sqlite3* conn = nullptr;
    const Schema* schema = nullptr;
    std::string folder;  // where relative external-file paths start
    std::vector<std::optional<Record>> scratch;
    ~Database() {
        if (conn != nullptr) {
            sqlite3_close(conn);
        }
    }
};

// Every public function takes this lock for its whole run, covering all the globals below.
std::mutex g_mutex;
// Keyed by the name or path exactly as given, so one file reached through two spellings is read
// and stored twice. Entries are never removed.
std::map<std::string, std::unique_ptr<Schema>> g_schemas;
// The index is Dbptr.database. A closed database leaves a null slot that register_database hands
// to the next open.
std::vector<std::unique_ptr<Database>> g_databases;
// When set, this overrides TABDB_SCHEMA_PATH.
std::optional<std::string> g_schema_path;

// ---------------------------------------------------------------- schemas

bool valid_name(const std::string& name) {
    // The first character may be a letter or an underscore but not a digit; the rest are letters,
    // digits or underscores. "_a1" passes, "1a" and "a-b" fail.
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) {
        return false;
    }
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
            return false;
        }
    }
    return true;
}

std::vector<std::string> words_of(const std::string& line) {
    // Everything from '#' on is dropped before splitting on whitespace, so "field name extfile #
    // note" gives three words.
    std::istringstream in(line.substr(0, line.find('#')));
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// Returns false so that callers can return its result directly.
bool schema_error(const std::string& file, int line, const char* what) {
    msglog_log(0, "tabdb: schema %s line %d: %s", file.c_str(), line, what);
    return false;
}

bool add_table(const std::vector<std::string>& w, Schema& schema, const std::string& file, int n) {
    // w[0] is "table". Duplicates are checked before the count limit.
    if (w.size() < 2 || w.size() > 3 || (w.size() == 3 && w[2] != "primary")) {
        return schema_error(file, n, "expected: table NAME [primary]");
    }
    if (!valid_name(w[1]) || w[1].size() > kMaxTableName) {
        return schema_error(file, n, "bad table name");
    }
    for (const Table& t : schema.tables) {
        if (t.name == w[1]) {
            return schema_error(file, n, "table named twice");
        }
    }
    if (schema.tables.size() >= kMaxTables) {
        return schema_error(file, n, "too many tables");
    }
    schema.tables.push_back(Table{w[1], w.size() == 3, {}, -1, -1});
    return true;
}

bool add_field(const std::vector<std::string>& w, Schema& schema, const std::string& file, int n) {
    // A field always belongs to the last table declared above it.
    if (schema.tables.empty()) {
        return schema_error(file, n, "field before any table");
    }
    Table& table = schema.tables.back();
    if (w.size() < 2 || w.size() > 3 || (w.size() == 3 && w[2] != "extdir" && w[2] != "extfile")) {
        return schema_error(file, n, "expected: field NAME [extdir|extfile]");
    }
    if (!valid_name(w[1])) {
        return schema_error(file, n, "bad field name");
    }
    for (const std::string& f : table.fields) {
        if (f == w[1]) {
            return schema_error(file, n, "field named twice");
        }
    }
    if (table.fields.size() >= kMaxFields) {
        return schema_error(file, n, "too many fields");
    }
    // This is the position the field takes after the push_back below. A third field marked extfile
    // sets extfile to 2, and a second extfile field in the same table is refused.
    int index = static_cast<int>(table.fields.size());
    if (w.size() == 3) {
        int& role = w[2] == "extdir" ? table.extdir : table.extfile;
        if (role >= 0) {
            return schema_error(file, n, "second field of the same role");
        }
        role = index;
    }
    table.fields.push_back(w[1]);
    return true;
}

// Line numbers count from 1 and include blank and comment lines. The first bad line stops the
// parse with null. A table with no fields is caught only after the whole text is read, so it is
// reported at the last line number.
std::unique_ptr<Schema> parse_schema(const std::string& name, const std::string& file, const std::string& text) {
    auto schema = std::make_unique<Schema>();
    schema->name = name;
    std::istringstream in(text);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        n++;
        std::vector<std::string> w = words_of(line);
        if (w.empty()) {
            continue;
        }
        bool ok = w[0] == "table"   ? add_table(w, *schema, file, n)
                  : w[0] == "field" ? add_field(w, *schema, file, n)
                                    : schema_error(file, n, "expected table or field");
        if (!ok) {
            return nullptr;
        }
    }
    for (const Table& t : schema->tables) {
        if (t.fields.empty()) {
            schema_error(file, n, ("table " + t.name + " has no field").c_str());
            return nullptr;
        }
    }
    return schema;
}

std::optional<std::string> read_small_file(const std::string& path) {
    struct stat st {};
    // Only regular files up to 1 MiB are read. Anything larger, missing or not a plain file counts
    // as not found, and the caller moves on to its next candidate.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > kMaxSchemaFileBytes) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The path is split on ':', and an empty element means "." ("a::b" gives a, ., b). std::getline
// yields no element after a trailing ':', and an empty path yields no folders at all, so every
// bare-name lookup then fails.
std::vector<std::string> schema_folders() {
    std::string path;
    if (g_schema_path) {
        path = *g_schema_path;
    } else if (const char* env = std::getenv("TABDB_SCHEMA_PATH")) {
        path = env;
    } else {
        path = ".";
    }
    std::vector<std::string> folders;
    std::string folder;
    std::istringstream in(path);
    while (std::getline(in, folder, ':')) {
        folders.push_back(folder.empty() ? "." : folder);
    }
    return folders;
}

// The schema of that name (or path), read on first use; null (logged) when not found.
const Schema* find_schema(const char* name_or_path) {
    // A failed lookup is not cached, so the next call searches again.
    if (name_or_path == nullptr || *name_or_path == '\0') {
        msglog_log(0, "tabdb: no schema name");
        return nullptr;
    }
    std::string key = name_or_path;
    auto found = g_schemas.find(key);
    if (found != g_schemas.end()) {
        return found->second.get();
    }
    std::vector<std::string> candidates;
    std::string name = key;
    // A key containing '/' is read from that one file only. Otherwise each folder is tried in
    // order, NAME.schema before NAME.
    if (key.find('/') != std::string::npos) {
        candidates.push_back(key);
        name = key.substr(key.rfind('/') + 1);
        // The length test keeps a file named exactly ".schema" from ending up with an empty name.
        if (name.size() > std::strlen(kSchemaSuffix) && name.ends_with(kSchemaSuffix)) {
            name.resize(name.size() - std::strlen(kSchemaSuffix));
        }
    } else {
        for (const std::string& folder : schema_folders()) {
            candidates.push_back(folder + "/" + key + kSchemaSuffix);
            candidates.push_back(folder + "/" + key);
        }
    }
    for (const std::string& file : candidates) {
        // The first file that can be read decides the outcome: a parse error there returns null
        // without trying the later candidates.
        std::optional<std::string> text = read_small_file(file);
        if (!text) {
            continue;
        }
        std::unique_ptr<Schema> schema = parse_schema(name, file, *text);
        if (!schema) {
            return nullptr;
        }
        const Schema* result = schema.get();
        g_schemas[key] = std::move(schema);
        return result;
    }
    msglog_log(0, "tabdb: schema %s not found on the schema path", key.c_str());
    return nullptr;
}

// ---------------------------------------------------------------- record text

bool bare_char(unsigned char c) { return c > ' ' && c < 0x7F && c != '"' && c != '\\'; }

void render_value(const std::string& value, std::string& out) {
    // An empty value is never bare, so it is written as "" and still counts as one field when read
    // back.
    bool bare = !value.empty();
    for (unsigned char c : value) {
        bare = bare && bare_char(c);
    }
    if (bare) {
        out += value;
        return;
    }
    out += '"';
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= ' ' && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            // Bytes outside printable ASCII, including tab, newline and bytes from 0x7F up, become
            // \xHH with uppercase digits, so a value of a, space, newline is written as "a \x0A".
            // The text form is always single-line ASCII.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    out += '"';
}

// Values are separated by one space. An empty record gives an empty string, and a record of x and
// an empty value gives: x "".
std::string render_record(const Record& record) {
    std::string out;
    for (size_t i = 0; i < record.size(); i++) {
        if (i > 0) {
            out += ' ';
        }
        render_value(record[i], out);
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A quoted value starting at text[i] == '"'; i ends after the closing quote.
bool parse_quoted(const char* text, size_t& i, std::string& value) {
    // i starts on the opening quote. The loop copies characters until an unescaped quote; a NUL
    // before it fails. \n, \t and \r are accepted as well as the escapes render_value writes. An
    // unknown escape, including a backslash at the very end, fails.
    for (i++; text[i] != '"'; i++) {
        char c = text[i];
        if (c == '\0') {
            return false;
        }
        if (c != '\\') {
            value += c;
            continue;
        }
        char e = text[++i];
        switch (e) {
        case '"':
        case '\\': value += e; break;
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        case 'x': {
            int hi = hex_value(text[i + 1]);
            // lo is read only when hi is a hex digit, so a NUL right after \x stops the scan
            // before it reads past the terminator. Exactly two digits are required, in either
            // case.
            int lo = hi < 0 ? -1 : hex_value(text[i + 2]);
            if (lo < 0) {
                return false;
            }
            value += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
        }
        default: return false;
        }
    }
    i++;
    return true;
}

// Fields are separated by runs of spaces or tabs. An empty or blank text gives a record with no
// fields, which record_for then refuses unless the table has none.
std::optional<Record> parse_record(const char* text) {
    Record record;
    size_t i = 0;
    for (;;) {
        while (text[i] == ' ' || text[i] == '\t') {
            i++;
        }
        if (text[i] == '\0') {
            return record;
        }
        std::string value;
        if (text[i] == '"') {
            if (!parse_quoted(text, i, value)) {
                return std::nullopt;
            }
        } else {
            // Each character of a bare token must pass bare_char, so a stray quote or control byte
            // inside a token fails the whole record.
            while (text[i] != '\0' && text[i] != ' ' && text[i] != '\t') {
                if (!bare_char(static_cast<unsigned char>(text[i]))) {
                    return std::nullopt;
                }
                value += text[i++];
            }
        }
        // Each value must end at a space, a tab or the end of the text, so "a"b is refused instead
        // of being read as two fields.
        if (text[i] != '\0' && text[i] != ' ' && text[i] != '\t') {
            return std::nullopt;
        }
        record.push_back(std::move(value));
    }
}

// ---------------------------------------------------------------- SQLite

std::string quoted_identifier(const std::string& name) { return "\"" + name + "\""; }

// Produces the fields in schema order, for example "a", "b". The SELECT and INSERT statements rely
// on this order matching the Record indexes.
std::string column_list(const Table& table) {
    std::string out;
    for (size_t i = 0; i < table.fields.size(); i++) {
        out += (i ? ", " : "") + quoted_identifier(table.fields[i]);
    }
    return out;
}

// The failing SQL and SQLite's message are logged. sqlite3_free accepts a null error.
bool exec(sqlite3* conn, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        msglog_log(0, "tabdb: %s: %s", sql.c_str(), error ? error : "failed");
        sqlite3_free(error);
        return false;
    }
    return true;
}

// Owns a prepared statement for one scope. stmt is null when preparing fails (already logged), and
// callers must check it before stepping; finalizing null is harmless.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    Statement(sqlite3* conn, const std::string& sql) {
        if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            msglog_log(0, "tabdb: %s: %s", sql.c_str(), sqlite3_errmsg(conn));
            stmt = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
};

// SQL NULL becomes an empty string and an integer becomes its decimal form. A float is written
// with %.17g, which is enough digits to read the same double back. Text and blobs are copied byte
// for byte.
std::string column_text(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_NULL: return "";
    case SQLITE_INTEGER: return std::to_string(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", sqlite3_column_double(stmt, i));
        return buf;
    }
    default: {
        const void* bytes = sqlite3_column_blob(stmt, i);
        int n = sqlite3_column_bytes(stmt, i);
        return bytes ? std::string(static_cast<const char*>(bytes), size_t(n)) : std::string();
    }
    }
}

// IF NOT EXISTS keeps the rows of a reopened database. A table that already exists keeps its
// columns even if the schema now lists others. Columns carry no type.
bool create_tables(Database& db) {
    for (const Table& t : db.schema->tables) {
        if (!exec(db.conn, "CREATE TABLE IF NOT EXISTS " + quoted_identifier(t.name) + " (" + column_list(t) + ")")) {
            return false;
        }
    }
    return true;
}

// The old row is deleted before the insert, so the table always holds just the current name.
bool remember_schema_name(Database& db) {
    if (!exec(db.conn, std::string("CREATE TABLE IF NOT EXISTS ") + kSchemaNameTable + " (name)") ||
        !exec(db.conn, std::string("DELETE FROM ") + kSchemaNameTable)) {
        return false;
    }
    Statement insert(db.conn, std::string("INSERT INTO ") + kSchemaNameTable + " VALUES (?)");
    if (insert.stmt == nullptr) {
        return false;
    }
    sqlite3_bind_text(insert.stmt, 1, db.schema->name.c_str(), -1, SQLITE_TRANSIENT);
    return sqlite3_step(insert.stmt) == SQLITE_DONE;
}

// In a database without the table, prepare fails (and logs), and this returns nothing.
std::optional<std::string> remembered_schema_name(sqlite3* conn) {
    Statement select(conn, std::string("SELECT name FROM ") + kSchemaNameTable + " LIMIT 1");
    if (select.stmt == nullptr || sqlite3_step(select.stmt) != SQLITE_ROW) {
        return std::nullopt;
    }
    return column_text(select.stmt, 0);
}

// ---------------------------------------------------------------- registry

Dbptr invalid() { return Dbptr{-1, -1, -1, -1}; }

// Scratch slots are sized to the schema before the database is stored. The first null slot is
// reused, so with slots A, empty, C the new database gets index 1.
Dbptr register_database(std::unique_ptr<Database> db) {
    db->scratch.resize(db->schema->tables.size());
    for (size_t i = 0; i < g_databases.size(); i++) {
        if (!g_databases[i]) {
            g_databases[i] = std::move(db);
            return Dbptr{int(i), -1, -1, -1};
        }
    }
    g_databases.push_back(std::move(db));
    return Dbptr{int(g_databases.size() - 1), -1, -1, -1};
}

// Null for an index out of range or for a closed slot.
Database* database_of(Dbptr db) {
    if (db.database < 0 || size_t(db.database) >= g_databases.size()) {
        return nullptr;
    }
    return g_databases[size_t(db.database)].get();
}

// Accepts a null database, so callers can chain database_of into this with a single null check.
const Table* table_of(Database* d, Dbptr db) {
    if (d == nullptr || db.table < 0 || size_t(db.table) >= d->schema->tables.size()) {
        return nullptr;
    }
    return &d->schema->tables[size_t(db.table)];
}

// The rowid of record r of the table, or nothing.
std::optional<sqlite3_int64> rowid_of(Database* d, const Table& t, int r) {
    Statement select(d->conn, "SELECT rowid FROM " + quoted_identifier(t.name) + " ORDER BY rowid LIMIT 1 OFFSET ?");
    if (select.stmt == nullptr) {
        return std::nullopt;
    }
    sqlite3_bind_int(select.stmt, 1, r);
    if (sqlite3_step(select.stmt) != SQLITE_ROW) {
        return std::nullopt;
    }
    return sqlite3_column_int64(select.stmt, 0);
}

// The fields of the record db names, or nothing (logged).
std::optional<Record> read_record(Dbptr db) {
    Database* d = database_of(db);
    const Table* t = table_of(d, db);
    if (t == nullptr) {
        msglog_log(0, "tabdb: no such database or table (%d, %d)", db.database, db.table);
        return std::nullopt;
    }
    // A scratch slot that was never written reads as a record of empty fields, one per field of
    // the table.
    if (db.record == TABDB_SCRATCH) {
        const std::optional<Record>& scratch = d->scratch[size_t(db.table)];
        return scratch ? *scratch : Record(t->fields.size());
    }
    if (db.record < 0) {
        msglog_log(0, "tabdb: no record named in table %s", t->name.c_str());
        return std::nullopt;
    }
    // Uses the same rowid ordering and OFFSET as rowid_of, so a record number means the same row
    // for reading and updating.
    Statement select(d->conn, "SELECT " + column_list(*t) + " FROM " + quoted_identifier(t->name) +
                                  " ORDER BY rowid LIMIT 1 OFFSET ?");
    if (select.stmt == nullptr) {
        return std::nullopt;
    }
    sqlite3_bind_int(select.stmt, 1, db.record);
    if (sqlite3_step(select.stmt) != SQLITE_ROW) {
        msglog_log(0, "tabdb: table %s has no record %d", t->name.c_str(), db.record);
        return std::nullopt;
    }
    Record record;
    for (int i = 0; i < int(t->fields.size()); i++) {
        record.push_back(column_text(select.stmt, i));
    }
    return record;
}

// The record text parsed for the table, or nothing (logged).
std::optional<Record> record_for(const Table& t, const char* text) {
    // A null text is treated like one that does not parse. The field count must equal the table's
    // exactly.
    std::optional<Record> record = text ? parse_record(text) : std::nullopt;
    if (!record) {
        msglog_log(0, "tabdb: record text for table %s does not parse", t.name.c_str());
        return std::nullopt;
    }
    if (record->size() != t.fields.size()) {
        msglog_log(0, "tabdb: record text for table %s has %zu fields, the table %zu", t.name.c_str(), record->size(),
                   t.fields.size());
        return std::nullopt;
    }
    return record;
}

bool bind_record(sqlite3_stmt* stmt, const Record& record) {
    for (size_t i = 0; i < record.size(); i++) {
        // Parameters count from 1. The explicit length keeps embedded NUL bytes, and
        // SQLITE_TRANSIENT makes SQLite copy the bytes, since the record is a local.
        if (sqlite3_bind_text(stmt, int(i) + 1, record[i].data(), int(record[i].size()), SQLITE_TRANSIENT) !=
            SQLITE_OK) {
            return false;
        }
    }
    return true;
}

// "db" gives ".", "/db" gives "/", and "a/b/db" gives "a/b".
std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

Dbptr tabdb_invalid(void) { return invalid(); }

// Passing null clears the override, so lookups fall back to TABDB_SCHEMA_PATH or ".".
void tabdb_set_schema_path(const char* path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_schema_path = path ? std::optional<std::string>(path) : std::nullopt;
}

// The database lives only in memory. Its external-file paths are resolved from ".".
Dbptr tabdb_temp(const char* schema) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto db = std::make_unique<Database>();
    db->schema = find_schema(schema);
    if (db->schema == nullptr) {
        return invalid();
    }
    if (sqlite3_open_v2(":memory:", &db->conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        msglog_log(0, "tabdb: cannot make a temporary database: %s", db->conn ? sqlite3_errmsg(db->conn) : "no memory");
        return invalid();
    }
    db->folder = ".";
    if (!create_tables(*db)) {
        return invalid();
    }
    return register_database(std::move(db));
}

Dbptr tabdb_open(const char* path, const char* schema) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (path == nullptr || *path == '\0') {
        msglog_log(0, "tabdb: no database path");
        return invalid();
    }
    auto db = std::make_unique<Database>();
    // An existing file keeps its data; a missing one is created.
    if (sqlite3_open_v2(path, &db->conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        msglog_log(0, "tabdb: cannot open %s: %s", path, db->conn ? sqlite3_errmsg(db->conn) : "no memory");
        return invalid();
    }
    std::string name;
    // An explicit schema wins over the name stored in the file, and is then written back into the
    // file (below); without one, the stored name is used.
    if (schema != nullptr) {
        name = schema;
    } else if (std::optional<std::string> remembered = remembered_schema_name(db->conn)) {
        name = *remembered;
    } else {
        msglog_log(0, "tabdb: %s names no schema", path);
        return invalid();
    }
    db->schema = find_schema(name.c_str());
    // Relative external-file paths in this database start from the database file's folder.
    db->folder = folder_of(path);
    if (db->schema == nullptr || !create_tables(*db) || (schema != nullptr && !remember_schema_name(*db))) {
        return invalid();
    }
    return register_database(std::move(db));
}

int tabdb_close(Dbptr db) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (database_of(db) == nullptr) {
        msglog_log(0, "tabdb: close of database %d, which is not open", db.database);
        return -1;
    }
    // Resetting the slot closes the connection. The index can be handed out again by a later open,
    // and any Dbptr still holding it then refers to that database.
    g_databases[size_t(db.database)].reset();
    return 0;
}

Dbptr tabdb_lookup(Dbptr db, const char* database, const char* table, const char* field, const char* record) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Database* d = database_of(db);
    // The database argument only logs a message; the search always uses db.database.
    if (database != nullptr && *database != '\0') {
        msglog_log(0, "tabdb: lookup of database %s: only the given database is searched", database);
    }
    // Naming a table resets both table and field to -1 before the search, so an unknown name
    // leaves -1 and a field chosen for the old table is dropped.
    if (table != nullptr) {
        db.table = -1;
        db.field = -1;
        for (size_t i = 0; d != nullptr && i < d->schema->tables.size(); i++) {
            if (d->schema->tables[i].name == table) {
                db.table = int(i);
            }
        }
    }
    // The field is searched in the table selected by now, whether it was just looked up or came
    // with db.
    if (field != nullptr) {
        db.field = -1;
        const Table* t = table_of(d, db);
        for (size_t i = 0; t != nullptr && i < t->fields.size(); i++) {
            if (t->fields[i] == field) {
                db.field = int(i);
            }
        }
    }
    if (record != nullptr) {
        char* end = nullptr;
        // "scratch" gives TABDB_SCRATCH, and a decimal from 0 to INT32_MAX gives that record.
        // "12x", "" and "-1" give -1. strtol also allows leading whitespace and a '+', so " 5" and
        // "+5" both give 5.
        long r = std::strtol(record, &end, 10);
        db.record = std::strcmp(record, "scratch") == 0                     ? TABDB_SCRATCH
                    : (*record && *end == '\0' && r >= 0 && r <= INT32_MAX) ? int(r)
                                                                            : -1;
    }
    return db;
}

int tabdb_query(Dbptr db, int code, void* destination) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Database* d = database_of(db);
    const Table* t = table_of(d, db);
    if (d == nullptr || destination == nullptr) {
        msglog_log(0, "tabdb: query %d of database %d, which is not open", code, db.database);
        return -1;
    }
    // The schema name needs only an open database; every other code also needs a valid table. Name
    // pointers point into the schema, which is never freed, so they stay valid after close.
    if (code == TABDB_SCHEMA_NAME) {
        *static_cast<const char**>(destination) = d->schema->name.c_str();
        return 0;
    }
    if (t == nullptr) {
        msglog_log(0, "tabdb: query %d needs a table", code);
        return -1;
    }
    switch (code) {
    case TABDB_TABLE_NAME: *static_cast<const char**>(destination) = t->name.c_str(); return 0;
    case TABDB_TABLE_IS_PRIMARY: *static_cast<long*>(destination) = t->primary ? 1 : 0; return 0;
    case TABDB_RECORD_COUNT: {
        Statement count(d->conn, "SELECT count(*) FROM " + quoted_identifier(t->name));
        if (count.stmt == nullptr || sqlite3_step(count.stmt) != SQLITE_ROW) {
            return -1;
        }
        *static_cast<long*>(destination) = long(sqlite3_column_int64(count.stmt, 0));
        return 0;
    }
    // The length of the record's text form without the NUL. tabdb_get writes that many bytes plus
    // a NUL, so its buffer needs one more byte than this value.
    case TABDB_RECORD_SIZE: {
        std::optional<Record> record = read_record(db);
        if (!record) {
            return -1;
        }
        *static_cast<long*>(destination) = long(render_record(*record).size());
        return 0;
    }
    case TABDB_FIELD_COUNT: *static_cast<long*>(destination) = long(t->fields.size()); return 0;
    case TABDB_FIELD_NAME:
    case TABDB_FIELD_TEXT: {
        if (db.field < 0 || size_t(db.field) >= t->fields.size()) {
            msglog_log(0, "tabdb: table %s has no field %d", t->name.c_str(), db.field);
            return -1;
        }
        if (code == TABDB_FIELD_NAME) {
            *static_cast<const char**>(destination) = t->fields[size_t(db.field)].c_str();
            return 0;
        }
        std::optional<Record> record = read_record(db);
        if (!record || size_t(db.field) >= record->size()) {
            return -1;
        }
        // The caller gets its own copy and must release it with free.
        char* copy = strdup((*record)[size_t(db.field)].c_str());
        if (copy == nullptr) {
            msglog_log(MSGLOG_SYSERR, "tabdb: no memory for a field's text");
            return -1;
        }
        *static_cast<char**>(destination) = copy;
        return 0;
    }
    default: msglog_log(0, "tabdb: unknown query code %d", code); return -1;
    }
}

// Writes the text form and its NUL terminator with no size limit, then returns the length without
// the NUL. The caller sizes destination from TABDB_RECORD_SIZE plus one.
long tabdb_get(Dbptr db, char* destination) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::optional<Record> record = read_record(db);
    if (!record || destination == nullptr) {
        return -1;
    }
    std::string text = render_record(*record);
    std::memcpy(destination, text.c_str(), text.size() + 1);
    return long(text.size());
}

int tabdb_put(Dbptr db, const char* text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Database* d = database_of(db);
    const Table* t = table_of(d, db);
    if (t == nullptr) {
        msglog_log(0, "tabdb: put into no table (%d, %d)", db.database, db.table);
        return -1;
    }
    std::optional<Record> record = record_for(*t, text);
    if (!record) {
        return -1;
    }
    // A scratch record is kept only in memory for this table and never reaches SQLite.
    if (db.record == TABDB_SCRATCH) {
        d->scratch[size_t(db.table)] = std::move(*record);
        return 0;
    }
    // A negative record number, such as -1 after a failed lookup, has no rowid and is reported as
    // a missing record.
    std::optional<sqlite3_int64> rowid = db.record >= 0 ? rowid_of(d, *t, db.record) : std::nullopt;
    if (!rowid) {
        msglog_log(0, "tabdb: table %s has no record %d", t->name.c_str(), db.record);
        return -1;
    }
    // Every field is replaced. For fields a and b the statement is: UPDATE "t" SET "a" = ?, "b" =
    // ? WHERE rowid = ?, so the rowid is parameter 3, one past the field count.
    std::string sql = "UPDATE " + quoted_identifier(t->name) + " SET ";
    for (size_t i = 0; i < t->fields.size(); i++) {
        sql += (i ? ", " : "") + quoted_identifier(t->fields[i]) + " = ?";
    }
    sql += " WHERE rowid = ?";
    Statement update(d->conn, sql);
    if (update.stmt == nullptr || !bind_record(update.stmt, *record) ||
        sqlite3_bind_int64(update.stmt, int(t->fields.size()) + 1, *rowid) != SQLITE_OK ||
        sqlite3_step(update.stmt) != SQLITE_DONE) {
        msglog_log(0, "tabdb: update of %s record %d failed: %s", t->name.c_str(), db.record, sqlite3_errmsg(d->conn));
        return -1;
    }
    return 0;
}

int tabdb_add(Dbptr db, const char* text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Database* d = database_of(db);
    const Table* t = table_of(d, db);
    if (t == nullptr) {
        msglog_log(0, "tabdb: add to no table (%d, %d)", db.database, db.table);
        return -1;
    }
    std::optional<Record> record = record_for(*t, text);
    if (!record) {
        return -1;
    }
    // Values are given in schema order without a column list, which matches the column order
    // create_tables used when it created the table.
    std::string sql = "INSERT INTO " + quoted_identifier(t->name) + " VALUES (";
    for (size_t i = 0; i < t->fields.size(); i++) {
        sql += i ? ", ?" : "?";
    }
    sql += ")";
    Statement insert(d->conn, sql);
    if (insert.stmt == nullptr || !bind_record(insert.stmt, *record) || sqlite3_step(insert.stmt) != SQLITE_DONE) {
        msglog_log(0, "tabdb: insert into %s failed: %s", t->name.c_str(), sqlite3_errmsg(d->conn));
        return -1;
    }
    // The new record's number is its position in rowid order: the rows with rowid up to the new
    // one, minus one. A table that held 3 rows gives 3.
    Statement count(d->conn, "SELECT count(*) FROM " + quoted_identifier(t->name) + " WHERE rowid <= ?");
    if (count.stmt == nullptr) {
        return -1;
    }
    sqlite3_bind_int64(count.stmt, 1, sqlite3_last_insert_rowid(d->conn));
    if (sqlite3_step(count.stmt) != SQLITE_ROW) {
        return -1;
    }
    return int(sqlite3_column_int64(count.stmt, 0) - 1);
}

int tabdb_extfile(Dbptr db, const char* table, char* path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Database* d = database_of(db);
    // A table name, when given, overrides db.table; an unknown name leaves -1, which fails below.
    if (table != nullptr && d != nullptr) {
        db.table = -1;
        for (size_t i = 0; i < d->schema->tables.size(); i++) {
            if (d->schema->tables[i].name == table) {
                db.table = int(i);
            }
        }
    }
    const Table* t = table_of(d, db);
    if (t == nullptr || t->extfile < 0 || path == nullptr) {
        msglog_log(0, "tabdb: the table names no external file");
        return -1;
    }
    std::optional<Record> record = read_record(db);
    if (!record) {
        return -1;
    }
    // An absolute file is used as is. Otherwise it is joined to the extdir field when that field
    // exists and is not empty, and a path that is still relative is joined to the database folder.
    // With folder /data, dir wf and file x.w, the result is /data/wf/x.w.
    std::string dir = t->extdir >= 0 ? (*record)[size_t(t->extdir)] : "";
    std::string file = (*record)[size_t(t->extfile)];
    std::string full = file;
    if (file.empty() || file[0] != '/') {
        full = dir.empty() ? file : dir + "/" + file;
        // With an empty file and no directory, the path is the folder followed by "/". It is still
        // written out, but the result below is 0.
        if (full.empty() || full[0] != '/') {
            full = d->folder + "/" + full;
        }
    }
    // A path that does not fit or that holds a NUL is returned as an empty string with result 0,
    // not as an error.
    if (full.size() >= size_t(TABDB_PATH_SIZE) || full.find('\0') != std::string::npos) {
        msglog_log(0, "tabdb: external file path too long or not a path");
        path[0] = '\0';
        return 0;
    }
    std::memcpy(path, full.c_str(), full.size() + 1);
    struct stat st {};
    // 1 when the path names an existing regular file, 0 otherwise, including an empty file field;
    // in both cases path holds the resolved path. -1 is kept for the errors above.
    return !file.empty() && ::stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}
