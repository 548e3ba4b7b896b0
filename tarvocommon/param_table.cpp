#include "param_table.h"

#include <algorithm>
#include <cerrno>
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

// The known key nearest to word over all its spellings.
std::string nearestKnown(const std::string& word, const std::vector<Known>& known) {
    std::string best;
    size_t bestDistance = SIZE_MAX;
    for (const Known& k : known) {
        for (const std::string& spelling : k.spellings) {
            size_t d = distance(word, spelling);
            if (d < bestDistance) {
                bestDistance = d;
                best = k.key;
            }
        }
    }
    return best;
}

std::string unknownComplaint(const std::string& key, const std::vector<Known>& known) {
    std::string text = "unknown parameter '" + key + "'";
    std::string nearest = nearestKnown(key, known);
    if (!nearest.empty()) text += " (did you mean '" + nearest + "'?)";
    return text;
}

bool isFreeTable(const std::string& key, std::initializer_list<const char*> freeTables) {
    return std::any_of(freeTables.begin(), freeTables.end(), [&](const char* name) { return key == name; });
}

std::string numberText(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// "a positive number of seconds", "a whole number from 0 to 65535", ...
std::string boundText(const ParamSpec& spec) {
    const bool integer = spec.type == ParamType::Integer;
    const std::string what = integer ? "whole number" : "number of seconds";
    const bool low = std::isfinite(spec.lowest);
    const bool high = std::isfinite(spec.highest);
    if (low && high)
        return "a " + what + (spec.lowestExcluded ? " above " : " from ") + numberText(spec.lowest) +
               (spec.lowestExcluded ? " and at most " : " to ") + numberText(spec.highest);
    if (low && spec.lowest == 0) return spec.lowestExcluded ? "a positive " + what : "0 or a positive " + what;
    if (low) return "a " + what + (spec.lowestExcluded ? " above " : " of at least ") + numberText(spec.lowest);
    if (high) return "a " + what + " of at most " + numberText(spec.highest);
    return "a " + what;
}

bool withinBounds(const ParamSpec& spec, double value) {
    if (spec.lowestExcluded ? !(value > spec.lowest) : !(value >= spec.lowest)) return false;
    return value <= spec.highest;
}

// The number a text holds as a whole: leading and trailing blanks allowed, nothing else.
bool readNumber(const char* text, ParamType type, double& value) {
    if (text == nullptr) return false;
    while (*text == ' ' || *text == '\t') ++text;
    char* end = nullptr;
    errno = 0;
    if (type == ParamType::Integer) {
        long number = std::strtol(text, &end, kDecimal);
        if (errno == ERANGE || number < INT_MIN || number > INT_MAX) return false;
        value = static_cast<double>(number);
    } else {
        value = std::strtod(text, &end);
        if (!std::isfinite(value)) return false;
    }
    if (end == text) return false;
    while (*end == ' ' || *end == '\t') ++end;
    return *end == '\0';
}

}  // namespace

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

std::vector<std::string> unknownKeyComplaints(Pf* pf, std::span<const ParamSpec> table,
                                              std::initializer_list<const char*> freeTables) {
    // The keys the program reads at the top and inside each of its tables.
    std::vector<Known> top;
    std::vector<std::string> tables;
    for (const ParamSpec& spec : table) {
        if (spec.pfKey == nullptr) continue;
        KeyPath path = pathOf(spec.pfKey);
        top.push_back({spec.pfKey, {spec.pfKey, path.inner, spec.name}});
        if (!path.table.empty() && std::find(tables.begin(), tables.end(), path.table) == tables.end())
            tables.push_back(path.table);
    }
    for (const std::string& name : tables) top.push_back({name, {name}});
    for (const char* name : freeTables) top.push_back({name, {name}});

    auto knows = [&](const std::string& key) {
        return std::any_of(top.begin(), top.end(), [&](const Known& k) { return k.key == key; });
    };
    std::vector<std::string> complaints;
    for (const std::string& key : keysOf(pf)) {
        if (knows(key)) {
            const bool freeTable = isFreeTable(key, freeTables);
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
                if (pathOf(k.key).table == key) nested.push_back(k);
            for (const std::string& innerKey : keysOf(inside)) {
                std::string full = key + "{" + innerKey + "}";
                if (!knows(full)) complaints.push_back(unknownComplaint(full, nested));
            }
            continue;
        }
        auto commandLineOnly = std::find_if(table.begin(), table.end(), [&](const ParamSpec& spec) {
            return spec.pfKey == nullptr && key == spec.name;
        });
        if (commandLineOnly != table.end()) {
            std::string text = "parameter '" + key + "' is not read from the parameter file";
            if (commandLineOnly->option != nullptr)
                text += std::string(" (the command line sets it: ") + commandLineOnly->option + ")";
            complaints.push_back(text);
            continue;
        }
        complaints.push_back(unknownComplaint(key, top));
    }
    return complaints;
}

void readParameters(QelConfig& config, Pf* pf, const std::string& pfName, std::span<const ParamSpec> table,
                    std::initializer_list<const char*> freeTables) {
    for (const std::string& complaint : unknownKeyComplaints(pf, table, freeTables))
        config.omlog()->msglog_complain(complaint);
    for (const ParamSpec& spec : table) {
        if (spec.pfKey == nullptr || !parm_has_key(pf, spec.pfKey)) continue;
        const char* text = parm_get_string(pf, spec.pfKey);
        if (spec.type == ParamType::Text) {
            config.params().set(spec.name, std::string(text != nullptr ? text : ""));
            continue;
        }
        double value = 0;
        if (!readNumber(text, spec.type, value) || !withinBounds(spec, value))
            config.omlog()->die_initializing(false, std::string(spec.pfKey) + " in parameter-file '" + pfName +
                                                        "' must be " + boundText(spec) + ", not '" +
                                                        (text != nullptr ? text : "") + "'");
        if (spec.type == ParamType::Integer) config.params().set(spec.name, static_cast<int>(value));
        else config.params().set(spec.name, value);
    }
}

}  // namespace tarvo
