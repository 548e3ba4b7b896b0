// The commented example parameter files of the programs against their tables of
// parameters, so that what the files say is what the programs do.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "param_table.h"

namespace examplepf {

// What a key line of an example file says: "key value  # comment", the comment going on in
// comment lines right below it.
struct KeyLine {
    std::string value;
    std::string comment;
};

inline std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The key lines of the file by their parameter-file key ("time_intervals_sec{idle_limit}");
// the lines inside the program's own tables ("networks") are left out.
inline std::map<std::string, KeyLine> keyLines(const std::string& path, const tarvo::ProgramParams& program) {
    std::map<std::string, KeyLine> lines;
    std::ifstream in(path);
    std::string line;
    std::string table;
    bool ownTable = false;
    KeyLine* continued = nullptr;
    while (std::getline(in, line)) {
        const std::string text = trimmed(line);
        if (text.empty()) {
            continued = nullptr;
            continue;
        }
        if (text[0] == '#') {
            if (continued != nullptr) continued->comment += " " + trimmed(text.substr(1));
            continue;
        }
        continued = nullptr;
        const size_t hash = text.find('#');
        const std::string comment = hash == std::string::npos ? "" : trimmed(text.substr(hash + 1));
        std::istringstream fields(text.substr(0, hash));
        std::string key;
        std::string value;
        fields >> key >> value;
        if (key == "}") {
            table.clear();
            ownTable = false;
            continue;
        }
        if (value == "&Arr{") {
            table = key;
            for (const char* own : program.freeTables) ownTable = ownTable || key == own;
            continue;
        }
        if (ownTable) continue;
        KeyLine& entry = lines[table.empty() ? key : table + "{" + key + "}"];
        entry = {value, comment};
        continued = &entry;
    }
    return lines;
}

// What the comment of a parameter's key line must say: its meaning, its bounds when it has
// any, and its default when the line holds another value.
inline std::string expectedComment(const tarvo::ParamSpec& spec, const std::string& value) {
    std::string text = spec.meaning;
    if (spec.type != tarvo::ParamType::Text && (spec.lowest > -tarvo::kUnbounded || spec.highest < tarvo::kUnbounded))
        text += "; " + tarvo::boundText(spec);
    const std::string fallback = spec.fallback != nullptr ? spec.fallback : "";
    const bool isDefault = spec.type == tarvo::ParamType::Text
                               ? value == fallback
                               : std::strtod(value.c_str(), nullptr) == std::strtod(fallback.c_str(), nullptr);
    if (!isDefault) text += " (default " + (fallback.empty() ? std::string("none") : fallback) + ")";
    return text;
}

// One line for each parameter of the parameter file whose key line is missing or says
// something else than the table, and for each key line of no parameter; empty when the
// file and the table agree.
inline std::vector<std::string> mismatches(const std::string& path, const tarvo::ProgramParams& program) {
    std::vector<std::string> found;
    std::map<std::string, KeyLine> lines = keyLines(path, program);
    for (const tarvo::ParamSpec& spec : program.params) {
        if (spec.pfKey == nullptr) continue;
        auto line = lines.find(spec.pfKey);
        if (line == lines.end()) {
            found.push_back(std::string(spec.pfKey) + ": no line");
            continue;
        }
        const std::string expected = expectedComment(spec, line->second.value);
        if (line->second.comment != expected)
            found.push_back(std::string(spec.pfKey) + ": '# " + line->second.comment + "', the table: '# " + expected +
                            "'");
        lines.erase(line);
    }
    for (const auto& [key, line] : lines) found.push_back(key + ": no such parameter");
    return found;
}

}  // namespace examplepf
