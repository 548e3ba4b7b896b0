// The receiver's front door: listens on the well-known port, admits each connection while
// fewer than max_connections receivers run, and starts one receiver thread per admitted
// connection.
#pragma once

#include <memory>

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

    std::shared_ptr<QelLumoTag> m_lt;
};
