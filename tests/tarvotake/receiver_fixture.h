// A tarvotake process under test with its lumo, parameter file and state file, and the
// cd11peer runs against it.
#pragma once

#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace harness {

struct ReceiverOptions {
    int maxConnections = 4;
    bool ignoreVerify = false;
    bool stateFile = false;
    // The lines of the "networks" table.
    std::string networks = "BOSA IM\n";
    // Further parameter-file lines.
    std::string extraPf;
    // Options of `lumo create`.
    std::vector<std::string> lumoOptions;
    // The receiver's limit of open descriptors (0: the test's own).
    int fileLimit = 0;
    // The receiver ignores SIGXFSZ, so that a file-size limit lowered while it runs makes its
    // writes fail instead of ending it (a full file system; see limitFileSize).
    bool ignoreFileSizeSignal = false;
};

class Receiver {
public:
    explicit Receiver(ReceiverOptions options = {});
    ~Receiver();

    // Starts tarvotake and waits until it listens; false (with the log in the failure
    // message of the caller) when it ended instead.
    bool start();
    // Sends the signal and waits for the exit status (-1 on a hang).
    int stop(int signo);
    void kill9();
    // The receiver's process id (after start).
    pid_t pid() const { return m_process->pid(); }
    // Lowers the running receiver's file-size limit to 0: every write of a regular file fails
    // (EFBIG), as on a full file system, while the lumo, mapped, still takes packets. Its log
    // lines are lost meanwhile. unlimitFileSize restores the limit. False on failure.
    bool limitFileSize();
    bool unlimitFileSize();
    std::string log() const;
    bool logHas(const std::string& text) const { return contains(log(), text); }
    // Waits until the log holds the text.
    bool awaitLog(const std::string& text, double limitSec = kHangLimitSec) const;

    // cd11peer send to this receiver, run to its end.
    RunResult send(const std::string& station, const std::vector<std::string>& args) const;
    // cd11peer send started in the background; its output lands in the receiver's folder.
    std::unique_ptr<Process> startSend(const std::string& station, const std::vector<std::string>& args) const;

    const TempDir& dir() const { return m_dir; }
    std::string lumo() const { return m_dir.file("lumo"); }
    std::string stateFile() const { return m_dir.file("state"); }
    std::string pfFile() const { return m_dir.file("tarvotake.pf"); }
    int port() const { return m_port; }

private:
    std::vector<std::string> peerArgs(const std::string& station, const std::vector<std::string>& args) const;

    ReceiverOptions m_options;
    TempDir m_dir;
    int m_port = 0;
    int m_starts = 0;
    rlim_t m_fileSizeLimit = RLIM_INFINITY;
    std::unique_ptr<Process> m_process;
};

}  // namespace harness
