// The packet library's bounded, checked reader over bytes that came from the wire or a file.
//
// Every read first tests that the bytes lie inside the region; a read that does not
// fit returns false and leaves the cursor where it was. Positions and sizes are 64-bit,
// so no count taken from the data can overflow the arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "keld/byteorder.h"

class PktCursor {
public:
    // A cursor over size bytes at data (a negative size counts as an empty region).
    PktCursor(const void* data, int64_t size)
        : m_data(static_cast<const uint8_t*>(data)), m_size(size < 0 ? 0 : size) {}

    int64_t position() const { return m_pos; }
    int64_t size() const { return m_size; }
    int64_t remaining() const { return m_size - m_pos; }
    // True when n more bytes (n >= 0) lie inside the region.
    bool has(int64_t n) const { return n >= 0 && n <= remaining(); }
    // Moves to an absolute position inside the region (the end included); false otherwise.
    bool seek(int64_t pos) {
        if (pos < 0 || pos > m_size) return false;
        m_pos = pos;
        return true;
    }
    // Skips n bytes; false (not moved) when they do not lie inside the region.
    bool skip(int64_t n) {
        if (!has(n)) return false;
        m_pos += n;
        return true;
    }
    // The current read position as a pointer (valid while the region is).
    const uint8_t* here() const { return m_data + m_pos; }

    // Big-endian two's complement integers; false when the bytes are not there.
    bool readI32(int32_t& out) {
        if (!has(sizeof(uint32_t))) return false;
        out = static_cast<int32_t>(be32_get(here()));
        m_pos += sizeof(uint32_t);
        return true;
    }
    // A fixed-width text field: its characters up to the first NUL or the width.
    bool readText(int64_t width, std::string& out) {
        if (!has(width)) return false;
        const char* start = reinterpret_cast<const char*>(here());
        const void* nul = std::memchr(start, 0, static_cast<size_t>(width));
        size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - start) : static_cast<size_t>(width);
        out.assign(start, length);
        m_pos += width;
        return true;
    }

private:
    const uint8_t* m_data;
    int64_t m_size;
    int64_t m_pos = 0;
};
