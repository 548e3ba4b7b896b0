// Text, memory and file helpers.
#pragma once

#include <cstddef>
#include <cstdio>

// Removes trailing newlines and carriage returns in place; returns text (null stays null).
char* strip_eol(char* text);
// Removes leading and trailing white space in place; returns text (null stays null).
char* trim_blanks(char* text);
// True when every byte of the n (all of the text when n is negative) is printable ASCII or
// white space; false for a null text.
int printable_text(const char* text, long n);
// True when the whole text matches the extended regular expression; negative when the
// expression is invalid.
int text_matches(const char* text, const char* regex);
// True when text contains part; false when either is null.
int text_contains(const char* text, const char* part);
// A malloc'ed copy of n bytes, or null when out of memory or data is null.
void* mem_clone(const void* data, size_t n);
// Hex dump with offsets and ASCII to a stream (nothing for a null stream or no bytes).
void dump_hex(FILE* stream, const void* data, long n);
// The same dump as a new text (caller frees), or null.
char* dump_hex_text(const void* data, long n);
// The nearest whole number, halves away from zero (cannot fail).
double nearest_whole(double value);
// True when something exists at the path (a dangling symbolic link counts).
int path_exists(const char* path);

// Buffered output on a descriptor, for state files: data is kept per descriptor until
// flushed (a buffer past 1 MiB is written out first). Each returns 0, negative (errno set)
// on failure; a descriptor closed without fdbuf_close loses its buffer, which never reaches a
// later file that gets the same number.
int fdbuf_write(int fd, const char* data, size_t n);
// Writes everything buffered (looping on short writes, interruptions and a full non-blocking
// descriptor); with sync nonzero also fsyncs. On failure the unwritten rest stays buffered.
int fdbuf_flush(int fd, int sync = 0);
// Flushes, drops the buffer and closes the descriptor (closed even when the flush fails;
// the first failure is the one reported).
int fdbuf_close(int fd);
