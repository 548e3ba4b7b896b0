// The record of new frame sets kept beside the receiver's state file ("<statefile>.newsets").
//
// Why: the state file is rewritten whole, about once per internal_timeout_sec, and may hold
// millions of ranges. A frame set that appears between two rewrites would exist only in
// memory: a receiver killed then would forget it, and the frames of it that the killed
// process had read but not yet stored would lie below the lowest number of the set that the
// next process makes, never to be asked for. So a new set is written here, one short line,
// and synced before the first frame of it is stored: its station, its name and the number of
// that frame. Several new sets share one sync (whoever syncs takes every line written so
// far). When the state file has been rewritten with the sets, their lines are dropped
// ("folded"): the file is emptied, or rewritten with the lines that came after the copy of
// the sets was taken. At start the lines of sets that the state file lacks are read back.
//
// When the file cannot be written (a full file system, no inodes), the lines wait and every
// later sync tries again, at most once per kRetryEverySec; a sync that fails leaves its
// tickets unsynced. A write cut short leaves part of a line, which the next write ends with a
// newline before it writes the waiting lines again, so that a line may stand twice.
//
// A line:  newset <time> <first number> x<station, hex> x<frame set, hex> <check>
// where the check is FNV-1a of the line before it, 16 hex digits: a line cut by a kill, or
// damaged, does not read back and is skipped with the others counted.
//
// Thread-safe: any thread may append and sync; fold and open are for the state manager.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

class NewSetLog {
public:
    struct Record {
        std::string station;
        std::string frameSet;
        int64_t first = 0;  // the number of the set's first frame
        double time = 0.0;  // epoch seconds when the set was made
    };
    // The largest file that is read back, and the longest name taken from it.
    static constexpr long long kMaxFileBytes = 8L * 1024 * 1024;
    static constexpr size_t kMaxNameBytes = 64;
    // After a failed write or sync, the least time before the next try.
    static constexpr double kRetryEverySec = 1.0;

    explicit NewSetLog(std::string path);
    ~NewSetLog();
    NewSetLog(const NewSetLog&) = delete;
    NewSetLog& operator=(const NewSetLog&) = delete;

    const std::string& path() const { return m_path; }

    // Reads the records the file holds (in their order, at most kMaxFileBytes of it) and opens
    // it for appending, making it when missing. Returns false with the problem said when it
    // cannot be read or opened; the record is usable all the same, and its writes try to
    // open the file again. Damaged lines are counted in `damaged` and skipped. The records
    // read stay in the file until a fold drops them.
    bool open(std::vector<Record>& records, long& damaged, std::string& problem);

    // Adds a record; returns its ticket for sync. Not yet on disk.
    uint64_t append(const Record& record);
    // Blocks until every record up to the ticket is on disk (written and synced). False when
    // a write or sync failed, now or less than kRetryEverySec ago (unless `now` is set): the
    // records then stay waiting for a later sync, and lastError() tells why.
    bool sync(uint64_t ticket, bool now = false);
    // The ticket of the last record appended (0 for none).
    uint64_t appended();
    // Every record up to this ticket is on disk, in this file or (folded) in the state file.
    uint64_t synced();
    // Drops the records up to the ticket from the file (their sets are in the state file);
    // the records up to the last one appended are then on disk. False on a failure to write
    // (the file then keeps what it held, which does no harm; lastError() tells why).
    bool fold(uint64_t ticket);
    // How many syncs of the file were made (for the benchmark).
    uint64_t syncs();
    int lastError();
    // How the file's data is synced (fdatasync): a test counts, or fails, syncs here.
    static int (*s_syncFile)(int fd);

    // The text of one line.
    static std::string lineOf(const Record& record);
    // A record from a line (without its newline); false when the line does not read back.
    static bool parseLine(const std::string& line, Record& record);

private:
    // Under m_mutex, as the only writer: waits until no write is under way.
    void becomeWriter(std::unique_lock<std::mutex>& lock);
    void endWriting();
    // Under m_mutex: the lines not yet on disk, after the newline that ends a cut line.
    std::string unwrittenText() const;
    void failed(int error);

    std::string m_path;
    int m_fd = -1;  // -1 while the file cannot be opened
    std::mutex m_mutex;
    std::condition_variable m_written;
    bool m_writing = false;
    uint64_t m_lastTicket = 0;    // appended
    uint64_t m_syncedTicket = 0;  // on disk
    // Every line in the file or on its way there, with its ticket: the ones above
    // m_syncedTicket wait to be written, and a fold keeps them all.
    std::deque<std::pair<uint64_t, std::string>> m_lines;
    // The file may end in part of a line (a write cut short, or a kill before this run).
    bool m_cutLine = false;
    // The last write or sync failed, at this steady-clock time (seconds).
    bool m_failing = false;
    double m_failedAt = 0.0;
    uint64_t m_syncs = 0;
    int m_lastError = 0;
};
