#include "tarvotake_statemgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include <algorithm>

#include "cd11_socket.h"
#include "keld/ktime.h"
#include "keld/pf.h"
#include "keld/replace_file.h"
#include "keld/spin_first.h"
#include "keld/tbl.h"
#include "keld/text.h"
#include "qel/logmgr.h"
#include "qel/signalmgr.h"
#include "tarvotake_config.h"
#include "tarvotake_receiver.h"

namespace {

// The shortest pause between two turns of the loop, whatever internal_timeout_sec says.
constexpr double kMinPauseSec = 0.01;
// The longest path of the temporary state file, terminator included.
constexpr size_t kPathBufferSize = 4096;
constexpr mode_t kStateFileMode = 0664;
// After a stop, how many internal time-outs the last write waits for the receivers to end
// (each ends within about two: one read and one Alert), plus a second to spare.
constexpr double kReceiverEndTimeouts = 3.0;
constexpr double kReceiverEndSpareSec = 1.0;
// The slowest link a station may have, for the bound on one AckNack send (16 kbit/s).
constexpr double kSlowestLinkBytesPerSec = 2048.0;
// Past a bound on missing ranges, this fraction of the bound more is dropped at once, so
// that dropping happens once per that many new ranges, not once per frame.
constexpr long kGapTrimFraction = 100;
// The sets copied for a rewrite under one hold of the gap-set mutex.
constexpr size_t kSetsCopiedAtOnce = 64;

// The part of a bound in all that every station may fill; the rest is kept for stations
// below their share of that part.
constexpr long shareBound(long bound) { return bound - bound / 4; }

// Every set at the bounds fits in a state file that is read back.
static_assert(TvtStateMgr::kMaxFrameSets *
                          tvtstate::blockBytesBound(0, static_cast<long long>(TvtStateMgr::kMaxStationNameBytes)) +
                      TvtStateMgr::kMaxGapsCap * tvtstate::kRangeBytes + tvtstate::kFrameBytes <
                  TvtStateMgr::kMaxStateFileBytes,
              "the most frame sets and missing ranges must fit in a state file that is read back");

using tvt::logger;

// Makes `previous` a second name of the file at `path` (through a temporary name, so that
// `previous` too is always whole). Returns 0, negative on failure.
int keepAsPrevious(const std::string& path, const std::string& previous) {
    const std::string temporary = previous + "+";
    unlink(temporary.c_str());
    if (link(path.c_str(), temporary.c_str()) < 0) return -1;
    return rename(temporary.c_str(), previous.c_str());
}

}  // namespace

TvtStateMgr::TvtStateMgr(const std::string& stateFile) : QelStateMgr(stateFile) {}

TvtStateMgr::~TvtStateMgr() = default;

void TvtStateMgr::run() {
    QelSignalMgr::blockSignals();
    TvtCnf->nameThread("state_manager");
    logger()->verbose("Thread starting");
    if (!m_statefile.empty()) read_state();
    announceStarted();

    double lastAcknack = 0.0;
    while (!tarvo::stopRequested()) {
        pause();
        expireFrameSets(clock_now());
        if (!m_statefile.empty() && writeDue()) write_state();
        retryRecord();
        // A regular turn serves the connections that asked as well: they are in the table.
        Connections soon = takeSoon();
        if (clock_now() - lastAcknack > TvtCnf->getDouble("acknack_interval_sec")) {
            lastAcknack = clock_now();
            acknowledgementTurn();
        } else if (!soon.empty()) {
            acknowledge(soon);
        }
    }
    if (!m_statefile.empty()) {
        waitForReceiversToEnd();
        write_state();
    }
    logger()->verbose("Thread finished");
}

void TvtStateMgr::announceStarted() {
    {
        std::lock_guard<std::mutex> lock(m_runMutex);
        m_running = true;
    }
    m_runCondition.notify_all();
}

void TvtStateMgr::waitUntilStarted() {
    std::unique_lock<std::mutex> lock(m_runMutex);
    m_runCondition.wait(lock, [this] { return m_running; });
}

// Pauses for internal_timeout_sec: whole seconds from one second on, the fraction below
// one second (never less than kMinPauseSec, so the loop cannot spin). A stop ends it early.
void TvtStateMgr::pause() {
    double seconds = TvtCnf->getDouble("internal_timeout_sec");
    if (!std::isfinite(seconds) || seconds < kMinPauseSec) seconds = kMinPauseSec;
    if (seconds >= 1.0) seconds = std::floor(seconds);
    QelSignalMgr::waitForStop(seconds);
}

// Receivers still running at a stop may track their last frames; the last write waits a
// bounded time for them so that those frames are in the state file.
void TvtStateMgr::waitForReceiversToEnd() {
    double timeout = TvtCnf->getDouble("internal_timeout_sec");
    if (!std::isfinite(timeout) || timeout < 0) timeout = 0;
    TvtCnf->waitForNoReceivers(kReceiverEndTimeouts * timeout + kReceiverEndSpareSec);
}

// The connections are taken under the receivers-table mutex and served outside it, so that
// a station that takes nothing holds up neither admission nor the receivers' removal; each
// send has a bound on its total time and a stop cancels it. A receiver that ends meanwhile
// shuts its connection down, which ends a send to it at once.
//
// A connection whose AckNack frames leave at once (nothing unsent before them and room in
// its send buffer: the usual case) is served here; only one that would have to wait gets a
// short-lived sender of its own, so that it delays nobody else and the turn lasts as long
// as its slowest send.
void TvtStateMgr::acknowledgementTurn() {
    Connections connections;
    {
        std::lock_guard<std::mutex> lock(TvtCnf->receiversMutex());
        Table<CD11RReceiver*> receivers = TvtCnf->getReceivers();
        for (CD11RReceiver* receiver : receivers) {
            std::shared_ptr<CD11ConnectedSocket> socket = receiver->sharedReceiverSocket();
            if (socket) connections.emplace_back(std::move(socket), receiver->stationName());
        }
    }
    acknowledge(connections);
}

void TvtStateMgr::acknowledgeSoon(std::shared_ptr<CD11ConnectedSocket> socket, const std::string& station) {
    if (!socket) return;
    std::lock_guard<std::mutex> lock(m_soonMutex);
    m_soon.emplace_back(std::move(socket), station);
}

TvtStateMgr::Connections TvtStateMgr::takeSoon() {
    Connections soon;
    std::lock_guard<std::mutex> lock(m_soonMutex);
    soon.swap(m_soon);
    return soon;
}

long TvtStateMgr::acknowledge(const Connections& connections) {
    std::vector<std::thread> senders;
    for (const auto& [socket, station] : connections) {
        if (tarvo::stopRequested()) break;
        if (socket->isBroken()) continue;
        std::shared_ptr<Tbl> names(socket->getFrameSets(), [](Tbl* list) { list_free(list, free); });
        if (!names) continue;
        const long rest = acknowledgeSets(socket.get(), station, names.get(), 0, true);
        if (rest >= list_count(names.get())) continue;
        try {
            senders.emplace_back([this, socket = socket, station = station, names, rest] {
                QelLogMgr::setThreadName("state_manager");
                acknowledgeSets(socket.get(), station, names.get(), rest, false);
            });
        } catch (const std::system_error&) {
            acknowledgeSets(socket.get(), station, names.get(), rest, false);
        }
    }
    for (std::thread& sender : senders) sender.join();
    return static_cast<long>(senders.size());
}

// The longest one AckNack send may take: the no-progress time-out, plus the time the frame
// needs on the slowest link a station may have.
double TvtStateMgr::ackNackSendBound(const CD11Frame& frame) {
    double timeout = TvtCnf->getDouble("internal_timeout_sec");
    if (!std::isfinite(timeout) || timeout < kMinPauseSec) timeout = kMinPauseSec;
    return timeout + frame.frameSize() / kSlowestLinkBytesPerSec;
}

// Sends the connection an AckNack frame for every frame set of `names` from index `from` on
// that its station owns (or that nobody owns yet). atOnce: stops at the first frame that
// could not leave without waiting. Returns the index of the first name not served (the
// list's count when all were).
long TvtStateMgr::acknowledgeSets(CD11ConnectedSocket* socket, const std::string& station, Tbl* names, long from,
                                  bool atOnce) {
    auto stopping = [] { return tarvo::stopRequested(); };
    long i = from;
    for (; i < list_count(names) && !socket->isBroken(); ++i) {
        const char* name = static_cast<const char*>(list_get(names, i));
        if (name == nullptr || *name == '\0') continue;
        try {
            // A frame set whose first frame is on its way into the lumo has no gap set yet.
            std::shared_ptr<CD11Frame> frame = ackNackIfOwned(name, station);
            if (!frame) {
                logger()->extremelyVerbose(std::string("No frame of frame set '") + name + "' of station '" + station +
                                           "' tracked");
                continue;
            }
            if (logger()->getVerbose() >= QelLogMgr::kLevelDump)
                logger()->dumpVerbose(frame->toString("Made CD11Frame"));
            if (!atOnce) {
                socket->sendCD11Frame(frame, ackNackSendBound(*frame), stopping);
            } else if (!socket->sendCD11FrameAtOnce(frame, ackNackSendBound(*frame), stopping)) {
                return i;
            }
        } catch (const Cd11Exception& e) {
            logger()->msglog_complain(
                std::string(
                    "Caught Exception attempting to make and send AckNack CD11Frame, attempting to continue: ") +
                e.what());
        }
    }
    return list_count(names);
}

TvtStateMgr::Track TvtStateMgr::trackData(const std::string& station, const std::shared_ptr<CD11Frame>& frame,
                                          std::string* refusal) {
    if (!frame || frame->header()->frameType() != CD11FrameType::Data) return Track::NotTracked;
    const std::string name = frame->frameSetName();
    const int64_t number = frame->header()->sequenceNumber();
    // Every receiver comes here for every frame, holding the mutex for a moment.
    keld::SpinFirstLock<std::mutex> lock(m_stateMutex);
    Track result = Track::Tracked;
    TrackedFrameSet* set = findOrMake(name, station, result, refusal);
    if (set == nullptr) return result;
    set->lastSeen = clock_now();
    ++m_changes;
    if (set->gaps.opensRange(number) && !mayOpenRange(station, refusal)) {
        // The number is taken without the range: skipped numbers are not kept missing, and
        // a range that it falls in stays whole (so still requested, the frame included).
        if (number > set->gaps.highestSeqNo()) {
            if (refusal != nullptr)
                *refusal = "the numbers " + std::to_string(set->gaps.highestSeqNo() + 1) + " to " +
                           std::to_string(number - 1) +
                           " that it skipped are not kept missing (not requested): " + *refusal;
            set->gaps.highestSeqNo(number);
        } else if (refusal != nullptr) {
            *refusal = "the missing range that holds it is not split and stays requested whole: " + *refusal;
        }
        return Track::GapsRefused;
    }
    long before = set->gaps.nGaps();
    set->gaps.track(frame);
    account(set, before);
    return Track::Tracked;
}

namespace {

// A set whose first frame is `first` and that holds nothing yet: in step with the number
// below it, so that the frame itself opens no range when it is tracked, and whatever number
// comes next after a restart opens the range from `first` on (and no AckNack acknowledges
// `first`).
void startBelow(GapSet& gaps, int64_t first) {
    gaps.lowestSeqNo(first);
    gaps.highestSeqNo(first > std::numeric_limits<int64_t>::min() ? first - 1 : first);
}

}  // namespace

uint64_t TvtStateMgr::prepareToStore(const std::string& station, const CD11Frame& frame) {
    bool recorded = false;
    return prepare(station, frame, recorded);
}

uint64_t TvtStateMgr::prepareToStore(const std::string& station, const CD11Frame& frame, KnownSets& known) {
    if (frame.header()->frameType() != CD11FrameType::Data) return 0;
    // Read before the table is asked: a set that leaves it after this empties the memory
    // at the next frame.
    const uint64_t departures = m_departures.load(std::memory_order_acquire);
    if (departures != known.m_departures) {
        known.m_names.clear();
        known.m_departures = departures;
    }
    std::string name = frame.frameSetName();
    if (std::find(known.m_names.begin(), known.m_names.end(), name) != known.m_names.end()) return 0;
    bool recorded = false;
    const uint64_t ticket = prepare(station, frame, recorded);
    if (recorded) {
        if (known.m_names.size() >= KnownSets::kMaxNames) known.m_names.clear();
        known.m_names.push_back(std::move(name));
    }
    return ticket;
}

// prepareToStore; `recorded`: the set was in the table already with nothing to wait for.
uint64_t TvtStateMgr::prepare(const std::string& station, const CD11Frame& frame, bool& recorded) {
    if (frame.header()->frameType() != CD11FrameType::Data) return 0;
    const std::string name = frame.frameSetName();
    keld::SpinFirstLock<std::mutex> lock(m_stateMutex);
    auto found = findSet(station, name);
    if (found != m_gapsets.end()) {
        auto unrecorded = m_unrecorded.find(found->first);
        recorded = unrecorded == m_unrecorded.end();
        return recorded ? 0 : unrecorded->second.ticket;
    }
    // The set is made here with or without a state file: frames refused before the first
    // one stored (a missing lumo, a failing put) then lie above its lowest number and are
    // asked for. Only the record needs the state file.
    Track result = Track::Tracked;
    TrackedFrameSet* set = findOrMake(name, station, result, nullptr);
    if (set == nullptr) return 0;  // refused: trackData says why
    const int64_t first = frame.header()->sequenceNumber();
    startBelow(set->gaps, first);
    set->lastSeen = clock_now();
    ++m_changes;
    if (!m_newSets) return 0;
    const uint64_t ticket = m_newSets->append({station, name, first, set->lastSeen});
    m_unrecorded[SetKey(station, name)] = Unrecorded{ticket};
    return ticket;
}

bool TvtStateMgr::awaitRecorded(uint64_t ticket) {
    if (ticket == 0) return true;
    NewSetLog* record = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (ticket <= m_recordedUpTo) return true;
        record = m_newSets.get();
    }
    if (record == nullptr) return true;
    const bool synced = record->sync(ticket);
    bool recorded = false;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        markRecorded(record->synced());
        recorded = ticket <= m_recordedUpTo;
    }
    if (synced)
        recovered(m_recordFailing, "new-set record", "The new-set record '" + record->path() + "' is written again");
    if (recorded) return true;  // in the record, or in the state file written meanwhile
    complain(m_recordFailing, "new-set record",
             "Cannot write the new-set record '" + record->path() + "': " + std::strerror(record->lastError()) +
                 "; the frames of new frame sets are not stored, and are asked for again once it or the "
                 "statefile can be written");
    return false;
}

bool TvtStateMgr::awaitsRecord(const std::string& station, const CD11Frame& frame) {
    if (frame.header()->frameType() != CD11FrameType::Data) return false;
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (m_unrecorded.empty()) return false;
    auto found = findSet(station, frame.frameSetName());
    if (found == m_gapsets.end()) return false;
    auto unrecorded = m_unrecorded.find(found->first);
    if (unrecorded == m_unrecorded.end()) return false;
    const int64_t number = frame.header()->sequenceNumber();
    Unrecorded& set = unrecorded->second;
    if (!set.givenUp || number > set.highestGivenUp) set.highestGivenUp = number;
    set.givenUp = true;
    return true;
}

void TvtStateMgr::markRecorded(uint64_t ticket) {
    if (ticket <= m_recordedUpTo) return;
    m_recordedUpTo = ticket;
    for (auto entry = m_unrecorded.begin(); entry != m_unrecorded.end();) {
        if (entry->second.ticket <= ticket) {
            askForGivenUp(entry->first, entry->second);
            entry = m_unrecorded.erase(entry);
        } else {
            ++entry;
        }
    }
}

// No frame of the set was stored while it was not on disk: it is still in step with the
// number below its lowest (its first frame's), and the numbers from that one up to the
// highest given up become one missing range, as the station's next frame would open it.
// Within the bounds on ranges only; refused, the next frame opens it (or nothing does), and
// nothing given up is acknowledged meanwhile.
void TvtStateMgr::askForGivenUp(const SetKey& key, const Unrecorded& unrecorded) {
    if (!unrecorded.givenUp) return;
    auto found = m_gapsets.find(key);
    if (found == m_gapsets.end()) return;
    GapSet& gaps = found->second->gaps;
    const int64_t lowest = gaps.lowestSeqNo();
    const int64_t highest = unrecorded.highestGivenUp;
    if (gaps.highestSeqNo() >= highest || highest < lowest || highest == std::numeric_limits<int64_t>::max()) return;
    if (gaps.highestSeqNo() + 1 != lowest || gaps.nGaps() != 0) return;  // tracked something meanwhile
    if (!mayOpenRange(key.first, nullptr)) return;
    const long before = gaps.nGaps();
    gaps.pushGap(gap(lowest, highest + 1));
    gaps.highestSeqNo(highest);
    account(found->second.get(), before);
    ++m_changes;
}

void TvtStateMgr::retryRecord() {
    uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        for (const auto& entry : m_unrecorded) ticket = std::max(ticket, entry.second.ticket);
    }
    awaitRecorded(ticket);
}

// A failure to write a file: told once with its reason, then counted, the count told with
// the next one at most once a minute.
void TvtStateMgr::complain(std::atomic<bool>& failing, const std::string& kind, const std::string& text) {
    failing = true;
    if (std::optional<std::string> line = m_complaints.admit(kind, text)) logger()->msglog_complain(*line);
}

// After failures of the kind: the count not yet told, and that they are over.
void TvtStateMgr::recovered(std::atomic<bool>& failing, const std::string& kind, const std::string& text) {
    if (!failing.exchange(false)) return;
    if (std::optional<std::string> line = m_complaints.tellEarly(kind)) logger()->msglog_complain(*line);
    logger()->notify(text);
}

uint64_t TvtStateMgr::newSetSyncs() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_newSets ? m_newSets->syncs() : 0;
}

// The station's set of the name: found, claimed (a set without a station) or made (within
// the bounds). Null with the reason in `result` (and `refusal`) otherwise.
TrackedFrameSet* TvtStateMgr::findOrMake(const std::string& name, const std::string& station, Track& result,
                                         std::string* refusal) {
    auto found = findSet(station, name);
    if (found != m_gapsets.end() && found->second->station == station) return found->second.get();
    StationTally& tally = m_stations[station];
    const bool newcomer = tally.sets == 0;
    auto refuse = [&](Track why, const std::string& text) -> TrackedFrameSet* {
        if (tally.sets == 0 && tally.gaps == 0) m_stations.erase(station);
        result = why;
        if (refusal != nullptr) *refusal = text;
        return nullptr;
    };
    const long perStation = TvtCnf->getInt("max_framesets_per_station");
    if (tally.sets >= perStation)
        return refuse(Track::StationFull, "the station already has max_framesets_per_station (" +
                                              std::to_string(perStation) + ") frame sets");
    if (found != m_gapsets.end()) {  // claimed
        std::unique_ptr<TrackedFrameSet> set = std::move(found->second);
        forget(found);
        logger()->notify("Station '" + station + "' claims frame set '" + name +
                         "' of the statefile, which no station held, by storing a frame of it first: its " +
                         std::to_string(set->gaps.nGaps()) + " missing ranges are requested of that station");
        set->station = station;
        TrackedFrameSet* claimed = set.get();
        install(std::move(set));
        return claimed;
    }
    // Past the share bound, only a station below its share of it gets another set; a
    // station without a set gets its first one while the table has room.
    const long sets = static_cast<long>(m_gapsets.size());
    const long shared = shareBound(kMaxFrameSets);
    const long holders = static_cast<long>(m_stations.size()) - (newcomer ? 1 : 0);
    const long share = shared / std::max<long>(1, holders);
    if (sets >= kMaxFrameSets)
        return refuse(Track::TableFull,
                      "the receiver tracks " + std::to_string(sets) + " frame sets, the most it tracks");
    if (!newcomer && sets >= shared && tally.sets >= share)
        return refuse(Track::TableFull, "the receiver tracks " + std::to_string(sets) + " frame sets (at most " +
                                            std::to_string(kMaxFrameSets) + "; past " + std::to_string(shared) +
                                            " a station gets another only below its share, " + std::to_string(share) +
                                            " of " + std::to_string(shared) + " over " + std::to_string(holders) +
                                            " stations holding sets), and the station holds " +
                                            std::to_string(tally.sets));
    auto made = std::make_unique<TrackedFrameSet>(name);
    made->station = station;
    TrackedFrameSet* set = made.get();
    install(std::move(made));
    return set;
}

TvtStateMgr::SetTable::iterator TvtStateMgr::findSet(const std::string& station, const std::string& frameSet) {
    auto found = m_gapsets.find(SetKey(station, frameSet));
    if (found != m_gapsets.end() || station.empty()) return found;
    return m_gapsets.find(SetKey(std::string(), frameSet));
}

// Enters a set (not yet in the table) and counts it for its station.
void TvtStateMgr::install(std::unique_ptr<TrackedFrameSet> set) {
    StationTally& tally = m_stations[set->station];
    tally.sets++;
    tally.gaps += set->gaps.nGaps();
    m_totalGaps += set->gaps.nGaps();
    SetKey key(set->station, set->gaps.frameSet());
    auto previous = m_gapsets.find(key);
    if (previous != m_gapsets.end()) forget(previous);
    m_gapsets.emplace(std::move(key), std::move(set));
    ++m_changes;
}

void TvtStateMgr::forget(SetTable::iterator entry) {
    const std::string& station = entry->first.first;
    const long gaps = entry->second ? entry->second->gaps.nGaps() : 0;
    auto tally = m_stations.find(station);
    if (tally != m_stations.end()) {
        tally->second.sets--;
        tally->second.gaps -= gaps;
        if (tally->second.sets <= 0) m_stations.erase(tally);
    }
    m_totalGaps -= gaps;
    m_unrecorded.erase(entry->first);
    m_gapsets.erase(entry);
    ++m_changes;
    m_departures.fetch_add(1, std::memory_order_release);
}

// Counts the ranges that tracking added (or dropped) and holds the station's own bound.
void TvtStateMgr::account(TrackedFrameSet* set, long gapsBefore) {
    long change = set->gaps.nGaps() - gapsBefore;
    if (change == 0) return;
    m_stations[set->station].gaps += change;
    m_totalGaps += change;
    if (change > 0) limitStationGaps(set->station);
}

namespace {

// A bound from the configuration, within 1..cap.
long boundOf(const char* name, long cap) {
    long value = TvtCnf->getInt(name);
    return std::clamp(value, 1L, cap);
}

}  // namespace

// Below the share bound of max_gaps_total every station opens ranges; past it only one
// that holds fewer than its share (the share bound over the stations holding sets), and at
// max_gaps_total none. Nothing is dropped for it: the station that would go past is refused.
bool TvtStateMgr::mayOpenRange(const std::string& station, std::string* refusal) {
    const long total = boundOf("max_gaps_total", kMaxGapsCap);
    const long shared = shareBound(total);
    if (m_totalGaps < shared) return true;
    auto tally = m_stations.find(station);
    const long held = tally == m_stations.end() ? 0 : tally->second.gaps;
    const long holders = std::max<long>(1, static_cast<long>(m_stations.size()));
    const long share = shared / holders;
    if (m_totalGaps < total && held < share) return true;
    if (refusal == nullptr) return false;
    if (m_totalGaps >= total)
        *refusal = "the receiver keeps " + std::to_string(m_totalGaps) + " missing ranges, max_gaps_total (" +
                   std::to_string(total) + "), and the station holds " + std::to_string(held);
    else
        *refusal = "the receiver keeps " + std::to_string(m_totalGaps) + " missing ranges (max_gaps_total " +
                   std::to_string(total) + "; past " + std::to_string(shared) +
                   " only a station below its share opens more, " + std::to_string(share) + " of " +
                   std::to_string(shared) + " over " + std::to_string(holders) +
                   " stations holding sets), and the station holds " + std::to_string(held);
    return false;
}

// Past max_gaps_per_station the station loses its own lowest ranges.
void TvtStateMgr::limitStationGaps(const std::string& station) {
    const long perStation = boundOf("max_gaps_per_station", kMaxGapsCap);
    const long held = m_stations[station].gaps;
    if (held > perStation)
        dropStationGaps(station, held - perStation + perStation / kGapTrimFraction,
                        "of station '" + station + "' is over max_gaps_per_station (" + std::to_string(perStation) +
                            " missing ranges)");
}

// Drops `count` of the station's lowest ranges, from its sets that hold the most first.
// Returns the number dropped.
long TvtStateMgr::dropStationGaps(const std::string& station, long count, const std::string& why) {
    std::vector<TrackedFrameSet*> sets;
    for (auto& entry : m_gapsets)
        if (entry.second->station == station && entry.second->gaps.nGaps() > 0) sets.push_back(entry.second.get());
    std::sort(sets.begin(), sets.end(),
              [](const TrackedFrameSet* a, const TrackedFrameSet* b) { return a->gaps.nGaps() > b->gaps.nGaps(); });
    long dropped = 0;
    for (TrackedFrameSet* set : sets) {
        if (dropped >= count) break;
        long before = set->gaps.nGaps();
        set->gaps.dropLowestGaps(count - dropped, why);
        long gone = before - set->gaps.nGaps();
        m_stations[station].gaps -= gone;
        m_totalGaps -= gone;
        dropped += gone;
    }
    return dropped;
}

long TvtStateMgr::expireFrameSets(double now) {
    double age = TvtCnf->getDouble("frameset_expiry_sec");
    if (!std::isfinite(age) || age <= 0) return 0;
    long expired = 0;
    std::lock_guard<std::mutex> lock(m_stateMutex);
    for (auto entry = m_gapsets.begin(); entry != m_gapsets.end();) {
        auto next = std::next(entry);
        if (now - entry->second->lastSeen > age) {
            logger()->verbose("Frame set '" + entry->first.second + "' of station '" + entry->first.first +
                              "' not seen for more than " + std::to_string(static_cast<long long>(age)) +
                              " seconds; no longer tracked");
            forget(entry);
            ++expired;
        }
        entry = next;
    }
    return expired;
}

std::shared_ptr<CD11Frame> TvtStateMgr::createAckNack(const std::string& station, const std::string& frameSet) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    auto found = findSet(station, frameSet);
    if (found == m_gapsets.end())
        throw Cd11Exception("TvtStateMgr::createAckNack(): Failed to find gaps for frame set '" + frameSet +
                            "' of station '" + station + "'");
    return std::make_shared<CD11Frame>(CD11FrameType::AckNack, &found->second->gaps);
}

std::shared_ptr<CD11Frame> TvtStateMgr::ackNackIfOwned(const std::string& frameSet, const std::string& station) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // A set of an older state file, not yet claimed, is acknowledged to whoever delivers
    // its frame set, so that a station with old gaps hears of them before it sends anew.
    auto found = findSet(station, frameSet);
    // Nor is a set told of before it is durable.
    if (found == m_gapsets.end() || m_unrecorded.count(found->first) != 0) return nullptr;
    return std::make_shared<CD11Frame>(CD11FrameType::AckNack, &found->second->gaps);
}

long TvtStateMgr::numFrameSets() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return static_cast<long>(m_gapsets.size());
}

long TvtStateMgr::numFrameSets(const std::string& station) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    auto found = m_stations.find(station);
    return found == m_stations.end() ? 0 : found->second.sets;
}

long TvtStateMgr::numGaps() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_totalGaps;
}

long TvtStateMgr::numGaps(const std::string& station) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    auto found = m_stations.find(station);
    return found == m_stations.end() ? 0 : found->second.gaps;
}

// ---------------------------------------------------------------------------------------
// Reading the state file.

int TvtStateMgr::read_state() {
    int result = readStateFiles();
    if (takeNewSets() > 0) result = 0;
    return result;
}

// The sets that only the new-set record holds (a receiver killed before the state file held
// them), each as it was before its first frame was stored. Opens the record for this run.
long TvtStateMgr::takeNewSets() {
    if (m_statefile.empty()) return 0;
    auto record = std::make_unique<NewSetLog>(newSetsFile());
    std::vector<NewSetLog::Record> records;
    long damaged = 0;
    std::string problem;
    // A record that cannot be opened is used all the same: its writes try again, and until
    // one succeeds or the state file is written, new sets wait (see awaitRecorded).
    if (!record->open(records, damaged, problem))
        complain(m_recordFailing, "new-set record",
                 "New-set record '" + newSetsFile() + "' " + problem +
                     " - the frames of new frame sets are not stored until it or the statefile can be written");
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_newSets = std::move(record);
        m_recordedUpTo = m_newSets->appended();
    }
    if (damaged > 0)
        logger()->msglog_complain("New-set record '" + newSetsFile() + "' holds " + std::to_string(damaged) +
                                  " lines that do not read back - not taking them");
    const double now = clock_now();
    const double limit = TvtCnf->getDouble("statefile_age_limit_sec");
    tvtstate::Contents contents;
    long old = 0;
    // One set per station and frame set: a line written twice (a write cut short and done
    // again), or a set made again, is one; the lowest first number of its lines counts.
    std::map<SetKey, NewSetLog::Record> latest;
    for (const NewSetLog::Record& entry : records) {
        if (now - entry.time > limit) {
            ++old;
            continue;
        }
        auto [found, fresh] = latest.emplace(SetKey(entry.station, entry.frameSet), entry);
        if (!fresh && entry.first < found->second.first) found->second = entry;
    }
    for (const auto& [key, entry] : latest) {
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            if (findSet(entry.station, entry.frameSet) != m_gapsets.end()) continue;  // the state file's
        }
        auto set = std::make_unique<TrackedFrameSet>(entry.frameSet);
        set->station = entry.station.substr(0, kMaxStationNameBytes);
        set->lastSeen = std::min(entry.time, now);
        startBelow(set->gaps, entry.first);
        contents.sets.emplace_back(entry.frameSet, std::move(set));
    }
    if (old > 0)
        logger()->msglog_complain("New-set record '" + newSetsFile() + "' holds " + std::to_string(old) +
                                  " frame sets older than statefile_age_limit_sec - not taking them");
    if (contents.sets.empty()) return 0;
    long taken = installSets(contents);
    logger()->verbose("Re-read new-set record '" + newSetsFile() + "' and reconstituted " + std::to_string(taken) +
                      " frame-set gap tables");
    return taken;
}

int TvtStateMgr::readStateFiles() {
    const std::string& path = m_statefile;
    const std::string previous = previousStateFile();
    tvtstate::Contents contents;
    bool read = readFile(path, contents);
    const bool damaged = !contents.damaged.empty() || contents.missingBlocks > 0 || contents.nameLost;
    m_stateFileSound = read && !damaged;
    if (!read) {
        if (!path_exists(previous.c_str())) return -1;
        logger()->msglog_complain("Falling back to the previous statefile '" + previous + "'\n");
        tvtstate::Contents older;
        if (!readFile(previous, older)) return -1;
        long taken = installSets(older);
        logger()->verbose("Re-read statefile '" + previous + "' and reconstituted " + std::to_string(taken) +
                          " frame-set gap tables");
        return 0;
    }
    long taken = installSets(contents);
    logger()->verbose("Re-read statefile '" + path + "' and reconstituted " + std::to_string(taken) +
                      " frame-set gap tables");
    if (damaged) {
        takeMissingFromPrevious();
        return 0;
    }
    // The file holds the tables as they are: no write is due until they change.
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_changesWritten = m_changes;
    m_lastWriteTime = contents.time;
    return 0;
}

// Reads one state file, complaining about what is wrong with it. False when nothing can be
// taken from it.
bool TvtStateMgr::readFile(const std::string& path, tvtstate::Contents& contents) {
    std::string problem;
    tvtstate::ReadResult result = tvtstate::read(path, kMaxStateFileBytes, contents, problem);
    switch (result) {
    case tvtstate::ReadResult::Missing:
        logger()->msglog_complain("Statefile '" + path + "' does not exist - will regenerate\n");
        return false;
    case tvtstate::ReadResult::Unreadable:
        logger()->msglog_complain("Statefile '" + path + "' " + problem + " - ignoring statefile for reading\n");
        return false;
    case tvtstate::ReadResult::NoTime:
        logger()->msglog_complain("Error parsing 'time' param from '" + path + "' (" + problem +
                                  ") - ignoring statefile for reading\n");
        return false;
    case tvtstate::ReadResult::NoFramesets: return false;  // a file of no frame sets: nothing to complain about
    case tvtstate::ReadResult::Read: break;
    }
    if (clock_now() - contents.time > TvtCnf->getDouble("statefile_age_limit_sec")) {
        char* age = span_text(clock_now() - contents.time);
        std::string ageText = age ? trim_blanks(age) : "?";
        free(age);
        logger()->msglog_complain("Statefile '" + path + "' too old (" + ageText +
                                  ") - ignoring statefile for reading\n");
        return false;
    }
    if (contents.nameLost)
        logger()->msglog_complain("Statefile '" + path + "' is damaged: its header names no file while its blocks do");
    for (const std::string& token : contents.damaged)
        logger()->msglog_complain("Statefile '" + path + "' is damaged: the block " + token +
                                  " does not read back - not taking it");
    if (contents.missingBlocks > 0)
        logger()->msglog_complain("Statefile '" + path + "' is incomplete: it announces " +
                                  std::to_string(contents.blocks) + " frame sets and lacks " +
                                  std::to_string(contents.missingBlocks) + " of them, or its end");
    return true;
}

// After damage in the state file: every set of the previous file that the state file did
// not yield (a damaged block may have lost its name too).
void TvtStateMgr::takeMissingFromPrevious() {
    const std::string previous = previousStateFile();
    if (!path_exists(previous.c_str())) return;
    tvtstate::Contents older;
    if (!readFile(previous, older)) return;
    tvtstate::Contents wanted;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        for (auto& entry : older.sets)
            if (m_gapsets.count(SetKey(entry.second->station, entry.second->gaps.frameSet())) == 0)
                wanted.sets.push_back(std::move(entry));
    }
    for (const auto& entry : wanted.sets)
        logger()->msglog_complain("Taking frame set " + entry.first + " from the previous statefile '" + previous +
                                  "'");
    installSets(wanted);
}

// Enters the sets read back (at most kMaxFrameSets in all, and max_framesets_per_station
// per station); a set of the same name that a receiver made in the meantime is replaced.
long TvtStateMgr::installSets(tvtstate::Contents& contents) {
    long taken = 0;
    long refused = 0;
    const long perStation = TvtCnf->getInt("max_framesets_per_station");
    std::lock_guard<std::mutex> lock(m_stateMutex);
    for (auto& entry : contents.sets) {
        std::unique_ptr<TrackedFrameSet>& set = entry.second;
        if (set->station.size() > kMaxStationNameBytes) set->station.resize(kMaxStationNameBytes);
        bool replaces = m_gapsets.count(SetKey(set->station, set->gaps.frameSet())) != 0;
        if (!replaces && (static_cast<long>(m_gapsets.size()) >= kMaxFrameSets ||
                          (!set->station.empty() && m_stations[set->station].sets >= perStation))) {
            ++refused;
            continue;
        }
        std::string station = set->station;
        install(std::move(set));
        limitStationGaps(station);
        ++taken;
    }
    if (refused > 0)
        logger()->msglog_complain("Statefile holds " + std::to_string(refused) +
                                  " frame sets beyond max_framesets_per_station or the most frame sets tracked (" +
                                  std::to_string(kMaxFrameSets) + "); they are not read");
    // Ranges written under a larger max_gaps_total are kept; new ones wait until fewer are.
    const long total = boundOf("max_gaps_total", kMaxGapsCap);
    if (m_totalGaps > total)
        logger()->msglog_complain("Statefile holds " + std::to_string(m_totalGaps) +
                                  " missing ranges, more than max_gaps_total (" + std::to_string(total) +
                                  "): all are kept, and none is opened until fewer are kept");
    return taken;
}

// ---------------------------------------------------------------------------------------
// Writing the state file.

// A copy of every set and the time of writing. The gap-set mutex is taken for the names,
// then for a few sets at a time, so that receivers never wait for the whole copy.
std::vector<TrackedFrameSet> TvtStateMgr::snapshot(double& time, uint64_t& changes, uint64_t& recorded) {
    std::vector<SetKey> names;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_lastWriteTime = clock_now();
        time = m_lastWriteTime;
        changes = m_changes;
        // Every set recorded so far was made before this moment, so the copy holds it
        // (unless it expired meanwhile).
        recorded = m_newSets ? m_newSets->appended() : 0;
        names.reserve(m_gapsets.size());
        for (const auto& entry : m_gapsets) names.push_back(entry.first);
    }
    std::vector<TrackedFrameSet> sets;
    sets.reserve(names.size());
    for (size_t at = 0; at < names.size(); at += kSetsCopiedAtOnce) {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        for (size_t i = at; i < std::min(names.size(), at + kSetsCopiedAtOnce); ++i) {
            auto found = m_gapsets.find(names[i]);
            if (found != m_gapsets.end()) sets.push_back(*found->second);  // gone: expired meanwhile
        }
    }
    return sets;
}

int TvtStateMgr::write_state() {
    const std::string& path = m_statefile;
    if (path.size() + 6 > kPathBufferSize) {
        complain(
            m_stateFileFailing, "statefile",
            "TvtStateMgr::write_state: state file path of " + std::to_string(path.size()) + " characters is too long");
        return -1;
    }
    const std::string temporary = replace_file_temporary(path);
    double time = 0;
    uint64_t changes = 0;
    uint64_t recorded = 0;
    std::vector<TrackedFrameSet> sets;
    try {
        sets = snapshot(time, changes, recorded);
    } catch (const std::exception& e) {
        complain(m_stateFileFailing, "statefile",
                 "TvtStateMgr::write_state: Error writing temporary state file " + temporary + ": " + e.what());
        return -1;
    }
    stateCopied();
    if (replaceStateFile(temporary, sets, time) < 0) return -1;
    recovered(m_stateFileFailing, "statefile", "TvtStateMgr::write_state: statefile " + path + " is written again");
    NewSetLog* newSets = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_changesWritten = changes;
        newSets = m_newSets.get();
        // The state file holds every set recorded up to the copy, whether or not the record does.
        markRecorded(recorded);
    }
    // A record that cannot be folded is kept.
    if (newSets != nullptr && recorded > 0 && !newSets->fold(recorded))
        complain(m_recordFailing, "new-set record",
                 "TvtStateMgr::write_state: Error emptying the new-set record " + newSets->path() + ": " +
                     std::strerror(newSets->lastError()));
    return 0;
}

bool TvtStateMgr::writeDue() {
    double limit = TvtCnf->getDouble("statefile_age_limit_sec");
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (m_changes != m_changesWritten) return true;
    return std::isfinite(limit) && clock_now() - m_lastWriteTime > limit / 2;
}

// Writes the sets block by block into a temporary file and moves it durably onto the state
// file, keeping a sound state file as the previous one first (the state file stays in place
// throughout: a stop at any moment leaves a whole file at its path).
int TvtStateMgr::replaceStateFile(const std::string& temporary, const std::vector<TrackedFrameSet>& sets, double time) {
    const std::string& path = m_statefile;
    const std::string previous = previousStateFile();
    if (m_stateFileSound && path_exists(path.c_str()) && keepAsPrevious(path, previous) < 0)
        complain(m_stateFileFailing, "statefile",
                 "TvtStateMgr::write_state: Error keeping state file " + path + " as " + previous + ": " +
                     std::strerror(errno));
    std::random_device random;
    const uint64_t fileId = (static_cast<uint64_t>(random()) << 32) ^ random();
    auto produce = [&](const ReplaceSink& put) {
        std::string header = tvtstate::headerText(time, static_cast<long long>(sets.size()), fileId);
        if (!put(header.data(), header.size())) return false;
        for (const TrackedFrameSet& set : sets) {
            std::string block;
            try {
                block = tvtstate::blockText(set, fileId);
            } catch (const std::bad_alloc&) {
                errno = ENOMEM;  // the write fails and the file stays as it was
                return false;
            }
            if (!put(block.data(), block.size())) return false;
        }
        const char* trailer = tvtstate::trailerText();
        return put(trailer, std::strlen(trailer));
    };
    ReplaceFailure failure;
    if (replace_file_streamed(path, kStateFileMode, produce, &failure) < 0) {
        std::string text;
        switch (failure.step) {
        case ReplaceStep::open: text = "Error opening temporary state file " + temporary; break;
        case ReplaceStep::rename: text = "Error renaming temporary state file " + temporary + " -> " + path; break;
        case ReplaceStep::sync_folder:
            m_stateFileSound = true;
            text = "Error syncing the folder of state file " + path;
            break;
        default: text = "Error writing temporary state file " + temporary; break;
        }
        complain(m_stateFileFailing, "statefile",
                 "TvtStateMgr::write_state: " + text + ": " + std::strerror(failure.error) +
                     " - the statefile keeps its previous content, and the write is tried again at every turn");
        return -1;
    }
    m_stateFileSound = true;
    return 0;
}
