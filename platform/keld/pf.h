// Parameter files: a tree of keys and values.
//
//   key value words           a text value (the rest of the line)
//   key &Arr{ ... }           a keyed table of values
//   key &Tbl{ ... }           a list, one value per line
//   # comment                 to the end of the line
//
// Tables and lists nest. Keys may hold any character but blanks (frame-set names
// such as "TEST:0" are keys). Nested look-ups use braces: "time_intervals_sec{internal_timeout}".
#pragma once

#include <cstdio>
#include "keld/tbl.h"

struct Pf;

// Kinds of value returned by parm_get.
inline constexpr int PF_STRING = 1;
inline constexpr int PF_TBL = 2;
inline constexpr int PF_ARR = 3;
inline constexpr int PF_FILE = 4;   // the whole parsed file (an Arr at the top)
inline constexpr int PF_ABSENT = 5;

// Types for parm_fetch.
inline constexpr int PF_FETCH_INT = 1;
inline constexpr int PF_FETCH_STRING = 2;
inline constexpr int PF_FETCH_DOUBLE = 3;

// Reads a parameter file by name; a bare name is also tried with ".pf" appended.
// Returns 0 and a new tree in *pf; negative (with a complaint naming file and line) on failure.
int parm_read(const char* name, Pf** pf);
// Parses an open stream. Returns 0 or negative as parm_read.
int parm_read_stream(FILE* stream, Pf** pf);
// Parses a text. Returns 0, nonzero on failure.
int parm_compile(const char* text, Pf** pf);
int parm_compile_counted(const char* text, long length, Pf** pf);
// True when the (possibly nested) key is present.
int parm_has_key(Pf* pf, const char* key);
// The text value of the key (owned by the tree), or null when absent or not a text.
char* parm_get_string(Pf* pf, const char* key);
// Numeric values of the key; 0 (or 0.0, false) when absent or not a number.
int parm_get_int(Pf* pf, const char* key);
double parm_get_double(Pf* pf, const char* key);
int parm_get_boolean(Pf* pf, const char* key);
// A new list of the texts of a &Tbl value (texts owned by the tree), or null when absent.
Tbl* parm_get_tbl(Pf* pf, const char* key);
// A new map of the texts of a &Arr value (texts owned by the tree), or null when absent.
Arr* parm_get_arr(Pf* pf, const char* key);
// The kind of the key's value (PF_*), PF_ABSENT when absent; *value gets the subtree (owned by the tree).
int parm_get(Pf* pf, const char* key, Pf** value);
// A new list of the keys of the tree (texts owned by the tree), in key order.
Tbl* parm_keys(Pf* pf);
// Fetches a value of the given PF_FETCH_* type into *out (int*, char** owned by the tree, double*).
// Returns 0; negative when absent (and complains when required is nonzero) or not convertible.
int parm_fetch(Pf* pf, const char* key, int type, int required, void* out);
// The tree as parameter-file text (new, caller frees), or null on failure.
char* parm_to_string(Pf* pf);
// Writes the tree as parameter-file text. Returns 0, negative on failure.
int parm_write_stream(FILE* stream, Pf* pf);
void parm_free(Pf* pf);
