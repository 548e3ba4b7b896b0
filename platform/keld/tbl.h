// Lists (Tbl) of untyped pointers and maps (Arr) keyed by text.
#pragma once

struct Tbl {
    long count;  // number of elements; readable by callers
    long capacity;
    void** items;
};

struct Arr;

// A new empty list with room for capacity elements (grows as needed). Null when out of memory.
Tbl* list_new(long capacity);
// Element i, or null when i is out of range.
void* list_get(const Tbl* list, long i);
// Appends; returns the new element's index, -1 on failure.
long list_push(Tbl* list, void* value);
// Sets element i (appending when i == count; past the end the elements between are null);
// returns the previous value or null. A negative i changes nothing.
void* list_set(Tbl* list, long i, void* value);
// Removes and returns the last element, or null.
void* list_pop(Tbl* list);
// The number of elements; 0 for a null list.
long list_count(const Tbl* list);
// Frees the list, first passing every element to release when it is given.
void list_free(Tbl* list, void (*release)(void*));

// Splits a text in place at every separator character; the list's texts point into it
// (empty fields are kept: n separators give n + 1 fields, ":80" gives "" and "80"; an
// empty text gives no field). Null when text is null or out of memory.
Tbl* split(char* text, char separator);
// Splits a text in place at runs of white space (no empty fields). Null when text is null.
Tbl* splitws(char* text);
// True for the white space that splitws splits at: blank, tab, newline, carriage return,
// vertical tab and form feed.
bool is_white(char c);

// A new empty map, or null when out of memory; keys are copied and kept in key (strcmp) order.
Arr* map_new(int unused);
// The value for the key, or null.
void* map_get(const Arr* map, const char* key);
// Sets the key; returns the previous value, or null (also when out of memory: nothing is set).
void* map_set(Arr* map, const char* key, void* value);
// Removes the key; returns its value or null.
void* map_delete(Arr* map, const char* key);
// The number of keys; 0 for a null map.
long map_count(const Arr* map);
// A new list of the keys in order (texts owned by the map), or null when out of memory.
Tbl* map_keys(const Arr* map);
// Calls function(key, value, argument) for every entry in key order.
void map_apply(Arr* map, void (*function)(char* key, void* value, void* argument), void* argument);
// Frees the map, passing keys and values to the release functions when given
// (keys are the map's own copies: a key release of null frees them).
void map_free(Arr* map, void (*key_release)(void*), void (*value_release)(void*));
