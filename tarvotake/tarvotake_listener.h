// The receiver's front door: listens on the well-known port, admits each connection while a
// station place could be had (fewer than max_connections stations are served, and fewer than
// max_connections_per_address from the connection's address, or an idle station would give
// its place up) and the connection can wait for its ConnRequest (its address has fewer than
// max_connections_per_address waiting; a full pool makes room by closing the connection that
// has waited longest), and starts one receiver thread per admitted connection; the receiver
// takes a station place once its ConnRequest came (TvtConfig::admitStation). Receiver threads that
// have ended are joined at the next accept turn, and the rest when the listener ends, so
// that a long-running receiver keeps no thread of a connection that is gone.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keld/complaint_limiter.h"

class CD11ConnectedSocket;
class CD11ListenerSocket;
class QelLumoTag;

class CD11RListener {
public:
    CD11RListener();
    ~CD11RListener();

    CD11RListener(const CD11RListener&) = delete;
    CD11RListener& operator=(const CD11RListener&) = delete;

    // The body of the "listener" thread; returns after a stop request. Ends the program
    // (fatal message, status 1) when the data lumo cannot be resolved or the well-known
    // port cannot be listened on.
    void run();
    // The data lumo's tag, resolved when the thread starts (before any receiver exists);
    // null before.
    std::shared_ptr<QelLumoTag> lumoTag() const { return m_lt; }

private:
    std::unique_ptr<CD11ListenerSocket> openWellKnownPort(unsigned short port);
    void acceptTurn(CD11ListenerSocket& listener);
    void admit(CD11ConnectedSocket* connection);
    void refuse(CD11ConnectedSocket* connection);
    void refuseFromAddress(CD11ConnectedSocket* connection);
    // Connections that have not sent their ConnRequest wait in a pool of their own
    // (TvtConfig::waitingPool places, max_connections_per_address from one address). True
    // when the connection cannot wait; makes room when the pool is full in all.
    bool waitingFull(const CD11ConnectedSocket& connection);
    void refuseWaiting(CD11ConnectedSocket* connection);
    // Refusals are complained about once per kind and subject, then counted (a flood of
    // connections must not flood the log).
    void complain(const std::string& kind, const std::string& subject, const std::string& text);
    static std::string addressOf(const CD11ConnectedSocket& connection);
    // Logs the counts kept back, the listener's and the receivers': those that are due at
    // every accept turn, all of them at the end.
    void tellComplaintCounts(bool dueOnly);
    // Joins the receiver threads that have ended (all of them with `all`, waiting for each).
    void joinReceivers(bool all);

    // A receiver thread started by the listener; `ended` is set as the thread's last step.
    struct ReceiverThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    std::shared_ptr<QelLumoTag> m_lt;
    std::vector<ReceiverThread> m_receiverThreads;  // used by the listener thread alone
    ComplaintLimiter m_complaints;
};
