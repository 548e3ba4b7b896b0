// One receiver: serves one station for the life of one connection. It waits on the
// well-known connection for the ConnRequest, assigns a data port from the pool, answers
// with a ConnResponse, accepts the data connection, then reads frames until the connection
// ends or a stop is requested: Data frames go into the lumo as CD11 packets and, once
// stored, to the state manager for sequence tracking in the station's own frame sets.
//
// Reading and storing overlap: the receiver thread reads frames and hands the Data frames,
// in the order they came, to the receiver's store thread, which makes their packets, puts
// them and tracks them. The hand-over queue is bounded (kStoreQueueFrames frames and
// kStoreQueueBytes bytes), so a slow lumo slows the reading of the connection down. When
// the frame loop ends, every frame already handed over is stored before the receiver ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cd11.h"
#include "keld/complaint_limiter.h"
#include "tarvotake_statemgr.h"

class CD11ConnectedSocket;
class CD11ListenerSocket;
class QelLumoConnection;
class QelLumoPacket;
class QelLumoTag;

class CD11RReceiver {
public:
    // The responder port of a receiver that holds no port.
    static constexpr unsigned short kNoPort = 65535;

    // Takes over the connection accepted on the well-known port. Made only by
    // TvtConfig::newReceiver, in the listener thread.
    explicit CD11RReceiver(CD11ConnectedSocket* wkpClient);
    // Deletes no socket: run's shutdown steps (or discard) have done that.
    ~CD11RReceiver();

    CD11RReceiver(const CD11RReceiver&) = delete;
    CD11RReceiver& operator=(const CD11RReceiver&) = delete;

    // The body of the receiver thread; returns when the thread is finished.
    void run();
    // For a receiver whose thread could not be started: leaves the receivers table and
    // closes the well-known connection. The caller then deletes the receiver.
    void discard();
    // Logs the counts of the receivers' complaints kept back: those that are due (told
    // last a while ago), or all of them (at the end).
    static void tellComplaintCounts(bool dueOnly);
    // The signing client's complaints (a sealix_complainer): a peer makes one per frame it
    // signs under a key the service does not know, or while the service is not reached, so
    // they share the receivers' limiter with the other complaints a peer can cause.
    static void complainOfSigning(const char* kind, const char* text, void* arg);

    // The data connection, or null while there is none.
    CD11ConnectedSocket* getReceiverSocket() const { return m_cd11ReceiverSocket.load(); }
    // The data connection shared with the caller, who keeps it usable after the receiver
    // has let it go (the connection is then shut down: sends fail at once); null while there
    // is none. The caller holds TvtConfig::receiversMutex().
    std::shared_ptr<CD11ConnectedSocket> sharedReceiverSocket() const { return m_dataConnection; }
    // The assigned data port, kNoPort while none is held.
    unsigned short getResponderPort() const { return m_responderPort; }
    // Whether a data port from the pool is held (a pool may contain port 65535 itself).
    bool holdsPort() const { return m_holdsPort; }
    int receiverNumber() const { return m_receiverNumber; }
    // The IPv4 address (host order) that the receiver's place counts against: the well-known
    // connection's until the data connection is accepted, then the data connection's, whoever
    // made it. The caller holds TvtConfig::receiversMutex().
    uint32_t peerIP() const { return m_peerIP; }
    // The station named in the ConnRequest; set before the data connection exists and not
    // changed after, so that whoever sees the data connection may read it.
    const std::string& stationName() const { return m_stationName; }
    // Whether the receiver holds a station place (its ConnRequest was taken); the caller
    // holds TvtConfig::receiversMutex(). The station name is set before and kept after.
    bool admitted() const { return m_admitted; }
    void markAdmitted() { m_admitted = true; }
    // Whether the receiver was told to give its place up (leave): it then counts neither as
    // waiting nor as a station. The caller holds TvtConfig::receiversMutex().
    bool leaving() const { return m_leaving; }
    // How long the station has sent no frame on its data connection; negative while it has
    // none. The caller holds TvtConfig::receiversMutex().
    double idleSeconds(double now) const;
    // When the listener accepted the connection, and the station's end of it.
    double acceptedAt() const { return m_acceptedAt; }
    const std::string& doorEndpoint() const { return m_doorEndpoint; }
    // Whether a connection waiting for its ConnRequest has sent anything yet. The caller
    // holds TvtConfig::receiversMutex().
    bool spokeAtDoor() const;
    // Tells the receiver to give its place up: a connection still waiting for its ConnRequest
    // is shut down; a station's data connection stops being read, and the station is sent
    // the closing Alert. The caller holds TvtConfig::receiversMutex().
    void leave();

private:
    // Establishment; each returns false when the thread is to go to its shutdown steps.
    bool awaitConnRequest();
    bool readConnRequestTurn();
    bool awaitFirstByte();
    bool takeStationPlace();
    bool assignPort(std::shared_ptr<CD11Frame>& response);
    bool openAssignedPort();
    bool sendConnResponse(const std::shared_ptr<CD11Frame>& response);
    bool awaitDataConnection();
    void refuseDataConnection(CD11ConnectedSocket& accepted);
    bool budgetSpent(const char* waitingFor);
    bool budgetSpent(const char* waitingFor, double budget, const char* budgetName);
    void initiateLumoConnection();
    std::shared_ptr<QelLumoConnection> openWriteConnection();

    // The store stage (see the note at the top).
    void startStoreStage();
    void storeLoop();
    void queueForStore(const std::shared_ptr<CD11Frame>& frame);
    void storeFrame(const std::shared_ptr<CD11Frame>& frame);
    void storeFrames(const std::deque<std::shared_ptr<CD11Frame>>& frames);
    bool prepareToStore(const std::deque<std::shared_ptr<CD11Frame>>& frames);
    bool storeStepFailed(const std::function<void()>& step);
    void putRuns();
    void finishStoreStage();

    // The frame loop and its parts.
    void frameLoop();
    bool readAndHandleFrame();
    void handleFrame(const std::shared_ptr<CD11Frame>& frame);
    void handleData(const std::shared_ptr<CD11Frame>& frame);
    std::shared_ptr<QelLumoPacket> packetOf(const std::shared_ptr<CD11Frame>& frame);
    bool putPacket(const std::shared_ptr<QelLumoPacket>& packet, const std::shared_ptr<CD11Frame>& frame);
    void reopenWriteConnection();
    void stored(const std::shared_ptr<CD11Frame>& frame);
    void giveUpOnFrame(const std::shared_ptr<CD11Frame>& frame, const std::string& why);
    void answerOptionRequest(const std::shared_ptr<CD11Frame>& frame);
    void track(const std::shared_ptr<CD11Frame>& frame);
    void shutdown();
    void sendShutdownAlert();
    void releaseDataConnection();
    // Complaints of one kind, whichever connection causes them, at the door (before the
    // frame loop) or in the frame loop: one limiter for all receivers, so that junk spread
    // over connections opened again and again writes no line per connection.
    // A complaint names its subject (subject()), so that complaints of one kind from one
    // station or address hide no other's.
    void complain(const std::string& kind, const std::string& text);
    static void complainAtDoor(const std::string& kind, const std::string& subject, const std::string& text);
    std::string subject() const;
    static std::string stationSubject(const std::string& station);

    static int s_receiverNumber;
    static std::atomic<int> s_storeThreads;  // store threads running in the process
    // Guards the listener's lumo tag, which every receiver shares: a tag reopens its lumo
    // when it was made anew, so openPersist calls on it must not overlap. Taken alone (the
    // lumo store's registry mutex is taken inside it).
    static std::mutex s_tagMutex;
    static ComplaintLimiter s_complaints;
    // The receiver whose thread this is (run), for the signing client's complaints.
    static thread_local CD11RReceiver* t_receiver;

    std::shared_ptr<QelLumoTag> m_lt;
    std::shared_ptr<QelLumoConnection> m_lc;
    std::string m_stationName;
    int m_localIP = 0;
    int m_responderIP = 0;
    unsigned short m_responderPort = kNoPort;
    bool m_holdsPort = false;
    std::atomic<CD11ConnectedSocket*> m_cd11ReceiverSocket{nullptr};
    // Owns the data connection; set and cleared under the receivers-table mutex.
    std::shared_ptr<CD11ConnectedSocket> m_dataConnection;
    CD11ConnectedSocket* m_wkpClient;
    int m_receiverNumber;
    double m_acceptedAt;
    std::string m_doorEndpoint;
    uint32_t m_peerIP;        // guarded by TvtConfig::receiversMutex() once the receiver runs
    bool m_admitted = false;  // guarded by TvtConfig::receiversMutex()
    bool m_leaving = false;   // guarded by TvtConfig::receiversMutex()
    // m_leaving for the receiver thread, which reads it without the mutex.
    std::atomic<bool> m_told{false};
    std::atomic<bool> m_heard{false};  // a byte came on the well-known connection
    // Whether the state manager was asked for this connection's AckNack frames soon (at
    // the connection's first frame stored).
    std::atomic<bool> m_askedForAckNack{false};
    // When the last frame came on the data connection; 0 before the frame loop.
    std::atomic<double> m_lastFrameTime{0.0};

    std::unique_ptr<CD11ListenerSocket> m_assignedListener;
    double m_startTime = 0.0;
    bool m_connectionLost = false;
    bool m_stopping = false;
    // Put failures per sequence number of this connection, for frames the lumo keeps refusing.
    // Used by the store thread alone, as are m_lc and m_lt once it runs.
    std::unordered_map<int64_t, int> m_putFailures;
    // Whether the last attempt to reopen the lumo failed, and when it was made (store thread).
    bool m_reopenFailing = false;
    double m_lastReopenAttempt = 0.0;
    // The packets of a batch of frames on their way into the lumo, and their frames (in the
    // store thread's batch). Used by the store thread alone.
    std::vector<std::shared_ptr<QelLumoPacket>> m_runPackets;
    std::vector<const std::shared_ptr<CD11Frame>*> m_runFrames;
    // The station's frame sets known made and recorded (whichever thread stores).
    TvtStateMgr::KnownSets m_knownSets;

    static constexpr std::size_t kStoreQueueFrames = 64;
    static constexpr long kStoreQueueBytes = 4L << 20;
    std::thread m_storeThread;
    // Guards m_storeQueue, m_storedFrames, m_storeQueueBytes, m_storeEnd and m_storeSleeping.
    std::mutex m_storeMutex;
    std::condition_variable m_storeWake;  // a frame was queued, or the end
    std::condition_variable m_storeRoom;  // the queue was emptied
    std::deque<std::shared_ptr<CD11Frame>> m_storeQueue;
    std::vector<std::shared_ptr<CD11Frame>> m_storedFrames;  // done with, to be freed by the receiver thread
    long m_storeQueueBytes = 0;
    bool m_storeEnd = false;
    bool m_storeSleeping = false;  // the store thread waits on m_storeWake
    // The queue's length, for the store thread to look at without the mutex.
    std::atomic<std::size_t> m_storeQueued{0};
    // How long the store thread looks for more frames before it sleeps.
    static constexpr std::chrono::microseconds kStoreSpin{50};
    // Set by the store thread when a frame could not be stored and the connection is to end.
    std::atomic<bool> m_storeFailed{false};
    // The kinds of this connection's complaints that were kept back: their counts are told
    // when it ends (ComplaintLimiter::tellEarly, at most once a while per kind). Both the
    // receiver thread and the store thread complain: guarded by m_keptBackMutex.
    std::mutex m_keptBackMutex;
    std::vector<std::string> m_keptBack;
};
