#include "tarvotake_receiver.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>

#include "cd11_socket.h"
#include "keld/ktime.h"
#include "keld/process.h"
#include "keld/spin_first.h"
#include "qel/exception.h"
#include "qel/logmgr.h"
#include "qel/lumo.h"
#include "qel/signalmgr.h"
#include "tarvotake_config.h"
#include "tarvotake_listener.h"
#include "tarvotake_statemgr.h"

std::atomic<int> CD11RReceiver::s_storeThreads{0};
int CD11RReceiver::s_receiverNumber = 1;
std::mutex CD11RReceiver::s_tagMutex;
ComplaintLimiter CD11RReceiver::s_complaints;
thread_local CD11RReceiver* CD11RReceiver::t_receiver = nullptr;

namespace {

// The pause after a failed accept or read, so that a persistent failure does not spin.
constexpr double kErrorBackoffSec = 0.1;
// A Data frame whose put the lumo refuses this many times is given up (tracked).
constexpr int kPutAttemptsBeforeGivingUp = 3;
// The most sequence numbers whose put failures are remembered per connection.
constexpr size_t kMaxRememberedPutFailures = 1024;
// The shortest time between two attempts to reopen a lumo that cannot be opened.
constexpr double kReopenEverySec = 1.0;
// How many internal time-outs a new connection may stay silent before its ConnRequest.
constexpr double kConnRequestTimeouts = 3.0;
// ... but never less than this, for a loaded station or a long round trip.
constexpr double kConnRequestMinSec = 2.0;
// The longest single wait for the first byte of a ConnRequest (a stop ends it sooner).
constexpr double kLongestPollSec = 3600.0;
// The longest the Alert to a station may take once a stop is requested.
constexpr double kStopAlertBoundSec = 0.1;
constexpr const char* kShutdownAlert = "Shutting down tarvotake receiver thread";

using tarvo::stopRequested;
using tvt::logger;
bool tracing() { return tarvo::logs(QelLogMgr::kLevelExtremelyVerbose); }
bool dumping() { return tarvo::logs(QelLogMgr::kLevelDump); }
void backOff() { QelSignalMgr::waitForStop(kErrorBackoffSec); }

void dumpFrame(const std::shared_ptr<CD11Frame>& frame, const char* title) {
    if (dumping()) logger()->dumpVerbose(frame->toString(title));
}

// A station is known by the name its ConnRequest claims: one of printable characters that
// are not all blanks. The empty name is the key of gap tables that belong to no station.
bool usableStationName(const std::string& name) {
    bool graphic = false;
    for (unsigned char c : name) {
        if (c < 0x20 || c > 0x7e) return false;
        if (c != ' ') graphic = true;
    }
    return graphic;
}

// The name as a log line may show it: other than printable characters as \xNN.
std::string shownName(const std::string& name) {
    std::string shown;
    for (unsigned char c : name) {
        if (c >= 0x20 && c <= 0x7e && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        }
    }
    return shown;
}

}  // namespace

CD11RReceiver::CD11RReceiver(CD11ConnectedSocket* wkpClient)
    : m_wkpClient(wkpClient),
      m_receiverNumber(s_receiverNumber),
      m_acceptedAt(clock_now()),
      m_doorEndpoint(wkpClient ? wkpClient->getPeerEndpoint() : std::string()),
      m_peerIP(wkpClient ? wkpClient->getPeerIP() : 0) {
    ++s_receiverNumber;
}

double CD11RReceiver::idleSeconds(double now) const {
    const double last = m_lastFrameTime.load(std::memory_order_relaxed);
    return last > 0 ? now - last : -1.0;
}

bool CD11RReceiver::spokeAtDoor() const {
    if (m_heard.load()) return true;
    int pending = 0;
    return m_wkpClient != nullptr && ::ioctl(m_wkpClient->fd(), FIONREAD, &pending) == 0 && pending > 0;
}

// A waiting connection is shut down whole; a station's data connection only stops being
// read, so that the frame loop ends at once and the closing Alert can still be sent.
void CD11RReceiver::leave() {
    m_leaving = true;
    m_told = true;
    if (m_dataConnection) ::shutdown(m_dataConnection->fd(), SHUT_RD);
    else if (!m_admitted && m_wkpClient != nullptr) m_wkpClient->shutdownConnection();
}

CD11RReceiver::~CD11RReceiver() = default;

void CD11RReceiver::run() {
    t_receiver = this;
    m_startTime = clock_now();
    QelSignalMgr::blockSignals();
    ignore_broken_pipe();
    TvtCnf->nameThread("receiver_" + std::to_string(m_receiverNumber));
    logger()->verbose("Thread starting");
    logger()->verbose("Managing connection from '" + m_wkpClient->getPeerEndpoint() + "'");

    std::shared_ptr<CD11Frame> response;
    if (awaitConnRequest() && !stopRequested() && takeStationPlace() && assignPort(response) && openAssignedPort() &&
        sendConnResponse(response) && awaitDataConnection()) {
        initiateLumoConnection();
        frameLoop();
    }
    shutdown();
    t_receiver = nullptr;
}

void CD11RReceiver::discard() {
    TvtCnf->removeReceiver(this);
    delete m_wkpClient;
    m_wkpClient = nullptr;
}

// The budget of assignedport_maxwait_sec, counted from the thread's start; complains once
// it is spent.
bool CD11RReceiver::budgetSpent(const char* waitingFor) {
    return budgetSpent(waitingFor, TvtCnf->getDouble("assignedport_maxwait_sec"), "assignedport_maxwait");
}

bool CD11RReceiver::budgetSpent(const char* waitingFor, double budget, const char* budgetName) {
    if (clock_now() - m_startTime <= budget) return false;
    char numbers[200];
    std::snprintf(numbers, sizeof numbers, "%f seconds for %s exceeds configured maximum (%s=%f",
                  clock_now() - m_startTime, waitingFor, budgetName, budget);
    complainAtDoor(budgetName, subject(),
                   std::string("Elapsed wait time ") + numbers + " seconds) for connection request from " +
                       m_wkpClient->getPeerEndpoint() + "', shutting down receive thread.");
    return true;
}

// A station sends its ConnRequest as soon as it is connected: a connection that stays
// silent for a few internal time-outs (at least kConnRequestMinSec) is dropped, so that silent sockets cannot hold the
// station slots for the whole assigned-port budget.
bool CD11RReceiver::awaitConnRequest() {
    double timeout = TvtCnf->getDouble("internal_timeout_sec");
    if (!std::isfinite(timeout) || timeout < 0) timeout = 0;
    double maxwait = TvtCnf->getDouble("assignedport_maxwait_sec");
    double own = std::max(kConnRequestTimeouts * timeout, kConnRequestMinSec);
    bool ownBound = own < maxwait;
    double budget = ownBound ? own : maxwait;
    const char* name = ownBound ? "ConnRequest wait" : "assignedport_maxwait";
    while (!stopRequested()) {
        if (m_told.load()) return false;
        if (budgetSpent("connection request frame", budget, name)) return false;
        if (readConnRequestTurn()) return true;
        if (m_stopping) return false;
    }
    return false;
}

// One read on the well-known connection. True when the ConnRequest came; false to read
// again, or (with m_stopping set) to shut down.
bool CD11RReceiver::readConnRequestTurn() {
    logger()->veryVerbose("Waiting to receive CD11 ConnRequest frame");
    if (!awaitFirstByte()) {
        logger()->extremelyVerbose("Timeout waiting to receive CD11 ConnRequest frame, continuing");
        return false;
    }
    try {
        std::shared_ptr<CD11Frame> frame = m_wkpClient->recvCD11Frame();
        m_heard = true;
        dumpFrame(frame, "Received CD11Frame");
        CD11ConnRequestPayload* request = frame->crqPayload();
        if (frame->header()->frameType() == CD11FrameType::ConnRequest && request != nullptr) {
            const std::string name = request->stationName();
            if (!usableStationName(name)) {
                complainAtDoor("unusable station name", subject(),
                               "Closing the connection from '" + m_wkpClient->getPeerEndpoint() +
                                   "': its ConnRequest names the station '" + shownName(name) +
                                   "', which is empty or not printable");
                m_stopping = true;
                return false;
            }
            m_stationName = name;
            logger()->verbose("Received CD11 ConnRequest frame for station '" + m_stationName + "'");
            return true;
        }
        complainAtDoor("first frame not a ConnRequest", subject(),
                       "Received frame of unexpected type " + frame->frameTypeString(true) +
                           " instead of ConnRequest. Unable to continue receiver "
                           "thread.  Shutting down receiver thread.");
        m_stopping = true;
    } catch (const Cd11TimeoutException&) {
        logger()->extremelyVerbose("Timeout waiting to receive CD11 ConnRequest frame, continuing");
    } catch (const Cd11EOFException& e) {
        // Made to leave the waiting pool: the listener told of it.
        if (m_told.load()) {
            m_stopping = true;
            return false;
        }
        complainAtDoor("EOF before ConnRequest", subject(),
                       std::string("Received EOF while waiting to receive CD11 ConnRequest frame, shutting down "
                                   "receiver thread: ") +
                           e.what());
        m_stopping = true;
    } catch (const Cd11SocketErrorException& e) {
        if (m_told.load()) {
            m_stopping = true;
            return false;
        }
        complainAtDoor(
            "socket error before ConnRequest", subject(),
            std::string("Socket error waiting to receive CD11 ConnRequest frame, attempting to continue: ") + e.what());
        // A connection whose byte stream is out of step can deliver nothing more.
        if (m_wkpClient->isBroken()) m_stopping = true;
        else backOff();
    } catch (const std::exception& e) {
        complainAtDoor("exception before ConnRequest", subject(),
                       std::string("Standard exception waiting to receive CD11 ConnRequest frame, attempting to "
                                   "continue: ") +
                           e.what());
        backOff();
    } catch (...) {
        complainAtDoor("exception before ConnRequest", subject(),
                       "Generic exception waiting to receive CD11 ConnRequest frame, attempting to continue");
        backOff();
    }
    return false;
}

// Waits up to the internal time-out for the first byte on the well-known connection; true
// once one has come (or the connection has ended), marking the connection as one that has
// begun to speak: the read that follows takes the bytes from the kernel, where the waiting
// pool could no longer see them.
bool CD11RReceiver::awaitFirstByte() {
    if (m_heard.load()) return true;
    double timeout = TvtCnf->getDouble("internal_timeout_sec");
    if (!std::isfinite(timeout) || timeout < 0) timeout = 0;
    const int waitMs = static_cast<int>(std::min(timeout, kLongestPollSec) * 1000);
    pollfd waitFor[2] = {{m_wkpClient->fd(), POLLIN, 0}, {QelSignalMgr::stopWakeFd(), POLLIN, 0}};
    const int rc = ::poll(waitFor, waitFor[1].fd >= 0 ? 2 : 1, waitMs);
    if (rc <= 0 || waitFor[0].revents == 0) return false;
    m_heard = true;
    return true;
}

// A connection with its ConnRequest takes a station place, or is closed when there is none
// (max_connections, or max_connections_per_address from its address). A second connection
// for a station that is served already is told of: stations are known only by the name
// they claim.
bool CD11RReceiver::takeStationPlace() {
    int claimedBy = 0;
    std::string displaced;
    std::string displacedStation;
    TvtConfig::Admission admission = TvtCnf->admitStation(this, claimedBy, displaced, displacedStation);
    const std::string who =
        "connection from '" + m_wkpClient->getPeerEndpoint() + "' for station '" + m_stationName + "'";
    switch (admission) {
    case TvtConfig::Admission::Admitted: break;
    case TvtConfig::Admission::Leaving: return false;
    case TvtConfig::Admission::Full:
        complainAtDoor("full", subject(),
                       "Closing " + who + ", tarvotake already serves " +
                           std::to_string(TvtCnf->getInt("max_connections")) +
                           " station(s), the most allowed (max_connections).");
        return false;
    case TvtConfig::Admission::AddressFull:
        complainAtDoor("per-address", subject(),
                       "Closing " + who + ", its address already has " +
                           std::to_string(TvtCnf->getInt("max_connections_per_address")) +
                           " station(s), the most allowed per address (max_connections_per_address).");
        return false;
    }
    if (!displaced.empty())
        complainAtDoor(
            "idle station displaced", stationSubject(displacedStation),
            "Closing the connection of " + displaced + ", idle past idle_limit, to give its place to the " + who + ".");
    if (claimedBy != 0)
        complainAtDoor("station claimed twice", subject(),
                       "Station '" + m_stationName + "' is claimed by the " + who + " while receiver_" +
                           std::to_string(claimedBy) + " serves a connection for it: both are served");
    return true;
}

bool CD11RReceiver::assignPort(std::shared_ptr<CD11Frame>& response) {
    m_localIP = m_wkpClient->getLocalIP();
    const std::string receiverIP = TvtCnf->getString("receiver_ip");
    m_responderIP = receiverIP.empty() ? m_localIP : static_cast<int>(ntohl(inet_addr(receiverIP.c_str())));
    // A station that gave its place up to this one gives its port back as it ends.
    int port = TvtCnf->getOpenReceivePort();
    while (port < 0 && !stopRequested() && !budgetSpent("a free data port")) {
        TvtCnf->waitForOpenReceivePort(TvtCnf->getDouble("internal_timeout_sec"));
        port = TvtCnf->getOpenReceivePort();
    }
    if (port < 0) {
        logger()->msglog_complain("No free data port in the pool for connection request from '" +
                                  m_wkpClient->getPeerEndpoint() + "', shutting down receiver thread.");
        return false;
    }
    m_responderPort = static_cast<unsigned short>(port);
    m_holdsPort = true;
    logger()->veryVerbose("Constructing CD11 ConnResponse frame to propose assigned port " + std::to_string(port));
    try {
        response = std::make_shared<CD11Frame>(CD11FrameType::ConnResponse, m_responderIP, m_responderPort);
        dumpFrame(response, "Made CD11Frame");
    } catch (...) {
        logger()->msglog_complain("Generic exception making CD11 ConnResponse Frame. Shutting down receiver thread.");
        return false;
    }
    return true;
}

// The assigned port listens before the ConnResponse goes out, so that a transmitter that
// connects at once is not refused.
bool CD11RReceiver::openAssignedPort() {
    logger()->veryVerbose("Starting assigned-port listener socket at '" + std::to_string(m_responderPort) + "'");
    try {
        m_assignedListener =
            std::make_unique<CD11ListenerSocket>(m_localIP, m_responderPort, TvtCnf->getInt("socket_backlog"));
        logger()->verbose("Listening for assigned-port connection on '" + m_assignedListener->getLocalEndpoint() + "'");
    } catch (const Cd11SocketErrorException& e) {
        logger()->msglog_complain(std::string("Error on receiver socket, shutting down receiver thread: ") + e.what());
        return false;
    } catch (...) {
        logger()->msglog_complain("Generic exception on receiver socket, shutting down receiver thread.");
        return false;
    }
    return true;
}

bool CD11RReceiver::sendConnResponse(const std::shared_ptr<CD11Frame>& response) {
    if (stopRequested()) return false;
    logger()->veryVerbose("Sending CD11 ConnResponse frame");
    try {
        m_wkpClient->sendCD11Frame(response);
    } catch (...) {
        logger()->msglog_complain(
            "Generic exception attempting to send ConnResponse frame. Shutting down receiver thread.");
        return false;
    }
    logger()->verbose("Sent CD11 ConnResponse frame proposing assigned port " + std::to_string(m_responderPort));
    try {
        m_wkpClient->closeSocket();
    } catch (...) {
        logger()->msglog_complain(
            "Generic exception attempting to close client socket on well-known-port. Attempting to continue.");
    }
    return true;
}

bool CD11RReceiver::awaitDataConnection() {
    double timeout = TvtCnf->getDouble("internal_timeout_sec");
    while (!stopRequested()) {
        if (budgetSpent("assigned port connection")) return false;
        logger()->veryVerbose("Waiting for connection on assigned port");
        try {
            std::shared_ptr<CD11ConnectedSocket> accepted(m_assignedListener->accept_timeout(timeout));
            const uint32_t from = accepted->getPeerIP();
            const uint32_t asked = m_peerIP;
            bool taken = false;
            {
                // From here on the station's place counts against the address that holds it;
                // an address that holds its share already gets no more places this way.
                std::lock_guard<std::mutex> lock(TvtCnf->receiversMutex());
                taken = from == asked || TvtCnf->addressHasRoom(from, this);
                if (taken) {
                    m_dataConnection = accepted;
                    m_cd11ReceiverSocket.store(accepted.get());
                    m_peerIP = from;
                }
            }
            if (!taken) {
                refuseDataConnection(*accepted);
                continue;
            }
            logger()->verbose("Accepted connection on assigned port from '" + accepted->getPeerEndpoint() + "'");
            if (from != asked)
                complainAtDoor("data connection from another address", subject(),
                               "The data connection for station '" + m_stationName + "' came from '" +
                                   accepted->getPeerEndpoint() + "', not from the address of its ConnRequest ('" +
                                   m_doorEndpoint + "'): its place counts against '" + accepted->getPeerEndpoint() +
                                   "'.");
            m_assignedListener.reset();
            return true;
        } catch (const Cd11TimeoutException&) {
            logger()->extremelyVerbose("Timeout waiting for connection on assigned port, continuing");
        } catch (const Cd11SocketErrorException& e) {
            logger()->msglog_complain(std::string("Error on receiver socket, attempting to continue: ") + e.what());
            backOff();
        } catch (...) {
            logger()->msglog_complain("Generic exception on receiver socket, attempting to continue");
            backOff();
        }
    }
    return false;
}

// A connection to the assigned port from an address that holds max_connections_per_address
// places already is closed at once; the port stays open for the station it was given to,
// until its budget is spent.
void CD11RReceiver::refuseDataConnection(CD11ConnectedSocket& accepted) {
    complainAtDoor("data connection past the per-address bound", subject(),
                   "Immediately closing the connection from '" + accepted.getPeerEndpoint() +
                       "' to the data port of station '" + m_stationName + "' (asked for from '" + m_doorEndpoint +
                       "'): its address already has " + std::to_string(TvtCnf->getInt("max_connections_per_address")) +
                       " station(s), the most allowed per address (max_connections_per_address); the port stays "
                       "open for the station.");
}

// The receivers share the tag that the listener resolved before it admitted anyone:
// resolving a tag also sets the process-wide largest packet size, which the frame readers
// of running receivers read. Connections are opened on it one at a time.
void CD11RReceiver::initiateLumoConnection() {
    m_lt = TvtCnf->cd11rListener()->lumoTag();
    if (!m_lt) {
        TvtCnf->removeReceiver(this);
        logger()->msglog_die("Generic exception attempting to retrieve data lumo");
    }
    logger()->veryVerbose("Initiating connection to datalumo");
    try {
        m_lc = openWriteConnection();
    } catch (const std::exception& e) {
        // A lumo missing for a while (one being replaced) stops no station: its frames are
        // refused and asked for again until the lumo opens (reopenWriteConnection).
        m_reopenFailing = true;
        m_lastReopenAttempt = clock_now();
        complain("lumo reopen failed", std::string("Failed to open a write connection to the data lumo: ") + e.what());
        return;
    }
    logger()->veryVerbose("Initiated connection to datalumo");
}

std::shared_ptr<QelLumoConnection> CD11RReceiver::openWriteConnection() {
    std::lock_guard<std::mutex> lock(s_tagMutex);
    return m_lt->openPersist("write");
}

void CD11RReceiver::frameLoop() {
    startStoreStage();
    m_lastFrameTime.store(clock_now(), std::memory_order_relaxed);
    while (!stopRequested() && !m_storeFailed.load() && readAndHandleFrame()) {}
    finishStoreStage();
}

void CD11RReceiver::startStoreStage() {
    try {
        m_storeThread = std::thread([this] { storeLoop(); });
    } catch (const std::system_error& e) {
        // Without a second thread the frames are stored by the receiver thread itself.
        logger()->msglog_complain(std::string("Cannot start a store thread, storing frames as they are read: ") +
                                  e.what());
    }
}

void CD11RReceiver::storeLoop() {
    QelSignalMgr::blockSignals();
    TvtCnf->nameThread("receiver_" + std::to_string(m_receiverNumber));
    s_storeThreads.fetch_add(1);
    struct Leaving {
        ~Leaving() { s_storeThreads.fetch_sub(1); }
    } leaving;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::deque<std::shared_ptr<CD11Frame>> batch;
    for (;;) {
        // Frames of a busy connection follow each other within microseconds: looking again for
        // a short while is much cheaper than sleeping and being woken for every frame, as long
        // as there are cores to spare (each receiver keeps up to two busy).
        if (2 * static_cast<unsigned>(s_storeThreads.load(std::memory_order_relaxed)) <= cores) {
            auto spinUntil = std::chrono::steady_clock::now() + kStoreSpin;
            while (m_storeQueued.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < spinUntil)
                keld::cpuRelax();
        }
        bool hadRoom = true;
        {
            std::unique_lock<std::mutex> lock(m_storeMutex);
            m_storeSleeping = true;
            m_storeWake.wait(lock, [this] { return !m_storeQueue.empty() || m_storeEnd; });
            m_storeSleeping = false;
            if (m_storeQueue.empty()) return;  // the end, and all is stored
            hadRoom = m_storeQueue.size() < kStoreQueueFrames && m_storeQueueBytes < kStoreQueueBytes;
            batch.swap(m_storeQueue);
            m_storeQueueBytes = 0;
            m_storeQueued.store(0, std::memory_order_relaxed);
        }
        if (!hadRoom) m_storeRoom.notify_one();
        storeFrames(batch);
        // The frames go back to the receiver thread to be freed there, where they were
        // allocated: freeing them here would take the allocator's lock of that thread's
        // memory against it at every frame.
        std::lock_guard<std::mutex> lock(m_storeMutex);
        std::move(batch.begin(), batch.end(), std::back_inserter(m_storedFrames));
        batch.clear();
    }
}

void CD11RReceiver::queueForStore(const std::shared_ptr<CD11Frame>& frame) {
    if (!m_storeThread.joinable()) {
        storeFrame(frame);
        return;
    }
    // When the next frame has not begun to arrive (a station at a trickle) and the store
    // thread sleeps with nothing queued, the frame is stored here: waking the store thread
    // would cost a hand-over of a context switch or two per frame with nothing to overlap.
    // The store thread stays asleep meanwhile, as nothing is queued for it.
    CD11ConnectedSocket* socket = getReceiverSocket();
    const bool moreArriving = socket == nullptr || socket->moreArrived();
    bool wake = false;
    // Freed here, after the mutex; an empty vector, unlike a deque, allocates nothing.
    std::vector<std::shared_ptr<CD11Frame>> stored;
    {
        std::unique_lock<std::mutex> lock(m_storeMutex);
        stored.swap(m_storedFrames);
        if (!moreArriving && m_storeSleeping && m_storeQueue.empty()) {
            lock.unlock();
            storeFrame(frame);
            return;
        }
        m_storeRoom.wait(lock, [this] {
            return m_storeQueue.empty() ||
                   (m_storeQueue.size() < kStoreQueueFrames && m_storeQueueBytes < kStoreQueueBytes);
        });
        wake = m_storeSleeping;
        m_storeQueue.push_back(frame);
        m_storeQueueBytes += frame->frameSize();
        m_storeQueued.store(m_storeQueue.size(), std::memory_order_release);
    }
    if (wake) m_storeWake.notify_one();
}

// Runs one step of storing; true (and the failure logged) when it failed so that the
// connection is to end.
bool CD11RReceiver::storeStepFailed(const std::function<void()>& step) {
    try {
        step();
        return false;
    } catch (const QelException& e) {
        logger()->msglog_complain(std::string("Error putting packet on lumo, shutting down connection thread: ") +
                                  e.what());
    } catch (...) {
        logger()->msglog_complain("Generic exception putting packet on lumo, shutting down connection thread: ");
    }
    return true;
}

// Stores one Data frame; a failure that is to end the connection is logged and marked.
void CD11RReceiver::storeFrame(const std::shared_ptr<CD11Frame>& frame) {
    if (storeStepFailed([&] { handleData(frame); })) m_storeFailed = true;
}

// Stores the Data frames of a batch in order, as storeFrame would one after the other, but
// with their packets put as runs: the lumo's writers' lock is taken once for many packets,
// which keeps the receivers of many stations from queueing at it for every frame. A frame
// whose packet a run stops at is put alone, which retries, reopens or gives up as for a
// single frame. After a failure the connection ends: frames after the failing one are
// not stored, so they are not tracked and are asked for again.
void CD11RReceiver::storeFrames(const std::deque<std::shared_ptr<CD11Frame>>& frames) {
    bool failed = m_storeFailed.load();
    const bool recorded = failed || prepareToStore(frames);
    TvtStateMgr* state = TvtCnf->omstate();
    for (const std::shared_ptr<CD11Frame>& frame : frames) {
        if (failed) break;
        // Not stored while its new set is on no disk: asked for again once it is.
        if (!recorded && state->awaitsRecord(m_stationName, *frame)) continue;
        std::shared_ptr<QelLumoPacket> packet;
        failed = storeStepFailed([&] { packet = packetOf(frame); });
        if (packet) {
            m_runPackets.push_back(std::move(packet));
            m_runFrames.push_back(&frame);
        }
    }
    // The frames before a failing one are stored all the same.
    if (storeStepFailed([&] { putRuns(); })) failed = true;
    m_runPackets.clear();
    m_runFrames.clear();
    if (failed) m_storeFailed = true;
}

void CD11RReceiver::putRuns() {
    std::size_t next = 0;
    while (next < m_runPackets.size()) {
        std::size_t put = m_lc ? m_lc->putRun(m_runPackets, next) : 0;
        for (std::size_t end = next + put; next < end; ++next) stored(*m_runFrames[next]);
        if (next < m_runPackets.size()) {
            const std::shared_ptr<CD11Frame>& frame = *m_runFrames[next];
            if (putPacket(m_runPackets[next], frame)) stored(frame);
            ++next;
        }
    }
}

void CD11RReceiver::finishStoreStage() {
    if (!m_storeThread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_storeMutex);
        m_storeEnd = true;
    }
    m_storeWake.notify_one();
    m_storeThread.join();
    m_storedFrames.clear();
}

// One turn of the frame loop; false when the loop is to end.
bool CD11RReceiver::readAndHandleFrame() {
    if (tracing()) logger()->extremelyVerbose("Waiting to receive CD11 Frame");
    try {
        std::shared_ptr<CD11Frame> frame = getReceiverSocket()->recvCD11Frame();
        m_lastFrameTime.store(clock_now(), std::memory_order_relaxed);
        if (tracing()) logger()->extremelyVerbose("Received CD11 Frame of type " + frame->frameTypeString(true));
        dumpFrame(frame, "Received CD11Frame");
        handleFrame(frame);
        return !m_connectionLost;
    } catch (const Cd11TimeoutException& e) {
        logger()->extremelyVerbose(e.what());
        return true;
    } catch (const Cd11ChecksumException& e) {
        m_lastFrameTime.store(clock_now(), std::memory_order_relaxed);
        logger()->extremelyVerbose(e.what());
        return true;
    } catch (const Cd11AuthSignatureException& e) {
        complain("signature not verified",
                 "Refused a frame from station '" + m_stationName +
                     "' whose signature could not be verified, shutting down connection thread: " + e.what());
        return false;
    } catch (const Cd11EOFException&) {
        // A station that gave its place up is sent the closing Alert (shutdown).
        if (m_told.load()) return false;
        logger()->verbose("Received EOF on CD11 connection, shutting down connection thread");
    } catch (const Cd11SocketErrorException& e) {
        complainAtDoor("socket error reading frames", subject(),
                       std::string("Socket error reading CD11Frame, shutting down connection thread: ") + e.what());
    } catch (const QelException& e) {
        logger()->msglog_complain(std::string("Error putting packet on lumo, shutting down connection thread: ") +
                                  e.what());
        return false;
    } catch (...) {
        logger()->msglog_complain("Generic exception putting packet on lumo, shutting down connection thread: ");
        return false;
    }
    m_connectionLost = true;
    return false;
}

void CD11RReceiver::handleFrame(const std::shared_ptr<CD11Frame>& frame) {
    CD11FrameType type = frame->header()->frameType();
    if (type == CD11FrameType::Data) {
        queueForStore(frame);
        return;
    }
    const std::string name = frame->frameTypeString(true);
    switch (type) {
    case CD11FrameType::OptionRequest: answerOptionRequest(frame); break;
    case CD11FrameType::Alert: {
        CD11AlertPayload* alert = frame->alertPayload();
        logger()->verbose("Received 'Alert' frame, shutting down connection thread. Alert frame message is '" +
                          (alert ? alert->message() : std::string()) + "'");
        m_connectionLost = true;
        break;
    }
    case CD11FrameType::AckNack:
        if (std::optional<std::string> line = s_complaints.admit(
                name, "Received frame of type " + name + "; not yet supported, ignoring and continuing", subject()))
            logger()->SCAFFOLD(*line);
        break;
    case CD11FrameType::ConnRequest:
    case CD11FrameType::ConnResponse:
        complain(name, "Received frame of type " + name + "; doesn't make sense in context, ignoring and continuing");
        break;
    case CD11FrameType::OptionResponse:
    case CD11FrameType::CommandRequest:
    case CD11FrameType::CommandResponse:
    case CD11FrameType::CD1Encapsulation:
        complain(name, "Received frame of type " + name + ", which this version of " +
                           TvtCnf->getString("program_name") + " does not support -- ignoring and continuing");
        break;
    default:
        // One kind for every unknown type number: a kind per number would let a station write
        // a line for each.
        complain("frame of unexpected type",
                 "Received frame of unexpected type " + name + "; ignoring and attempting to continue");
        break;
    }
}

// A Data frame is tracked once its packet is in the lumo, so that a frame whose put failed
// is requested again; a frame that can never be stored is tracked with a complaint.
void CD11RReceiver::handleData(const std::shared_ptr<CD11Frame>& frame) {
    TvtStateMgr* state = TvtCnf->omstate();
    // Not stored while its new set is on no disk: asked for again once it is. A file that
    // holds the set since the wait ended lets it be stored after all.
    if (!state->awaitRecorded(state->prepareToStore(m_stationName, *frame, m_knownSets)) &&
        state->awaitsRecord(m_stationName, *frame))
        return;
    std::shared_ptr<QelLumoPacket> packet = packetOf(frame);
    if (packet && putPacket(packet, frame)) stored(frame);
}

// Before frames are stored (or given up): the new frame sets they open are made durable,
// all with one sync (a single frame's in handleData). The frames of sets known made and
// recorded go by without the state mutex. False when some are not on disk.
bool CD11RReceiver::prepareToStore(const std::deque<std::shared_ptr<CD11Frame>>& frames) {
    TvtStateMgr* state = TvtCnf->omstate();
    uint64_t ticket = 0;
    for (const std::shared_ptr<CD11Frame>& frame : frames)
        ticket = std::max(ticket, state->prepareToStore(m_stationName, *frame, m_knownSets));
    return state->awaitRecorded(ticket);
}

// A Data frame whose packet is in the lumo: no longer a put failure, and tracked.
void CD11RReceiver::stored(const std::shared_ptr<CD11Frame>& frame) {
    if (!m_putFailures.empty()) m_putFailures.erase(frame->header()->sequenceNumber());
    if (tracing()) logger()->extremelyVerbose("Successfully put lumo packet on lumo");
    track(frame);
}

// The lumo packet of a Data frame; null when the frame is given up because its packet is
// larger than the lumo takes. A frame that cannot be made a packet is given up and the
// reason thrown.
std::shared_ptr<QelLumoPacket> CD11RReceiver::packetOf(const std::shared_ptr<CD11Frame>& frame) {
    CD11DataPayload* data = frame->dataPayload();
    if (data == nullptr) throw Cd11Exception("Data frame without a Data payload");
    const std::string network = TvtCnf->getNetworkForStation(m_stationName);
    std::shared_ptr<QelLumoPacket> packet;
    try {
        packet = data->lumoPacket(network, m_stationName);
    } catch (const Cd11Exception& e) {
        giveUpOnFrame(frame, e.what());
        throw;
    }
    if (tracing()) logger()->extremelyVerbose("Converted CD11 Data Frame to lumo packet: " + packet->describe());
    const long largestPacket = lumo_max_data_bytes();
    if (packet->getNbytes() > largestPacket) {
        giveUpOnFrame(frame, "its lumo packet of " + std::to_string(packet->getNbytes()) +
                                 " bytes is larger than the largest lumo packet of " + std::to_string(largestPacket) +
                                 " bytes");
        return nullptr;
    }
    return packet;
}

// Puts the packet; true when it is in the lumo. A lumo that ended under the connection
// (removed or made anew) is reopened for the next frames (reopenWriteConnection); a frame
// that the lumo refuses kPutAttemptsBeforeGivingUp times is given up. Failures are told
// through the connection's complaint limiter: a lumo missing for a while refuses every frame.
bool CD11RReceiver::putPacket(const std::shared_ptr<QelLumoPacket>& packet, const std::shared_ptr<CD11Frame>& frame) {
    int64_t sequence = frame->header()->sequenceNumber();
    try {
        if (!m_lc) throw QelEOFException("no write connection to the data lumo is open");
        m_lc->put(packet);
        return true;
    } catch (const QelEOFException& e) {
        complain("lumo ended", std::string("Failed to put packet on lumo, attempting to continue: ") + e.what());
        reopenWriteConnection();
    } catch (const QelException& e) {
        complain("put failed", std::string("Failed to put packet on lumo, attempting to continue: ") + e.what());
        if (m_putFailures.size() >= kMaxRememberedPutFailures) m_putFailures.clear();
        if (++m_putFailures[sequence] >= kPutAttemptsBeforeGivingUp) {
            m_putFailures.erase(sequence);
            giveUpOnFrame(frame,
                          "the lumo refused it " + std::to_string(kPutAttemptsBeforeGivingUp) + " times: " + e.what());
        }
    } catch (...) {
        complain("put failed", "Generic exception to put packet on lumo, attempting to continue");
    }
    return false;
}

// A lumo that ended under the connection is opened again at its path at once. While that
// fails (the lumo is missing), it is tried again at most every kReopenEverySec: the frames
// refused meanwhile are not tracked, so they are asked for again.
void CD11RReceiver::reopenWriteConnection() {
    const double now = clock_now();
    if (m_reopenFailing && now - m_lastReopenAttempt < kReopenEverySec) return;
    m_lastReopenAttempt = now;
    try {
        m_lc = openWriteConnection();
    } catch (const std::exception& reopen) {
        m_reopenFailing = true;
        complain("lumo reopen failed",
                 std::string("Failed to reopen the write connection to the data lumo: ") + reopen.what());
        return;
    }
    if (m_reopenFailing) logger()->notify("Reopened the write connection to the data lumo");
    m_reopenFailing = false;
}

void CD11RReceiver::giveUpOnFrame(const std::shared_ptr<CD11Frame>& frame, const std::string& why) {
    complain("never stored", "Data frame " + std::to_string(frame->header()->sequenceNumber()) + " of frame set '" +
                                 frame->frameSetName() + "' from station '" + m_stationName +
                                 "' can never be stored (" + why + "); it is not requested again");
    track(frame);
}

// Only a Data frame of this connection that is stored (or given up) fills a gap, and only
// in this station's own gap set of its frame set.
void CD11RReceiver::track(const std::shared_ptr<CD11Frame>& frame) {
    std::string refusal;
    TvtStateMgr* state = TvtCnf->omstate();
    TvtStateMgr::Track result = state->trackData(m_stationName, frame, &refusal);
    // The connection's first frame stored: the station hears soon what the receiver holds,
    // without waiting for the next regular turn.
    if (result == TvtStateMgr::Track::Tracked && !m_askedForAckNack.load(std::memory_order_relaxed) &&
        !m_askedForAckNack.exchange(true))
        state->acknowledgeSoon(sharedReceiverSocket(), m_stationName);
    if (result == TvtStateMgr::Track::Tracked || result == TvtStateMgr::Track::NotTracked) return;
    const std::string what = "Data frame " + std::to_string(frame->header()->sequenceNumber()) + " of frame set '" +
                             frame->frameSetName() + "' from station '" + m_stationName + "'";
    switch (result) {
    case TvtStateMgr::Track::StationFull:
    case TvtStateMgr::Track::TableFull:
        complain("frame set beyond the bound", what + " not tracked: " + refusal);
        break;
    case TvtStateMgr::Track::GapsRefused:
        complain("missing range beyond the bound", what + " tracked, but " + refusal);
        break;
    case TvtStateMgr::Track::Tracked:
    case TvtStateMgr::Track::NotTracked: break;
    }
}

void CD11RReceiver::answerOptionRequest(const std::shared_ptr<CD11Frame>& frame) {
    try {
        auto response = std::make_shared<CD11Frame>(CD11FrameType::OptionResponse, frame->orqPayload());
        dumpFrame(response, "Made CD11Frame");
        logger()->veryVerbose("Sending CD11 OptionResponse frame");
        getReceiverSocket()->sendCD11Frame(response);
        logger()->veryVerbose("Sent CD11 OptionResponse frame");
    } catch (const Cd11Exception& e) {
        complain("OptionResponse",
                 std::string("Caught CD11 Exception attempting to make 'OptionResponse' CD11Frame") + e.what());
    } catch (const QelException& e) {
        complain("OptionResponse",
                 std::string("Failed to send OptionResponse Frame, ") + "attempting to continue: " + e.what());
    } catch (...) {
        complain("OptionResponse",
                 std::string("Generic exception attempting to make and send 'OptionResponse' Frame, ") +
                     "attempting to continue");
    }
}

// Complaints of one kind repeat once per frame of a misbehaving station, or once per
// connection of a peer that opens many: the first is logged, the rest are counted and told
// now and then (tellComplaintCounts), when the connection ends (at most once a while per
// kind, however many connections end) and at the end.
void CD11RReceiver::complain(const std::string& kind, const std::string& text) {
    if (std::optional<std::string> line = s_complaints.admit(kind, text, subject())) {
        logger()->msglog_complain(*line);
        return;
    }
    std::lock_guard<std::mutex> lock(m_keptBackMutex);
    if (m_keptBack.size() < ComplaintLimiter::kMaxKinds &&
        std::find(m_keptBack.begin(), m_keptBack.end(), kind) == m_keptBack.end())
        m_keptBack.push_back(kind);
}

void CD11RReceiver::complainAtDoor(const std::string& kind, const std::string& subject, const std::string& text) {
    if (std::optional<std::string> line = s_complaints.admit(kind, text, subject)) logger()->msglog_complain(*line);
}

// Whom a complaint concerns, as a count line names it: the station once its ConnRequest
// named one, else the address of the connection.
std::string CD11RReceiver::subject() const {
    if (!m_stationName.empty()) return stationSubject(m_stationName);
    return "address " + m_doorEndpoint.substr(0, m_doorEndpoint.rfind(':'));
}

std::string CD11RReceiver::stationSubject(const std::string& station) { return "station '" + station + "'"; }

// The signing client complains in the thread that verifies a frame: a receiver thread,
// whose connection is the complaint's subject.
void CD11RReceiver::complainOfSigning(const char* kind, const char* text, void* /*arg*/) {
    const std::string k = kind != nullptr ? kind : "";
    const std::string t = text != nullptr ? text : "";
    if (t_receiver != nullptr) t_receiver->complain(k, t);
    else complainAtDoor(k, std::string(), t);
}

void CD11RReceiver::tellComplaintCounts(bool dueOnly) {
    for (const std::string& line : dueOnly ? s_complaints.dueSummary() : s_complaints.summary())
        logger()->msglog_complain(line);
}

void CD11RReceiver::shutdown() {
    {
        std::lock_guard<std::mutex> lock(m_keptBackMutex);
        for (const std::string& kind : m_keptBack)
            if (std::optional<std::string> line = s_complaints.tellEarly(kind)) logger()->msglog_complain(*line);
    }
    if (stopRequested()) logger()->verbose("Received stop request, shutting down connection thread");
    CD11ConnectedSocket* data = getReceiverSocket();
    if (data != nullptr && !m_connectionLost && !data->isBroken()) sendShutdownAlert();
    // The data port goes back to the pool only once neither its listener nor its connection
    // is open here any more, so that the next station it is given to finds it free.
    m_assignedListener.reset();
    releaseDataConnection();
    TvtCnf->removeReceiver(this);
    delete m_wkpClient;
    m_wkpClient = nullptr;
    if (m_lc) {
        try {
            m_lc->close();
        } catch (const std::exception& e) {
            logger()->msglog_complain(std::string("Failed to close the write connection to the data lumo: ") +
                                      e.what());
        }
    }
    logger()->verbose("Thread finished");
}

// Once the connection is taken out under the table's mutex, nobody takes it any more; an
// acknowledgement turn that took it before may still be sending, so the connection is shut
// down to end that send now and is deleted by whichever of the two lets it go last.
void CD11RReceiver::releaseDataConnection() {
    std::shared_ptr<CD11ConnectedSocket> data;
    {
        std::lock_guard<std::mutex> lock(TvtCnf->receiversMutex());
        data = std::move(m_dataConnection);
        m_dataConnection.reset();
        m_cd11ReceiverSocket.store(nullptr);
    }
    if (data && data.use_count() > 1) data->shutdownConnection();
}

void CD11RReceiver::sendShutdownAlert() {
    try {
        logger()->veryVerbose("Constructing CD11 Alert packet");
        auto alert = std::make_shared<CD11Frame>(CD11FrameType::Alert, std::string(kShutdownAlert));
        dumpFrame(alert, "Made CD11Frame");
        logger()->veryVerbose("Sending CD11 Alert packet");
        // A station that takes nothing must not hold up the end of the connection, nor
        // (with a tighter bound) the program's stop.
        double bound = TvtCnf->getDouble("internal_timeout_sec");
        if (stopRequested() && !(bound <= kStopAlertBoundSec)) bound = kStopAlertBoundSec;
        getReceiverSocket()->sendCD11Frame(alert, bound);
        logger()->verbose("Sent CD11 Alert packet");
    } catch (const Cd11Exception& e) {
        logger()->msglog_complain(
            std::string("Caught CD11 Exception attempting to make and send 'Alert' CD11Frame during shutdown: ") +
            e.what());
    } catch (...) {
        logger()->msglog_complain(
            "Caught Generic exception attempting to make and send 'Alert' CD11Frame during shutdown");
    }
}
