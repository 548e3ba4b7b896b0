// The inside of a parameter-file tree, shared by its reader, writer and look-ups.
// Not for callers outside this library: they see only the opaque Pf of pf.h.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "keld/pf.h"

// One node: a text (PF_STRING), a list of texts (PF_TBL), or a keyed table (PF_ARR; the
// whole file is a PF_WHOLE, which behaves like a PF_ARR). Keys are kept in strcmp order.
struct Pf {
    explicit Pf(int node_kind) : kind(node_kind) {}
    int kind;
    std::string text;
    std::vector<std::unique_ptr<Pf>> items;
    std::map<std::string, std::unique_ptr<Pf>> entries;

    bool keyed() const { return kind == PF_ARR || kind == PF_WHOLE; }
};

namespace pf_internal {

// Deepest nesting of tables and lists that the reader accepts.
inline constexpr size_t kMaxDepth = 100;
// Largest parameter-file text that the reader accepts, in bytes.
inline constexpr size_t kMaxTextBytes = 64u * 1024 * 1024;

// The markers that open a keyed table and a list.
inline constexpr const char* kOpenArr = "&Arr{";
inline constexpr const char* kOpenTbl = "&Tbl{";

// True when a key must be written quoted to read back as the same bytes.
bool key_needs_quote(const std::string& key);
// True when a value (or list entry) must be written quoted to read back as the same bytes.
bool value_needs_quote(const std::string& value);
// The double-quoted form with backslash escapes (\" \\ \n \t \xHH).
std::string quoted(const std::string& text);

}  // namespace pf_internal
