// Parameter-file text of any bytes: parsing never crashes, and a parsed tree prints as text
// that parses again and prints the same; any name quoted reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keld/msglog.h"
#include "keld/pf.h"

namespace {

void discard(const char*, void*) {}

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
}

// Text that parm_compile_counted refuses is skipped; accepted text must print, parse again with
// parm_compile, and print byte for byte the same, so the check compares printed forms rather than
// trees.
void check_round_trip(const uint8_t* data, size_t size) {
    Pf* pf = nullptr;
    if (parm_compile_counted(reinterpret_cast<const char*>(data), long(size), &pf) != 0) {
        return;
    }
    // The printed text stays owned here and is released with std::free once both prints are
    // compared.
    char* first = parm_to_string(pf);
    parm_free(pf);
    if (first == nullptr) {
        fault("parm_to_string failed");
    }
    Pf* again = nullptr;
    if (parm_compile(first, &again) != 0) {
        fault("printed tree does not parse");
    }
    char* second = parm_to_string(again);
    parm_free(again);
    if (second == nullptr || std::strcmp(first, second) != 0) {
        fault("printed tree does not print the same");
    }
    std::free(first);
    std::free(second);
}

void check_quote(const uint8_t* data, size_t size) {
    std::string name(reinterpret_cast<const char*>(data), size);
    // parm_quote takes a C string, so the name stops at the first NUL: bytes "ab\0c" test the name
    // "ab".
    name = name.substr(0, name.find('\0'));
    char* quoted = parm_quote(name.c_str());
    // The same quoted text is used once as a value and once as the only key of an &Arr table, so
    // both readers must give the name back.
    std::string text = "value " + std::string(quoted) + "\nkeys &Arr{\n" + quoted + " 1\n}\n";
    std::free(quoted);
    Pf* pf = nullptr;
    if (parm_compile(text.c_str(), &pf) != 0) {
        fault("quoted name does not parse");
    }
    const char* value = parm_get_string(pf, "value");
    Pf* table = nullptr;
    parm_get(pf, "keys", &table);
    Tbl* keys = parm_keys(table);
    // Exactly one key is expected, since the table text holds a single entry.
    bool same =
        value != nullptr && name == value && list_count(keys) == 1 && name == static_cast<char*>(list_get(keys, 0));
    list_free(keys, nullptr);
    parm_free(pf);
    if (!same) {
        fault("quoted name does not read back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The writer is set on every input, so library messages are always dropped.
    msglog_set_writer(discard, nullptr);
    check_round_trip(data, size);
    check_quote(data, size);
    return 0;
}
