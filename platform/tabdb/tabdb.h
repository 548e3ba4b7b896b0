// A small relational database over SQLite: databases of a named schema, addressed by a
// Dbptr, with one line of text per record.
//
// Schemas. A schema is a description file found by name on the schema search path:
//
//   # comment
//   table wfdisc primary          a table; "primary" marks one whose records are sent
//   field sta                     its fields, in order
//   field dir extdir              the directory of the record's external file
//   field dfile extfile           the file name of the record's external file
//   table remark
//   field commid
//   field remark
//
// Names are letters, digits and underscores, not starting with a digit; a table name has
// at most 31 characters. A schema has at most 1000 tables and a table at most 1000 fields.
// The search path is the colon-separated list of folders in TABDB_SCHEMA_PATH (the
// current folder when unset, or as set by tabdb_set_schema_path); in each folder the
// file "<name>.schema" and then "<name>" are tried. A name holding "/" is taken as a
// path, and the schema is named after the file (without ".schema").
//
// Databases. tabdb_temp makes an in-memory database of a schema; tabdb_open opens a
// database file on disk (made when absent) in the same way and remembers its schema's
// name in it. A database's tables are SQLite tables of the same names whose columns are
// the schema's fields in order, declared without a type, so a value is kept as the exact
// text that was put. A file made by other tools with typed columns reads too: integers
// are written in decimal, reals with 17 significant digits, NULL as an empty value.
//
// Records. Record r (r >= 0) of a table is its (r+1)-th row in row-id order. Every table
// also has a scratch record, TABDB_SCRATCH, held outside SQLite, empty until a record is
// put there.
//
// The text of a record: its fields in schema order, separated by one blank, each either
// bare (a non-empty run of the printable characters other than blank, '"' and '\') or in
// double quotes with the escapes \" \\ and \xHH (two hex digits) for every byte outside
// the printable range; the reader also takes \n, \t and \r and any run of blanks or tabs
// between fields. Every value of any bytes survives text -> record -> text unchanged.
//
// External files. A record whose table has an extdir and an extfile field names the file
// extdir/extfile (extfile alone when extdir is empty); a relative path is taken from the
// folder of the database file, or the current folder for a temporary database.
//
// Errors: functions log their reason through msglog_log and report failure by their
// result. Threads: every function may be called from any thread; one lock inside
// serialises them.
#pragma once

#include <cstddef>

// Names a database, one of its tables, a field and a record; -1 parts are unset.
struct Dbptr {
    int database;
    int table;
    int field;
    int record;
};

// tabdb_query codes.
inline constexpr int TABDB_SCHEMA_NAME = -317;       // const char** : the schema's name
inline constexpr int TABDB_TABLE_NAME = -319;        // const char** : the table's name
inline constexpr int TABDB_RECORD_COUNT = -326;      // long* : records of the table
inline constexpr int TABDB_TABLE_IS_PRIMARY = -342;  // long* : 1 for a primary table, else 0
inline constexpr int TABDB_RECORD_SIZE = -343;       // long* : bytes of the record's text
inline constexpr int TABDB_FIELD_COUNT = -350;       // long* : fields of the table
inline constexpr int TABDB_FIELD_NAME = -351;        // const char** : the name of field db.field
inline constexpr int TABDB_FIELD_TEXT = -352;        // char** : a new copy of field db.field of the
                                                     //          record, up to a NUL byte inside it
                                                     //          (malloc'ed, caller frees)
// The scratch record of every table.
inline constexpr int TABDB_SCRATCH = -504;
// Room tabdb_extfile needs for its path.
inline constexpr int TABDB_PATH_SIZE = 4096;

// The Dbptr with every part -1.
Dbptr tabdb_invalid(void);

// Sets the schema search path (colon-separated folders) for the process, overriding
// TABDB_SCHEMA_PATH; null restores the environment's. Schemas already read stay read.
void tabdb_set_schema_path(const char* path);

// A new in-memory database of the schema. Its Dbptr names the database (other parts
// -1); the database part is -1 when the schema cannot be found or read (logged).
Dbptr tabdb_temp(const char* schema);
// Opens the database file at path, made when absent. With a schema name the file gets
// that schema's tables (those missing are made) and remembers the name; with a null
// schema the name remembered in the file is used. The database part is -1 on failure.
Dbptr tabdb_open(const char* path, const char* schema);
// Closes a database of either kind. Dbptrs into it are invalid afterwards. Returns 0;
// -1 for a database that is not open.
int tabdb_close(Dbptr db);

// db with its table (and field) set to the named ones: database must be null or empty,
// table null keeps db's table, field null keeps db's field, record null keeps db's
// record, "scratch" selects TABDB_SCRATCH and a decimal number that record. A name that
// is not found sets that part to -1 (tables: -1 also for a database that is not open).
Dbptr tabdb_lookup(Dbptr db, const char* database, const char* table, const char* field, const char* record);

// Answers a query (codes above) about db into *destination. Returns 0; -1 (logged) for
// an unknown code or when db does not name what the code needs. Texts stay valid for the
// life of the process.
int tabdb_query(Dbptr db, int code, void* destination);

// Writes the text of the record db names and a NUL into destination, which needs room
// for the TABDB_RECORD_SIZE answer plus one. Returns the text's length; -1 on failure.
long tabdb_get(Dbptr db, char* destination);
// Stores a record given as text at db's record: the scratch record, or an existing
// record, which is replaced. Returns 0; -1 when the text does not parse, has another
// number of fields than the table, or the record does not exist.
int tabdb_put(Dbptr db, const char* text);
// Appends a record given as text to db's table. Returns its record number; -1 as tabdb_put.
int tabdb_add(Dbptr db, const char* text);

// Writes the path of the external file of the record db names into path (TABDB_PATH_SIZE
// bytes). Returns 1 when that file exists, 0 when it does not; -1 (logged) when the table
// names no external file or db names no record. table null means db's own table.
int tabdb_extfile(Dbptr db, const char* table, char* path);
