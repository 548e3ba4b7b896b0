/*
 * Runs the listener thread: it retrieves the data lumo tag, opens the well-known port (ending the
 * program on failure), then runs one accept turn after another until a stop is requested. Each
 * turn joins the receiver threads that have ended and logs any complaint summaries that are due,
 * then sorts the accepted connection. It is closed when station places are full in all or for its
 * address, or when the waiting pool has no room; otherwise it gets a CD11RReceiver on a thread of
 * its own. Complaints pass through m_complaints, which may hold a line back and report counts
 * later in summaries.
 */
#include "tarvotake_listener.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "cd11_socket.h"
#include "keld/process.h"
#include "qel/exception.h"
#include "qel/logmgr.h"
#include "qel/lumo.h"
#include "qel/signalmgr.h"
#include "tarvotake_config.h"
#include "tarvotake_receiver.h"

namespace {

// The pause after a failed accept, so that a persistent failure does not spin.
constexpr double kErrorBackoffSec = 0.1;
constexpr const char* kLumoTag = "datalumo";

using tvt::logger;

}  // namespace

CD11RListener::CD11RListener() = default;

CD11RListener::~CD11RListener() = default;

// After the loop, the listening socket is closed before every receiver thread is joined, so no
// connection arrives during shutdown; then the final full summaries are logged.
void CD11RListener::run() {
    auto port = static_cast<unsigned short>(TvtCnf->getInt("listener_port"));
    QelSignalMgr::blockSignals();
    ignore_broken_pipe();
    TvtCnf->nameThread("listener");
    logger()->verbose("Thread starting");

    // Failure to get the lumo tag ends the program before any port is opened.
    try {
        m_lt = QelLumoTag::getQelLumoTag(kLumoTag, "", false);
    } catch (const QelException& e) {
        logger()->msglog_die(std::string("Failed to retrieve data lumo: ") + e.what());
    } catch (...) {
        logger()->msglog_die("Generic exception attempting to retrieve data lumo");
    }

    std::unique_ptr<CD11ListenerSocket> listener = openWellKnownPort(port);
    while (!tarvo::stopRequested()) acceptTurn(*listener);
    listener->closeSocket();
    joinReceivers(true);
    tellComplaintCounts(false);
    logger()->verbose("Thread finished");
}

// A well-known port that cannot be listened on ends the program: a receiver that accepts
// nothing must not pass for a running one.
std::unique_ptr<CD11ListenerSocket> CD11RListener::openWellKnownPort(unsigned short port) {
    try {
        // The backlog comes from socket_backlog.
        auto listener = std::make_unique<CD11ListenerSocket>(0, port, TvtCnf->getInt("socket_backlog"));
        logger()->verbose("Listening for connection requests on well-known port '" + listener->getLocalEndpoint() +
                          "'");
        return listener;
    } catch (const Cd11SocketErrorException& e) {
        logger()->msglog_die(std::string("Error on master data-consumer socket, shutting down: ") + e.what());
    } catch (...) {
        logger()->msglog_die("Generic exception on master data-consumer socket, shutting down");
    }
}

// accept_timeout waits at most internal_timeout_sec, so the stop request is checked at least that
// often. The waiting-pool test runs only after placeFor, because it may evict a waiting
// connection. An exception thrown by admit is caught below as an accept failure.
void CD11RListener::acceptTurn(CD11ListenerSocket& listener) {
    joinReceivers(false);
    tellComplaintCounts(true);
    logger()->extremelyVerbose("Waiting for a connection on well-known port");
    try {
        CD11ConnectedSocket* connection = listener.accept_timeout(TvtCnf->getDouble("internal_timeout_sec"));
        logger()->verbose("Accepted connection on well-known port from '" + connection->getPeerEndpoint() + "'");
        TvtConfig::Admission place = TvtCnf->placeFor(connection->getPeerIP());
        if (place == TvtConfig::Admission::Full) refuse(connection);
        else if (place == TvtConfig::Admission::AddressFull) refuseFromAddress(connection);
        else if (waitingFull(*connection)) refuseWaiting(connection);
        else admit(connection);
    } catch (const Cd11TimeoutException&) {
        logger()->extremelyVerbose("Timeout waiting for connection on well-known port, continuing");
    } catch (const Cd11SocketErrorException& e) {
        // A flood of connections can make accepting fail (out of descriptors) for a while.
        complain(
            "accept failed", std::string(),
            std::string("Socket error waiting for connection on well-known port, attempting to continue: ") + e.what());
        // A short pause that waitForStop can cut short when a stop arrives.
        QelSignalMgr::waitForStop(kErrorBackoffSec);
    } catch (...) {
        complain("accept failed", std::string(),
                 "Generic exception waiting for connection on well-known port, attempting to continue");
        QelSignalMgr::waitForStop(kErrorBackoffSec);
    }
}

// Enters the receiver before its thread exists, so that the next admission test counts it.
// A receiver whose thread cannot start leaves the table at once.
void CD11RListener::admit(CD11ConnectedSocket* connection) {
    logger()->veryVerbose("Starting new receiver thread for accepted connection");
    // Entered in the receivers table before its thread exists, so the next admission test counts
    // it.
    CD11RReceiver* receiver = TvtCnf->newReceiver(connection);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
    try {
        // Reserving first means the push_back after the thread starts cannot throw; a joinable
        // std::thread destroyed during unwinding would call std::terminate.
        m_receiverThreads.reserve(m_receiverThreads.size() + 1);
        thread = std::thread([receiver, ended] {
            receiver->run();
            delete receiver;
            // Set after the receiver is deleted, with release ordering matched by the acquire load
            // in joinReceivers, so a joined thread has finished with its receiver.
            ended->store(true, std::memory_order_release);
        });
    } catch (...) {
        // Thread creation failed: the receiver is discarded and deleted here, and the rethrow
        // reaches acceptTurn's catch-all.
        receiver->discard();
        delete receiver;
        throw;
    }
    m_receiverThreads.push_back({std::move(thread), std::move(ended)});
}

// With `all` false, only threads flagged as ended are joined, so a turn never blocks on a running
// receiver; with `all` true, every thread is joined.
void CD11RListener::joinReceivers(bool all) {
    auto finished = [all](ReceiverThread& receiver) {
        if (!all && !receiver.ended->load(std::memory_order_acquire)) return false;
        if (receiver.thread.joinable()) receiver.thread.join();
        return true;
    };
    m_receiverThreads.erase(std::remove_if(m_receiverThreads.begin(), m_receiverThreads.end(), finished),
                            m_receiverThreads.end());
}

// From one address no more than max_connections_per_address (when above 0) connections
// wait; when the pool is full in all, the connection that has waited longest gives its
// place up to the new one, so that sockets that stay silent cannot keep stations out.
bool CD11RListener::waitingFull(const CD11ConnectedSocket& connection) {
    // The per-address limit is tested first and evicts nobody; only a total-pool shortage can
    // evict the longest waiter.
    long perAddress = TvtCnf->getInt("max_connections_per_address");
    if (perAddress > 0 && TvtCnf->numWaitingFrom(connection.getPeerIP()) >= perAddress) return true;
    std::string evicted;
    if (!TvtCnf->makeWaitingRoom(evicted)) return true;
    if (!evicted.empty())
        complain("waiting pool full", std::string(),
                 "Closing the connection from " + evicted +
                     ", which has waited longest for its ConnRequest, to make room for the new "
                     "connection from '" +
                     connection.getPeerEndpoint() + "': " + std::to_string(TvtCnf->waitingPool()) +
                     " connections without a ConnRequest wait at most.");
    return false;
}

void CD11RListener::refuseWaiting(CD11ConnectedSocket* connection) {
    complain("waiting", addressOf(*connection),
             "Immediately closing new connection from '" + connection->getPeerEndpoint() +
                 "', too many connections (from its address or in all) have not sent their ConnRequest "
                 "yet.");
    delete connection;
}

void CD11RListener::refuseFromAddress(CD11ConnectedSocket* connection) {
    complain("per-address", addressOf(*connection),
             "Immediately closing new connection from '" + connection->getPeerEndpoint() +
                 "', its address already has " + std::to_string(TvtCnf->getInt("max_connections_per_address")) +
                 " connection(s), the most allowed per address (max_connections_per_address).");
    delete connection;
}

// The subject of a refusal: the address of the connection, so that one address refused
// again and again hides no other's refusal.
std::string CD11RListener::addressOf(const CD11ConnectedSocket& connection) {
    const std::string endpoint = connection.getPeerEndpoint();
    return "address " + endpoint.substr(0, endpoint.rfind(':'));
}

void CD11RListener::complain(const std::string& kind, const std::string& subject, const std::string& text) {
    if (std::optional<std::string> line = m_complaints.admit(kind, text, subject)) logger()->msglog_complain(*line);
}

// The listener and the receivers' class-wide counts are both reported: during turns only the due
// summaries, and at shutdown everything still outstanding.
void CD11RListener::tellComplaintCounts(bool dueOnly) {
    for (const std::string& line : dueOnly ? m_complaints.dueSummary() : m_complaints.summary())
        logger()->msglog_complain(line);
    CD11RReceiver::tellComplaintCounts(dueOnly);
}

void CD11RListener::refuse(CD11ConnectedSocket* connection) {
    complain("full", addressOf(*connection),
             "Immediately closing new connection from '" + connection->getPeerEndpoint() +
                 "', tarvotake already has a connection and currently supports only " +
                 std::to_string(TvtCnf->getInt("max_connections")) + " connection(s) at a time.");
    delete connection;
}
