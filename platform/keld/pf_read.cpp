// Reading parameter files into trees.
//
// Line grammar, inside a keyed table (and at the top of the file):
//   KEY VALUE          VALUE is the rest of the line, trimmed, or one quoted token
//   KEY &Arr{          opens a keyed table, closed by a line "}"
//   KEY &Tbl{          opens a list, closed by a line "}"; each line inside is one VALUE
//   # ...              a comment; '#' also starts a comment after a blank
// KEY is a run of non-blank characters or a quoted token. A quoted token is "..." with the
// escapes \" \\ \n \t \r and \xHH. In a text handed over by the caller, text after the
// first NUL byte is ignored; a file or stream that holds a NUL byte is refused.
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "keld/msglog.h"
#include "keld/pf.h"
#include "pf_tree.h"

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr const char* kPfSuffix = ".pf";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A syntax error: its line and what is wrong.
struct SyntaxError {
    int line;
    std::string what;
};

// A bounded cursor over one line of text.
class LineCursor {
public:
    explicit LineCursor(std::string_view line) : m_line(line) {}

    void skip_blanks() {
        while (m_pos < m_line.size() && is_blank(m_line[m_pos])) {
            m_pos++;
        }
    }
    // True when only blanks or a comment remain.
    bool at_end() {
        skip_blanks();
        return m_pos >= m_line.size() || m_line[m_pos] == '#';
    }
    char peek() const { return m_pos < m_line.size() ? m_line[m_pos] : '\0'; }
    // True (and consumed) when the rest begins with the word and a blank, comment or end follows.
    bool take_word(std::string_view word) {
        if (m_line.substr(m_pos, word.size()) != word) {
            return false;
        }
        size_t after = m_pos + word.size();
        if (after < m_line.size() && !is_blank(m_line[after]) && m_line[after] != '#') {
            return false;
        }
        m_pos = after;
        return true;
    }
    // A run of non-blank characters.
    std::string bare_token() {
        size_t start = m_pos;
        while (m_pos < m_line.size() && !is_blank(m_line[m_pos])) {
            m_pos++;
        }
        return std::string(m_line.substr(start, m_pos - start));
    }
    // The rest of the line up to a comment ('#' after a blank), without trailing blanks.
    std::string bare_rest() {
        size_t start = m_pos;
        size_t end = start;
        for (size_t i = start; i < m_line.size(); i++) {
            if (m_line[i] == '#' && i > start && is_blank(m_line[i - 1])) {
                break;
            }
            end = i + 1;
        }
        while (end > start && is_blank(m_line[end - 1])) {
            end--;
        }
        m_pos = m_line.size();
        return std::string(m_line.substr(start, end - start));
    }
    // A quoted token at the cursor (which is on its opening quote). Returns false with
    // the reason in *error when it is malformed.
    bool quoted_token(std::string* out, std::string* error) {
        m_pos++;
        while (m_pos < m_line.size()) {
            char c = m_line[m_pos++];
            if (c == '"') {
                return true;
            }
            if (c != '\\') {
                *out += c;
            } else if (!escape(out, error)) {
                return false;
            }
        }
        *error = "quoted text not closed on its line";
        return false;
    }

private:
    bool escape(std::string* out, std::string* error) {
        char c = peek();
        m_pos++;
        switch (c) {
        case '"': *out += '"'; return true;
        case '\\': *out += '\\'; return true;
        case 'n': *out += '\n'; return true;
        case 't': *out += '\t'; return true;
        case 'r': *out += '\r'; return true;
        case 'x': {
            int high = hex_value(peek());
            int low = m_pos + 1 < m_line.size() ? hex_value(m_line[m_pos + 1]) : -1;
            if (high < 0 || low < 0 || (high == 0 && low == 0)) {
                *error = "bad \\x escape in quoted text (two hex digits, not 00)";
                return false;
            }
            m_pos += 2;
            *out += char(high * 16 + low);
            return true;
        }
        default: *error = "unknown escape in quoted text"; return false;
        }
    }

    std::string_view m_line;
    size_t m_pos = 0;
};

// A table or list being filled, with where it was opened (for messages).
struct OpenBlock {
    Pf* node;
    int line;
    std::string key;
};

class Parser {
public:
    explicit Parser(Pf* root) { m_stack.push_back({root, 0, ""}); }

    // Parses the whole text into the root. Throws SyntaxError.
    void parse(std::string_view text) {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            std::string_view line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            m_line++;
            parse_line(line);
            start = end + 1;
        }
        if (m_stack.size() > 1) {
            const OpenBlock& open = m_stack.back();
            fail(open.line, "'" + shown(open.key) + "' is opened here and never closed");
        }
    }

private:
    [[noreturn]] void fail(int line, const std::string& what) { throw SyntaxError{line, what}; }
    [[noreturn]] void fail(const std::string& what) { fail(m_line, what); }

    static std::string shown(const std::string& key) {
        return pf_internal::key_needs_quote(key) ? pf_internal::quoted(key) : key;
    }

    void parse_line(std::string_view line) {
        LineCursor cursor(line);
        if (cursor.at_end()) {
            return;
        }
        if (cursor.take_word("}")) {
            close_block(cursor);
            return;
        }
        Pf* top = m_stack.back().node;
        if (top->kind == PF_TBL) {
            bool was_quoted = false;
            auto item = std::make_unique<Pf>(PF_STRING);
            item->text = read_value(cursor, "list entry", &was_quoted);
            bool opens = item->text == pf_internal::kOpenArr || item->text == pf_internal::kOpenTbl;
            if (opens && !was_quoted) {
                fail("a table or list inside a list is not supported");
            }
            top->items.push_back(std::move(item));
            return;
        }
        parse_entry(cursor, top);
    }

    void close_block(LineCursor& cursor) {
        if (!cursor.at_end()) {
            fail("text after '}'");
        }
        if (m_stack.size() == 1) {
            fail("'}' without an open table or list");
        }
        m_stack.pop_back();
    }

    void parse_entry(LineCursor& cursor, Pf* table) {
        std::string key = read_key(cursor);
        cursor.skip_blanks();
        if (cursor.at_end()) {
            fail("'" + shown(key) + "' has no value");
        }
        std::unique_ptr<Pf> child;
        if (cursor.take_word(pf_internal::kOpenArr)) {
            child = std::make_unique<Pf>(PF_ARR);
        } else if (cursor.take_word(pf_internal::kOpenTbl)) {
            child = std::make_unique<Pf>(PF_TBL);
        }
        if (child != nullptr) {
            open_block(cursor, table, key, std::move(child));
            return;
        }
        child = std::make_unique<Pf>(PF_STRING);
        bool was_quoted = false;
        child->text = read_value(cursor, "value of '" + shown(key) + "'", &was_quoted);
        table->entries[key] = std::move(child);
    }

    void open_block(LineCursor& cursor, Pf* table, const std::string& key, std::unique_ptr<Pf> child) {
        if (!cursor.at_end()) {
            fail("text after '" + shown(key) + "' opens a table or list");
        }
        if (m_stack.size() > pf_internal::kMaxDepth) {
            fail("tables nested too deeply");
        }
        Pf* node = child.get();
        table->entries[key] = std::move(child);
        m_stack.push_back({node, m_line, key});
    }

    std::string read_key(LineCursor& cursor) {
        if (cursor.peek() != '"') {
            return cursor.bare_token();
        }
        std::string key;
        std::string error;
        if (!cursor.quoted_token(&key, &error)) {
            fail(error);
        }
        char next = cursor.peek();
        if (next != '\0' && !is_blank(next)) {
            fail("text right after the closing quote of a key");
        }
        return key;
    }

    std::string read_value(LineCursor& cursor, const std::string& what, bool* was_quoted) {
        *was_quoted = cursor.peek() == '"';
        if (!*was_quoted) {
            return cursor.bare_rest();
        }
        std::string value;
        std::string error;
        if (!cursor.quoted_token(&value, &error)) {
            fail(error + " (" + what + ")");
        }
        if (!cursor.at_end()) {
            fail("text after the quoted " + what);
        }
        return value;
    }

    std::vector<OpenBlock> m_stack;
    int m_line = 0;
};

// Parses text into a new tree. Returns 0, or -1 after a complaint naming source and line
// (none when quiet).
int compile_text(std::string_view text, const std::string& source, Pf** pf, bool quiet = false) {
    size_t nul = text.find('\0');
    if (nul != std::string_view::npos) {
        text = text.substr(0, nul);
    }
    try {
        auto root = std::make_unique<Pf>(PF_WHOLE);
        Parser(root.get()).parse(text);
        *pf = root.release();
        return 0;
    } catch (const SyntaxError& error) {
        if (!quiet) msglog_complain(0, "parameter file %s line %d: %s", source.c_str(), error.line, error.what.c_str());
    } catch (const std::bad_alloc&) {
        if (!quiet) msglog_complain(0, "parameter file %s: out of memory", source.c_str());
    }
    return -1;
}

// Reads the whole stream, up to the size limit. Returns false (after a complaint) on failure.
bool slurp(FILE* stream, const std::string& source, std::string* text) {
    char chunk[kReadChunk];
    for (;;) {
        size_t n = std::fread(chunk, 1, sizeof chunk, stream);
        if (text->size() + n > pf_internal::kMaxTextBytes) {
            msglog_complain(0, "parameter file %s: larger than %zu bytes", source.c_str(), pf_internal::kMaxTextBytes);
            return false;
        }
        text->append(chunk, n);
        if (n < sizeof chunk) {
            break;
        }
    }
    if (std::ferror(stream)) {
        msglog_complain(MSGLOG_SYSERR, "parameter file %s: read error", source.c_str());
        return false;
    }
    return true;
}

// False (after a complaint naming the line) when the text read holds a NUL byte: it is not
// text, and parsing up to it would silently drop every later key.
bool free_of_nul(const std::string& text, const std::string& source) {
    size_t nul = text.find('\0');
    if (nul == std::string::npos) {
        return true;
    }
    long line = 1 + long(std::count(text.begin(), text.begin() + long(nul), '\n'));
    msglog_complain(0, "parameter file %s line %ld: NUL byte in the text", source.c_str(), line);
    return false;
}

int read_stream_named(FILE* stream, const std::string& source, Pf** pf) {
    std::string text;
    try {
        if (!slurp(stream, source, &text)) {
            return -1;
        }
    } catch (const std::bad_alloc&) {
        msglog_complain(0, "parameter file %s: out of memory", source.c_str());
        return -1;
    }
    if (!free_of_nul(text, source)) {
        return -1;
    }
    return compile_text(text, source, pf);
}

bool is_regular_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The file that a name stands for: the name with ".pf" appended comes first (so that a
// program's own executable, named like its parameter file, is never read), then the name.
std::string resolve_name(const std::string& name) {
    if (!ends_with(name, kPfSuffix) && is_regular_file(name + kPfSuffix)) {
        return name + kPfSuffix;
    }
    return is_regular_file(name) ? name : std::string();
}

}  // namespace

int parm_read(const char* name, Pf** pf) {
    if (name == nullptr || *name == '\0' || pf == nullptr) {
        return -1;
    }
    std::string path = resolve_name(name);
    if (path.empty()) {
        msglog_log(0, "parm_read: no parameter file '%s' (nor '%s%s')", name, name, kPfSuffix);
        return -1;
    }
    FILE* stream = std::fopen(path.c_str(), "r");
    if (stream == nullptr) {
        msglog_log(MSGLOG_SYSERR, "parm_read: can't open '%s'", path.c_str());
        return -1;
    }
    int result = read_stream_named(stream, "'" + path + "'", pf);
    std::fclose(stream);
    return result;
}

int parm_read_stream(FILE* stream, Pf** pf) {
    if (stream == nullptr || pf == nullptr) {
        return -1;
    }
    return read_stream_named(stream, "<stream>", pf);
}

int parm_compile(const char* text, Pf** pf) {
    if (text == nullptr || pf == nullptr) {
        return -1;
    }
    return compile_text(std::string_view(text), "<text>", pf);
}

int parm_compile_counted(const char* text, long length, Pf** pf) {
    if (text == nullptr || pf == nullptr || length < 0) {
        return -1;
    }
    return compile_text(std::string_view(text, size_t(length)), "<text>", pf);
}

int parm_compile_quietly(const char* text, long length, Pf** pf) {
    if (text == nullptr || pf == nullptr || length < 0) {
        return -1;
    }
    return compile_text(std::string_view(text, size_t(length)), "<text>", pf, true);
}

void parm_free(Pf* pf) { delete pf; }
