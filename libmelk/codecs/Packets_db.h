// The packet library's database state: the temporary databases that decoded db packets
// store their records in, and the lock that serialises all database work of the library.
//
// Every decoded db packet of one schema shares one temporary database of that schema (made
// on first use); its record sits in the scratch record of its table, so each decode
// replaces the record that the previous decode of the same schema and table stored, and
// a Packet's db shows the latest one.
#pragma once

#include <mutex>

#include "tabdb/tabdb.h"

// Serialises all database work of the library: the db encoder's queries and reads, the
// db decoder's use of the temporary databases, and close_temp_pkt_databases. Not
// recursive; no other lock of the library is taken while it is held.
extern std::mutex Database_mutex;

// The temporary database of the schema: the one made earlier, or a new one (tabdb_temp),
// kept for the next call when it could be made. A result whose database part is below 0
// is not a usable database (and is not kept). Call with Database_mutex held.
Dbptr temp_database(const char* schema);

extern "C" {
// Closes every temporary database the db decoder made and forgets them; the next decode
// makes new ones. Dbptrs that decoded Packets hold into them must not be used afterwards.
// Does nothing when none was made. Takes Database_mutex. Thread-safe.
void close_temp_pkt_databases(void);
}
