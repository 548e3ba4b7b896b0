/*
 * Runs the receiver as a child process for one test, and checks its log afterwards. The
 * constructor prepares the lumo store, reserves the ports and writes the parameter file. start
 * launches the receiver, optionally through a shell that changes limits first, and waits for its
 * listening line. send and startSend run the peer tool against the well-known port. The destructor
 * stops a receiver that still runs and fails the test on any sanitizer report in the receiver's
 * log.
 */
#include "receiver_fixture.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

namespace harness {

namespace {

constexpr const char* kListening = "Listening for connection requests on well-known port";
constexpr const char* kPeerTimeoutSec = "30";

}  // namespace

Receiver::Receiver(ReceiverOptions options) : m_options(std::move(options)) {
    lumoCreate(lumo(), m_options.lumoOptions);
    // The first reserved port is the well-known port, and start passes the next one to -R;
    // together with the rest this leaves one port for each allowed connection.
    m_port = freePorts(1 + m_options.maxConnections);
    // No signing service listens on this port: signed frames cannot be verified here.
    int noSigner = freePorts(1);
    writeFile(pfFile(), "max_connections " + std::to_string(m_options.maxConnections) + "\n" +
                            "sealixd_address 127.0.0.1:" + std::to_string(noSigner) + "\n" +
                            "time_intervals_sec &Arr{\n"
                            "  internal_timeout 1\n"
                            "  acknack_interval 1\n"
                            "}\n"
                            "networks &Arr{\n" +
                            m_options.networks + "}\n" + m_options.extraPf);
}

// A sanitizer build of the receiver reports what it finds on its standard error; every
// report fails the test that ran it.
Receiver::~Receiver() {
    // The receiver is stopped before its log is read, so that reports written at exit are
    // included.
    if (m_process && m_process->running()) stop(SIGTERM);
    for (const char* report :
         {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
        if (logHas(report)) ADD_FAILURE() << "sanitizer report in the receiver's log:\n" << log();
}

bool Receiver::start() {
    std::vector<std::string> args{
        "-vv", "-p", pfFile(), "-P", std::to_string(m_port), "-R", std::to_string(m_port + 1)};
    if (m_options.ignoreVerify) args.push_back("-n");
    if (m_options.stateFile) {
        args.push_back("-S");
        args.push_back(stateFile());
    }
    args.push_back(lumo());
    // Each start writes to new log files, and log() reads those of the latest start only.
    std::string stem = m_dir.file("tarvotake" + std::to_string(++m_starts));
    std::string program = TARVOTAKE_BIN;
    std::string shell;
    // The shell lowers the limit, or ignores the signal, and becomes the receiver (same
    // process id).
    if (m_options.fileLimit > 0) shell += "ulimit -n " + std::to_string(m_options.fileLimit) + " && ";
    if (m_options.ignoreFileSizeSignal) shell += "trap '' XFSZ && ";
    if (!shell.empty()) {
        // sh takes TARVOTAKE_BIN as $0 and the receiver's arguments as $@, so exec runs the
        // receiver with the shell's changed limit or ignored signal.
        args.insert(args.begin(), {"-c", shell + "exec \"$0\" \"$@\"", TARVOTAKE_BIN});
        program = "/bin/sh";
    }
    m_process = std::make_unique<Process>(program, args, stem + ".out", stem + ".err");
    // waitUntil also returns once the receiver has exited, and the second check turns such an exit
    // without the listening line into a false result.
    return waitUntil([this] { return logHas(kListening) || !m_process->running(); }) && logHas(kListening);
}

int Receiver::stop(int signo) {
    m_process->signal(signo);
    // Returns -1 if the receiver has not ended within the hang limit.
    return m_process->wait();
}

bool Receiver::limitFileSize() {
    rlimit limit{};
    // Saves the current soft limit for unlimitFileSize and keeps the hard limit as it is. With a
    // soft limit of 0, writes that would grow a file raise SIGXFSZ, or fail with EFBIG when that
    // signal is ignored.
    if (prlimit(pid(), RLIMIT_FSIZE, nullptr, &limit) != 0) return false;
    m_fileSizeLimit = limit.rlim_cur;
    limit.rlim_cur = 0;
    return prlimit(pid(), RLIMIT_FSIZE, &limit, nullptr) == 0;
}

bool Receiver::unlimitFileSize() {
    rlimit limit{};
    if (prlimit(pid(), RLIMIT_FSIZE, nullptr, &limit) != 0) return false;
    // This restores the value saved by limitFileSize, so it must be called after a successful
    // limitFileSize.
    limit.rlim_cur = m_fileSizeLimit;
    return prlimit(pid(), RLIMIT_FSIZE, &limit, nullptr) == 0;
}

void Receiver::kill9() {
    m_process->signal(SIGKILL);
    m_process->wait();
}

std::string Receiver::log() const { return m_process ? m_process->err() : std::string(); }

bool Receiver::awaitLog(const std::string& text, double limitSec) const {
    return waitUntil([&] { return logHas(text); }, limitSec);
}

std::vector<std::string> Receiver::peerArgs(const std::string& station, const std::vector<std::string>& args) const {
    std::vector<std::string> all{
        "send", "127.0.0.1:" + std::to_string(m_port), "--station", station, "--timeout", kPeerTimeoutSec};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

RunResult Receiver::send(const std::string& station, const std::vector<std::string>& args) const {
    return run(CD11PEER_BIN, peerArgs(station, args), m_dir);
}

std::unique_ptr<Process> Receiver::startSend(const std::string& station, const std::vector<std::string>& args) const {
    // The counter is separate from run's counter, so background peers log to peer1, peer2 and so
    // on in the receiver's folder.
    static int serial = 0;
    std::string stem = m_dir.file("peer" + std::to_string(++serial));
    return std::make_unique<Process>(CD11PEER_BIN, peerArgs(station, args), stem + ".out", stem + ".err");
}

}  // namespace harness
