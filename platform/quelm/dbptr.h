// A pointer into a relational database: which database, table, field and record.
//
// Every part is an index; -1 means "none" (the invalid pointer has all four at -1).
// A Dbptr is a plain value: it owns nothing and is passed and copied by value.
#pragma once

struct Dbptr {
    int database;
    int table;
    int field;
    int record;
};

// The value of a part that names nothing.
inline constexpr int dbINVALID = -1;

// The invalid pointer: all parts -1. Cannot fail.
inline Dbptr tabdb_invalid(void) { return Dbptr{dbINVALID, dbINVALID, dbINVALID, dbINVALID}; }
