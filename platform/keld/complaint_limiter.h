// Repeated complaints of one kind, told once and then counted.
//
// Design: a peer that repeats one fault thousands of times must not fill the log. The first
// complaint of a kind is told in full; later ones of the same kind are only counted, and
// the count is told along with the next complaint of that kind once at least
// `summaryEverySec` has passed since the kind was last told, and by summary() (for
// instance when the connection ends). A kind is a short fixed text chosen by the caller
// ("frame of unexpected type", ...); the texts may differ from one complaint to the next.
// At most kMaxKinds kinds are kept; complaints of further kinds share one kind ("other").
//
// A complaint may name its subject (the station, or the address, that met it), so that
// one peer repeating a kind cannot hide another's complaint of that kind: within one
// interval the first complaint of each of kMaxSubjectsTold subjects is told in full, and a
// count line names the subjects of the complaints it counts (kMaxSubjectsNamed of them,
// then how many more). Junk spread over many subjects still writes at most
// kMaxSubjectsTold lines of a kind per interval besides the counts.
//
// Threads: every operation may be called from any thread (one mutex inside).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class ComplaintLimiter {
public:
    static constexpr double kDefaultSummaryEverySec = 60.0;
    static constexpr size_t kMaxKinds = 64;
    // Subjects of a kind told in full per interval, named in a count line, and counted
    // beyond those (a count line then says "at least").
    static constexpr size_t kMaxSubjectsTold = 8;
    static constexpr size_t kMaxSubjectsNamed = 16;
    static constexpr size_t kMaxSubjectsCounted = 1024;

    explicit ComplaintLimiter(double summaryEverySec = kDefaultSummaryEverySec);

    // The text to log now for this complaint, or nothing when it is only counted. The first
    // complaint of a kind, and the first of a subject not yet told in this interval (while
    // fewer than kMaxSubjectsTold were), comes back unchanged; a later one that is due comes
    // back followed by the count of those kept back since the kind was last told (below).
    std::optional<std::string> admit(const std::string& kind, const std::string& text,
                                     const std::string& subject = std::string());
    // One line per kind with complaints kept back and not yet told: the kind's last text
    // followed by " (N more like this not logged)" and, when they had subjects, " for A, B
    // and K more" naming them (a subject is a text such as "station 'BOSA'"); clears those
    // counts.
    std::vector<std::string> summary();
    // The same for the kinds alone whose count is due (last told at least
    // `summaryEverySec` ago): for a caller that looks now and then, so that a count is told
    // even when no complaint of its kind follows.
    std::vector<std::string> dueSummary();
    // The kind's count kept back, told now although it is not due, for a caller with reason
    // to (a connection that ends, whose complaints were counted): at most once per
    // `summaryEverySec` for each kind, so that many such callers tell it no more often.
    std::optional<std::string> tellEarly(const std::string& kind);
    // Complaints of the kind kept back and not yet told.
    long pending(const std::string& kind) const;

private:
    struct Kind {
        bool told = false;
        std::chrono::steady_clock::time_point lastTold{};
        long keptBack = 0;
        std::string lastText;
        bool toldEarly = false;
        std::chrono::steady_clock::time_point lastEarly{};
        // Subjects told in full since the kind was last told with its count.
        std::vector<std::string> toldSubjects;
        // Subjects of the complaints kept back: named, then counted.
        std::vector<std::string> keptSubjects;
        std::set<std::string> moreSubjects;
    };
    Kind& kindFor(const std::string& kind);
    // The kind's last text with the count kept back and their subjects; clears them.
    static std::string countLine(Kind& entry);
    static void keepBack(Kind& entry, const std::string& subject);
    std::vector<std::string> summaryOf(bool dueOnly);

    std::chrono::steady_clock::duration m_summaryEvery;
    mutable std::mutex m_mutex;
    std::map<std::string, Kind> m_kinds;
};
