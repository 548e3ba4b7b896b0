/*
 * Decides whether a source name passes the select and reject expressions and remembers each
 * verdict by name. Setting either expression clears the remembered verdicts, which were judged
 * against the old ones; once 4096 names are held, the memory is emptied before the next is added.
 */
#include "lumo/lumo_filter.h"

#include "lumo/lumo_error.h"

namespace lumo {
namespace {
constexpr std::size_t kMaxRememberedNames = 4096;
}

std::regex SourceFilter::compile(const std::string& expression, const char* role) {
    try {
        // compile throws before a member is assigned, so a bad expression leaves the filter as it
        // was.
        return std::regex(expression, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
        throw Error(std::string("invalid ") + role + " expression '" + expression + "': " + e.what());
    }
}

void SourceFilter::select(const std::string& expression) {
    if (expression.empty()) {
        m_hasSelect = false;
    } else {
        m_select = compile(expression, "select");
        m_hasSelect = true;
    }
    m_verdicts.clear();
}

void SourceFilter::reject(const std::string& expression) {
    if (expression.empty()) {
        m_hasReject = false;
    } else {
        m_reject = compile(expression, "reject");
        m_hasReject = true;
    }
    m_verdicts.clear();
}

bool SourceFilter::passes(const std::string& srcname) {
    if (!m_hasSelect && !m_hasReject) {
        return true;
    }
    if (auto it = m_verdicts.find(srcname); it != m_verdicts.end()) {
        return it->second;
    }
    bool verdict =
        (!m_hasSelect || std::regex_match(srcname, m_select)) && (!m_hasReject || !std::regex_match(srcname, m_reject));
    if (m_verdicts.size() >= kMaxRememberedNames) {
        m_verdicts.clear();
    }
    m_verdicts.emplace(srcname, verdict);
    return verdict;
}

}  // namespace lumo
