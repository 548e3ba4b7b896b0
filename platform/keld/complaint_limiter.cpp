// Repeated complaints: the first in full, later ones counted and told now and then.
#include "keld/complaint_limiter.h"

#include <algorithm>

namespace {
constexpr const char* kOtherKind = "other";
}  // namespace

ComplaintLimiter::ComplaintLimiter(double summaryEverySec)
    : m_summaryEvery(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(std::max(0.0, std::min(summaryEverySec, 1.0e9))))) {}

ComplaintLimiter::Kind& ComplaintLimiter::kindFor(const std::string& kind) {
    auto found = m_kinds.find(kind);
    if (found != m_kinds.end()) return found->second;
    if (m_kinds.size() >= kMaxKinds) return m_kinds[kOtherKind];
    return m_kinds[kind];
}

std::string ComplaintLimiter::withCount(const std::string& text, long count) {
    return text + " (" + std::to_string(count) + " more like this not logged)";
}

std::optional<std::string> ComplaintLimiter::admit(const std::string& kind, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Kind& entry = kindFor(kind);
    const auto now = std::chrono::steady_clock::now();
    entry.lastText = text;
    if (!entry.told) {
        entry.told = true;
        entry.lastTold = now;
        return text;
    }
    if (now - entry.lastTold < m_summaryEvery) {
        ++entry.keptBack;
        return std::nullopt;
    }
    entry.lastTold = now;
    const long keptBack = entry.keptBack;
    entry.keptBack = 0;
    return keptBack > 0 ? withCount(text, keptBack) : text;
}

std::vector<std::string> ComplaintLimiter::summary() { return summaryOf(false); }

std::vector<std::string> ComplaintLimiter::dueSummary() { return summaryOf(true); }

std::vector<std::string> ComplaintLimiter::summaryOf(bool dueOnly) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> lines;
    const auto now = std::chrono::steady_clock::now();
    for (auto& [name, entry] : m_kinds) {
        if (entry.keptBack == 0 || (dueOnly && now - entry.lastTold < m_summaryEvery)) continue;
        lines.push_back(withCount(entry.lastText, entry.keptBack));
        entry.keptBack = 0;
        entry.lastTold = now;
    }
    return lines;
}

std::optional<std::string> ComplaintLimiter::tellEarly(const std::string& kind) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_kinds.find(kind);
    if (found == m_kinds.end() && m_kinds.size() >= kMaxKinds) found = m_kinds.find(kOtherKind);
    if (found == m_kinds.end() || found->second.keptBack == 0) return std::nullopt;
    Kind& entry = found->second;
    const auto now = std::chrono::steady_clock::now();
    if (entry.toldEarly && now - entry.lastEarly < m_summaryEvery) return std::nullopt;
    entry.toldEarly = true;
    entry.lastEarly = now;
    entry.lastTold = now;
    const long keptBack = entry.keptBack;
    entry.keptBack = 0;
    return withCount(entry.lastText, keptBack);
}

long ComplaintLimiter::pending(const std::string& kind) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_kinds.find(kind);
    if (found == m_kinds.end() && m_kinds.size() >= kMaxKinds) found = m_kinds.find(kOtherKind);
    return found == m_kinds.end() ? 0 : found->second.keptBack;
}
