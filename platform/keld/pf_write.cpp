// Writing parameter-file trees as text that reads back to the same tree.
#include <cstdlib>
#include <cstring>
#include <new>

#include "keld/pf.h"
#include "pf_tree.h"

namespace {

constexpr const char* kIndent = "   ";
constexpr unsigned char kFirstPlain = 0x20;
constexpr unsigned char kDelete = 0x7f;

// Bytes below space and from DEL (0x7f) upward count here, so each byte of a UTF-8 multi-byte
// character is also written as a \xHH escape inside quotes.
bool is_control_or_high(unsigned char c) { return c < kFirstPlain || c >= kDelete; }

// Characters that the reader treats specially somewhere in a line.
bool is_special(char c) { return c == '"' || c == '#' || c == '{' || c == '}'; }

// Declared ahead because write_child and write_entries call each other, one nesting level deeper
// each time.
void write_entries(std::string& out, const Pf& node, int depth);

// Three spaces per level; the reader skips leading blanks, so indentation only shapes the layout
// and never changes what reads back.
void append_indent(std::string& out, int depth) {
    for (int i = 0; i < depth; i++) {
        out += kIndent;
    }
}

std::string key_text(const std::string& key) {
    return pf_internal::key_needs_quote(key) ? pf_internal::quoted(key) : key;
}

std::string value_text(const std::string& value) {
    return pf_internal::value_needs_quote(value) ? pf_internal::quoted(value) : value;
}

void write_list(std::string& out, const Pf& node, int depth) {
    // Each entry goes on its own line. An entry such as "}" or "&Tbl{" contains a brace, which is
    // special, so it is quoted and cannot read back as a close or an open marker.
    for (const auto& item : node.items) {
        append_indent(out, depth);
        out += value_text(item->text);
        out += '\n';
    }
}

void write_child(std::string& out, const std::string& key, const Pf& child, int depth) {
    append_indent(out, depth);
    out += key_text(key);
    out += ' ';
    if (child.kind == PF_STRING) {
        out += value_text(child.text);
        out += '\n';
        return;
    }
    // Any kind other than PF_STRING or PF_TBL gets the keyed-table marker, so a nested PF_WHOLE is
    // written as a keyed table.
    out += child.kind == PF_TBL ? pf_internal::kOpenTbl : pf_internal::kOpenArr;
    out += '\n';
    if (child.kind == PF_TBL) {
        write_list(out, child, depth + 1);
    } else {
        write_entries(out, child, depth + 1);
    }
    append_indent(out, depth);
    out += "}\n";
}

void write_entries(std::string& out, const Pf& node, int depth) {
    // Entries come out in the map's key order, so equal trees give the same text.
    for (const auto& [key, child] : node.entries) {
        write_child(out, key, *child, depth);
    }
}

// The text of a whole tree or subtree: the entries of a table, the entries of a list, or a
// lone text on its line.
std::string render(const Pf& pf) {
    std::string out;
    if (pf.keyed()) {
        write_entries(out, pf, 0);
    } else if (pf.kind == PF_TBL) {
        write_list(out, pf, 0);
    } else {
        out += value_text(pf.text);
        out += '\n';
    }
    return out;
}

}  // namespace

namespace pf_internal {

bool key_needs_quote(const std::string& key) {
    // An empty key has no bare form: the reader would take the first word of the value as the key.
    if (key.empty()) {
        return true;
    }
    for (char c : key) {
        // A space ends a bare key, and a tab is caught as a control byte. The special characters
        // would start a quote or a comment, or be read as a brace.
        if (c == ' ' || is_control_or_high(static_cast<unsigned char>(c)) || is_special(c)) {
            return true;
        }
    }
    return false;
}

bool value_needs_quote(const std::string& value) {
    // The reader trims blanks around a bare value and rejects an empty one as having no value, so
    // these must be quoted. Inner spaces stay bare, so the value "a b" is written as a b.
    if (value.empty() || value.front() == ' ' || value.back() == ' ') {
        return true;
    }
    for (char c : value) {
        if (is_control_or_high(static_cast<unsigned char>(c)) || is_special(c)) {
            return true;
        }
    }
    return false;
}

std::string quoted(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        // Example: the bytes a, " and 0xe9 give "a\"\xe9". For 0xe9, the shift by 4 gives 14,
        // which is 'e', and the mask with 0xf gives 9, which is '9'.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (is_control_or_high(u)) {
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace pf_internal

char* parm_quote(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    try {
        std::string key(text);
        // The result comes from strdup, so the caller releases it with free. A key that needs no
        // quoting comes back as an unchanged copy.
        return strdup(pf_internal::key_needs_quote(key) ? pf_internal::quoted(key).c_str() : text);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

char* parm_to_string(Pf* pf) {
    if (pf == nullptr) {
        return nullptr;
    }
    try {
        // Every byte below 0x20, NUL included, is escaped inside quotes, so the rendered text
        // holds no NUL and strdup copies all of it. The caller frees the result with free.
        return strdup(render(*pf).c_str());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int parm_write_stream(FILE* stream, Pf* pf) {
    if (stream == nullptr || pf == nullptr) {
        return -1;
    }
    try {
        std::string text = render(*pf);
        // A short write returns -1 without flushing. The stream stays open and belongs to the
        // caller.
        if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
            return -1;
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // The flush result counts too, so buffered bytes that fail to reach the file also give -1.
    return std::fflush(stream) == 0 ? 0 : -1;
}
