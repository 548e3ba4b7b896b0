// Parameter files: a tree of keys and values.
//
//   key value words           a text value (the rest of the line)
//   key &Arr{ ... }           a keyed table of values
//   key &Tbl{ ... }           a list, one value per line
//   # comment                 to the end of the line
//
//   "a \"quoted\" key" "a value"   a key or value in double quotes, with the escapes
//                                 \" \\ \n \t \r and \xHH (any byte but 00)
//
// Tables nest; a list holds texts only. Unquoted keys are runs of non-blank characters
// (frame-set names such as "TEST:0" are keys); a '#' after a blank starts a comment; a
// line with a carriage return before its newline reads like one without. Nested look-ups
// use braces: "time_intervals_sec{internal_timeout}", "a{b}{c}"; a key present as it
// stands (braces and all) is found first.
#pragma once

#include <cstdio>
#include "keld/tbl.h"

struct Pf;

// Kinds of value returned by parm_get.
inline constexpr int PF_STRING = 1;
inline constexpr int PF_TBL = 2;
inline constexpr int PF_ARR = 3;
inline constexpr int PF_WHOLE = 4;  // the whole parsed file (an Arr at the top)
inline constexpr int PF_ABSENT = 5;

// Types for parm_fetch.
inline constexpr int PF_FETCH_INT = 1;
inline constexpr int PF_FETCH_STRING = 2;
inline constexpr int PF_FETCH_DOUBLE = 3;

// Reads a parameter file by name: the name with ".pf" appended when that file exists, else
// the name as given (so a program's executable is never taken for its parameter file).
// Returns 0 and a new tree in *pf; negative on failure: a syntax error (a NUL byte included)
// is complained about naming the file and line, a missing file is a queued diagnostic (msglog_log).
int parm_read(const char* name, Pf** pf);
// Parses an open stream (at most 64 MiB). Returns 0 or negative as parm_read; a syntax error
// names the source "<stream>".
int parm_read_stream(FILE* stream, Pf** pf);
// Parses a text (the counted form reads length bytes, up to the first NUL among them).
// Returns 0 and a new tree in *pf; nonzero on failure, a syntax error complained about as
// in parm_read with the source named "<text>".
int parm_compile(const char* text, Pf** pf);
int parm_compile_counted(const char* text, long length, Pf** pf);
// parm_compile_counted without a word on failure: for texts from peers, which the caller
// refuses as it sees fit (one log line per bad text would let a peer fill the log).
int parm_compile_quietly(const char* text, long length, Pf** pf);
// True when the (possibly nested) key is present.
int parm_has_key(Pf* pf, const char* key);
// The text value of the key (owned by the tree), or null when absent or not a text.
char* parm_get_string(Pf* pf, const char* key);
// Numeric values of the key: its leading number; 0 (or 0.0) when absent, not a number or out
// of range. A boolean is true for a nonzero number or y, yes, t, true, on (any case).
int parm_get_int(Pf* pf, const char* key);
double parm_get_double(Pf* pf, const char* key);
int parm_get_boolean(Pf* pf, const char* key);
// A new list of the texts of a &Tbl value (texts owned by the tree), or null when absent.
Tbl* parm_get_tbl(Pf* pf, const char* key);
// A new map of the texts of a &Arr value (texts owned by the tree), or null when absent.
Arr* parm_get_arr(Pf* pf, const char* key);
// The kind of the key's value (PF_*), PF_ABSENT when absent; *value gets the subtree (owned by the tree).
int parm_get(Pf* pf, const char* key, Pf** value);
// A new list of the keys of the tree (texts owned by the tree), in key order; empty for a
// list or text, null for a null tree or when out of memory.
Tbl* parm_keys(Pf* pf);
// Fetches a value of the given PF_FETCH_* type into *out (int*, char** owned by the tree, double*).
// Returns 0; negative when absent (and complains when required is nonzero) or not convertible.
int parm_fetch(Pf* pf, const char* key, int type, int required, void* out);
// A name as a key token: a new text (caller frees), the name itself when it needs no
// quoting, else its double-quoted form with escapes; null when text is null or out of memory.
// Any name written this way reads back as the same bytes.
char* parm_quote(const char* text);
// The tree as parameter-file text (new, caller frees), or null on failure. The text reads
// back to an equal tree (3 blanks of indentation per level, keys in key order).
char* parm_to_string(Pf* pf);
// Writes the tree as parameter-file text. Returns 0, negative on failure.
int parm_write_stream(FILE* stream, Pf* pf);
// Frees a tree made by the readers; a null tree is ignored.
void parm_free(Pf* pf);
