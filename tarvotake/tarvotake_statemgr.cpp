// The parameter-file header goes first: its PF_* names must precede <sys/socket.h>.
#include "keld/pf.h"
#include "tarvotake_statemgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "cd11_socket.h"
#include "keld/ktime.h"
#include "keld/replace_file.h"
#include "keld/tbl.h"
#include "keld/text.h"
#include "qel/logmgr.h"
#include "qel/signalmgr.h"
#include "tarvotake_config.h"
#include "tarvotake_receiver.h"

namespace {

constexpr int kDumpLevel = 4;
// The shortest pause between two turns of the loop, whatever internal_timeout_sec says.
constexpr double kMinPauseSec = 0.01;
// The longest path of the temporary state file, terminator included.
constexpr size_t kPathBufferSize = 4096;
constexpr mode_t kStateFileMode = 0664;
// After a stop, how many internal time-outs the last write waits for the receivers to end
// (each ends within about two: one read and one Alert), plus a second to spare.
constexpr double kReceiverEndTimeouts = 3.0;
constexpr double kReceiverEndSpareSec = 1.0;
constexpr double kReceiverPollSec = 0.05;
// The slowest link a station may have, for the bound on one AckNack send (16 kbit/s).
constexpr double kSlowestLinkBytesPerSec = 2048.0;
// Complaints about frames of frame sets beyond the bound: the first, then one in this many.
constexpr long kRefusalComplaintEvery = 1000;

QelLogMgr* logger() { return TvtCnf->omlog(); }

// A file closed when the holder goes away.
struct FileCloser {
    void operator()(FILE* file) const {
        if (file) std::fclose(file);
    }
};

}  // namespace

TvtStateMgr::TvtStateMgr(const std::string& stateFile) : QelStateMgr(stateFile) {}

// Nothing destroys the state manager while the program runs; a manager that is destroyed
// releases the gap sets it owns.
TvtStateMgr::~TvtStateMgr() {
    m_gapsets.apply([](const std::string&, GapSet* const& gaps, void*) { delete gaps; }, nullptr);
    if (m_statePf) parm_free(m_statePf);
}

void TvtStateMgr::run() {
    QelSignalMgr::blockSignals();
    TvtCnf->nameThread("state_manager");
    logger()->verbose("Thread starting");
    if (!m_statefile.empty()) read_state();
    announceStarted();

    double lastAcknack = 0.0;
    while (!TvtCnf->omsignal()->programStopRequested()) {
        pause();
        if (!m_statefile.empty()) write_state();
        if (clock_now() - lastAcknack > TvtCnf->getDouble("acknack_interval_sec")) {
            lastAcknack = clock_now();
            acknowledgementTurn();
        }
    }
    if (!m_statefile.empty()) {
        waitForReceiversToEnd();
        write_state();
    }
    logger()->verbose("Thread finished");
}

void TvtStateMgr::announceStarted() {
    {
        std::lock_guard<std::mutex> lock(m_runMutex);
        m_running = true;
    }
    m_runCondition.notify_all();
}

void TvtStateMgr::waitUntilStarted() {
    std::unique_lock<std::mutex> lock(m_runMutex);
    m_runCondition.wait(lock, [this] { return m_running; });
}

// Pauses for internal_timeout_sec: whole seconds from one second on, the fraction below
// one second (never less than kMinPauseSec, so the loop cannot spin). A stop ends it early.
void TvtStateMgr::pause() {
    double seconds = TvtCnf->getDouble("internal_timeout_sec");
    if (!std::isfinite(seconds) || seconds < kMinPauseSec) seconds = kMinPauseSec;
    if (seconds >= 1.0) seconds = std::floor(seconds);
    QelSignalMgr::waitForStop(seconds);
}

// Receivers still running at a stop may track their last frames; the last write waits a
// bounded time for them so that those frames are in the state file.
void TvtStateMgr::waitForReceiversToEnd() {
    double timeout = TvtCnf->getDouble("internal_timeout_sec");
    if (!std::isfinite(timeout) || timeout < 0) timeout = 0;
    double deadline = clock_now() + kReceiverEndTimeouts * timeout + kReceiverEndSpareSec;
    while (TvtCnf->numReceivers() > 0 && clock_now() < deadline) QelSignalMgr::waitForStop(kReceiverPollSec);
}

// The connections are taken under the receivers-table mutex and served outside it, so that
// a station that takes nothing holds up neither admission nor the receivers' removal; each
// send has a bound on its total time and a stop cancels it. A receiver that ends meanwhile
// shuts its connection down, which ends a send to it at once.
void TvtStateMgr::acknowledgementTurn() {
    std::vector<std::shared_ptr<CD11ConnectedSocket>> connections;
    {
        std::lock_guard<std::mutex> lock(TvtCnf->receiversMutex());
        Table<CD11RReceiver*> receivers = TvtCnf->getReceivers();
        for (CD11RReceiver* receiver : receivers) {
            std::shared_ptr<CD11ConnectedSocket> socket = receiver->sharedReceiverSocket();
            if (socket) connections.push_back(std::move(socket));
        }
    }
    // One short-lived sender per connection: a station that takes nothing delays only its
    // own AckNack frames, and the turn lasts as long as its slowest send.
    std::vector<std::thread> senders;
    for (const std::shared_ptr<CD11ConnectedSocket>& socket : connections) {
        if (TvtCnf->omsignal()->programStopRequested()) break;
        if (socket->isBroken()) continue;
        try {
            senders.emplace_back([this, socket] {
                QelLogMgr::setThreadName("state_manager");
                acknowledgeConnection(socket.get());
            });
        } catch (const std::system_error&) {
            acknowledgeConnection(socket.get());
        }
    }
    for (std::thread& sender : senders) sender.join();
}

// The longest one AckNack send may take: the no-progress time-out, plus the time the frame
// needs on the slowest link a station may have.
double TvtStateMgr::ackNackSendBound(const CD11Frame& frame) {
    double timeout = TvtCnf->getDouble("internal_timeout_sec");
    if (!std::isfinite(timeout) || timeout < kMinPauseSec) timeout = kMinPauseSec;
    return timeout + frame.frameSize() / kSlowestLinkBytesPerSec;
}

void TvtStateMgr::acknowledgeConnection(CD11ConnectedSocket* socket) {
    Tbl* names = socket->getFrameSets();
    if (names == nullptr) return;
    auto stopping = [] { return QelSignalMgr::stopRequested(); };
    for (long i = 0; i < list_count(names) && !socket->isBroken(); ++i) {
        const char* name = static_cast<const char*>(list_get(names, i));
        if (name == nullptr || *name == '\0') continue;
        try {
            // A frame set whose first frame is on its way into the lumo has no gap set yet.
            std::shared_ptr<CD11Frame> frame = ackNackIfTracked(name);
            if (!frame) {
                logger()->extremelyVerbose(std::string("No frame of frame set '") + name + "' tracked yet");
                continue;
            }
            if (logger()->getVerbose() >= kDumpLevel) logger()->dumpVerbose(frame->toString("Made CD11Frame"));
            socket->sendCD11Frame(frame, ackNackSendBound(*frame), stopping);
        } catch (const Cd11Exception& e) {
            logger()->msglog_complain(
                std::string("Caught Exception attempting to make and send AckNack CD11Frame, attempting to continue: ") +
                e.what());
        }
    }
    list_free(names, free);
}

bool TvtStateMgr::trackSequence(std::shared_ptr<CD11Frame> cd11Frame) {
    if (!cd11Frame) return false;
    const std::string name = cd11Frame->frameSetName();
    std::lock_guard<std::mutex> lock(m_stateMutex);
    GapSet* gaps = m_gapsets.get(name);
    if (gaps == nullptr) {
        if (m_gapsets.cnt() >= kMaxFrameSets) {
            if (m_refusedFrames++ % kRefusalComplaintEvery == 0)
                logger()->msglog_complain("TvtStateMgr::trackSequence: not tracking frame set '" + name +
                                          "': already tracking the most frame sets allowed (" +
                                          std::to_string(kMaxFrameSets) + ")");
            return false;
        }
        gaps = new GapSet(name);
        m_gapsets.set(name, gaps);
    }
    gaps->track(cd11Frame);
    return true;
}

std::shared_ptr<CD11Frame> TvtStateMgr::createAckNack(const std::string& frameSet) {
    std::shared_ptr<CD11Frame> frame = ackNackIfTracked(frameSet);
    if (!frame) throw Cd11Exception("TvtStateMgr::createAckNack(): Failed to find gaps for frame set '" + frameSet + "'");
    return frame;
}

std::shared_ptr<CD11Frame> TvtStateMgr::ackNackIfTracked(const std::string& frameSet) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    GapSet* gaps = m_gapsets.get(frameSet);
    return gaps ? std::make_shared<CD11Frame>(CD11FrameType::AckNack, gaps) : nullptr;
}

long TvtStateMgr::numFrameSets() {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_gapsets.cnt();
}

int TvtStateMgr::read_state() {
    const std::string& path = m_statefile;
    if (!path_exists(path.c_str())) {
        logger()->msglog_complain("Statefile '" + path + "' does not exist - will regenerate\n");
        return -1;
    }
    Pf* pf = parseStateFile(path);
    if (pf == nullptr) return -1;

    double written = 0.0;
    if (parm_fetch(pf, "time", PF_FETCH_DOUBLE, 1, &written) < 0 || !std::isfinite(written)) {
        logger()->msglog_complain("Error parsing 'time' param from '" + path + "' - ignoring statefile for reading\n");
        parm_free(pf);
        return -1;
    }
    if (clock_now() - written > TvtCnf->getDouble("statefile_age_limit_sec")) {
        char* age = span_text(clock_now() - written);
        std::string ageText = age ? trim_blanks(age) : "?";
        free(age);
        logger()->msglog_complain("Statefile '" + path + "' too old (" + ageText + ") - ignoring statefile for reading\n");
        parm_free(pf);
        return -1;
    }
    Pf* framesets = nullptr;
    if (parm_get(pf, "framesets", &framesets) == PF_ABSENT) {
        parm_free(pf);
        return -1;
    }
    takeFrameSets(framesets, path);
    if (m_statePf) parm_free(m_statePf);
    m_statePf = pf;
    return 0;
}

// Opens and parses the state file; null after a complaint.
Pf* TvtStateMgr::parseStateFile(const std::string& path) {
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "r"));
    if (!file) {
        logger()->msglog_complain("Error opening statefile '" + path + "' - ignoring statefile for reading\n");
        return nullptr;
    }
    struct stat info;
    if (fstat(fileno(file.get()), &info) == 0 && info.st_size > kMaxStateFileBytes) {
        logger()->msglog_complain("Statefile '" + path + "' holds " + std::to_string(info.st_size) +
                                  " bytes, more than the " + std::to_string(kMaxStateFileBytes) +
                                  " that are read back - ignoring statefile for reading\n");
        return nullptr;
    }
    Pf* pf = nullptr;
    if (parm_read_stream(file.get(), &pf) < 0) {
        logger()->msglog_complain("parm_read_stream('" + path + "'') statefile error - ignoring statefile for reading\n");
        return nullptr;
    }
    return pf;
}

// Makes a gap set from every block of the "framesets" table (at most kMaxFrameSets).
bool TvtStateMgr::takeFrameSets(Pf* framesets, const std::string& path) {
    Tbl* names = parm_keys(framesets);
    long taken = 0;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        for (long i = 0; names != nullptr && i < list_count(names); ++i) {
            const char* name = static_cast<const char*>(list_get(names, i));
            Pf* block = nullptr;
            if (name == nullptr || parm_get(framesets, name, &block) == PF_ABSENT) continue;
            if (m_gapsets.cnt() >= kMaxFrameSets && !m_gapsets.contains(name)) {
                logger()->msglog_complain("Statefile '" + path + "' holds more than " + std::to_string(kMaxFrameSets) +
                                          " frame sets; the rest are not read");
                break;
            }
            delete m_gapsets.set(name, new GapSet(name, block));
            ++taken;
        }
    }
    if (names) list_free(names, nullptr);
    logger()->verbose("Re-read statefile '" + path + "' and reconstituted " + std::to_string(taken) +
                      " frame-set gap tables");
    return taken > 0;
}

// The state file's text, built under the gap-set mutex; stamps the time of writing.
bool TvtStateMgr::stateTextAndStamp(std::string& text) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_lastWriteTime = clock_now();
    char line[64];
    std::snprintf(line, sizeof line, "time %.3f\n", m_lastWriteTime);
    text = line;
    text += "framesets &Arr{\n";
    m_gapsets.apply([&text](const std::string&, GapSet* const& gaps, void*) { text += gaps->stateBlock(); }, nullptr);
    text += "}\n";
    return true;
}

int TvtStateMgr::write_state() {
    const std::string& path = m_statefile;
    if (path.size() + 2 > kPathBufferSize) {
        logger()->msglog_complain("TvtStateMgr::write_state: state file path of " + std::to_string(path.size()) +
                                  " characters is too long");
        return -1;
    }
    const std::string temporary = replace_file_temporary(path);
    std::string text;
    try {
        stateTextAndStamp(text);
    } catch (const std::exception& e) {
        logger()->msglog_complain("TvtStateMgr::write_state: Error writing temporary state file " + temporary + ": " +
                                  e.what());
        return -1;
    }

    ReplaceFailure failure;
    if (replace_file(path, text, kStateFileMode, &failure) < 0) {
        switch (failure.step) {
            case ReplaceStep::open:
                logger()->msglog_complain("TvtStateMgr::write_state: Error opening temporary state file " + temporary +
                                          "\n");
                break;
            case ReplaceStep::rename:
                logger()->msglog_complain("TvtStateMgr::write_state: Error renaming temporary state file " +
                                          temporary + " -> " + path + "\n");
                break;
            case ReplaceStep::sync_folder:
                logger()->msglog_complain("TvtStateMgr::write_state: Error syncing the folder of state file " + path +
                                          "\n");
                break;
            default:
                logger()->msglog_complain("TvtStateMgr::write_state: Error writing temporary state file " + temporary +
                                          "\n");
                break;
        }
        return -1;
    }
    return 0;
}
