// Codecs of the parameter-file, command and database-record packets.
//
//   pf, cmd  version 1: i16 version, the parameter-file text and a NUL
//            version 0 (read only): i16 0, 6 bytes not read, the text from offset 8
//   db       version 1: u8 1, the schema name and a NUL, the record's text and a NUL,
//            then, when the record names an external file of at most 24999 bytes, the
//            file's bytes and a NUL; the table name travels as the source-name subcode
//            version 0 (read only): u8 0, 7 bytes not read, then "TABLE SCHEMA\n", the
//            record's text and a NUL
//
// A pf or cmd text that does not parse is refused (-1, the text kept in the Packet's
// string) with one queued line that says so, not the parser's messages: a peer cannot make a
// line of its choosing per packet.
//
// A decoded db packet's record is stored in the scratch record of its table in the
// temporary database of its schema (Packets_db.h), a schema found by its name on the
// schema path (TABDB_SCHEMA_PATH) only: a name with "/" or ".." is refused. All database work runs under
// Database_mutex. Every search of a decoder (a name's NUL, a blank, a newline) stays
// inside the packet, and the db encoder checks each part against the room left.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Packets_codecs.h"
#include "Packets_db.h"
#include "PktCodec.h"
#include "keld/ktime.h"
#include "keld/msglog.h"
#include "keld/pf.h"
#include "keld/tbl.h"
#include "tabdb/tabdb.h"

std::mutex Database_mutex;

namespace {

constexpr int kPfVersion = 1;
constexpr int kPfVersion0HeaderSize = 8;
constexpr int kPfHeaderSize = 2;
constexpr int kDbVersion = 1;
constexpr int kDbVersion0HeaderSize = 8;
constexpr int64_t kDbBound = 32767;
constexpr int64_t kMaxSchemaName = 4095;
constexpr int64_t kMaxExternalFile = 24999;

// schema name -> Dbptr* (malloc'ed copy) of its temporary database; guarded by Database_mutex.
Arr* schema_arr = nullptr;

[[noreturn]] void die_no_text(const char* encoder, int line) {
    msglog_die(MSGLOG_SYSERR, "%s: %s in file %s, line %d\n", "parm_to_string failed!", encoder, pkt_basename(__FILE__),
               line);
}

// A new NUL-terminated copy of n bytes; no memory ends the program.
char* copy_bytes(const char* bytes, int64_t n, const char* name) {
    char* copy = static_cast<char*>(std::malloc(size_t(n) + 1));
    if (copy == nullptr) {
        PKT_DIE_NOMEM(n + 1, name);
    }
    std::memcpy(copy, bytes, size_t(n));
    copy[n] = '\0';
    return copy;
}

// The length of the text from `from` up to its NUL, searched within the packet and at
// most `limit` bytes; -1 when there is no NUL there.
int64_t text_length(const char* packet, int nbytes, int64_t from, int64_t limit) {
    int64_t span = int64_t(nbytes) - from;
    if (span <= 0) {
        return -1;
    }
    if (span > limit) {
        span = limit;
    }
    const void* nul = std::memchr(packet + from, 0, size_t(span));
    return nul ? static_cast<const char*>(nul) - (packet + from) : -1;
}

// Appends the external file of the record (at most 24999 bytes, and only when it fits
// the room left with its NUL; a file left out for want of room is logged). Messages the
// database queues meanwhile are dropped.
void append_external_file(Dbptr db, const char* table, PktWriter& out) {
    const int mark = msglog_mark();
    char path[TABDB_PATH_SIZE];
    struct stat st {};
    bool left_out = false;
    if (tabdb_extfile(db, table, path) == 1 && ::stat(path, &st) == 0 && st.st_size <= kMaxExternalFile) {
        if (st.st_size + 1 > out.room()) {
            left_out = true;
        } else {
            int fd = ::open(path, O_RDONLY);
            ssize_t got = fd >= 0 ? ::read(fd, out.here(), size_t(st.st_size)) : -1;
            if (fd >= 0) {
                ::close(fd);
            }
            if (got >= 0) {
                out.advance(got);
                out.u8(0);
            }
        }
    }
    msglog_flush(0, mark);
    if (left_out) {
        msglog_log(0, "stuff_db: external file %s of %ld bytes left out: it does not fit the packet", path,
                   long(st.st_size));
    }
}

// A schema is found by its name on the schema path only: a name that could reach another
// folder (a "/" or a "..") is refused, as is an empty one.
bool schema_name_ok(const std::string& schema) {
    if (!schema.empty() && schema.find('/') == std::string::npos && schema.find("..") == std::string::npos) {
        return true;
    }
    msglog_log(0, "unstuff_db: schema name '%.64s' refused: a schema is found by its name only", schema.c_str());
    return false;
}

// Where the schema name and the record text of a db packet lie.
struct DbLayout {
    std::string schema;
    int64_t record_at = 0;
};

// Version 1: the schema name from offset 1 to its NUL (within 4096 bytes).
bool layout_version1(PktReader& in, const char* packet, int nbytes, DbLayout* layout) {
    int64_t length = text_length(packet, nbytes, 1, kMaxSchemaName + 1);
    if (length >= 0) {
        layout->schema.assign(packet + 1, size_t(length));
        layout->record_at = 1 + length + 1;
        return true;
    }
    if (int64_t(nbytes) - 1 < kMaxSchemaName + 1) {
        in.has(int64_t(nbytes));  // the name runs to the end: short packet, logged
        return false;
    }
    layout->schema.assign(packet + 1, size_t(kMaxSchemaName));
    layout->record_at = 1 + kMaxSchemaName + 1;
    return true;
}

// Version 0: "TABLE SCHEMA\n" from offset 8, then the record text.
bool layout_version0(PktReader& in, const char* packet, int nbytes, DbLayout* layout) {
    if (!in.seek(kDbVersion0HeaderSize)) {
        return false;
    }
    int64_t text_end = text_length(packet, nbytes, kDbVersion0HeaderSize, int64_t(nbytes));
    const int64_t span = text_end >= 0 ? text_end : int64_t(nbytes) - kDbVersion0HeaderSize;
    const char* text = packet + kDbVersion0HeaderSize;
    const char* blank = static_cast<const char*>(std::memchr(text, ' ', size_t(span)));
    if (blank == nullptr) {
        msglog_log(0, "unstuff_db: the version-0 header has no blank before its schema name");
        return false;
    }
    const char* newline = static_cast<const char*>(std::memchr(text, '\n', size_t(span)));
    if (newline != nullptr && newline < blank) {
        msglog_log(0, "unstuff_db: the version-0 header has its newline before its blank");
        return false;
    }
    const char* name_end = newline ? newline : text + span;
    int64_t name_length = name_end - (blank + 1);
    layout->schema.assign(blank + 1, size_t(name_length < kMaxSchemaName ? name_length : kMaxSchemaName));
    layout->record_at = kDbVersion0HeaderSize + (name_end - text) + 1;
    return true;
}

void store_external_file(const char* packet, int nbytes, int64_t from, Packet* pkt) {
    std::free(pkt->dfile);
    pkt->dfile = nullptr;
    pkt->dfile_size = 0;
    const int64_t count = int64_t(nbytes) - from;
    if (count > 0) {
        pkt->dfile = copy_bytes(packet + from, count, "pkt->dfile");
        pkt->dfile_size = int(count - 1);
    }
}

void close_one(char*, void* value, void*) { tabdb_close(*static_cast<Dbptr*>(value)); }

}  // namespace

// ---------------------------------------------------------------- temporary databases

Dbptr temp_database(const char* schema) {
    if (schema_arr == nullptr) {
        schema_arr = map_new(0);
        if (schema_arr == nullptr) {
            PKT_DIE_NOMEM(sizeof(void*), "schema_arr");
        }
    }
    if (Dbptr* kept = static_cast<Dbptr*>(map_get(schema_arr, schema))) {
        return *kept;
    }
    Dbptr db = tabdb_temp(schema);
    if (db.database < 0) {
        return db;
    }
    Dbptr* copy = static_cast<Dbptr*>(std::malloc(sizeof(Dbptr)));
    if (copy == nullptr) {
        PKT_DIE_NOMEM(sizeof(Dbptr), "schema_arr");
    }
    *copy = db;
    map_set(schema_arr, schema, copy);
    return db;
}

void close_temp_pkt_databases(void) {
    std::lock_guard<std::mutex> lock(Database_mutex);
    if (schema_arr == nullptr) {
        return;
    }
    map_apply(schema_arr, close_one, nullptr);
    map_free(schema_arr, nullptr, std::free);
    schema_arr = nullptr;
}

// ---------------------------------------------------------------- pf and cmd

int stuff_pf(Packet* pkt, char*, double* time, char** packet, int* nbytes, int* packetsz) {
    char* rendered = nullptr;
    const char* text = pkt->string;
    if (pkt->pf != nullptr) {
        rendered = parm_to_string(pkt->pf);
        if (rendered == nullptr) {
            die_no_text("stuff_pf", __LINE__);
        }
        text = rendered;
    } else if (text == nullptr) {
        msglog_log(0, "no parameter file!");
        return -1;
    }
    pkt->version = kPfVersion;
    const int64_t length = int64_t(std::strlen(text));
    PktWriter out("stuff_pf", packet, packetsz, length + 10, PktWriter::DieWhenTooBig);
    out.i16(kPfVersion);
    out.bytes(text, length + 1);
    std::free(rendered);
    if (!out.ok()) {
        return -1;
    }
    *time = clock_now();
    *nbytes = out.length();
    return 0;
}

int unstuff_pf(const char*, double, const char* packet, int nbytes, Packet* pkt) {
    PktReader in("unstuff_pf", packet, nbytes);
    if (!in.i16(pkt->version)) {
        return -1;
    }
    const int64_t offset = pkt->version == 0 ? kPfVersion0HeaderSize : kPfHeaderSize;
    if (!in.seek(offset)) {
        return -1;
    }
    const char* text = packet + offset;
    const int64_t length = int64_t(nbytes) - offset;
    parm_free(pkt->pf);
    pkt->pf = nullptr;
    if (parm_compile_quietly(text, long(length), &pkt->pf) != 0) {
        const void* nul = std::memchr(text, 0, size_t(length));
        const int64_t kept = nul ? static_cast<const char*>(nul) - text : length;
        std::free(pkt->string);
        pkt->string = copy_bytes(text, kept, "pkt->string");
        msglog_log(0, "unstuff_pf: the parameter-file text of %ld bytes does not parse", long(kept));
        return -1;
    }
    return 0;
}

int stuff_cmd(Packet* pkt, char* srcname, double* time, char** packet, int* nbytes, int* packetsz) {
    return stuff_pf(pkt, srcname, time, packet, nbytes, packetsz);
}

int unstuff_cmd(const char* srcname, double time, const char* packet, int nbytes, Packet* pkt) {
    return unstuff_pf(srcname, time, packet, nbytes, pkt);
}

// ---------------------------------------------------------------- db

int stuff_db(Packet* pkt, char*, double* time, char** packet, int* nbytes, int* packetsz) {
    PktWriter out("stuff_db", packet, packetsz, kDbBound);
    *time = clock_now();
    *nbytes = 0;
    std::lock_guard<std::mutex> lock(Database_mutex);

    const char* schema = nullptr;
    const char* table = nullptr;
    if (tabdb_query(pkt->db, TABDB_SCHEMA_NAME, &schema) != 0 || tabdb_query(pkt->db, TABDB_TABLE_NAME, &table) != 0) {
        msglog_log(0, "stuff_db: the packet's db names no table of an open database");
        return -1;
    }
    std::snprintf(pkt->parts.src_subcode, sizeof pkt->parts.src_subcode, "%s", table);
    long primary = 0;
    if (tabdb_query(pkt->db, TABDB_TABLE_IS_PRIMARY, &primary) != 0 || primary != 1) {
        msglog_log(0, "Table %s is not a primary table", table);
        return -1;
    }
    if (pkt->db.record < 0 && pkt->db.record != TABDB_SCRATCH) {
        msglog_log(0, "a particular record must be specified");
        return -1;
    }
    long length = 0;
    if (tabdb_query(pkt->db, TABDB_RECORD_SIZE, &length) != 0) {
        msglog_log(0, "stuff_db: record %d of %s cannot be read", pkt->db.record, table);
        return -1;
    }
    pkt->version = kDbVersion;
    out.u8(kDbVersion);
    out.bytes(schema, int64_t(std::strlen(schema)) + 1);
    if (!out.ok() || int64_t(length) + 1 > out.room()) {
        msglog_log(0, "stuff_db: a record of %ld bytes does not fit a packet of %ld bytes", length, long(kDbBound));
        *nbytes = 0;
        return -1;
    }
    int result = 0;
    if (tabdb_get(pkt->db, out.here()) < 0) {
        std::memset(out.here(), 0, size_t(length));
        result = -1;
    }
    out.advance(length);
    out.u8(0);
    append_external_file(pkt->db, table, out);
    if (!out.ok()) {
        return -1;
    }
    *nbytes = out.length();
    return result;
}

int unstuff_db(const char*, double, const char* packet, int nbytes, Packet* pkt) {
    PktReader in("unstuff_db", packet, nbytes);
    if (!in.u8(pkt->version)) {
        return -1;
    }
    DbLayout layout;
    if (pkt->version == kDbVersion) {
        if (!layout_version1(in, packet, nbytes, &layout)) {
            return -1;
        }
    } else if (pkt->version == 0) {
        if (!layout_version0(in, packet, nbytes, &layout)) {
            return -1;
        }
    } else {
        msglog_log(0, "unstuff_db: version %d is not known (0 or %d)", pkt->version, kDbVersion);
        return -1;
    }
    if (!schema_name_ok(layout.schema)) {
        return -1;
    }
    const int64_t record_length = text_length(packet, nbytes, layout.record_at, int64_t(nbytes));
    if (record_length < 0) {
        in.has(int64_t(nbytes) + 1 - in.position());  // the record text runs to the end: logged
        return -1;
    }

    std::lock_guard<std::mutex> lock(Database_mutex);
    pkt->db = temp_database(layout.schema.c_str());
    if (pkt->db.database < 0) {
        return -1;
    }
    pkt->db = tabdb_lookup(pkt->db, nullptr, pkt->parts.src_subcode, nullptr, nullptr);
    if (pkt->db.table < 0) {
        msglog_log(0, "unstuff_db: the schema %.64s has no table '%s'", layout.schema.c_str(), pkt->parts.src_subcode);
        return pkt->db.table;
    }
    pkt->db.record = TABDB_SCRATCH;
    const int result = tabdb_put(pkt->db, packet + layout.record_at);
    store_external_file(packet, nbytes, layout.record_at + record_length + 1, pkt);
    return result;
}
