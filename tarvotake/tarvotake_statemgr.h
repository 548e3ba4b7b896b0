// The receiver's state manager: one gap set per frame set, the acknowledgement turns that
// send each connected station its AckNack frames, and the state file that carries the gap
// sets across a restart.
//
// Gap sets belong to stations: there is one per admitted station (the name its ConnRequest
// claimed) and frame set, made by the station's first Data frame of the frame set that is
// to be stored (see prepareToStore).
// Only the station's own Data frames fill or open its gaps, and only the station is sent
// their AckNack frames, so that no station's frames ever touch another's tables, whatever
// frame sets they name (a set of an older state file has no station until the first
// station that stores a frame of its frame set claims it). Other frames never change a gap
// table. What one station can make the receiver keep is bounded: frame sets per station
// (max_framesets_per_station) and missing ranges per station (max_gaps_per_station; past
// it the station's own lowest ranges go). The bounds in all (kMaxFrameSets sets;
// max_gaps_total ranges, capped so that the state file stays below the size that is read
// back) keep a quarter for the stations that hold less than their share: past three
// quarters of a bound, only a station below its share (those three quarters over the
// stations holding sets) gets more, and at the bound none does; a station without a set
// gets its first one while fewer than kMaxFrameSets are tracked. What the bounds in all
// refuse is new work: a new set, or a new missing range (the frame is taken, the numbers it
// shows missing are not kept). What a station holds already is never dropped, shrunk or
// taken for the sake of other stations, however many names they claim.
// A set not seen for frameset_expiry_sec is forgotten.
//
// The state file (see tarvotake_statefile.h) is written from a copy of the sets taken
// under the gap-set mutex, so that receivers wait only for the copy. The file it replaces
// is kept beside it as "<statefile>.prev" when it was sound; a start that finds the state
// file missing, unreadable or damaged takes what it cannot read from that previous file.
//
// A new frame set is durable before any frame of it can be lost: before a receiver stores
// the first frame of a set it calls prepareToStore, which makes the set (its lowest number
// that frame's, in step with the number below it until the frame is tracked) and records it in
// the new-set record beside the state file (tarvotake_newsets.h); awaitRecorded returns once
// the record is synced, one sync serving every set made meanwhile. No AckNack tells of a set
// before that. A rewrite of the state file folds the records of the sets it holds; a start
// takes the sets that only the record holds. So whatever moment a receiver is killed, a set
// whose frame it may have stored comes back with a lowest number at or below that frame,
// and the frames above the numbers the file holds are asked for again.
//
// While neither the record nor the state file can be written (a full file system, no
// inodes), a new set stays in memory only: no frame of it is stored and no AckNack tells of
// it, so that nothing a kill would lose is ever acknowledged. Its frames are given up, the
// record's writes are tried again (at most once a second, and at every turn of the loop),
// the state file's at every turn, and each kind of failure is complained about with its
// reason, once and then counted. Once either file holds the set, its frames are stored and
// the AckNack asks for those given up: the set's lowest number is its first frame's, and the
// numbers from it up to the highest given up are missing in its table from that moment, so
// that they are asked for even when the station sends nothing more.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cd11.h"
#include "cd11_gapset.h"
#include "keld/complaint_limiter.h"
#include "qel/statemgr.h"
#include "tarvotake_newsets.h"
#include "tarvotake_statefile.h"

struct Pf;
struct Tbl;
class CD11ConnectedSocket;

class TvtStateMgr : public QelStateMgr {
public:
    // The most frame sets that are tracked.
    static constexpr long kMaxFrameSets = 10000;
    // The largest state file that is read back, in bytes.
    static constexpr long kMaxStateFileBytes = 256L * 1024 * 1024;
    // The most missing ranges kept in all, whatever max_gaps_total says: with kMaxFrameSets
    // sets their state file stays below kMaxStateFileBytes.
    static constexpr long kMaxGapsCap = 4000000;
    // The longest station name that owns sets (a ConnRequest carries at most 8 characters).
    static constexpr size_t kMaxStationNameBytes = 64;

    // What became of a frame handed to trackData.
    enum class Track {
        Tracked,      // the station's gap set of the frame set took the number
        StationFull,  // a new set, but the station has max_framesets_per_station sets
        TableFull,    // a new set, but kMaxFrameSets sets are tracked, or three quarters of
                      // that and the station holds a set and at least its share
        GapsRefused,  // the number was taken, but the missing range that it would open
                      // (numbers skipped above the last, or a range split in two) is not
                      // kept: max_gaps_total is reached, or three quarters of it and the
                      // station holds at least its share. Skipped numbers are not requested;
                      // a range not split stays requested whole.
        NotTracked,   // not a Data frame
    };

    // stateFile: the state file's path; empty for none.
    explicit TvtStateMgr(const std::string& stateFile);
    ~TvtStateMgr() override;

    TvtStateMgr(const TvtStateMgr&) = delete;
    TvtStateMgr& operator=(const TvtStateMgr&) = delete;

    // The body of the "state_manager" thread: reads the state file, then pauses, writes the
    // state file when writeDue says so and runs acknowledgement turns until a stop is
    // requested; at the stop it writes the state file once more.
    void run() override;
    // Reads the state file into the gap-set table. Returns 0 when gap sets were taken from
    // it, negative (after a complaint, or silently for a file without "framesets") otherwise.
    int read_state() override;
    // Writes every gap set to the state file through a temporary file. Returns 0, or
    // negative after a complaint; the previous file then stays in place.
    int write_state() override;
    // Whether the state file is due a write: a table changed since the state file was last
    // written (or read back whole), or the file's time is older than half of
    // statefile_age_limit_sec (so that a restart still takes it). A receiver at rest
    // rewrites nothing.
    bool writeDue();

    // Before the station's Data frame is stored: when it opens a new set of the station, the
    // set is made now (within the bounds; see trackData) with the frame's number as its
    // lowest, in step with the number below it (the frame opens no range when it is
    // tracked), whether or not there is a state file, and recorded beside the state file
    // when there is one. Returns the ticket for awaitRecorded, 0 when there is nothing to
    // wait for (no new set, another frame type, a refused set, or no record).
    uint64_t prepareToStore(const std::string& station, const CD11Frame& frame);

    // A receiver's memory of its station's frame sets that prepareToStore found made and
    // recorded: their further frames need not take the state mutex, which every receiver
    // takes for every frame it tracks already. It holds while no set leaves the table: a
    // set forgotten, expired or claimed anywhere empties it, so that a set made again is
    // recorded again. Used by one receiver at a time.
    class KnownSets {
        friend class TvtStateMgr;
        // At most this many names; past it the memory starts again (a station sends one or
        // two sets; one that names more asks the state manager for them).
        static constexpr size_t kMaxNames = 8;
        std::vector<std::string> m_names;
        uint64_t m_departures = 0;  // the table's departures when m_names was right
    };
    // prepareToStore for a receiver that remembers in `known` the sets it found made and
    // recorded: a frame of one of those, while no set has left the table since, goes by
    // without the state mutex (0).
    uint64_t prepareToStore(const std::string& station, const CD11Frame& frame, KnownSets& known);
    // Blocks until the sets of the ticket are on disk. False when they are not (the record
    // could not be written, now or a moment ago; complained about): the frames of those sets
    // are then not to be stored (awaitsRecord). True at once for the ticket 0.
    bool awaitRecorded(uint64_t ticket);
    // Whether the frame is of a set that is not on disk yet, whose frames are not stored:
    // the frame is then given up, and its number remembered (the highest of the set's given
    // up), so that once a file holds the set the numbers from its lowest up to that one are
    // missing in its table and asked for, whether or not another frame of it comes.
    bool awaitsRecord(const std::string& station, const CD11Frame& frame);
    // The path of the new-set record, and how many syncs it has made.
    std::string newSetsFile() const { return m_statefile + ".newsets"; }
    uint64_t newSetSyncs();

    // Lets the station's gap set of the frame's frame set track a Data frame that the
    // station's connection carried and that the receiver is done with: stored in the lumo,
    // or given up as one that can never be stored. The station's first such frame of a frame
    // set makes its set; a set of that frame set without a station (from an older state
    // file) is claimed instead, and the claim logged. Frames of other types change nothing
    // (NotTracked). The caller complains about StationFull, TableFull and GapsRefused, whose
    // reason, with the figures that led to it, goes to `refusal` when given; nothing else is
    // logged here but the dropping of ranges over max_gaps_per_station.
    Track trackData(const std::string& station, const std::shared_ptr<CD11Frame>& frame,
                    std::string* refusal = nullptr);
    // A new AckNack frame for the station's set of the frame set (or the set without a
    // station); throws Cd11Exception when there is none.
    std::shared_ptr<CD11Frame> createAckNack(const std::string& station, const std::string& frameSet);
    // Forgets the sets whose last frame came more than frameset_expiry_sec before `now`.
    // Returns how many were forgotten (each logged, verbose).
    long expireFrameSets(double now);

    // Connections with the station each serves.
    using Connections = std::vector<std::pair<std::shared_ptr<CD11ConnectedSocket>, std::string>>;
    // Sends each connection an AckNack frame for every frame set that it delivered and that
    // its station owns (or that nobody owns yet), as an acknowledgement turn does. The
    // frames of a connection that leave without waiting are sent by the calling thread; the
    // rest of a connection's frames by a sender thread of its own, so that a station that
    // takes nothing delays nobody else (each send is bounded, a stop cancels it). Returns
    // the number of sender threads started, all of them joined.
    long acknowledge(const Connections& connections);

    // Asks for the connection's AckNack frames soon: at the next turn of the loop (within
    // about internal_timeout_sec), besides the acknowledgement turns every
    // acknack_interval_sec. A receiver asks once per data connection, when the connection's
    // first frame is stored, so that a station that reconnects often learns within seconds
    // what is stored, not only at the next regular turn (by default up to a minute later,
    // and after a restart of the receiver a minute after the first turn, which comes before
    // any station is back). The frames are those of an acknowledgement turn for that
    // connection alone: no set is told of before it is recorded.
    void acknowledgeSoon(std::shared_ptr<CD11ConnectedSocket> socket, const std::string& station);

    // Blocks until run has read the state file (returns at once once it has).
    void waitUntilStarted();
    // The number of frame sets tracked, in all and of one station.
    long numFrameSets();
    long numFrameSets(const std::string& station);
    // The number of missing ranges kept, in all and of one station.
    long numGaps();
    long numGaps(const std::string& station);
    // The path of the previous state file kept beside the state file.
    std::string previousStateFile() const { return m_statefile + ".prev"; }

protected:
    // Called by write_state once the copy of the sets is taken, before the file is written.
    virtual void stateCopied() {}

private:
    struct StationTally {
        long sets = 0;
        long gaps = 0;
    };
    // Station and frame set.
    using SetKey = std::pair<std::string, std::string>;
    struct SetKeyHash {
        size_t operator()(const SetKey& key) const {
            return std::hash<std::string>()(key.first) * 31 + std::hash<std::string>()(key.second);
        }
    };
    using SetTable = std::unordered_map<SetKey, std::unique_ptr<TrackedFrameSet>, SetKeyHash>;

    void pause();
    void acknowledgementTurn();
    // The connections that asked for their AckNack frames since the last call.
    Connections takeSoon();
    // A set not on disk yet: its record's ticket, and the highest number of it given up.
    struct Unrecorded {
        uint64_t ticket = 0;
        bool givenUp = false;
        int64_t highestGivenUp = 0;
    };
    // Under m_stateMutex: the sets up to the record's ticket are on disk.
    void markRecorded(uint64_t ticket);
    // Under m_stateMutex: a set now on disk misses the numbers given up while it was not.
    void askForGivenUp(const SetKey& key, const Unrecorded& unrecorded);
    // Tries again to write the record of the sets that are not on disk yet.
    void retryRecord();
    void complain(std::atomic<bool>& failing, const std::string& kind, const std::string& text);
    void recovered(std::atomic<bool>& failing, const std::string& kind, const std::string& text);
    // A new AckNack frame for the station's set of the frame set (or the set without a
    // station), else null.
    std::shared_ptr<CD11Frame> ackNackIfOwned(const std::string& frameSet, const std::string& station);
    // Under m_stateMutex: the station's set of the frame set, else the one without a station.
    SetTable::iterator findSet(const std::string& station, const std::string& frameSet);
    long acknowledgeSets(CD11ConnectedSocket* socket, const std::string& station, Tbl* names, long from, bool atOnce);
    static double ackNackSendBound(const CD11Frame& frame);
    void waitForReceiversToEnd();
    void announceStarted();

    // Under m_stateMutex.
    TrackedFrameSet* findOrMake(const std::string& name, const std::string& station, Track& result,
                                std::string* refusal);
    // Whether the station may open a new missing range; when not, why, into `refusal`.
    bool mayOpenRange(const std::string& station, std::string* refusal);
    void account(TrackedFrameSet* set, long gapsBefore);
    void limitStationGaps(const std::string& station);
    long dropStationGaps(const std::string& station, long count, const std::string& why);
    void forget(SetTable::iterator entry);
    uint64_t prepare(const std::string& station, const CD11Frame& frame, bool& recorded);
    void install(std::unique_ptr<TrackedFrameSet> set);

    // Reading.
    int readStateFiles();
    long takeNewSets();
    bool readFile(const std::string& path, tvtstate::Contents& contents);
    void takeMissingFromPrevious();
    long installSets(tvtstate::Contents& contents);
    // Writing.
    std::vector<TrackedFrameSet> snapshot(double& time, uint64_t& changes, uint64_t& recorded);
    int replaceStateFile(const std::string& temporary, const std::vector<TrackedFrameSet>& sets, double time);

    // The tracked frame sets, the per-station tallies and the totals below are guarded by
    // m_stateMutex, declared in the base class QelStateMgr.
    SetTable m_gapsets;
    std::unordered_map<std::string, StationTally> m_stations;
    long m_totalGaps = 0;
    // Changes to the tables (a frame tracked, a set made, claimed or forgotten) so far, and
    // their count when the state file was last written or read back whole.
    uint64_t m_changes = 0;
    uint64_t m_changesWritten = 0;
    // Whether the file at the state-file path is known sound (written here, or read back
    // whole): only then is it kept as the previous file at the next write.
    bool m_stateFileSound = false;
    double m_lastWriteTime = 0.0;
    // The new-set record: opened by read_state; null without a state file or when it
    // cannot be opened. Sets made by prepareToStore whose record is not yet synced (no
    // AckNack tells of them) are guarded by m_stateMutex.
    std::unique_ptr<NewSetLog> m_newSets;
    std::unordered_map<SetKey, Unrecorded, SetKeyHash> m_unrecorded;
    // Sets that left the table so far (forget): changed under m_stateMutex, read without it
    // by the receivers' KnownSets.
    std::atomic<uint64_t> m_departures{0};

    // Connections that asked for their AckNack frames soon (acknowledgeSoon). The mutex is
    // taken alone.
    std::mutex m_soonMutex;
    Connections m_soon;
    // Every set whose ticket is at most this is on disk (in the record or the state file).
    uint64_t m_recordedUpTo = 0;
    // Failures to write the files, told once and then counted; whether the last write of
    // each failed.
    ComplaintLimiter m_complaints;
    std::atomic<bool> m_recordFailing{false};
    std::atomic<bool> m_stateFileFailing{false};

    std::mutex m_runMutex;  // guards m_running
    std::condition_variable m_runCondition;
    bool m_running = false;  // the state file has been read (waitUntilStarted)
};
