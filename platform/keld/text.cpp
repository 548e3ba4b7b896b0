// Text, memory and path helpers.
#include "keld/text.h"

#include <regex.h>
#include <sys/stat.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Each dump line shows this many bytes; bytes outside kFirstPrintable..kLastPrintable appear as
// '.' in the text column.
constexpr long kHexBytesPerLine = 16;
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kLastPrintable = 0x7e;

bool is_white(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One compiled expression kept per thread, so that a caller matching many texts against
// the same expression compiles it once.
struct RegexCache {
    // The text the compiled expression came from, compared on every call; a different expression
    // replaces the cached one.
    std::string source;
    regex_t compiled{};
    bool valid = false;

    ~RegexCache() { clear(); }
    void clear() {
        if (valid) {
            regfree(&compiled);
            valid = false;
        }
    }
    // The compiled expression, or null when it does not compile.
    const regex_t* get(const char* regex) {
        if (valid && source == regex) {
            return &compiled;
        }
        clear();
        // A failed regcomp leaves valid false, so the next call compiles again rather than reusing
        // a broken expression.
        if (regcomp(&compiled, regex, REG_EXTENDED) != 0) {
            return nullptr;
        }
        source = regex;
        valid = true;
        return &compiled;
    }
};

void append_hex_line(std::string& out, const unsigned char* bytes, long offset, long n) {
    char cell[32];
    // A line is 8 hex digits of offset, then 16 three-character cells, blank for a short last line
    // so the text column lines up: 20 bytes give lines at 0 and 0x10, the second with 4 bytes and
    // 12 blank cells.
    std::snprintf(cell, sizeof cell, "%08lx ", offset);
    out += cell;
    for (long i = 0; i < kHexBytesPerLine; i++) {
        if (i < n) {
            std::snprintf(cell, sizeof cell, " %02x", bytes[i]);
            out += cell;
        } else {
            out += "   ";
        }
    }
    out += "  |";
    for (long i = 0; i < n; i++) {
        unsigned char c = bytes[i];
        out += (c >= kFirstPrintable && c <= kLastPrintable) ? char(c) : '.';
    }
    out += "|\n";
}

std::string hex_dump(const void* data, long n) {
    std::string out;
    if (data == nullptr || n <= 0) {
        return out;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (long offset = 0; offset < n; offset += kHexBytesPerLine) {
        long count = n - offset < kHexBytesPerLine ? n - offset : kHexBytesPerLine;
        append_hex_line(out, bytes + offset, offset, count);
    }
    return out;
}

}  // namespace

char* strip_eol(char* text) {
    if (text == nullptr) {
        return text;
    }
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) {
        text[--n] = '\0';
    }
    return text;
}

char* trim_blanks(char* text) {
    if (text == nullptr) {
        return text;
    }
    size_t start = 0;
    // Example: "  ab \n" gives start 2 and end 4, leaving "ab"; an all-white text leaves end equal
    // to start and becomes empty.
    while (is_white(static_cast<unsigned char>(text[start]))) {
        start++;
    }
    size_t end = std::strlen(text);
    while (end > start && is_white(static_cast<unsigned char>(text[end - 1]))) {
        end--;
    }
    // memmove because the source and destination overlap.
    std::memmove(text, text + start, end - start);
    text[end - start] = '\0';
    return text;
}

int printable_text(const char* text, long n) {
    if (text == nullptr) {
        return 0;
    }
    if (n < 0) {
        n = long(std::strlen(text));
    }
    for (long i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Tab, newline and the other white bytes below 0x20 pass; any other control byte or byte
        // above 0x7e fails.
        if (!is_white(c) && (c < kFirstPrintable || c > kLastPrintable)) {
            return 0;
        }
    }
    return 1;
}

int text_matches(const char* text, const char* regex) {
    if (text == nullptr || regex == nullptr) {
        return -1;
    }
    // thread_local gives each thread its own cache, since every new expression overwrites it.
    thread_local RegexCache cache;
    const regex_t* compiled = cache.get(regex);
    if (compiled == nullptr) {
        return -1;
    }
    // POSIX matching takes the leftmost, then longest match: the whole text matches exactly
    // when that match covers it.
    regmatch_t match{};
    if (regexec(compiled, text, 1, &match, 0) != 0) {
        return 0;
    }
    // Example: "abc" against "b" matches at 1 to 2, not the whole text, so the result is 0.
    return match.rm_so == 0 && size_t(match.rm_eo) == std::strlen(text) ? 1 : 0;
}

int text_contains(const char* text, const char* part) {
    if (text == nullptr || part == nullptr) {
        return 0;
    }
    return std::strstr(text, part) != nullptr;
}

void* mem_clone(const void* data, size_t n) {
    if (data == nullptr && n > 0) {
        return nullptr;
    }
    // A zero-byte clone still allocates one byte, so success always gives a pointer distinct from
    // failure's null.
    void* copy = std::malloc(n > 0 ? n : 1);
    if (copy != nullptr && n > 0) {
        std::memcpy(copy, data, n);
    }
    return copy;
}

void dump_hex(FILE* stream, const void* data, long n) {
    if (stream == nullptr) {
        return;
    }
    std::string text = hex_dump(data, n);
    std::fwrite(text.data(), 1, text.size(), stream);
}

// With no bytes the dump is empty and this returns an empty text, not null; null only when strdup
// fails.
char* dump_hex_text(const void* data, long n) { return strdup(hex_dump(data, n).c_str()); }

// std::round takes halves away from zero: 2.5 gives 3, -2.5 gives -3.
double nearest_whole(double value) { return std::round(value); }

int path_exists(const char* path) {
    struct stat info {};
    // lstat does not follow a symbolic link, which is why a dangling link counts.
    return path != nullptr && lstat(path, &info) == 0;
}
