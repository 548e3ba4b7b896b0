#include "param_table.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "keld/pf.h"
#include "keld/tbl.h"
#include "qel/config.h"
#include "qel/logmgr.h"

namespace tarvo {

namespace {

constexpr int kDecimal = 10;
// A key is near a word when at most one edit per this many characters of the shorter of
// the two (at least one edit) turns the one into the other.
constexpr size_t kCharactersPerEdit = 4;

// The name of the table that holds a nested key ("time_intervals_sec" for
// "time_intervals_sec{internal_timeout}"), and the key inside it; a key without braces
// has no table.
struct KeyPath {
    std::string table;
    std::string inner;
};

KeyPath pathOf(const std::string& pfKey) {
    size_t open = pfKey.find('{');
    if (open == std::string::npos || pfKey.back() != '}') return {"", pfKey};
    return {pfKey.substr(0, open), pfKey.substr(open + 1, pfKey.size() - open - 2)};
}

// The keys of a parameter-file tree (top level or a table's), in key order.
std::vector<std::string> keysOf(Pf* tree) {
    std::vector<std::string> keys;
    Tbl* list = parm_keys(tree);
    for (long i = 0; list != nullptr && i < list_count(list); ++i)
        keys.emplace_back(static_cast<const char*>(list_get(list, i)));
    if (list != nullptr) list_free(list, nullptr);
    return keys;
}

// A key the program knows, with the other spellings an operator may reach for: the key
// inside its table and the parameter's own name.
struct Known {
    std::string key;
    std::vector<std::string> spellings;
};

size_t distance(const std::string& a, const std::string& b) {
    // Optimal string alignment: a swap of neighbours counts as one edit.
    const size_t n = a.size();
    const size_t m = b.size();
    std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1, 0));
    for (size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (size_t i = 1; i <= n; ++i) {
        for (size_t j = 1; j <= m; ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

bool near(const std::string& word, const std::string& spelling, size_t edits) {
    return edits <= std::max<size_t>(1, std::min(word.size(), spelling.size()) / kCharactersPerEdit);
}

// The known key nearest to word over all its spellings; empty when none is near.
std::string nearestKnown(const std::string& word, const std::vector<Known>& known) {
    std::string best;
    size_t bestDistance = SIZE_MAX;
    for (const Known& k : known) {
        for (const std::string& spelling : k.spellings) {
            size_t d = distance(word, spelling);
            if (d < bestDistance && near(word, spelling, d)) {
                bestDistance = d;
                best = k.key;
            }
        }
    }
    return best;
}

// "unknown parameter 'key'", with the near key that the program reads, looked for with
// the word (the key inside its table for a nested key).
std::string unknownComplaint(const std::string& key, const std::string& word, const std::vector<Known>& known) {
    std::string text = "unknown parameter '" + key + "'";
    std::string nearest = nearestKnown(word, known);
    if (!nearest.empty()) text += " (did you mean '" + nearest + "'?)";
    return text;
}

bool isFreeTable(const std::string& key, const ProgramParams& program) {
    return std::any_of(program.freeTables.begin(), program.freeTables.end(),
                       [&](const char* name) { return key == name; });
}

// Whether the program reads the parameter-file key (a nested one as "table{key}") or its
// own table of that name.
bool readsKey(const ProgramParams& program, const std::string& key) {
    return isFreeTable(key, program) || std::any_of(program.params.begin(), program.params.end(), [&](const auto& s) {
               return s.pfKey != nullptr && key == s.pfKey;
           });
}

std::string otherProgramsComplaint(const std::string& key, const ProgramParams& program, const ProgramParams& other) {
    return "parameter '" + key + "' is one of " + other.program + "'s: " + program.program + " does not read it";
}

std::string numberText(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// The number a value begins with, read as earlier versions read it (strtol for a whole
// number, strtod for seconds, blanks before it allowed). False without one, or for a
// number of seconds that is not finite. `whole`: nothing but blanks follows the number.
bool leadingNumber(const char* text, ParamType type, double& value, bool& whole) {
    if (text == nullptr) return false;
    char* end = nullptr;
    if (type == ParamType::Integer) {
        value = static_cast<double>(std::strtol(text, &end, kDecimal));
    } else {
        value = std::strtod(text, &end);
        if (!std::isfinite(value)) return false;
    }
    if (end == text) return false;
    while (*end == ' ' || *end == '\t') ++end;
    whole = *end == '\0';
    return true;
}

// The number a value stands for within the bounds of its parameter; false when the start
// must end. `complaint` is set when what is taken differs from what is written.
bool numberWithin(const ParamSpec& spec, const char* text, double& value, bool& complaint) {
    bool whole = false;
    if (!leadingNumber(text, spec.type, value, whole)) return false;
    complaint = !whole;
    if (value < spec.lowest) {
        if (spec.belowLowest == Beyond::Refused) return false;
        value = spec.lowest;
        complaint = true;
    }
    if (value > spec.highest) {
        if (spec.aboveHighest == Beyond::Refused) return false;
        value = spec.highest;
        complaint = true;
    }
    return spec.type != ParamType::Integer || (value >= INT_MIN && value <= INT_MAX);
}

}  // namespace

std::string boundText(const ParamSpec& spec) {
    const std::string what = spec.type == ParamType::Integer ? "whole number" : "number of seconds";
    const bool low = std::isfinite(spec.lowest);
    const bool high = std::isfinite(spec.highest);
    if (low && high) return "a " + what + " from " + numberText(spec.lowest) + " to " + numberText(spec.highest);
    if (low && spec.lowest == 0) return "0 or a positive " + what;
    if (low) return "a " + what + " of at least " + numberText(spec.lowest);
    if (high) return "a " + what + " of at most " + numberText(spec.highest);
    return "a " + what;
}

int signingClientVerbosity(const QelConfig& config) {
    return config.getInt("verbose") >= QelLogMgr::kLevelExtremelyVerbose ? 1 : 0;
}

std::string nearestKey(const std::string& word, const std::vector<std::string>& candidates) {
    std::vector<Known> known;
    for (const std::string& candidate : candidates) known.push_back({candidate, {candidate}});
    return nearestKnown(word, known);
}

void setDefaults(QelConfig& config, std::span<const ParamSpec> table) {
    for (const ParamSpec& spec : table) {
        if (spec.fallback == nullptr) continue;
        switch (spec.type) {
        case ParamType::Text: config.params().set(spec.name, std::string(spec.fallback), true); break;
        case ParamType::Integer:
            config.params().set(spec.name, static_cast<int>(std::strtol(spec.fallback, nullptr, kDecimal)), true);
            break;
        case ParamType::Seconds: config.params().set(spec.name, std::strtod(spec.fallback, nullptr), true); break;
        }
    }
}

std::vector<std::string> unknownKeyComplaints(Pf* pf, const ProgramParams& program, const ProgramParams* other) {
    // The keys the program reads at the top and inside each of its tables.
    std::vector<Known> top;
    std::vector<std::string> tables;
    for (const ParamSpec& spec : program.params) {
        if (spec.pfKey == nullptr) continue;
        KeyPath path = pathOf(spec.pfKey);
        top.push_back({spec.pfKey, {spec.pfKey, path.inner, spec.name}});
        if (!path.table.empty() && std::find(tables.begin(), tables.end(), path.table) == tables.end())
            tables.push_back(path.table);
    }
    for (const std::string& name : tables) top.push_back({name, {name}});
    for (const char* name : program.freeTables) top.push_back({name, {name}});

    auto knows = [&](const std::string& key) {
        return std::any_of(top.begin(), top.end(), [&](const Known& k) { return k.key == key; });
    };
    auto othersKey = [&](const std::string& key) { return other != nullptr && readsKey(*other, key); };
    std::vector<std::string> complaints;
    for (const std::string& key : keysOf(pf)) {
        if (knows(key)) {
            const bool freeTable = isFreeTable(key, program);
            if (!freeTable && std::find(tables.begin(), tables.end(), key) == tables.end()) continue;
            Pf* inside = nullptr;
            if (parm_get(pf, key.c_str(), &inside) != PF_ARR) {
                complaints.push_back("parameter '" + key + "' is not a table (" + key +
                                     " &Arr{ ... }): it is not read");
                continue;
            }
            if (freeTable) continue;
            std::vector<Known> nested;
            for (const Known& k : top)
                if (pathOf(k.key).table == key) nested.push_back({k.key, {pathOf(k.key).inner}});
            for (const std::string& innerKey : keysOf(inside)) {
                std::string full = key + "{" + innerKey + "}";
                if (knows(full)) continue;
                if (othersKey(full)) complaints.push_back(otherProgramsComplaint(full, program, *other));
                else complaints.push_back(unknownComplaint(full, innerKey, nested));
            }
            continue;
        }
        auto commandLineOnly = std::find_if(program.params.begin(), program.params.end(), [&](const ParamSpec& spec) {
            return spec.pfKey == nullptr && key == spec.name;
        });
        if (commandLineOnly != program.params.end()) {
            std::string text = "parameter '" + key + "' is not read from the parameter file";
            if (commandLineOnly->option != nullptr)
                text += std::string(" (the command line sets it: ") + commandLineOnly->option + ")";
            complaints.push_back(text);
            continue;
        }
        if (othersKey(key)) complaints.push_back(otherProgramsComplaint(key, program, *other));
        else complaints.push_back(unknownComplaint(key, key, top));
    }
    return complaints;
}

void readParameters(QelConfig& config, Pf* pf, const std::string& pfName, const ProgramParams& program,
                    const ProgramParams* other) {
    for (const std::string& complaint : unknownKeyComplaints(pf, program, other))
        config.omlog()->msglog_complain(complaint);
    for (const ParamSpec& spec : program.params) {
        if (spec.pfKey == nullptr || !parm_has_key(pf, spec.pfKey)) continue;
        const char* text = parm_get_string(pf, spec.pfKey);
        if (spec.type == ParamType::Text) {
            config.params().set(spec.name, std::string(text != nullptr ? text : ""));
            continue;
        }
        const std::string where = std::string(spec.pfKey) + " in parameter-file '" + pfName + "'";
        const std::string written = text != nullptr ? text : "";
        double value = 0;
        bool complaint = false;
        if (!numberWithin(spec, text, value, complaint))
            config.omlog()->die_initializing(false, where + " must be " + boundText(spec) + ", not '" + written + "'");
        if (complaint)
            config.omlog()->msglog_complain(where + " is '" + written + "', not " + boundText(spec) + ": taken as " +
                                            numberText(value));
        if (spec.type == ParamType::Integer) config.params().set(spec.name, static_cast<int>(value));
        else config.params().set(spec.name, value);
    }
}

}  // namespace tarvo
