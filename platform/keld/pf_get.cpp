// Look-ups in parameter-file trees.
//
// A key is first looked up as it stands; when no such key exists and it has the form
// "a{b}{c}", it is looked up level by level (a, then b inside a, then c inside that).
// So keys that hold braces themselves, such as names read from the file, are still found.
#include <strings.h>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "keld/msglog.h"
#include "keld/pf.h"
#include "keld/tbl.h"
#include "pf_tree.h"

namespace {

// A text or list node has no keyed entries, so a look-up in one finds nothing.
Pf* child_of(Pf* node, const std::string& key) {
    if (node == nullptr || !node->keyed()) {
        return nullptr;
    }
    auto it = node->entries.find(key);
    return it == node->entries.end() ? nullptr : it->second.get();
}

// Splits "a{b}{c}" into a, b, c. Returns false when the key is not of that form.
bool nested_path(const std::string& key, std::vector<std::string>* path) {
    // A leading '{' (open == 0) gives no first level. "a{b}{c}" gives a, then b (brace at 1, close
    // at 3), then c (brace at 4, close at 6), and pos reaches size 7.
    size_t open = key.find('{');
    if (open == std::string::npos || open == 0) {
        return false;
    }
    path->push_back(key.substr(0, open));
    size_t pos = open;
    while (pos < key.size()) {
        // Text after a closing brace that does not open another level refuses the whole form:
        // "a{b}x" stops here.
        if (key[pos] != '{') {
            return false;
        }
        size_t close = key.find('}', pos + 1);
        if (close == std::string::npos) {
            return false;
        }
        std::string part = key.substr(pos + 1, close - pos - 1);
        if (part.empty() || part.find('{') != std::string::npos) {
            return false;
        }
        path->push_back(part);
        pos = close + 1;
    }
    return true;
}

// The exact key wins over the nested form, so a key read from the file that itself holds braces is
// still found.
Pf* find(Pf* pf, const char* key) {
    if (pf == nullptr || key == nullptr) {
        return nullptr;
    }
    try {
        std::string whole(key);
        if (Pf* exact = child_of(pf, whole)) {
            return exact;
        }
        std::vector<std::string> path;
        if (!nested_path(whole, &path)) {
            return nullptr;
        }
        Pf* node = pf;
        // Once a level is missing, child_of gets null and returns null, so the result stays null
        // to the end of the path.
        for (const std::string& part : path) {
            node = child_of(node, part);
        }
        return node;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Only text nodes yield a value; a table or list under the key counts as no text.
const char* text_of(Pf* pf, const char* key) {
    Pf* node = find(pf, key);
    return node != nullptr && node->kind == PF_STRING ? node->text.c_str() : nullptr;
}

// The leading integer of a text (blanks before it allowed); false without one or out of range.
bool leading_int(const char* text, bool whole, int* out) {
    // strtol sets errno only on failure, so errno is cleared first to tell a real ERANGE from an
    // earlier error.
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // The value arrives in a long, so the int range is checked separately: a value in long range
    // but outside int range is refused too.
    if (end == text || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return false;
    }
    // In whole mode only blanks and tabs may follow the number. "12abc" gives 12 when whole is
    // false and is refused when whole is true.
    if (whole && end[std::strspn(end, " \t")] != '\0') {
        return false;
    }
    *out = int(value);
    return true;
}

// The leading number of a text; false without one or when it is not finite.
bool leading_double(const char* text, bool whole, double* out) {
    char* end = nullptr;
    double value = std::strtod(text, &end);
    // strtod also accepts "inf" and "nan"; isfinite refuses them, along with an overflow to
    // infinity.
    if (end == text || !std::isfinite(value)) {
        return false;
    }
    if (whole && end[std::strspn(end, " \t")] != '\0') {
        return false;
    }
    *out = value;
    return true;
}

bool is_true_word(const char* text) {
    static const char* const kTrue[] = {"y", "yes", "t", "true", "on"};
    for (const char* word : kTrue) {
        if (strcasecmp(text, word) == 0) {
            return true;
        }
    }
    return false;
}

int fetch_failed(int required, const char* key, const char* why) {
    if (required) {
        msglog_complain(0, "parameter '%s' %s", key != nullptr ? key : "(null)", why);
    }
    return -1;
}

}  // namespace

int parm_has_key(Pf* pf, const char* key) { return find(pf, key) != nullptr; }

// The pointer is into the node's own text and stays valid only while the tree does.
char* parm_get_string(Pf* pf, const char* key) { return const_cast<char*>(text_of(pf, key)); }

int parm_get_int(Pf* pf, const char* key) {
    const char* text = text_of(pf, key);
    int value = 0;
    return text != nullptr && leading_int(text, false, &value) ? value : 0;
}

double parm_get_double(Pf* pf, const char* key) {
    const char* text = text_of(pf, key);
    double value = 0.0;
    return text != nullptr && leading_double(text, false, &value) ? value : 0.0;
}

int parm_get_boolean(Pf* pf, const char* key) {
    const char* text = text_of(pf, key);
    if (text == nullptr) {
        return 0;
    }
    double number = 0.0;
    // Only a text that is wholly a number counts as a number here. "0.0" gives 0 and "2" gives 1,
    // while "2x" falls through to the word test and gives 0.
    if (leading_double(text, true, &number)) {
        return number != 0.0;
    }
    return is_true_word(text) ? 1 : 0;
}

Tbl* parm_get_tbl(Pf* pf, const char* key) {
    Pf* node = find(pf, key);
    if (node == nullptr || node->kind != PF_TBL) {
        return nullptr;
    }
    // The list points at texts owned by the tree; list_free with a null second argument is used so
    // that those texts are not freed with it.
    Tbl* list = list_new(long(node->items.size()));
    if (list == nullptr) {
        return nullptr;
    }
    for (const auto& item : node->items) {
        if (list_push(list, const_cast<char*>(item->text.c_str())) < 0) {
            list_free(list, nullptr);
            return nullptr;
        }
    }
    return list;
}

Arr* parm_get_arr(Pf* pf, const char* key) {
    Pf* node = find(pf, key);
    if (node == nullptr || node->kind != PF_ARR) {
        return nullptr;
    }
    Arr* map = map_new(0);
    if (map == nullptr) {
        return nullptr;
    }
    // Only the texts: a nested table or list has no text to give.
    for (const auto& [name, child] : node->entries) {
        if (child->kind == PF_STRING) {
            map_set(map, name.c_str(), const_cast<char*>(child->text.c_str()));
        }
    }
    return map;
}

int parm_get(Pf* pf, const char* key, Pf** value) {
    Pf* node = find(pf, key);
    if (value != nullptr) {
        *value = node;
    }
    return node == nullptr ? PF_ABSENT : node->kind;
}

Tbl* parm_keys(Pf* pf) {
    if (pf == nullptr) {
        return nullptr;
    }
    // Keys are listed in the order the entries map iterates them. A list or text node has no
    // entries, so it gives an empty list.
    Tbl* keys = list_new(long(pf->entries.size()));
    if (keys == nullptr) {
        return nullptr;
    }
    for (const auto& entry : pf->entries) {
        if (list_push(keys, const_cast<char*>(entry.first.c_str())) < 0) {
            list_free(keys, nullptr);
            return nullptr;
        }
    }
    return keys;
}

// Each failure returns -1 and complains only when required is nonzero. out must point to the type
// that type names, since it is cast without a check.
int parm_fetch(Pf* pf, const char* key, int type, int required, void* out) {
    if (out == nullptr) {
        return -1;
    }
    Pf* node = find(pf, key);
    if (node == nullptr) {
        return fetch_failed(required, key, "is missing");
    }
    if (node->kind != PF_STRING) {
        return fetch_failed(required, key, "is a table or list, not a value");
    }
    const char* text = node->text.c_str();
    switch (type) {
    case PF_FETCH_INT:
        // Whole mode is used here, unlike parm_get_int, so trailing text makes the fetch fail
        // rather than be dropped.
        if (!leading_int(text, true, static_cast<int*>(out))) {
            return fetch_failed(required, key, "is not an integer");
        }
        return 0;
    case PF_FETCH_DOUBLE:
        if (!leading_double(text, true, static_cast<double*>(out))) {
            return fetch_failed(required, key, "is not a number");
        }
        return 0;
    case PF_FETCH_STRING: *static_cast<char**>(out) = const_cast<char*>(text); return 0;
    default: return fetch_failed(required, key, "asked for with an unknown type");
    }
}
