// Lists of untyped pointers, maps keyed by text, and in-place splitting of texts.
#include "keld/tbl.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

namespace {

// Smallest capacity any list gets, so list_new(0) still starts with room for 8 elements.
constexpr long kMinCapacity = 8;
// Beyond this many elements a list refuses to grow: the byte count would overflow.
constexpr long kMaxCapacity = long(SIZE_MAX / sizeof(void*) / 2);

// Grows the list so that it holds at least need elements. Returns false when it cannot.
bool reserve(Tbl* list, long need) {
    if (need <= list->capacity) {
        return true;
    }
    if (need > kMaxCapacity) {
        return false;
    }
    // Growth starts from at least kMinCapacity and doubles until need is covered, clamping to
    // kMaxCapacity instead of doubling past half of it: from capacity 0, need 9 goes 8 then 16. On
    // a failed realloc the old items and capacity are left as they were.
    long grown = list->capacity < kMinCapacity ? kMinCapacity : list->capacity;
    while (grown < need) {
        grown = grown > kMaxCapacity / 2 ? kMaxCapacity : grown * 2;
    }
    void** items = static_cast<void**>(std::realloc(list->items, size_t(grown) * sizeof(void*)));
    if (items == nullptr) {
        return false;
    }
    list->items = items;
    list->capacity = grown;
    return true;
}

// Orders keys by the text they point to, not by their addresses, so a lookup with any pointer to
// equal text finds the entry.
struct KeyLess {
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }
};

}  // namespace

// Only these six bytes count as white space; any other byte, NUL included, stops the skipping
// loops in splitws.
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The map keeps its own malloc'ed copies of the keys, in strcmp order.
struct Arr {
    std::map<char*, void*, KeyLess> entries;
};

Tbl* list_new(long capacity) {
    Tbl* list = static_cast<Tbl*>(std::calloc(1, sizeof(Tbl)));
    if (list == nullptr) {
        return nullptr;
    }
    // Even a capacity of 0 or less reserves kMinCapacity slots; calloc leaves items null, and
    // realloc of a null pointer allocates afresh.
    if (!reserve(list, capacity < kMinCapacity ? kMinCapacity : capacity)) {
        std::free(list);
        return nullptr;
    }
    return list;
}

void* list_get(const Tbl* list, long i) {
    if (list == nullptr || i < 0 || i >= list->count) {
        return nullptr;
    }
    return list->items[i];
}

long list_push(Tbl* list, void* value) {
    if (list == nullptr || !reserve(list, list->count + 1)) {
        return -1;
    }
    list->items[list->count] = value;
    // Returns the index before counting the new element, so the first push gives 0.
    return list->count++;
}

void* list_set(Tbl* list, long i, void* value) {
    if (list == nullptr || i < 0) {
        return nullptr;
    }
    if (i >= list->count) {
        // Setting past the end fills the elements in between with nulls.
        if (!reserve(list, i + 1)) {
            return nullptr;
        }
        // Example: with count 2, setting index 5 nulls slots 2 to 4, stores the value at 5 and
        // makes count 6; it returns null because there was no previous value.
        for (long k = list->count; k < i; k++) {
            list->items[k] = nullptr;
        }
        list->items[i] = value;
        list->count = i + 1;
        return nullptr;
    }
    void* previous = list->items[i];
    list->items[i] = value;
    return previous;
}

void* list_pop(Tbl* list) {
    if (list == nullptr || list->count == 0) {
        return nullptr;
    }
    // Only count shrinks; the capacity and memory stay, so a later push reuses the slot.
    return list->items[--list->count];
}

long list_count(const Tbl* list) { return list == nullptr ? 0 : list->count; }

void list_free(Tbl* list, void (*release)(void*)) {
    if (list == nullptr) {
        return;
    }
    // With a null release the elements stay the caller's; only the array and the list itself are
    // freed.
    if (release != nullptr) {
        for (long i = 0; i < list->count; i++) {
            release(list->items[i]);
        }
    }
    std::free(list->items);
    std::free(list);
}

Tbl* split(char* text, char separator) {
    if (text == nullptr) {
        return nullptr;
    }
    Tbl* fields = list_new(0);
    // An empty text gives an empty list rather than one empty field.
    if (fields == nullptr || *text == '\0') {
        return fields;
    }
    char* start = text;
    // Each separator is overwritten with NUL, closing the field that began after the previous one,
    // and the terminating NUL closes the last: "a::b" with ':' gives "a", "" and "b".
    for (char* p = text;; p++) {
        if (*p == separator || *p == '\0') {
            bool last = *p == '\0';
            *p = '\0';
            // On failure the list is freed, but the text stays cut at the separators already
            // passed.
            if (list_push(fields, start) < 0) {
                list_free(fields, nullptr);
                return nullptr;
            }
            if (last) {
                break;
            }
            start = p + 1;
        }
    }
    return fields;
}

Tbl* splitws(char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    Tbl* fields = list_new(0);
    if (fields == nullptr) {
        return nullptr;
    }
    char* p = text;
    // Each pass skips a run of white space, pushes the first byte of the field, then turns the
    // single white byte after it into NUL: "  a  b " gives "a" and "b".
    while (*p != '\0') {
        while (is_white(*p)) {
            p++;
        }
        if (*p == '\0') {
            break;
        }
        if (list_push(fields, p) < 0) {
            list_free(fields, nullptr);
            return nullptr;
        }
        while (*p != '\0' && !is_white(*p)) {
            p++;
        }
        // At the end of the text there is nothing to cut; p stays on the NUL and the outer loop
        // ends.
        if (*p != '\0') {
            *p++ = '\0';
        }
    }
    return fields;
}

// The int is ignored; nothrow new gives null on allocation failure instead of throwing.
Arr* map_new(int) { return new (std::nothrow) Arr; }

void* map_get(const Arr* map, const char* key) {
    if (map == nullptr || key == nullptr) {
        return nullptr;
    }
    // The const_cast only fits the map's char* key type; find reads the text and does not write
    // through it.
    auto it = map->entries.find(const_cast<char*>(key));
    return it == map->entries.end() ? nullptr : it->second;
}

void* map_set(Arr* map, const char* key, void* value) {
    if (map == nullptr || key == nullptr) {
        return nullptr;
    }
    // An existing key keeps its stored copy and only the value is replaced, so nothing is
    // allocated.
    auto it = map->entries.find(const_cast<char*>(key));
    if (it != map->entries.end()) {
        void* previous = it->second;
        it->second = value;
        return previous;
    }
    // New keys are copied so that the caller may free or reuse its text; if the insert throws, the
    // copy is freed and the map is unchanged.
    char* copy = strdup(key);
    if (copy == nullptr) {
        return nullptr;
    }
    try {
        map->entries.emplace(copy, value);
    } catch (const std::bad_alloc&) {
        std::free(copy);
    }
    return nullptr;
}

void* map_delete(Arr* map, const char* key) {
    if (map == nullptr || key == nullptr) {
        return nullptr;
    }
    auto it = map->entries.find(const_cast<char*>(key));
    if (it == map->entries.end()) {
        return nullptr;
    }
    // The key pointer is taken before erase destroys the node, then freed after it.
    char* own_key = it->first;
    void* value = it->second;
    map->entries.erase(it);
    std::free(own_key);
    return value;
}

long map_count(const Arr* map) { return map == nullptr ? 0 : long(map->entries.size()); }

Tbl* map_keys(const Arr* map) {
    // Sized to the key count so the pushes need no growth; a null map gives an empty list, not
    // null. The pushed pointers are the map's copies, valid until the key is deleted or the map
    // freed.
    Tbl* keys = list_new(map_count(map));
    if (keys == nullptr || map == nullptr) {
        return keys;
    }
    for (const auto& entry : map->entries) {
        if (list_push(keys, entry.first) < 0) {
            list_free(keys, nullptr);
            return nullptr;
        }
    }
    return keys;
}

void map_apply(Arr* map, void (*function)(char* key, void* value, void* argument), void* argument) {
    if (map == nullptr || function == nullptr) {
        return;
    }
    for (auto& entry : map->entries) {
        // function gets the stored key copy itself; altering its text would break the strcmp order
        // the map relies on.
        function(entry.first, entry.second, argument);
    }
}

void map_free(Arr* map, void (*key_release)(void*), void (*value_release)(void*)) {
    if (map == nullptr) {
        return;
    }
    for (auto& entry : map->entries) {
        if (value_release != nullptr) {
            value_release(entry.second);
        }
        // A given key_release replaces the default free and so takes over the strdup'ed copies.
        if (key_release != nullptr) {
            key_release(entry.first);
        } else {
            std::free(entry.first);
        }
    }
    delete map;
}
