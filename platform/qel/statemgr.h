// Base of a program's state manager: owns the state-file path and the state mutex.
#pragma once

#include <mutex>
#include <string>

class QelStateMgr {
public:
    explicit QelStateMgr(const std::string& statefile);
    virtual ~QelStateMgr();

    virtual void run() = 0;
    // Each returns 0 on success, negative on failure (after complaining).
    virtual int read_state() = 0;
    virtual int write_state() = 0;

    // Appends text to the descriptor's buffered output (fdbuf_*). Returns 0, negative on failure.
    static int fdwrite_state(int fd, const std::string& text);

    const std::string& statefile() const { return m_statefile; }

protected:
    std::string m_statefile;
    // Guards the program's state that the derived manager keeps (tarvotake: its gap sets).
    std::mutex m_stateMutex;
};
