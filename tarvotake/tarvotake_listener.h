// The receiver's front door: listens on the well-known port, admits each connection while
// fewer than max_connections receivers run (and fewer than max_connections_per_address
// from the connection's address), and starts one receiver thread per admitted
// connection.
#pragma once

#include <memory>
#include <string>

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
    bool addressFull(const CD11ConnectedSocket& connection);
    void refuseFromAddress(CD11ConnectedSocket* connection);
    // Refusals are complained about once per kind, then counted (a flood of connections
    // must not flood the log).
    void complain(const std::string& kind, const std::string& text);

    std::shared_ptr<QelLumoTag> m_lt;
    ComplaintLimiter m_complaints;
};
