#include "cd11_gapset.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "cd11.h"
#include "cd11_config.h"
#include "cd11_internal.h"
#include "keld/pf.h"
#include "keld/tbl.h"
#include "qel/logmgr.h"

namespace {

constexpr int kNumberBase = 0;  // strtoll: decimal, "0x" hexadecimal, leading-0 octal
constexpr int kDecimalBase = 10;
// Past GapSet::kMaxGaps ranges this many more are dropped at once, so that dropping (which
// moves the ranges kept) happens once per that many new ranges, not once per frame.
constexpr long kGapTrimBatch = 1000;
// Complaints about dropped ranges: the first, then one in this many.
constexpr long kTrimComplaintEvery = 100;

// Keys and layout of a set's block in the state file.
constexpr const char* kLowestKey = "lowest_sequence";
constexpr const char* kLastKey = "last_sequence";
constexpr const char* kGapsKey = "gaps";
constexpr const char* kTakenKey = "taken";
constexpr const char* kFieldIndent = GapSet::kStateFieldIndent;
constexpr const char* kValueIndent = "         ";

using cd11lib::logMgr;

void logVeryVerbose(const std::string& text) {
    QelLogMgr* log = logMgr();
    if (log != nullptr && log->getVerbose() >= QelLogMgr::kLevelVeryVerbose) log->veryVerbose(text);
}

// A number as strtoll reads it with base 0; text without a number reads as 0.
int64_t numberAnyBase(const char* text) { return std::strtoll(text, nullptr, kNumberBase); }

// A decimal number at the start of the text (after blanks); 0 when there is none.
int64_t decimalNumber(const char* text) {
    if (text == nullptr) return 0;
    return std::strtoll(text, nullptr, kDecimalBase);
}

}  // namespace

GapSet::GapSet(const std::string& frameSet) : m_frameSet(frameSet) {}

GapSet::GapSet(const std::string& frameSet, Pf* pf) : m_frameSet(frameSet) {
    if (pf == nullptr) return;
    if (const char* last = parm_get_string(pf, kLastKey)) m_lastSequenceNumber = numberAnyBase(last);
    if (const char* lowest = parm_get_string(pf, kLowestKey)) m_lowestSequenceNumber = numberAnyBase(lowest);
    readGaps(pf);
    if (parm_has_key(pf, kTakenKey)) m_anyTaken = parm_get_boolean(pf, kTakenKey) != 0;
    else m_anyTaken = m_lastSequenceNumber > 0 || !m_gaps.empty();
    if (!m_anyTaken) {
        m_lowestSequenceNumber = 0;
        m_lastSequenceNumber = kNoneTaken;
    }
}

GapSet::~GapSet() = default;

void GapSet::readGaps(Pf* pf) {
    Tbl* values = parm_get_tbl(pf, kGapsKey);
    if (values == nullptr) return;
    if (values->count % 2 != 0) {
        cd11lib::logComplaint("Malformed gaps table in statefile for frame-set '" + m_frameSet +
                              "': odd number of values. Ignoring gaps.");
        list_free(values, nullptr);
        return;
    }
    // Tracking keeps the ranges ascending and apart, and so does every file it wrote.
    for (long i = 0; i + 1 < values->count; i += 2) {
        gap range(decimalNumber(static_cast<const char*>(list_get(values, i))),
                  decimalNumber(static_cast<const char*>(list_get(values, i + 1))));
        const char* wrong = nullptr;
        if (!range.valid()) wrong = " holds no missing number";
        else if (!m_gaps.empty() && range.m_lowestMissing < m_gaps.rbegin()->second)
            wrong = " is not above the range before it";
        if (wrong != nullptr) {
            std::ostringstream text;
            text << "Malformed gap in statefile for frame-set '" << m_frameSet << "': range " << range.m_lowestMissing
                 << "->" << range.m_nextPresent << wrong << ". Ignoring it.";
            cd11lib::logComplaint(text.str());
            continue;
        }
        m_gaps.emplace_hint(m_gaps.end(), range.m_lowestMissing, range.m_nextPresent);
    }
    list_free(values, nullptr);
    limitGaps();
}

// Keeps at most kMaxGaps ranges: the lowest (oldest) go first, the transmitter being least
// likely to hold their data still.
void GapSet::limitGaps() {
    long count = static_cast<long>(m_gaps.size());
    if (count <= kMaxGaps) return;
    dropLowestGaps(std::min(count, count - kMaxGaps + kGapTrimBatch),
                   "has more than " + std::to_string(kMaxGaps) + " missing ranges");
}

long GapSet::dropLowestGaps(long count, const std::string& why) {
    long drop = std::min(count, static_cast<long>(m_gaps.size()));
    if (drop <= 0) return 0;
    auto end = std::next(m_gaps.begin(), drop);
    gap lowest(m_gaps.begin()->first, m_gaps.begin()->second);
    gap highest(std::prev(end)->first, std::prev(end)->second);
    m_gaps.erase(m_gaps.begin(), end);
    if (m_gapTrims++ % kTrimComplaintEvery != 0) return drop;
    std::ostringstream text;
    text << "Frame set '" << m_frameSet << "' " << why << "; dropped the lowest " << drop << " ("
         << lowest.m_lowestMissing << " to " << highest.m_nextPresent << "), whose numbers are not requested again";
    cd11lib::logComplaint(text.str());
    return drop;
}

void GapSet::track(std::shared_ptr<CD11Frame> frame) {
    if (!frame) return;
    track(frame->frameSetName(), frame->header()->sequenceNumber());
}

void GapSet::track(const std::string& frameSet, int64_t sequenceNumber) {
    if (frameSet != m_frameSet) return;
    if (!m_anyTaken) {
        m_anyTaken = true;
        m_lowestSequenceNumber = sequenceNumber;
        m_lastSequenceNumber = sequenceNumber;
        return;
    }
    if (sequenceNumber > m_lastSequenceNumber) {
        detectGap(sequenceNumber);
        return;
    }
    fillGap(sequenceNumber);
}

bool GapSet::opensRange(int64_t sequenceNumber) const {
    if (!m_anyTaken) return false;
    if (sequenceNumber > m_lastSequenceNumber)
        return sequenceNumber - 1 > m_lastSequenceNumber && !lastRangeEndsAbove();
    auto holder = m_gaps.upper_bound(sequenceNumber);
    if (holder == m_gaps.begin()) return false;
    --holder;
    return holder->first < sequenceNumber && sequenceNumber < holder->second - 1;
}

// Whether the highest range holds the last number itself (a set whose numbers up to its
// last are missing, none of them stored): numbers skipped above the last widen that range.
bool GapSet::lastRangeEndsAbove() const {
    return !m_gaps.empty() && std::prev(m_gaps.end())->second > m_lastSequenceNumber;
}

// A number above the last one: the numbers between them are missing.
void GapSet::detectGap(int64_t sequenceNumber) {
    int64_t nextExpected = m_lastSequenceNumber + 1;  // m_lastSequenceNumber < sequenceNumber: no overflow
    if (sequenceNumber > nextExpected) {
        std::ostringstream text;
        text << "*** GAP DETECTED *** in frameSet '" << m_frameSet << "' FROM: " << nextExpected
             << " TO: " << sequenceNumber;
        logVeryVerbose(text.str());
        if (lastRangeEndsAbove()) {
            std::prev(m_gaps.end())->second = sequenceNumber;
        } else {
            m_gaps.emplace_hint(m_gaps.end(), nextExpected, sequenceNumber);
            limitGaps();
        }
    }
    m_lastSequenceNumber = sequenceNumber;
}

// A number at or below the last one: a late or re-sent frame leaves the range holding it,
// the one with the highest lowest number not above it.
void GapSet::fillGap(int64_t sequenceNumber) {
    auto holder = m_gaps.upper_bound(sequenceNumber);
    if (holder == m_gaps.begin()) return;
    --holder;
    const int64_t lowest = holder->first;
    const int64_t nextPresent = holder->second;
    if (sequenceNumber >= nextPresent) return;
    if (cd11lib::tracing()) {
        std::ostringstream text;
        text << "Removing incoming sequence #" << sequenceNumber << " from extant gap " << lowest << "->"
             << nextPresent;
        cd11lib::logTrace(text.str());
    }
    if (sequenceNumber == lowest) {
        auto after = m_gaps.erase(holder);
        if (sequenceNumber + 1 < nextPresent) m_gaps.emplace_hint(after, sequenceNumber + 1, nextPresent);
    } else if (sequenceNumber == nextPresent - 1) {
        holder->second = sequenceNumber;
    } else {
        holder->second = sequenceNumber;
        m_gaps.emplace_hint(std::next(holder), sequenceNumber + 1, nextPresent);
        limitGaps();
    }
}

std::string GapSet::stateFields() const {
    std::ostringstream block;
    block << kFieldIndent << kLowestKey << ' ' << m_lowestSequenceNumber << '\n';
    block << kFieldIndent << kLastKey << ' ' << m_lastSequenceNumber << '\n';
    block << kFieldIndent << kTakenKey << ' ' << (m_anyTaken ? "yes" : "no") << '\n';
    block << kFieldIndent << kGapsKey << " &Tbl{\n";
    for (const auto& [lowest, nextPresent] : m_gaps)
        block << kValueIndent << lowest << '\n' << kValueIndent << nextPresent << '\n';
    block << kFieldIndent << "}\n";
    return block.str();
}

int GapSet::nGaps() const { return static_cast<int>(m_gaps.size()); }

gap GapSet::getGap(int index) const {
    if (index < 0 || index >= nGaps()) return gap(0, -1);
    auto at = std::next(m_gaps.begin(), index);
    return gap(at->first, at->second);
}

int64_t GapSet::popHighestMissingSeqNo() {
    if (m_gaps.empty()) return -1;
    auto last = std::prev(m_gaps.end());
    int64_t highest = last->second - 1;  // the range is not empty: no overflow
    if (last->first < highest) last->second = highest;
    else m_gaps.erase(last);
    return highest;
}

bool GapSet::pushGap(const gap& range) {
    if (!range.valid()) return false;
    auto [at, added] = m_gaps.emplace(range.m_lowestMissing, range.m_nextPresent);
    if (!added) at->second = std::max(at->second, range.m_nextPresent);
    return true;
}
