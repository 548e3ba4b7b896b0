// The Table template: misses yield `null`, signed indexes, insertion positions, search,
// copies and the release callback, as one table of cases.
#include <cctype>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Table.h"

namespace {

// A record type like the gap set's gaps.
struct Span {
    // Compared member by member through the defaulted equality.
    long low;
    long high;
    bool operator==(const Span&) const = default;
};

using Strings = Table<std::string>;

// Elements 0 to max() - 1, comma-separated with no trailing comma: an empty table gives "" and an
// empty element shows as ",," ("a,,c").
std::string joined(const Strings& table) {
    std::string text;
    for (long i = 0; i < table.max(); ++i) {
        text += (i == 0 ? "" : ",") + table.get(i);
    }
    return text;
}

// For search results, which hold indexes: searching {"a", "b", "a"} for "a" gives "0,2".
std::string joined(const Table<long>& table) {
    std::string text;
    for (long i = 0; i < table.max(); ++i) {
        text += (i == 0 ? "" : ",") + std::to_string(table.get(i));
    }
    return text;
}

// Each case gets a fresh table filled by push from start. Both the text op returns and the table's
// contents afterwards are checked. Cases that build their own table ignore the argument, so their
// after is "".
struct Case {
    const char* name;
    std::vector<std::string> start;           // the fixture's elements
    std::function<std::string(Strings&)> op;  // what is done; its result as text
    std::string result;
    std::string after;  // the fixture's elements afterwards
};

// Indexes 0 to 2 hold elements and 3 is the count, which the boundary cases probe.
const std::vector<std::string> kABC{"a", "b", "c"};

TEST(TableTest, Cases) {
    const Case cases[] = {
        {"pop on empty", {}, [](Strings& t) { return t.pop(); }, "", ""},
        {"shift on empty", {}, [](Strings& t) { return t.shift(); }, "", ""},
        {"get(0) on empty", {}, [](Strings& t) { return t.get(0); }, "", ""},
        {"del(0) on empty", {}, [](Strings& t) { return t.del(0); }, "", ""},
        {"max of empty", {}, [](Strings& t) { return std::to_string(t.max()); }, "0", ""},
        {"misses on an empty Table<int> give 0",
         {},
         [](Strings&) {
             Table<int> ints;
             // The five results are joined in call order, so "00000" holds only if each call gives
             // the single digit 0.
             return std::to_string(ints.pop()) + std::to_string(ints.shift()) + std::to_string(ints.get(0)) +
                    std::to_string(ints.del(0)) + std::to_string(ints.max());
         },
         "00000",
         ""},
        {"push returns the new index", kABC, [](Strings& t) { return std::to_string(t.push("x")); }, "3", "a,b,c,x"},
        {"ins below 0 goes first", kABC, [](Strings& t) { return std::to_string(t.ins(-5, "x")); }, "0", "x,a,b,c"},
        {"ins at 0 goes first", kABC, [](Strings& t) { return std::to_string(t.ins(0, "x")); }, "0", "x,a,b,c"},
        {"ins past the end appends", kABC, [](Strings& t) { return std::to_string(t.ins(99, "x")); }, "3", "a,b,c,x"},
        {"ins at count appends", kABC, [](Strings& t) { return std::to_string(t.ins(3, "x")); }, "3", "a,b,c,x"},
        {"ins at 1 becomes element 1", kABC, [](Strings& t) { return std::to_string(t.ins(1, "x")); }, "1", "a,x,b,c"},
        {"ins at the last index goes before it", kABC, [](Strings& t) { return std::to_string(t.ins(2, "x")); }, "2",
         "a,b,x,c"},
        {"ins into empty", {}, [](Strings& t) { return std::to_string(t.ins(5, "x")); }, "0", "x"},
        {"unshift", kABC, [](Strings& t) { return std::to_string(t.unshift("x")); }, "0", "x,a,b,c"},
        {"get in range", kABC, [](Strings& t) { return t.get(2); }, "c", "a,b,c"},
        {"get(count) is null", kABC, [](Strings& t) { return t.get(3); }, "", "a,b,c"},
        {"get(-1) is null", kABC, [](Strings& t) { return t.get(-1); }, "", "a,b,c"},
        {"get at the ends of long", kABC, [](Strings& t) { return t.get(LONG_MAX) + t.get(LONG_MIN); }, "", "a,b,c"},
        {"get(-1) on a record table is the zero record",
         {},
         [](Strings&) {
             Table<Span> spans;
             // The table holds one record, so the zero record comes from the index miss and not
             // from an empty table.
             spans.push({3, 4});
             Span miss = spans.get(-1);
             return std::to_string(miss.low) + "-" + std::to_string(miss.high);
         },
         "0-0",
         ""},
        {"a given null is returned for misses",
         {},
         [](Strings&) {
             // The constructor argument is what misses return: pop on empty, get(7) and del(-1)
             // all give "none".
             Strings t(std::string("none"));
             std::string popped = t.pop();
             std::string got = t.get(7);
             return popped + "|" + got + "|" + t.del(-1);
         },
         "none|none|none",
         ""},
        {"del shifts the later elements down", kABC,
         [](Strings& t) {
             // Removing index 1 of a,b,c returns "b" and leaves a count of 2.
             std::string removed = t.del(1);
             return removed + std::to_string(t.max());
         },
         "b2", "a,c"},
        {"del out of range changes nothing", kABC,
         [](Strings& t) {
             // For del, an index equal to the count is a miss. For ins and set, the same index 3
             // appends.
             std::string beyond = t.del(3);
             return beyond + t.del(-1);
         },
         "", "a,b,c"},
        {"pop takes the last", kABC, [](Strings& t) { return t.pop(); }, "c", "a,b"},
        {"shift takes the first", kABC, [](Strings& t) { return t.shift(); }, "a", "b,c"},
        {"set replaces", kABC, [](Strings& t) { return t.set(1, "x"); }, "b", "a,x,c"},
        {"set at count appends", kABC, [](Strings& t) { return t.set(3, "x"); }, "", "a,b,c,x"},
        {"set far out changes nothing", kABC,
         [](Strings& t) {
             // Only set at the count appends; 9 and -1 both miss and return the default null "".
             std::string beyond = t.set(9, "x");
             return beyond + t.set(-1, "x");
         },
         "", "a,b,c"},
        {"set without value resets to null", kABC, [](Strings& t) { return t.set(1); }, "b", "a,,c"},
        {"search finds every equal element",
         {"a", "b", "a"},
         [](Strings& t) { return joined(t.search("a")); },
         "0,2",
         "a,b,a"},
        {"search without match is empty",
         {"a", "b", "a"},
         [](Strings& t) { return std::to_string(t.search("c").max()); },
         "0",
         "a,b,a"},
        {"search by comparison",
         {"A", "b", "a"},
         [](Strings& t) {
             return joined(t.search("a", [](const std::string& x, const std::string& y) {
                 // Zero means a match; the first characters are compared case-insensitively, so
                 // "A" at 0 and "a" at 2 match "a" but "b" does not.
                 return std::tolower(static_cast<unsigned char>(x[0])) - std::tolower(static_cast<unsigned char>(y[0]));
             }));
         },
         "0,2",
         "A,b,a"},
        {"cat onto itself", kABC, [](Strings& t) { return std::to_string(t.cat(t)); }, "6", "a,b,c,a,b,c"},
        {"sort by three-way comparison",
         {"b", "c", "a"},
         [](Strings& t) {
             // Arguments are swapped: y.compare(x) is negative when x is greater, so the order is
             // descending and b,c,a becomes c,b,a.
             t.sort([](const std::string& x, const std::string& y) { return y.compare(x); });
             return std::string();
         },
         "",
         "c,b,a"},
        {"sortb by predicate",
         {"b", "c", "a"},
         [](Strings& t) {
             // sortb takes a less-than predicate rather than a three-way result; x < y sorts
             // ascending.
             t.sortb([](const std::string& x, const std::string& y) { return x < y; });
             return std::string();
         },
         "",
         "a,b,c"},
        {"apply reaches every element", kABC,
         [](Strings& t) {
             // Each element is reached by reference, so doubling in place shows in the table.
             t.apply([](std::string& s) { s += s; });
             return std::string();
         },
         "", "aa,bb,cc"},
        {"a copy is independent of its source", kABC,
         [](Strings& t) {
             Strings copy(t);
             // The push and set act on the copy only; the source still reads a,b,c afterwards.
             copy.push("x");
             copy.set(0, "z");
             return joined(copy);
         },
         "z,b,c,x", "a,b,c"},
        {"assignment copies elements and keeps its own null", kABC,
         [](Strings& t) {
             Strings other(std::string("N"));
             other.push("q");
             // The elements are replaced ("q" is gone), but get(-1) still gives "N", so assignment
             // copies elements and not the miss value.
             other = t;
             other.push("x");
             return joined(other) + "|" + other.get(-1);
         },
         "a,b,c,x|N", "a,b,c"},
        {"assignment to itself keeps the elements", kABC,
         [](Strings& t) {
             Strings& same = t;
             // Goes through a reference so the self-assignment is written as an ordinary
             // assignment.
             t = same;
             return std::string();
         },
         "", "a,b,c"},
        {"release callback: destructor, every element, index order; del does not release",
         {},
         [](Strings&) {
             std::string released;
             {
                 // The callback takes void* and must cast back to int* itself. It logs each
                 // released value before deleting it.
                 Table<int*> owned([&released](void* p) {
                     released += std::to_string(*static_cast<int*>(p)) + ",";
                     delete static_cast<int*>(p);
                 });
                 for (int i = 1; i <= 4; ++i) {
                     owned.push(new int(i));
                 }
                 // del hands back pointer 1 without calling the callback, so the test deletes it
                 // itself. Destruction then releases 2, 3 and 4 in index order: "taken1;2,3,4,".
                 int* taken = owned.del(0);
                 released += "taken" + std::to_string(*taken) + ";";
                 delete taken;
             }
             return released;
         },
         "taken1;2,3,4,",
         ""},
        {"a copy of an owning table releases nothing",
         {},
         [](Strings&) {
             std::string released;
             {
                 Table<int*> owned([&released](void* p) {
                     released += std::to_string(*static_cast<int*>(p)) + ",";
                     delete static_cast<int*>(p);
                 });
                 owned.push(new int(1));
                 owned.push(new int(2));
                 {
                     // The copy is destroyed first and logs nothing, so each pointer is released
                     // only once, by the table that owns it: "copy2;1,2,".
                     Table<int*> copy(owned);
                     released += "copy" + std::to_string(copy.max()) + ";";
                 }
             }
             return released;
         },
         "copy2;1,2,",
         ""},
        {"moving an owning table moves the duty to release",
         {},
         [](Strings&) {
             std::string released;
             {
                 Table<int*> owned([&released](void* p) {
                     released += std::to_string(*static_cast<int*>(p)) + ",";
                     delete static_cast<int*>(p);
                 });
                 owned.push(new int(1));
                 // After the move the target holds 1 element and the source 0. Only the target
                 // releases, so "1," appears once.
                 Table<int*> moved(std::move(owned));
                 released += "moved" + std::to_string(moved.max()) + std::to_string(owned.max()) + ";";
             }
             return released;
         },
         "moved10;1,",
         ""},
    };
    for (const Case& c : cases) {
        // The case name is added to any failure reported in this iteration.
        SCOPED_TRACE(c.name);
        Strings table;
        for (const std::string& element : c.start) {
            table.push(element);
        }
        EXPECT_EQ(c.op(table), c.result);
        EXPECT_EQ(joined(table), c.after);
    }
}

}  // namespace
