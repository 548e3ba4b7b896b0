// Repeated complaints: the first in full, later ones counted and told now and then.
#include "keld/complaint_limiter.h"

#include <algorithm>

namespace {
// Shared key for complaints once kMaxKinds kinds exist.
constexpr const char* kOtherKind = "other";
}  // namespace

// Negative intervals become 0, which makes every complaint due. Capping at 1e9 seconds keeps the
// conversion to a clock duration within range.
ComplaintLimiter::ComplaintLimiter(double summaryEverySec)
    : m_summaryEvery(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(std::max(0.0, std::min(summaryEverySec, 1.0e9))))) {}

// Kinds that already exist keep their own entry even after the cap. operator[] creates "other" on
// first use, so the map can hold kMaxKinds + 1 entries.
ComplaintLimiter::Kind& ComplaintLimiter::kindFor(const std::string& kind) {
    auto found = m_kinds.find(kind);
    if (found != m_kinds.end()) return found->second;
    if (m_kinds.size() >= kMaxKinds) return m_kinds[kOtherKind];
    return m_kinds[kind];
}

// For example, keptBack 3 with subjects A and B gives "text (3 more like this not logged) for A,
// B". This resets the counts but not lastTold; callers set that.
std::string ComplaintLimiter::countLine(Kind& entry) {
    std::string line = entry.lastText + " (" + std::to_string(entry.keptBack) + " more like this not logged)";
    for (size_t i = 0; i < entry.keptSubjects.size(); ++i) line += (i == 0 ? " for " : ", ") + entry.keptSubjects[i];
    if (!entry.moreSubjects.empty())
        line += (entry.moreSubjects.size() >= kMaxSubjectsCounted ? " and at least " : " and ") +
                std::to_string(entry.moreSubjects.size()) + " more";
    entry.keptBack = 0;
    entry.keptSubjects.clear();
    entry.moreSubjects.clear();
    return line;
}

// An empty subject is counted but not named. The set drops duplicates among the overflow, and
// subjects beyond kMaxSubjectsCounted are not recorded, hence "at least".
void ComplaintLimiter::keepBack(Kind& entry, const std::string& subject) {
    ++entry.keptBack;
    if (subject.empty()) return;
    std::vector<std::string>& named = entry.keptSubjects;
    if (std::find(named.begin(), named.end(), subject) != named.end()) return;
    if (named.size() < kMaxSubjectsNamed) named.push_back(subject);
    else if (entry.moreSubjects.size() < kMaxSubjectsCounted) entry.moreSubjects.insert(subject);
}

std::optional<std::string> ComplaintLimiter::admit(const std::string& kind, const std::string& text,
                                                   const std::string& subject) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Kind& entry = kindFor(kind);
    const auto now = std::chrono::steady_clock::now();
    entry.lastText = text;
    std::vector<std::string>& told = entry.toldSubjects;
    // A new interval starts here. The count is attached only when this kind was told before and
    // something was kept back since.
    if (!entry.told || now - entry.lastTold >= m_summaryEvery) {
        const bool counted = entry.told && entry.keptBack > 0;
        entry.told = true;
        entry.lastTold = now;
        told.clear();
        if (!subject.empty()) told.push_back(subject);
        return counted ? countLine(entry) : text;
    }
    // Within an interval, each new subject is told in full, up to kMaxSubjectsTold of them.
    if (!subject.empty() && told.size() < kMaxSubjectsTold &&
        std::find(told.begin(), told.end(), subject) == told.end()) {
        told.push_back(subject);
        return text;
    }
    keepBack(entry, subject);
    return std::nullopt;
}

std::vector<std::string> ComplaintLimiter::summary() { return summaryOf(false); }

std::vector<std::string> ComplaintLimiter::dueSummary() { return summaryOf(true); }

std::vector<std::string> ComplaintLimiter::summaryOf(bool dueOnly) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> lines;
    const auto now = std::chrono::steady_clock::now();
    for (auto& [name, entry] : m_kinds) {
        // `told` stays as it is. Only the interval restarts, so admit's next due point counts from
        // now.
        if (entry.keptBack == 0 || (dueOnly && now - entry.lastTold < m_summaryEvery)) continue;
        lines.push_back(countLine(entry));
        entry.lastTold = now;
        entry.toldSubjects.clear();
    }
    return lines;
}

std::optional<std::string> ComplaintLimiter::tellEarly(const std::string& kind) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_kinds.find(kind);
    // Looks up the same entry kindFor would use, without creating one.
    if (found == m_kinds.end() && m_kinds.size() >= kMaxKinds) found = m_kinds.find(kOtherKind);
    if (found == m_kinds.end() || found->second.keptBack == 0) return std::nullopt;
    Kind& entry = found->second;
    const auto now = std::chrono::steady_clock::now();
    // This has a clock of its own, apart from lastTold. Setting lastTold as well delays admit's
    // next count line by a full interval.
    if (entry.toldEarly && now - entry.lastEarly < m_summaryEvery) return std::nullopt;
    entry.toldEarly = true;
    entry.lastEarly = now;
    entry.lastTold = now;
    return countLine(entry);
}

long ComplaintLimiter::pending(const std::string& kind) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_kinds.find(kind);
    if (found == m_kinds.end() && m_kinds.size() >= kMaxKinds) found = m_kinds.find(kOtherKind);
    // An unknown kind below the cap reports 0 without creating an entry.
    return found == m_kinds.end() ? 0 : found->second.keptBack;
}
