#include "tarvosend_transmit.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

#include "cd11.h"
#include "cd11_sequence.h"
#include "cd11_socket.h"
#include "lumo/lumo_positions.h"
#include "qel/config.h"
#include "qel/exception.h"
#include "qel/lumo.h"
#include "qel/signalmgr.h"
#include "tarvosend_config.h"
#include "tarvosend_util.h"

namespace {

using tvs::kDump;
using tvs::kExtremelyVerbose;
using tvs::kVeryVerbose;
using tvs::logMgr;
using tvs::logs;

constexpr const char* kLumoTag = "datalumo";
constexpr const char* kShutdownAlert = "Shutting down tarvosend transmission thread";
// The longest time between two looks for the consumer's frames while sending, and the
// slice of an idle wait for packets (after which the consumer's frames and the stop request
// are looked at).
constexpr auto kIncomingCheckInterval = std::chrono::milliseconds(5);
constexpr double kIdleSlice = 0.01;
// A gap's packet is looked for from just before the start of its sequence interval.
constexpr double kGapTimeLead = 0.001;
// Sends of one packet that may fail in a row before the packet is left behind.
constexpr int kMaxFailedSends = 5;
// Connections in a row that may end soon after one frame was sent again before the frame is
// left behind, and how many of the frames sent again last count as "soon before the end".
constexpr int kMaxEndsAfterFrame = 5;
constexpr size_t kEndTail = 4;
// The most numbers kept as left behind.
constexpr size_t kMaxLeftBehind = 1000;
// The bytes written last on a connection that a consumer may not have read when it ends:
// more than the socket buffers of both ends and a receiver's queue hold together.
constexpr uint64_t kInFlightBytes = 16u << 20;
// The name of the transmitter's note in the state file (lumo_positions.h): what to send
// again after a restart of the program.
constexpr const char* kResendNote = "resend";

// The sequence number of a packet time, as the frame header derives it from a nominal time.
// Times beyond a 64-bit number are cut to its bounds.
int64_t sequenceOfTime(double time, int modulo) {
    constexpr double kLimit = 9.2e18;
    return cd11_sequence_of(std::clamp(time, -kLimit, kLimit), std::max(modulo, 1));
}

void dumpFrame(const std::shared_ptr<CD11Frame>& frame, const char* title) {
    if (logs(kDump)) logMgr().dumpVerbose(frame->toString(title));
}

// A parameter as a frame header's 8-character field holds it.
std::string headerField(const std::string& value) {
    return value.substr(0, std::min(value.find('\0'), static_cast<size_t>(CD11FrameHeader::kCreatorWidth)));
}

// The frame set that this transmitter's frames belong to, as their headers name it.
std::string ownFrameSet() {
    return headerField(tvs::param("frame_creator")) + ":" + headerField(tvs::param("frame_destination"));
}

std::string numberWord(const std::optional<int64_t>& number) { return number ? std::to_string(*number) : "-"; }

// A word of the note: "-" for none, else a decimal number; false for anything else.
bool parseNumberWord(const std::string& word, std::optional<int64_t>& number) {
    number.reset();
    if (word == "-") return true;
    int64_t value = 0;
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size()) return false;
    number = value;
    return true;
}

// The note's key: this program on its data lumo.
lumo::NoteKey resendNoteKey() {
    QelConfig* config = QelConfig::current();
    return {tvs::param("program_name"), config != nullptr ? config->lumoForTag(kLumoTag) : std::string(), kResendNote};
}

}  // namespace

// ---- PendingGaps --------------------------------------------------------------------

PendingGaps::PendingGaps(const GapSet& gaps) {
    gaps.forEachGap([this](const gap& range) {
        if (range.valid()) m_ranges.push_back(range);
    });
    std::sort(m_ranges.begin(), m_ranges.end(),
              [](const gap& a, const gap& b) { return a.m_lowestMissing < b.m_lowestMissing; });
    std::vector<gap> merged;
    for (const gap& range : m_ranges) {
        if (!merged.empty() && range.m_lowestMissing <= merged.back().m_nextPresent)
            merged.back().m_nextPresent = std::max(merged.back().m_nextPresent, range.m_nextPresent);
        else merged.push_back(range);
    }
    m_ranges = std::move(merged);
}

int64_t PendingGaps::popHighest() {
    if (m_ranges.empty()) return GapSet::kNoneTaken;
    gap& top = m_ranges.back();
    int64_t highest = --top.m_nextPresent;
    if (!top.valid()) m_ranges.pop_back();
    return highest;
}

std::optional<int64_t> PendingGaps::dropAbove(int64_t keep) {
    std::optional<int64_t> lowest;
    while (!m_ranges.empty() && m_ranges.back().m_lowestMissing > keep) {
        lowest = m_ranges.back().m_lowestMissing;
        m_ranges.pop_back();
    }
    if (!m_ranges.empty() && m_ranges.back().m_nextPresent - 1 > keep) {
        m_ranges.back().m_nextPresent = keep + 1;
        lowest = keep + 1;
    }
    return lowest;
}

std::optional<int64_t> PendingGaps::clear() {
    std::optional<int64_t> lowest;
    if (!m_ranges.empty()) lowest = m_ranges.front().m_lowestMissing;
    m_ranges.clear();
    return lowest;
}

void PendingGaps::add(const gap& range) {
    if (!range.valid()) return;
    gap merged = range;
    // The first range that touches or follows the new one.
    auto first = std::lower_bound(m_ranges.begin(), m_ranges.end(), range.m_lowestMissing,
                                  [](const gap& held, int64_t lowest) { return held.m_nextPresent < lowest; });
    auto last = first;
    while (last != m_ranges.end() && last->m_lowestMissing <= merged.m_nextPresent) {
        merged.m_lowestMissing = std::min(merged.m_lowestMissing, last->m_lowestMissing);
        merged.m_nextPresent = std::max(merged.m_nextPresent, last->m_nextPresent);
        ++last;
    }
    m_ranges.insert(m_ranges.erase(first, last), merged);
}

std::optional<int64_t> PendingGaps::lowest() const {
    if (m_ranges.empty()) return std::nullopt;
    return m_ranges.front().m_lowestMissing;
}

bool PendingGaps::intersects(const gap& range) const {
    if (!range.valid()) return false;
    auto held = std::upper_bound(m_ranges.begin(), m_ranges.end(), range.m_lowestMissing,
                                 [](int64_t lowest, const gap& g) { return lowest < g.m_nextPresent; });
    return held != m_ranges.end() && held->m_lowestMissing < range.m_nextPresent;
}

// ---- CD11XTransmit ------------------------------------------------------------------

CD11XTransmit::CD11XTransmit() = default;

CD11XTransmit::~CD11XTransmit() = default;

bool CD11XTransmit::initiateLumoConnection() {
    for (;;) {
        std::string failure;
        try {
            m_lt = QelLumoTag::getQelLumoTag(kLumoTag, "", false);
        } catch (const QelException& e) {
            failure = std::string("Failed to get lumotag for 'datalumo': ") + e.what();
        } catch (...) {
            logMgr().msglog_die(
                "Stopping after generic exception in initiateLumoConnection after attempt to get lumotag for "
                "'datalumo'");
        }
        if (failure.empty()) {
            const std::string match = tvs::param("match");
            const std::string reject = tvs::param("reject");
            try {
                logMgr().verbose("Opening read connection to 'datalumo' for current data");
                m_lcCurrent = m_lt->openPersist("read");
                m_lcCurrent->select(match);
                m_lcCurrent->reject(reject);
                m_lcCurrent->onReap([this](const QelLumoPacket& packet) { aboutToRead(packet); });
                logMgr().verbose("Opening read connection to 'datalumo' for retrieval of past data");
                m_lcRetrieval = m_lt->openPersist("read");
                m_lcRetrieval->select(match);
                m_lcRetrieval->reject(reject);
                m_lumoOpened = true;
                return true;
            } catch (const QelException& e) {
                failure = std::string("Failed to open 'datalumo': ") + e.what();
            } catch (...) {
                logMgr().msglog_die(
                    "Stopping after generic exception in initiateLumoConnection after attempt to open 'datalumo'");
            }
        }
        if (!m_lumoOpened) logMgr().msglog_die(failure);
        lumoTrouble("opening the lumo again",
                    failure + "; retrying after " + tvs::sixDecimals(tvs::internalTimeout()) + " seconds");
        if (tvs::stopRequested()) return false;
    }
}

void CD11XTransmit::run() {
    QelSignalMgr::blockSignals();
    TvsCnf->nameThread("transmit");
    logMgr().verbose("Thread starting");
    std::unique_ptr<CD11ConnectedSocket> sender;
    takeSavedResend();
    while (!tvs::stopRequested()) {
        if (!initiateLumoConnection()) break;
        sender = establish();
        if (!sender) break;
        m_peerComplaints.emplace();
        const bool restart = runPasses(*sender);
        summarisePeerComplaints();
        if (!restart) {  // a stop: the connection still takes the Alert
            settleBatch(*sender);
            break;
        }
        // Restart: the connection has failed or was ended by the consumer. Frames still
        // queued go out now (or are read again on the next connection). The connection is
        // dropped first, so that a stop that came meanwhile sends no Alert on a dead connection.
        settleBatch(*sender);
        connectionEnded();
        // The lumo connections are opened anew and a new CD-1.1 connection made; the read
        // positions and the pending gaps carry over.
        sender.reset();
        if (tvs::stopRequested()) break;
        closeLumoConnections();
    }
    shutdown(sender);
}

// Establishes the data connection, pausing after each failure; null once a stop is requested.
std::unique_ptr<CD11ConnectedSocket> CD11XTransmit::establish() {
    while (!tvs::stopRequested()) {
        double timeout = tvs::internalTimeout();
        try {
            return initiateCD11Connection();
        } catch (const Cd11SocketErrorException& e) {
            logMgr().msglog_complain("Exception initiating CD11 Connection, retrying after sleeping " +
                                     tvs::sixDecimals(timeout) + " seconds: " + e.what());
        } catch (...) {
            logMgr().msglog_complain("Generic exception initiating CD11 Connection, retrying after sleeping " +
                                     tvs::sixDecimals(timeout) + " seconds");
        }
        tvs::pause(timeout);
    }
    return nullptr;
}

// Passes until a restart is called for (true) or a stop is requested (false). While packets flow or gaps
// are pending, the consumer's frames are looked for at most every kIncomingCheckInterval:
// a look that finds nothing costs a system call, and it would otherwise come with every
// frame sent. Frames (of current packets and of gaps) are queued and leave in batches of
// CD11ConnectedSocket::kFrameBatchBytes while there is more to send at once; what is queued
// goes out as soon as there is nothing left to do, before any wait. With nothing to do, a pass waits for a packet in
// slices of kIdleSlice, looking for the consumer's frames and the stop request after every slice, so that an AckNack or
// a stop ends the wait within a slice.
bool CD11XTransmit::runPasses(CD11ConnectedSocket& sender) {
    bool sentLastPass = false;
    auto nextIncomingCheck = std::chrono::steady_clock::now();
    while (!tvs::stopRequested()) {
        bool busy = sentLastPass || !m_gaps.empty() || !m_resend.empty();
        bool sent = false;
        if (dataStep(sender, busy ? 0.0 : tvs::internalTimeout(), sent) == Step::Restart) return true;
        auto now = std::chrono::steady_clock::now();
        if (!(busy || sent) || now >= nextIncomingCheck) {
            nextIncomingCheck = now + kIncomingCheckInterval;
            if (ackStep(sender, false) == Step::Restart) return true;
        }
        if (!m_gaps.empty() && gapFillStep(sender) == Step::Restart) return true;
        if (!m_resend.empty() && resendStep(sender) == Step::Restart) return true;
        sentLastPass = sent;
    }
    return false;
}

// Takes the next current packet: one that is there now, else one that comes within wait
// seconds, waited for in slices; gives up early when the consumer's frame begins to arrive
// or a stop is requested. Null when none came. Queued frames are written before any wait:
// they never wait for more packets.
std::shared_ptr<QelLumoPacket> CD11XTransmit::reapOrWake(CD11ConnectedSocket& sender, double wait) {
    using Clock = std::chrono::steady_clock;
    if (std::shared_ptr<QelLumoPacket> packet = m_lcCurrent->reap_ready()) return packet;
    if (!(wait > 0.0)) return nullptr;
    if (sender.hasQueuedFrames()) flushBatch(sender);
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
    for (;;) {
        double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        double slice = std::clamp(left, 0.0, kIdleSlice);
        try {
            return m_lcCurrent->reap_timeout(slice);
        } catch (const QelTimeoutException& e) {
            if (left <= slice || tvs::stopRequested() || sender.readyToRecv()) {
                if (logs(kExtremelyVerbose))
                    logMgr().extremelyVerbose(
                        std::string("Received Timeout on lumo connection reap_timeout, continuing: ") + e.what());
                return nullptr;
            }
        }
    }
}

// Queues the frame of the next current packet, if one comes within wait seconds.
CD11XTransmit::Step CD11XTransmit::dataStep(CD11ConnectedSocket& sender, double wait, bool& sent) {
    try {
        std::shared_ptr<QelLumoPacket> packet = reapOrWake(sender, wait);
        if (!packet) return Step::Continue;
        if (logs(kExtremelyVerbose)) logMgr().extremelyVerbose("Received lumo packet " + packet->describe());
        CD11Frame frame(CD11FrameType::Data, packet);
        if (logs(kDump)) logMgr().dumpVerbose(frame.toString("Made CD11Frame"));
        if (!m_batchFirst) m_batchFirst = packet;
        if (packet->getPktid() == m_unsentPktid) m_batchHoldsUnsent = true;
        sentCurrent(frame.header()->sequenceNumber());
        addToTail(frame.header()->sequenceNumber(), static_cast<uint64_t>(frame.frameSize()));
        if (sender.queueCD11Frame(frame)) batchSent();
        sent = true;
        return Step::Continue;
    } catch (const QelEOFException& e) {
        logMgr().veryVerbose(std::string("Received EOF on lumo connection reap_timeout, restarting connection: ") +
                             e.what());
        return Step::Restart;
    } catch (const QelException& e) {
        lumoTrouble("reading current data",
                    std::string("Encountered exception on lumo connection reap_timeout, retrying after ") +
                        tvs::sixDecimals(tvs::internalTimeout()) + " seconds: " + e.what());
        return Step::Continue;
    } catch (const Cd11Exception& e) {
        complainAboutEnd("connection ended while sending",
                         std::string("Encountered exception attempting to make and send CD11Frame, ") +
                             "restarting connection: " + e.what());
        return Step::Restart;
    } catch (...) {
        logMgr().msglog_complain("Generic exception from lumo connection reap_timeout, restarting connection");
        return Step::Restart;
    }
}

// The frames queued so far have been written.
void CD11XTransmit::batchSent() {
    if (m_batchHoldsUnsent) m_unsentFailures = 0;
    m_batchFirst.reset();
    m_batchHoldsUnsent = false;
    keepResendNote(false);
}

// Writes the queued frames; throws as CD11ConnectedSocket::flushFrames does, the frames
// still counted as queued.
void CD11XTransmit::flushBatch(CD11ConnectedSocket& sender) {
    sender.flushFrames();
    batchSent();
}

// Before the connection is let go: queued frames are written when the connection still
// works; otherwise the current-data connection goes back to the first of them.
void CD11XTransmit::settleBatch(CD11ConnectedSocket& sender) {
    if (!m_batchFirst) return;
    if (!sender.isBroken()) {
        try {
            flushBatch(sender);
            return;
        } catch (const Cd11Exception& e) {
            complainAboutEnd("queued frames not sent",
                             std::string("Encountered exception attempting to send queued CD11Frames: ") + e.what());
        }
    }
    std::shared_ptr<QelLumoPacket> first = std::move(m_batchFirst);
    m_batchFirst.reset();
    m_batchHoldsUnsent = false;
    rewindCurrent(*first);
}

// The read position moved past the packet when it was taken (and was saved there), so a
// packet whose send failed would be skipped for good by the next connection. The current-
// data connection goes back to the first packet of the same time instead: the packet
// itself, or an earlier one of that time, which is then sent once more (the consumer takes
// a duplicate; it cannot get back a packet that was never sent). A packet whose sends keep
// failing is left behind after kMaxFailedSends tries, so that it cannot stop the stream.
void CD11XTransmit::rewindCurrent(const QelLumoPacket& unsent) {
    bool again = unsent.getPktid() == m_unsentPktid && unsent.getTime() == m_unsentTime;
    m_unsentFailures = again ? m_unsentFailures + 1 : 1;
    m_unsentPktid = unsent.getPktid();
    m_unsentTime = unsent.getTime();
    const std::string which = "pktid " + std::to_string(unsent.getPktid());
    if (m_unsentFailures > kMaxFailedSends) {
        logMgr().msglog_complain("Leaving " + which + " behind after " + std::to_string(kMaxFailedSends) +
                                 " failed attempts to send it");
        m_unsentFailures = 0;
        const int64_t number =
            sequenceOfTime(unsent.getTime(), std::max(tvs::paramInt("epoch_to_sequence_modulo_sec"), 1));
        m_leftBehind.insert(number);
        if (m_leftBehind.size() > kMaxLeftBehind) m_leftBehind.erase(m_leftBehind.begin());
        return;
    }
    try {
        int pktid = m_lcCurrent->after(std::nextafter(unsent.getTime(), -std::numeric_limits<double>::infinity()));
        logMgr().veryVerbose("Repositioned read connection for current data at pktid " + std::to_string(pktid) +
                             " to send " + which + " again");
    } catch (const std::exception& e) {
        logMgr().msglog_complain("Failed to reposition read connection for current data to send " + which +
                                 " again: " + e.what());
    }
}

// ---- Sending again what the consumer may lack ----------------------------------------
//
// A frame sent is the consumer's once it acknowledged a number at or above it; until then
// the consumer may lack it. While the consumer keeps its frame set, it asks for what it
// lacks at or above the set's lowest number (the gaps of its AckNacks), and nothing more is
// needed. It cannot ask for frames below its lowest number, nor for frames it never heard
// of because it lost the set (killed before it kept the set's first frame): these are the
// transmitter's to send again, beside new data, so that every connection moves on:
// - when a connection ends, the frames written last on it (current data and frames sent
//   again unasked, at most the last kInFlightBytes: what may not have been read) that are
//   not acknowledged, whatever the consumer's habit of acknowledging;
// - when an AckNack shows a frame set that begins above the lowest number not acknowledged
//   (the consumer lost the set), the numbers between, until an AckNack came after every
//   one of them left;
// and what the consumer tracks and asks for itself is not sent again unasked. The lowest
// number still to send again, the lowest not acknowledged and the highest sent are kept
// in the state file beside the read positions, so that a restarted program sends again
// what its predecessor would have.

// What the predecessor left to send again, from the state file.
void CD11XTransmit::takeSavedResend() {
    const std::string statefile = tvs::param("statefile");
    if (statefile.empty()) return;
    std::optional<std::string> text = lumo::PositionBook::instance().note(resendNoteKey(), statefile);
    if (!text) return;
    std::optional<int64_t> from, unacked, highest;
    std::vector<std::string> words;
    for (size_t at = 0; at <= text->size();) {
        size_t end = std::min(text->find(' ', at), text->size());
        words.push_back(text->substr(at, end - at));
        at = end + 1;
    }
    if (words.size() != 3 || !parseNumberWord(words[0], from) || !parseNumberWord(words[1], unacked) ||
        !parseNumberWord(words[2], highest)) {
        logMgr().msglog_complain("Ignoring the unreadable note of what to send again in state file '" + statefile +
                                 "'");
        return;
    }
    m_unacked = unacked;
    m_highestSent = highest;
    if (!from) return;
    m_savedResendFrom = from;
    if (highest && *highest >= *from && *highest < std::numeric_limits<int64_t>::max())
        m_resend.add(gap(*from, *highest + 1));
    logMgr().verbose("Sending again from sequence #" + std::to_string(*from) +
                     " beside new data: not acknowledged when tarvosend last stopped");
}

// The read position of current data moves past the packet, and may be written to the state
// file at once: the note must cover the packet by then. While the process knows no lowest
// number not acknowledged (no note, or one of a process that sent nothing), the packet's
// number becomes it, and the note goes out with the position.
void CD11XTransmit::aboutToRead(const QelLumoPacket& packet) {
    if (m_unacked) return;
    m_unacked = sequenceOfTime(packet.getTime(), tvs::paramInt("epoch_to_sequence_modulo_sec"));
    keepResendNote(false);
}

// A current packet of the number is being sent.
void CD11XTransmit::sentCurrent(int64_t number) {
    bool first = !m_connectionFirst;
    if (first) m_connectionFirst = number;
    if (!m_unacked) m_unacked = number;
    if (m_savedResendFrom) {
        // Read again or never read: the predecessor's frames below the first packet read.
        if (*m_savedResendFrom < number) m_resend.add(gap(*m_savedResendFrom, number));
        m_savedResendFrom.reset();
    }
    if (!m_highestSent || number > *m_highestSent) m_highestSent = number;
    // The read position has moved past the packet: the state file must cover it before
    // another write of the positions can.
    if (first) keepResendNote(true);
}

// An AckNack of this transmitter's frame set acknowledged lowest..highest.
void CD11XTransmit::acknowledged(int64_t lowest, int64_t highest) {
    if (m_below && !m_resend.intersects(*m_below)) m_below.reset();  // every one left before this AckNack
    if (m_unacked && m_highestSent && lowest > *m_unacked) {
        const int64_t top = std::min(lowest - 1, *m_highestSent);
        if (top >= *m_unacked && top < std::numeric_limits<int64_t>::max()) {
            const gap lost(*m_unacked, top + 1);
            m_resend.add(lost);
            m_below = m_below ? gap(std::min(m_below->m_lowestMissing, lost.m_lowestMissing),
                                    std::max(m_below->m_nextPresent, lost.m_nextPresent))
                              : lost;
            logMgr().verbose("The consumer's frame set begins at #" + std::to_string(lowest) + ": sending #" +
                             std::to_string(lost.m_lowestMissing) + " to #" + std::to_string(top) +
                             " again beside new data");
        }
    }
    // From its lowest number on the consumer asks for what it lacks.
    if (lowest > std::numeric_limits<int64_t>::min()) m_resend.dropAbove(lowest - 1);
    m_unacked = highest < std::numeric_limits<int64_t>::max() ? highest + 1 : highest;
    keepResendNote(true);
}

// The connection has ended: the frames sent as current data on it that the consumer has
// not acknowledged, and what it does not track, are sent again on the next. A frame that
// was among the last sent again before kMaxEndsAfterFrame connections in a row ended is
// left behind: a consumer that ends the connection whenever it arrives must not stop the
// stream.
void CD11XTransmit::connectionEnded() {
    std::vector<std::pair<int64_t, int>> endedAfter;
    for (int64_t number : m_lastResent) {
        int ends = 1;
        for (const auto& [held, count] : m_endedAfter)
            if (held == number) ends = count + 1;
        if (ends >= kMaxEndsAfterFrame)
            leaveBehind(number,
                        "the connection ended " + std::to_string(ends) + " times in a row soon after it was sent");
        else endedAfter.emplace_back(number, ends);
    }
    m_endedAfter = std::move(endedAfter);
    m_lastResent.clear();
    for (const SentRun& run : m_sentTail) {
        int64_t from = run.lowest;
        if (m_unacked) from = std::max(from, *m_unacked);
        // The frames below a packet left behind are sent again like any others (written
        // before a send that kept failing, they may never have been read); the packet
        // itself is not (sendPast skips it).
        if (from <= run.highest && run.highest < std::numeric_limits<int64_t>::max())
            m_resend.add(gap(from, run.highest + 1));
    }
    m_sentTail.clear();
    m_sentTailBytes = 0;
    if (m_below) m_resend.add(*m_below);
    m_connectionFirst.reset();
    keepResendNote(true);
}

// A frame of the number and size is being written on this connection.
void CD11XTransmit::addToTail(int64_t number, uint64_t bytes) {
    // Current data rises and frames sent again fall, one beside the other: a number joins
    // either of the last two runs that it touches.
    bool joined = false;
    for (size_t back = 0; back < 2 && back < m_sentTail.size() && !joined; ++back) {
        SentRun& run = m_sentTail[m_sentTail.size() - 1 - back];
        if (number >= run.lowest && number <= run.highest) {
            joined = true;
        } else if (number == run.highest + 1) {
            run.highest = number;
            joined = true;
        } else if (number == run.lowest - 1) {
            run.lowest = number;
            run.falling = true;
            joined = true;
        }
        if (joined) run.bytes += bytes;
    }
    if (!joined) m_sentTail.push_back({number, number, bytes});
    m_sentTailBytes += bytes;
    // The numbers written first leave once the rest holds kInFlightBytes: whole runs, then
    // the oldest end of the first run, at its mean size per number.
    while (m_sentTail.size() > 1 && m_sentTailBytes - m_sentTail.front().bytes >= kInFlightBytes) {
        m_sentTailBytes -= m_sentTail.front().bytes;
        m_sentTail.pop_front();
    }
    SentRun& first = m_sentTail.front();
    const uint64_t count = static_cast<uint64_t>(first.highest - first.lowest) + 1;
    const uint64_t mean = std::max<uint64_t>(first.bytes / count, 1);
    if (m_sentTailBytes > kInFlightBytes && count > 1) {
        const uint64_t drop = std::min((m_sentTailBytes - kInFlightBytes) / mean, count - 1);
        if (drop > 0) {
            if (first.falling) first.highest -= static_cast<int64_t>(drop);
            else first.lowest += static_cast<int64_t>(drop);
            first.bytes -= drop * mean;
            m_sentTailBytes -= drop * mean;
        }
    }
}

void CD11XTransmit::leaveBehind(int64_t number, const std::string& why) {
    if (!m_leftBehind.insert(number).second) return;
    if (m_leftBehind.size() > kMaxLeftBehind) m_leftBehind.erase(m_leftBehind.begin());
    logMgr().msglog_complain("Leaving sequence #" + std::to_string(number) + " behind: " + why);
}

// Keeps in the state file what a restarted program is to send again: the lowest number
// (of what is pending, of the numbers below the consumer's set, and of the current data
// sent on this connection and not acknowledged), the lowest not acknowledged and the
// highest sent. With writeNow the file is written at once, otherwise with the positions.
void CD11XTransmit::keepResendNote(bool writeNow) {
    const std::string statefile = tvs::param("statefile");
    if (statefile.empty()) return;
    std::optional<int64_t> from = m_resend.lowest();
    auto lower = [&from](int64_t number) {
        if (!from || number < *from) from = number;
    };
    if (m_below) lower(m_below->m_lowestMissing);
    if (m_savedResendFrom) lower(*m_savedResendFrom);
    for (const SentRun& run : m_sentTail)
        if (!m_unacked || run.highest >= *m_unacked) lower(m_unacked ? std::max(*m_unacked, run.lowest) : run.lowest);
    std::string text = numberWord(from) + " " + numberWord(m_unacked) + " " + numberWord(m_highestSent);
    if (text == m_resendNote && !writeNow) return;
    m_resendNote = text;
    lumo::PositionBook::instance().setNote(resendNoteKey(), text, statefile, writeNow);
}

// Reads one frame from the consumer: with wait, waiting up to internal_timeout_sec for it,
// otherwise only when a frame has begun to arrive.
CD11XTransmit::Step CD11XTransmit::ackStep(CD11ConnectedSocket& sender, bool wait) {
    if (!wait && !sender.readyToRecv()) return Step::Continue;
    std::shared_ptr<CD11Frame> frame;
    try {
        frame = sender.recvCD11Frame();
    } catch (const Cd11TimeoutException&) {
        if (logs(kExtremelyVerbose))
            logMgr().extremelyVerbose(
                "Timeout waiting to receive CD11 OptionRequest, AckNack, or Alert frame, continuing");
        return Step::Continue;
    } catch (const Cd11AuthSignatureException& e) {
        complainAboutPeer("frame with a bad signature",
                          std::string("Encountered AuthSignature exception attempting to receive CD11Frame, ") +
                              "attempting to continue: " + e.what());
        return Step::Continue;
    } catch (const Cd11Exception& e) {
        complainAboutEnd("connection ended while receiving",
                         std::string("Encountered exception attempting to receive CD11Frame, ") +
                             "restarting connection: " + e.what());
        return Step::Restart;
    } catch (...) {
        logMgr().msglog_complain("Restarting connection after generic exception attempting to receive CD11Frame");
        return Step::Restart;
    }
    dumpFrame(frame, "Received CD11Frame");
    switch (frame->header()->frameType()) {
    case CD11FrameType::OptionResponse:
        logMgr().veryVerbose("Received 'OptionResponse' frame, proceeding without further option negotiation");
        return Step::Continue;
    case CD11FrameType::AckNack: {
        std::unique_ptr<GapSet> gaps(frame->acknackPayload()->gapSet());
        // Only the gaps of this transmitter's own frame set are its to fill.
        const std::string own = ownFrameSet();
        if (gaps && gaps->frameSet() != own) {
            complainAboutPeer("AckNack for another frame set", "Ignoring AckNack for frame set '" + gaps->frameSet() +
                                                                   "', this transmitter sends '" + own + "'");
            return Step::Continue;
        }
        m_gaps = gaps ? PendingGaps(*gaps) : PendingGaps();
        // An AckNack whose highest number lies below its lowest (0 and -1: "none yet")
        // acknowledges nothing.
        if (gaps && gaps->highestSeqNo() >= gaps->lowestSeqNo())
            acknowledged(gaps->lowestSeqNo(), gaps->highestSeqNo());
        return Step::Continue;
    }
    case CD11FrameType::Alert:
        logMgr().verbose("Received 'Alert' frame, shutting down connection and re-entering restart loop: " +
                         frame->alertPayload()->message());
        return Step::Restart;
    default:
        complainAboutPeer("frame of an unsupported type",
                          "Received frame of type " + frame->frameTypeString(true) +
                              ", not supported in this context -- ignoring and continuing");
        return Step::Continue;
    }
}

// Re-sends (queues) the frame of the highest missing number, when the lumo still holds it.
CD11XTransmit::Step CD11XTransmit::gapFillStep(CD11ConnectedSocket& sender) {
    return sendPast(sender, m_gaps, "gap packet not made a frame");
}

// Sends (queues) again the frame of the highest number that the consumer may lack unasked.
CD11XTransmit::Step CD11XTransmit::resendStep(CD11ConnectedSocket& sender) {
    return sendPast(sender, m_resend, "packet to send again not made a frame");
}

// Queues the frame of the highest number taken from the numbers pending, when the lumo
// still holds it and it was not left behind.
CD11XTransmit::Step CD11XTransmit::sendPast(CD11ConnectedSocket& sender, PendingGaps& from, const char* kind) {
    // A connection that failed takes nothing more: the numbers stay for the next one.
    if (sender.isBroken()) return Step::Restart;
    int64_t sequence = from.popHighest();
    if (m_leftBehind.count(sequence) != 0) return Step::Continue;
    try {
        try {
            return resendGap(sender, sequence, from);
        } catch (const QelLumoPositioningException&) {
            skipMissingRun(sequence, from);
            return Step::Continue;
        }
    } catch (const QelEOFException& e) {
        logMgr().veryVerbose(std::string("Received EOF on LumoHandle::get, terminating connection: ") + e.what());
        return Step::Restart;
    } catch (const QelException& e) {
        lumoTrouble("reading past data", std::string("Received exception on LumoHandle::get, retrying after ") +
                                             tvs::sixDecimals(tvs::internalTimeout()) + " seconds: " + e.what());
        return Step::Continue;
    } catch (const Cd11Exception& e) {
        if (sender.isBroken()) {  // the send failed, not the packet
            from.add(gap(sequence, sequence + 1));
            complainAboutEnd("connection ended while sending",
                             std::string("Encountered exception attempting to send ") +
                                 "CD11Frame, restarting connection: " + e.what());
            return Step::Restart;
        }
        // The packet's contents, or the gap numbers the consumer asked for.
        complainAboutPeer(kind, std::string("Received Exception attempting to make CD11Frame, ") +
                                    "attempting to continue: " + e.what());
        return Step::Continue;
    } catch (...) {
        logMgr().msglog_complain(std::string("Received generic Exception attempting to make and send CD11Frame, ") +
                                 "terminating connection");
        return Step::Restart;
    }
}

// The packet found after the start of the number's interval is sent only when its frame
// carries that number: otherwise the lumo no longer holds the frame, and the later packet
// found in its place must not stand in for it.
CD11XTransmit::Step CD11XTransmit::resendGap(CD11ConnectedSocket& sender, int64_t sequence, PendingGaps& from) {
    int modulo = tvs::paramInt("epoch_to_sequence_modulo_sec");
    int pktid = m_lcRetrieval->after(static_cast<double>(sequence) * modulo - kGapTimeLead);
    std::shared_ptr<QelLumoPacket> packet = m_lcRetrieval->get(pktid);
    if (!matchesSource(packet->getString("srcname"))) {
        logMgr().veryVerbose("Skipping candidate gap-fill packet that doesn't match '" + tvs::param("match") + "'");
        return Step::Continue;
    }
    if (logs(kDump)) logMgr().dumpVerbose("Making gap retrieval frame for pktid " + std::to_string(pktid));
    auto frame = std::make_shared<CD11Frame>(CD11FrameType::Data, packet);
    if (frame->header()->sequenceNumber() != sequence) {
        skipMissingRun(sequence, from);
        return Step::Continue;
    }
    dumpFrame(frame, "Made CD11Frame");
    if (logs(kExtremelyVerbose))
        logMgr().extremelyVerbose((&from == &m_gaps ? "Resending highest gap sequence #" : "Sending again sequence #") +
                                  std::to_string(sequence) + ", pktid=" + std::to_string(pktid));
    m_lastResent.erase(std::remove(m_lastResent.begin(), m_lastResent.end(), sequence), m_lastResent.end());
    m_lastResent.push_back(sequence);
    if (m_lastResent.size() > kEndTail) m_lastResent.erase(m_lastResent.begin());
    if (&from == &m_resend) addToTail(sequence, static_cast<uint64_t>(frame->frameSize()));
    if (sender.queueCD11Frame(*frame)) batchSent();
    return Step::Continue;
}

// The lumo holds no packet for the number: neither for the numbers down to the next one
// that it does hold, which are dropped from the pending gaps in one step (a jump of the
// sequence numbers would otherwise leave millions of numbers to try one by one).
void CD11XTransmit::skipMissingRun(int64_t sequence, PendingGaps& from) {
    int modulo = tvs::paramInt("epoch_to_sequence_modulo_sec");
    std::optional<int64_t> lowestSkipped;
    try {
        int pktid = m_lcRetrieval->before(static_cast<double>(sequence) * modulo);
        lowestSkipped = from.dropAbove(sequenceOfTime(m_lcRetrieval->get(pktid)->getTime(), modulo));
    } catch (const QelLumoPositioningException&) {
        lowestSkipped = from.clear();  // nothing lower is held
    }
    if (!logs(kVeryVerbose)) return;
    std::string text = "Skipping highest gap sequence #" + std::to_string(sequence) + ", packet not found";
    if (lowestSkipped) text += " (nor any down to #" + std::to_string(*lowestSkipped) + ")";
    logMgr().veryVerbose(text);
}

// A search for match anywhere in the source name (ECMAScript); a bad expression throws
// std::regex_error.
bool CD11XTransmit::matchesSource(const std::string& srcname) {
    std::string match = tvs::param("match");
    if (!m_matchRegex || match != m_matchText) {
        m_matchRegex = std::make_unique<std::regex>(match, std::regex::ECMAScript);
        m_matchText = match;
    }
    return std::regex_search(srcname, *m_matchRegex);
}

void CD11XTransmit::closeLumoConnections() {
    for (auto* connection : {&m_lcCurrent, &m_lcRetrieval}) {
        if (!*connection) continue;
        try {
            (*connection)->close();
        } catch (const std::exception& e) {
            logMgr().msglog_complain(std::string("Failed to close a lumo connection: ") + e.what());
        }
    }
}

void CD11XTransmit::complainAboutPeer(const char* kind, const std::string& text) {
    if (!m_peerComplaints) m_peerComplaints.emplace();
    if (std::optional<std::string> line = m_peerComplaints->admit(kind, text)) logMgr().msglog_complain(*line);
}

void CD11XTransmit::complainAboutEnd(const char* kind, const std::string& text) {
    if (std::optional<std::string> line = m_endComplaints.admit(kind, text)) logMgr().msglog_complain(*line);
}

void CD11XTransmit::summarisePeerComplaints() {
    if (!m_peerComplaints) return;
    for (const std::string& line : m_peerComplaints->summary()) logMgr().msglog_complain(line);
}

void CD11XTransmit::lumoTrouble(const char* kind, const std::string& text) {
    if (std::optional<std::string> line = m_lumoComplaints.admit(kind, text)) logMgr().msglog_complain(*line);
    tvs::pause(tvs::internalTimeout());
}

// Tells the consumer, when a working data connection exists, that the transmitter stops, and closes
// the lumo connections.
void CD11XTransmit::shutdown(std::unique_ptr<CD11ConnectedSocket>& sender) {
    if (sender && !sender->isBroken()) {
        try {
            auto alert = std::make_shared<CD11Frame>(CD11FrameType::Alert, std::string(kShutdownAlert));
            dumpFrame(alert, "Made CD11Frame");
            sender->sendCD11Frame(alert);
        } catch (const Cd11Exception&) {
            logMgr().msglog_complain("Caught Exception attempting to make and send 'Alert' CD11Frame during shutdown");
        } catch (...) {
            logMgr().msglog_complain(
                "Caught generic Exception attempting to make and send 'Alert' CD11Frame during shutdown");
        }
    }
    sender.reset();
    keepResendNote(false);
    // Also without a data connection: closing writes the read positions still held back.
    closeLumoConnections();
    logMgr().verbose("Thread finished");
}
