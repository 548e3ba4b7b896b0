// Source-name filters of a lumo reader: ECMAScript expressions matched against the whole
// source name. An empty select selects every name; an empty reject rejects none.
#pragma once

#include <regex>
#include <string>
#include <unordered_map>

namespace lumo {

class SourceFilter {
public:
    // Set the expressions. Error naming the expression when it is not valid;
    // the filter is then unchanged.
    void select(const std::string& expression);
    void reject(const std::string& expression);

    // True when the name passes both expressions.
    bool passes(const std::string& srcname);
    // True when every name passes (no expression is set).
    bool passesAll() const { return !m_hasSelect && !m_hasReject; }

private:
    static std::regex compile(const std::string& expression, const char* role);

    bool m_hasSelect = false;
    bool m_hasReject = false;
    std::regex m_select;
    std::regex m_reject;
    std::unordered_map<std::string, bool> m_verdicts;  // per source name, bounded
};

}  // namespace lumo
