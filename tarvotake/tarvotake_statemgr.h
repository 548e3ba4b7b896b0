// The receiver's state manager: one gap set per frame set, the acknowledgement turns that
// send each connected station its AckNack frames, and the state file that carries the gap
// sets across a restart.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "Array.h"
#include "cd11.h"
#include "cd11_gapset.h"
#include "qel/statemgr.h"

struct Pf;
class CD11ConnectedSocket;

class TvtStateMgr : public QelStateMgr {
public:
    // The most frame sets that are tracked; frames of further frame sets are refused.
    static constexpr long kMaxFrameSets = 10000;
    // The largest state file that is read back, in bytes.
    static constexpr long kMaxStateFileBytes = 256L * 1024 * 1024;

    // stateFile: the state file's path; empty for none.
    explicit TvtStateMgr(const std::string& stateFile);
    ~TvtStateMgr() override;

    TvtStateMgr(const TvtStateMgr&) = delete;
    TvtStateMgr& operator=(const TvtStateMgr&) = delete;

    // The body of the "state_manager" thread: reads the state file, then pauses, writes the
    // state file and runs acknowledgement turns until a stop is requested.
    void run() override;
    // Reads the state file into the gap-set table. Returns 0 when gap sets were taken from
    // it, negative (after a complaint, or silently for a file without "framesets") otherwise.
    int read_state() override;
    // Writes every gap set to the state file through a temporary file. Returns 0, or
    // negative after a complaint; the previous file then stays in place.
    int write_state() override;

    // Lets the gap set of the frame's frame set track the frame (made on first use).
    // Returns false, after a complaint, when the frame set is new and kMaxFrameSets
    // frame sets are already tracked.
    bool trackSequence(std::shared_ptr<CD11Frame> cd11Frame);
    // A new AckNack frame for the frame set; throws Cd11Exception when it has no gap set.
    std::shared_ptr<CD11Frame> createAckNack(const std::string& frameSet);

    // Blocks until run has read the state file (returns at once once it has).
    void waitUntilStarted();
    // The number of frame sets tracked.
    long numFrameSets();

private:
    void pause();
    void acknowledgementTurn();
    // A new AckNack frame for the frame set, or null when it has no gap set.
    std::shared_ptr<CD11Frame> ackNackIfTracked(const std::string& frameSet);
    void acknowledgeConnection(CD11ConnectedSocket* socket);
    static double ackNackSendBound(const CD11Frame& frame);
    void waitForReceiversToEnd();
    void announceStarted();
    bool stateTextAndStamp(std::string& text);
    Pf* parseStateFile(const std::string& path);
    bool takeFrameSets(Pf* pf, const std::string& path);

    Array<std::string, GapSet*> m_gapsets;
    Pf* m_statePf = nullptr;
    double m_lastWriteTime = 0.0;
    long m_refusedFrames = 0;

    std::mutex m_runMutex;
    std::condition_variable m_runCondition;
    bool m_running = false;
};
