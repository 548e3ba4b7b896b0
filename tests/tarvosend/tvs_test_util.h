// Pieces shared by the transmitter's process tests and its benchmark: temporary folders,
// child processes, free ports, lumo contents and a scripted CD-1.1 data consumer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cd11_gapset.h"
#include "process_harness.h"

class CD11ConnectedSocket;
class CD11Frame;
class CD11ListenerSocket;

namespace tvstest {

// A temporary folder, removed with its contents at the end of the scope.
class TempDir : public testharness::TempDir {
public:
    TempDir() : testharness::TempDir("tarvosend-test-") {}
    std::string sub(const std::string& name) const { return file(name); }
};

// The file's bytes; empty when it cannot be read.
using testharness::readFile;
// Writes the text; throws std::runtime_error when the file cannot be written.
using testharness::writeFile;

// A child process whose standard output and error go to a log file (appended to). The
// destructor kills (SIGKILL) and reaps a child that still runs.
class Process {
public:
    // Throws std::runtime_error when the program cannot be started.
    Process(const std::vector<std::string>& argv, const std::string& logPath);

    pid_t pid() const { return m_process.pid(); }
    void signal(int signo) { m_process.signal(signo); }
    // The exit status (128 + the signal for a killed child) once it ended within the limit;
    // -1 when it still runs after limitSeconds (it is left running).
    int wait(double limitSeconds) { return m_process.wait(limitSeconds).value_or(-1); }
    std::string log() const { return readFile(m_logPath); }

private:
    std::string m_logPath;
    testharness::Process m_process;
};

// Runs a program to its end (killed after limitSeconds); returns its status and sets out to
// its output (standard output and error together).
int runToEnd(const std::vector<std::string>& argv, const std::string& logPath, std::string& out,
             double limitSeconds = 60);

// Polls cond every few milliseconds until it holds or limitSeconds pass; returns its last value.
using testharness::waitUntil;

// A port on the loopback address that nothing listens on, with the count - 1 ports above
// it free as well, reserved for the rest of the test (testharness::freePorts).
unsigned short freePorts(int count = 1);

// A loopback listener whose backlog is full: a connect to it gets no answer.
class FullBacklog {
public:
    // Throws std::runtime_error when the listener cannot be made.
    FullBacklog();
    ~FullBacklog();
    FullBacklog(const FullBacklog&) = delete;
    FullBacklog& operator=(const FullBacklog&) = delete;
    unsigned short port() const { return m_port; }

private:
    int m_listener = -1;
    unsigned short m_port = 0;
    std::vector<int> m_fillers;
};

// One packet read from a lumo.
struct LumoPacket {
    int id;
    std::string srcname;
    double time;
    std::vector<char> bytes;
};
// Every packet of the lumo in id order (read by a fresh reader of this process).
std::vector<LumoPacket> readLumo(const std::string& path);
// The CD-1.1 data-frame body inside a CD11 packet; empty when the packet holds none.
std::vector<char> bodyOf(const LumoPacket& packet);
// The sequence number of a packet time (10-second frames).
int64_t sequenceOf(double time);

// A CD-1.1 data consumer in a thread of this process: it accepts a transmitter on a
// well-known port, assigns it a data port on the loopback address, answers its
// OptionRequest and records every Data frame and Alert; after a connection ends it accepts
// the next one. The test sends AckNacks with the gaps it chooses.
class FakeConsumer {
public:
    // Test: a small receive window on the data connections, so that a paused consumer
    // stalls the transmitter after a few frames, and every Data frame's body kept.
    // Measure: the system's default window (as plain loopback TCP has) and only the size of
    // each body kept, so that storing the bodies does not slow the reading down.
    enum class Mode { Test, Measure };
    // Listens on a free loopback port.
    explicit FakeConsumer(Mode mode = Mode::Test);
    ~FakeConsumer();
    FakeConsumer(const FakeConsumer&) = delete;
    FakeConsumer& operator=(const FakeConsumer&) = delete;

    unsigned short port() const { return m_port; }

    struct Received {
        int connection;  // counted from 1
        int64_t sequence;
        std::vector<char> body;  // empty in Mode::Measure
        std::size_t bodyBytes;
        std::chrono::steady_clock::time_point arrived;  // when the frame had been read
    };
    std::vector<Received> data() const;
    size_t dataCount() const;
    std::vector<std::string> alerts() const;
    // Data connections made so far, and whether one is open now.
    int connections() const;
    bool connected() const;

    // Sends an AckNack with the ranges (in this order) on the open data connection; false
    // when none is open or the send failed. Its set begins at the lowest number received or
    // at the first range, whichever is lower, and ends at the end of the last range.
    bool sendAckNack(const std::vector<gap>& ranges, const std::string& frameSet = "TARVOSND:0");
    // Sends an AckNack without gaps that acknowledges lowest..highest; false when no data
    // connection is open or the send failed.
    bool acknowledge(int64_t lowest, int64_t highest, const std::string& frameSet = "TARVOSND:0");
    // Ends the open data connection at once, as a consumer killed would (false: none open).
    bool dropConnection();
    // Sends an Alert with the text on the open data connection; false when none is open or
    // the send failed.
    bool sendAlert(const std::string& text);
    // Sends a frame whose header names the type number (an Alert's payload under it) on the
    // open data connection; false when none is open or the send failed.
    bool sendFrameOfType(int type);
    // From now on the consumer acknowledges every Data frame it keeps at once: an AckNack of
    // every number it has received on any connection, with the gaps among them.
    void acknowledgeEveryFrame();
    // The consumer ends the connection at once whenever a Data frame of the number arrives,
    // without keeping it.
    void closeOn(int64_t sequence);
    // The consumer ends each of its first `connections` connections at once after it kept
    // the number of Data frames on it.
    void closeAfter(int frames, int connections);
    // While paused the consumer reads nothing, so that the transmitter's sends stall once
    // the small receive window of the data connections and its own buffers are full. It
    // goes on with the bytes left in the connection when resumed.
    void pauseReading(bool paused);

private:
    void serve();
    std::unique_ptr<CD11ConnectedSocket> handshake(CD11ListenerSocket& wellKnown);
    void receive(CD11ConnectedSocket& connection, int number);
    bool sendOnCurrent(const std::shared_ptr<CD11Frame>& frame);

    std::unique_ptr<CD11ListenerSocket> m_wellKnown;
    unsigned short m_port = 0;
    Mode m_mode;
    mutable std::mutex m_mutex;
    std::vector<Received> m_data;
    std::vector<std::string> m_alerts;
    int m_connections = 0;
    CD11ConnectedSocket* m_current = nullptr;  // guarded by m_mutex while shared
    bool m_stop = false;
    bool m_paused = false;
    bool m_acknowledgeEvery = false;
    std::optional<int64_t> m_closeOn;
    int m_closeAfter = 0;  // 0: never
    int m_closeAfterConnections = 0;
    GapSet m_kept{"TARVOSND:0"};  // guarded by m_mutex
    std::thread m_thread;
};

}  // namespace tvstest
