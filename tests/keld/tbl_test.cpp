// Lists, maps and splitting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "keld/tbl.h"

namespace {

// Reads each element as a C string from index 0 up to list_count, so every element of the list
// must be a non-null, terminated text.
std::vector<std::string> texts(Tbl* list) {
    std::vector<std::string> out;
    for (long i = 0; i < list_count(list); i++) {
        out.emplace_back(static_cast<char*>(list_get(list, i)));
    }
    return out;
}

// A text with n separators gives n+1 fields, empty ones included, so ":" yields two empty fields;
// only the empty text yields a list with no fields, and it is still a list, not null.
TEST(Split, FieldsAtSeparatorKeepEmptyOnes) {
    struct Case {
        const char* text;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {"host:12476", {"host", "12476"}},
        {"12477", {"12477"}},
        {":12477", {"", "12477"}},
        {"host:", {"host", ""}},
        {":", {"", ""}},
        {"a::b", {"a", "", "b"}},
        {"a:b:c", {"a", "b", "c"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        // A writable copy is needed: field 0 is copy.data() yet reads back as "host", so split
        // must end each field inside the caller's text itself.
        std::string copy = c.text;
        Tbl* list = split(copy.data(), ':');
        ASSERT_NE(list, nullptr) << c.text;
        EXPECT_EQ(texts(list), c.fields) << c.text;
        // The fields point into the caller's text.
        if (list_count(list) > 0) {
            EXPECT_EQ(list_get(list, 0), static_cast<void*>(copy.data()));
        }
        list_free(list, nullptr);
    }
    // Unlike the empty text, a null text gives no list at all.
    EXPECT_EQ(split(nullptr, ':'), nullptr);
}

// Any run of blanks, tabs or newlines counts as one separator, and leading or trailing runs add
// nothing, so a text of white space alone gives an empty list.
TEST(Split, WhiteSpaceRunsGiveNoEmptyFields) {
    struct Case {
        const char* text;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {"IM ABC BHZ 00 -", {"IM", "ABC", "BHZ", "00", "-"}},
        {"  lead\t\ttabs  and trail \n", {"lead", "tabs", "and", "trail"}},
        {"one", {"one"}},
        {" \t\n ", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::string copy = c.text;
        Tbl* list = splitws(copy.data());
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(texts(list), c.fields) << c.text;
        list_free(list, nullptr);
    }
    EXPECT_EQ(splitws(nullptr), nullptr);
}

TEST(List, GrowsAndGuardsItsRange) {
    // A starting capacity of zero still lets the list grow to 1000 elements.
    Tbl* list = list_new(0);
    ASSERT_NE(list, nullptr);
    std::vector<int> values(1000);
    for (int i = 0; i < 1000; i++) {
        values[size_t(i)] = i;
        // list_push returns the index the element got, here always i.
        ASSERT_EQ(list_push(list, &values[size_t(i)]), i);
    }
    EXPECT_EQ(list_count(list), 1000);
    EXPECT_EQ(*static_cast<int*>(list_get(list, 999)), 999);
    EXPECT_EQ(list_get(list, 1000), nullptr);
    EXPECT_EQ(list_get(list, -1), nullptr);
    // list_set returns the element it replaced.
    EXPECT_EQ(list_set(list, 0, &values[5]), &values[0]);
    EXPECT_EQ(list_pop(list), &values[999]);
    EXPECT_EQ(list_count(list), 999);

    // A negative index is refused with null and leaves the list as it was.
    EXPECT_EQ(list_set(list, -1, &values[1]), nullptr);
    EXPECT_EQ(list_set(list, 1001, &values[7]), nullptr);  // past the end: gap filled with nulls
    // With 999 elements, setting index 1001 nulls 999 and 1000 and makes the count 1001+1 = 1002;
    // null comes back as there was no element before.
    EXPECT_EQ(list_count(list), 1002);
    EXPECT_EQ(list_get(list, 999), nullptr);
    EXPECT_EQ(list_get(list, 1001), &values[7]);
    list_free(list, nullptr);

    // A null list reads as empty, and a push onto it fails with a negative result.
    EXPECT_EQ(list_count(nullptr), 0);
    EXPECT_EQ(list_get(nullptr, 0), nullptr);
    EXPECT_EQ(list_pop(nullptr), nullptr);
    EXPECT_LT(list_push(nullptr, nullptr), 0);
}

TEST(List, FreePassesEveryElementToRelease) {
    Tbl* list = list_new(2);
    for (const char* text : {"a", "b", "c"}) {
        list_push(list, strdup(text));
    }
    // Static because the release must be a lambda without captures, which turns into a plain
    // function pointer; a static is reachable without capturing it.
    static std::string released;
    released.clear();
    list_free(list, [](void* p) {
        released += static_cast<char*>(p);
        std::free(p);
    });
    // The release saw the elements in index order.
    EXPECT_EQ(released, "abc");
}

TEST(Map, KeepsCopiedKeysInOrder) {
    Arr* map = map_new(0);
    ASSERT_NE(map, nullptr);
    std::string key = "TEST:0";
    int a = 1, b = 2, c = 3;
    // map_set returns the value it replaced, null for a key it did not hold.
    EXPECT_EQ(map_set(map, key.c_str(), &a), nullptr);
    key[0] = 'X';  // the map holds its own copy
    EXPECT_EQ(map_get(map, "TEST:0"), &a);
    EXPECT_EQ(map_set(map, "ABC:1", &b), nullptr);
    // Replacing a value returns the old one and adds no key, so the count below stays 3.
    EXPECT_EQ(map_set(map, "TEST:0", &c), &a);
    EXPECT_EQ(map_set(map, "\xff high", &a), nullptr);
    EXPECT_EQ(map_count(map), 3);

    Tbl* keys = map_keys(map);
    // The keys come back sorted by byte value, with the 0xff byte ranking above the ASCII ones.
    EXPECT_EQ(texts(keys), (std::vector<std::string>{"ABC:1", "TEST:0", "\xff high"}));
    list_free(keys, nullptr);

    std::string visited;
    // map_apply visits the keys in the same sorted order and hands its last argument to the
    // callback unchanged.
    map_apply(
        map, [](char* k, void*, void* arg) { *static_cast<std::string*>(arg) += std::string(k) + ";"; }, &visited);
    EXPECT_EQ(visited, "ABC:1;TEST:0;\xff high;");

    EXPECT_EQ(map_delete(map, "ABC:1"), &b);
    // A second delete of the same key finds nothing.
    EXPECT_EQ(map_delete(map, "ABC:1"), nullptr);
    EXPECT_EQ(map_get(map, "ABC:1"), nullptr);
    EXPECT_EQ(map_get(map, nullptr), nullptr);
    map_free(map, nullptr, nullptr);
}

TEST(Map, FreeReleasesKeysAndValues) {
    Arr* map = map_new(0);
    map_set(map, "a", strdup("1"));
    map_set(map, "b", strdup("2"));
    int keys_released = 0;
    // Static for the same reason as above: the key release passed to map_free cannot capture.
    static int* counter;
    counter = &keys_released;
    // The first release gets every key, the map's own copies, and the second every value, here the
    // strdup texts.
    map_free(
        map,
        [](void* k) {
            ++*counter;
            std::free(k);
        },
        std::free);
    EXPECT_EQ(keys_released, 2);
}

}  // namespace
