#include "tarvosend_transmit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

#include "cd11.h"
#include "cd11_sequence.h"
#include "cd11_socket.h"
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
        resumeFromAcknowledged();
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
        bool busy = sentLastPass || !m_gaps.empty();
        bool sent = false;
        if (dataStep(sender, busy ? 0.0 : tvs::internalTimeout(), sent) == Step::Restart) return true;
        auto now = std::chrono::steady_clock::now();
        if (!(busy || sent) || now >= nextIncomingCheck) {
            nextIncomingCheck = now + kIncomingCheckInterval;
            if (ackStep(sender, false) == Step::Restart) return true;
        }
        if (!m_gaps.empty() && gapFillStep(sender) == Step::Restart) return true;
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
        if (!m_firstSentTime) m_firstSentTime = packet->getTime();
        const int64_t number = frame.header()->sequenceNumber();
        if (!m_highestSent || number > *m_highestSent) m_highestSent = number;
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
        logMgr().msglog_complain(std::string("Encountered exception attempting to make and send CD11Frame, ") +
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
            logMgr().msglog_complain(std::string("Encountered exception attempting to send queued CD11Frames: ") +
                                     e.what());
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
        m_leftBehindTime = unsent.getTime();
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

// After a restart the current data resumes where the consumer's acknowledgements end, not
// where the sending stopped: frames the consumer had not kept when it died (read from the
// connection, or still on their way) are sent again. Duplicates are the consumer's to take;
// a frame the consumer never heard of would be lost, as it asks only for the numbers it
// knows. With nothing acknowledged yet, the resumption is at the first packet sent. A
// packet left behind (see rewindCurrent) is not gone back to.
void CD11XTransmit::resumeFromAcknowledged() {
    if (!m_highestSent || !m_firstSentTime || !m_lcCurrent) return;
    double from = std::nextafter(*m_firstSentTime, -std::numeric_limits<double>::infinity());
    std::string where = "at the first packet sent, as the consumer has acknowledged none";
    if (m_acknowledged) {
        if (*m_highestSent <= *m_acknowledged || *m_acknowledged == std::numeric_limits<int64_t>::max()) return;
        int modulo = std::max(tvs::paramInt("epoch_to_sequence_modulo_sec"), 1);
        from = static_cast<double>(*m_acknowledged + 1) * modulo - kGapTimeLead;
        where = "after #" + std::to_string(*m_acknowledged) + ", the last number the consumer acknowledged";
    }
    if (m_leftBehindTime && from < *m_leftBehindTime) from = *m_leftBehindTime;
    try {
        int pktid = m_lcCurrent->after(from);
        logMgr().verbose("Resuming current data at pktid " + std::to_string(pktid) + " " + where);
    } catch (const QelLumoPositioningException&) {
        // Nothing there any more: the read position stays.
    } catch (const std::exception& e) {
        logMgr().msglog_complain("Failed to reposition read connection for current data " + where + ": " + e.what());
    }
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
        logMgr().msglog_complain(std::string("Encountered exception attempting to receive CD11Frame, ") +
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
        if (gaps && gaps->anyTaken()) m_acknowledged = gaps->highestSeqNo();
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
    int64_t sequence = m_gaps.popHighest();
    try {
        try {
            return resendGap(sender, sequence);
        } catch (const QelLumoPositioningException&) {
            skipMissingRun(sequence);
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
        // The packet's contents, or the gap numbers the consumer asked for.
        complainAboutPeer(
            "gap packet not made a frame",
            std::string("Received Exception attempting to make CD11Frame, ") + "attempting to continue: " + e.what());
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
CD11XTransmit::Step CD11XTransmit::resendGap(CD11ConnectedSocket& sender, int64_t sequence) {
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
        skipMissingRun(sequence);
        return Step::Continue;
    }
    dumpFrame(frame, "Made CD11Frame");
    if (logs(kExtremelyVerbose))
        logMgr().extremelyVerbose("Resending highest gap sequence #" + std::to_string(sequence) +
                                  ", pktid=" + std::to_string(pktid));
    if (sender.queueCD11Frame(*frame)) batchSent();
    return Step::Continue;
}

// The lumo holds no packet for the number: neither for the numbers down to the next one
// that it does hold, which are dropped from the pending gaps in one step (a jump of the
// sequence numbers would otherwise leave millions of numbers to try one by one).
void CD11XTransmit::skipMissingRun(int64_t sequence) {
    int modulo = tvs::paramInt("epoch_to_sequence_modulo_sec");
    std::optional<int64_t> lowestSkipped;
    try {
        int pktid = m_lcRetrieval->before(static_cast<double>(sequence) * modulo);
        lowestSkipped = m_gaps.dropAbove(sequenceOfTime(m_lcRetrieval->get(pktid)->getTime(), modulo));
    } catch (const QelLumoPositioningException&) {
        lowestSkipped = m_gaps.clear();  // nothing lower is held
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
    // Also without a data connection: closing writes the read positions still held back.
    closeLumoConnections();
    logMgr().verbose("Thread finished");
}
