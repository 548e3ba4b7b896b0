// The transmission thread: two persistent read connections to the data lumo (current data
// and retrieval of past data), the CD-1.1 connection to the data consumer, and the loop of
// passes that sends current packets, reads the consumer's frames and re-sends the frames
// that the consumer reports missing.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cd11_gapset.h"
#include "keld/complaint_limiter.h"

class CD11ConnectedSocket;
class QelLumoConnection;
class QelLumoPacket;
class QelLumoTag;

// The sequence numbers that the consumer reported missing in its newest AckNack, worked
// off highest first. The ranges are kept sorted and merged, so that taking the highest
// number and dropping a run of numbers below it cost no more than the ranges they touch,
// however many numbers a range holds.
class PendingGaps {
public:
    PendingGaps() = default;
    // The valid ranges of the set (empty and reversed ones hold no number), sorted by
    // their lowest number, overlapping and touching ranges merged.
    explicit PendingGaps(const GapSet& gaps);

    // True when no number is pending.
    bool empty() const { return m_ranges.empty(); }

    // Takes the highest missing number out and returns it; -1 when none is left.
    int64_t popHighest();
    // Drops every missing number above keep (the numbers at or below stay) and returns the
    // lowest number dropped, or nothing when none was above keep.
    std::optional<int64_t> dropAbove(int64_t keep);
    // Drops every number; returns the lowest one, or nothing when none was left.
    std::optional<int64_t> clear();
    // Adds the numbers of a range (an empty one adds nothing), merged with those held.
    void add(const gap& range);
    // The lowest number held, or nothing.
    std::optional<int64_t> lowest() const;
    // Whether a number of the range is held.
    bool intersects(const gap& range) const;

private:
    std::vector<gap> m_ranges;  // ascending, disjoint, none empty
};

class CD11XTransmit {
public:
    // The three handles empty.
    CD11XTransmit();
    // Releases the three handles.
    ~CD11XTransmit();

    CD11XTransmit(const CD11XTransmit&) = delete;
    CD11XTransmit& operator=(const CD11XTransmit&) = delete;

    // Opens one CD-1.1 data connection to the data consumer (the caller owns it): connection
    // request on the well-known port, then the assigned port and the option request.
    // Retries by itself after every failure. Throws QelStopRequestException when a stop is
    // requested before the data connection exists; when the stop comes after it, returns
    // the data connection without the option request.
    std::unique_ptr<CD11ConnectedSocket> initiateCD11Connection();
    // Opens the lumo tag and the two read connections, filtered by match and reject. A
    // failure at the first opening ends the program; later (the lumo was removed or moved
    // away, and may not be made anew yet) it is told and tried again after
    // internal_timeout_sec until it works (true) or a stop is requested (false).
    bool initiateLumoConnection();
    // The body of the transmission thread; returns once a stop has been requested.
    void run();

private:
    enum class Step { Continue, Restart };

    std::unique_ptr<CD11ConnectedSocket> establish();
    bool runPasses(CD11ConnectedSocket& sender);
    Step dataStep(CD11ConnectedSocket& sender, double wait, bool& sent);
    std::shared_ptr<QelLumoPacket> reapOrWake(CD11ConnectedSocket& sender, double wait);
    void rewindCurrent(const QelLumoPacket& unsent);
    void takeSavedResend();
    void aboutToRead(const QelLumoPacket& packet);
    void sentCurrent(int64_t number);
    void acknowledged(int64_t lowest, int64_t highest);
    void connectionEnded();
    void leaveBehind(int64_t number, const std::string& why);
    void keepResendNote(bool writeNow);
    Step resendStep(CD11ConnectedSocket& sender);
    void batchSent();
    void flushBatch(CD11ConnectedSocket& sender);
    void settleBatch(CD11ConnectedSocket& sender);
    Step ackStep(CD11ConnectedSocket& sender, bool wait);
    Step gapFillStep(CD11ConnectedSocket& sender);
    Step resendGap(CD11ConnectedSocket& sender, int64_t sequence, PendingGaps& from);
    Step sendPast(CD11ConnectedSocket& sender, PendingGaps& from, const char* kind);
    void skipMissingRun(int64_t sequence, PendingGaps& from);
    bool matchesSource(const std::string& srcname);
    void closeLumoConnections();
    void shutdown(std::unique_ptr<CD11ConnectedSocket>& sender);
    // A complaint that the consumer can cause, through the limiter of the connection: the
    // first of a kind in full, the rest counted. kind is one of a few fixed texts.
    void complainAboutPeer(const char* kind, const std::string& text);
    // A connection that ends, through m_endComplaints.
    void complainAboutEnd(const char* kind, const std::string& text);
    // Tells the counts the connection's limiter kept back.
    void summarisePeerComplaints();
    // A lumo error that may last: told through m_lumoComplaints, then a pause of
    // internal_timeout_sec (shorter on a stop request) before the next try.
    void lumoTrouble(const char* kind, const std::string& text);

    std::shared_ptr<QelLumoTag> m_lt;
    bool m_lumoOpened = false;  // the lumo was opened once
    std::shared_ptr<QelLumoConnection> m_lcCurrent;
    std::shared_ptr<QelLumoConnection> m_lcRetrieval;

    // The first packet whose frame is queued on the data connection and not yet written
    // (null when none is), and whether the queued frames hold the packet m_unsentPktid.
    std::shared_ptr<QelLumoPacket> m_batchFirst;
    bool m_batchHoldsUnsent = false;
    // Survives restarts; replaced by every AckNack.
    PendingGaps m_gaps;
    // What the consumer may lack and would not ask for (see connectionEnded and
    // acknowledged), sent again beside new data, highest first. Survives restarts, and the
    // lowest number of it survives a restart of the program in the state file (-S).
    PendingGaps m_resend;
    // The lowest number of the frame set that the consumer has not acknowledged: one above
    // the highest of its newest AckNack, or the first number sent while it has acknowledged
    // none. From the state file at start.
    std::optional<int64_t> m_unacked;
    // The frames written last on this connection (current data and frames sent again
    // unasked) as runs of numbers, at least the last kInFlightBytes of them: what a consumer
    // may not have read when the connection ends.
    struct SentRun {
        int64_t lowest;
        int64_t highest;
        uint64_t bytes;
        bool falling = false;  // written from the highest number down
    };
    std::deque<SentRun> m_sentTail;
    uint64_t m_sentTailBytes = 0;
    void addToTail(int64_t number, uint64_t bytes);
    // The first number sent as current data on this connection, and the highest number sent.
    std::optional<int64_t> m_connectionFirst;
    std::optional<int64_t> m_highestSent;
    // Numbers below the lowest of the consumer's frame set that are sent again: the consumer
    // tracks none of them, so they count as held only once an AckNack came after every one
    // of them left; until then each new connection sends them again.
    std::optional<gap> m_below;
    // The lowest number to send again read from the state file at start: it is sent again
    // up to the number below the first packet read.
    std::optional<int64_t> m_savedResendFrom;
    // The text of the note last kept in the state file.
    std::string m_resendNote;
    // Numbers never sent again (a packet whose sends kept failing, a frame after which the
    // connection kept ending); at most kMaxLeftBehind, the oldest forgotten first.
    std::set<int64_t> m_leftBehind;
    // The numbers sent again last on this connection (at most a few, newest last), and for
    // each of them the connections in a row that ended soon after it was sent again.
    std::vector<int64_t> m_lastResent;
    std::vector<std::pair<int64_t, int>> m_endedAfter;
    // The packet whose send failed last and how many sends of it failed in a row: a packet
    // that no connection takes is left behind after a few tries rather than held forever.
    int m_unsentPktid = -1;
    double m_unsentTime = 0.0;
    int m_unsentFailures = 0;
    // The compiled expression of match, kept while the parameter's text stays the same.
    std::string m_matchText;
    std::unique_ptr<std::regex> m_matchRegex;
    // Complaints the consumer can cause, one limiter per data connection (a few fixed kinds).
    std::optional<ComplaintLimiter> m_peerComplaints;
    // Lumo errors, told once and then counted for the program's life.
    ComplaintLimiter m_lumoComplaints;
    // Connections that end (a failed send or receive), told once and then counted for the
    // program's life: a consumer that ends every connection writes no line per connection.
    ComplaintLimiter m_endComplaints;
};
