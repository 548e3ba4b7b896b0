// Text, memory and file helpers.
#pragma once

#include <cstddef>
#include <cstdio>

// Removes a trailing newline (and carriage return) in place; returns text.
char* strip_eol(char* text);
// Removes leading and trailing blanks in place; returns text.
char* trim_blanks(char* text);
// True when every byte is printable ASCII or white space.
int printable_text(const char* text, long n);
// True when the whole text matches the extended regular expression; negative when the
// expression is invalid.
int text_matches(const char* text, const char* regex);
// True when text contains part.
int text_contains(const char* text, const char* part);
// A malloc'ed copy of n bytes, or null.
void* mem_clone(const void* data, size_t n);
// Hex dump with offsets and ASCII to a stream.
void dump_hex(FILE* stream, const void* data, long n);
// The same dump as a new text (caller frees), or null.
char* dump_hex_text(const void* data, long n);
// The nearest whole number, halves away from zero.
double nearest_whole(double value);
// True when something exists at the path.
int path_exists(const char* path);

// Buffered output on a descriptor, for state files: data is kept per descriptor until
// flushed. Each returns 0, negative (errno set) on failure.
int fdbuf_write(int fd, const char* data, size_t n);
// Writes everything buffered (looping on short writes); with sync nonzero also fsyncs.
int fdbuf_flush(int fd, int sync = 0);
// Flushes, drops the buffer and closes the descriptor.
int fdbuf_close(int fd);
