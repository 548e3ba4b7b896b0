// Establishing the CD-1.1 data connection: ConnRequest on the consumer's well-known port,
// the assigned port from its ConnResponse, then the OptionRequest that names the station.
#include <exception>
#include <memory>
#include <string>

#include "cd11.h"
#include "cd11_socket.h"
#include "keld/ktime.h"
#include "qel/exception.h"
#include "tarvosend_transmit.h"
#include "tarvosend_util.h"

namespace {

using tvs::kDump;
using tvs::kExtremelyVerbose;
using tvs::logMgr;
using tvs::logs;

// Option type passed with the station name's length and the name itself when sendOptionRequest
// builds the OptionRequest frame.
constexpr int kStationOptionType = 1;
// Text of the QelStopRequestException that run throws when an attempt ends Stopped, so the caller
// of initiateCD11Connection gets an exception instead of a socket.
constexpr const char* kStopText = "Received stop request while initiating CD1.1 connection";

// Shared by every call in the process: the first connect of the process is made at once,
// every later one after a pause.
bool g_firstTry = true;

// What became of one step of an attempt.
enum class Outcome { Done, StartOver, Stopped };

// One call of initiateCD11Connection: its parameters, connections and frames.
class Establishment {
public:
    // Reads every parameter once, so all attempts within one call of initiateCD11Connection use
    // the same host, port, timeout, budget and station.
    Establishment();
    std::unique_ptr<CD11ConnectedSocket> run();

private:
    Outcome attempt();
    Outcome connectWellKnown();
    bool openWellKnown();
    bool buildConnRequest();
    // Checks the establishment_maxwait_sec budget, which counts from the moment the well-known
    // connection came up.
    bool budgetSpent(const char* what, const char* direction, const std::string& peer);
    Outcome sendConnRequest();
    Outcome awaitConnResponse();
    std::string refusalCauses() const;
    Outcome takeAssignedPort();
    Outcome connectAssigned();
    Outcome sendOptionRequest();
    void dump(const std::string& title) const;

    // Built from the same two parameters as m_host and m_port, and used only in log and complaint
    // text.
    const std::string m_wellKnown;  // host ":" port, for the log
    const std::string m_host;
    const unsigned short m_port;
    const double m_timeout;
    const double m_maxWait;
    const std::string m_station;

    // Connection to the well-known port; it carries only the ConnRequest and ConnResponse and is
    // closed before the assigned port is contacted.
    std::unique_ptr<CD11ConnectedSocket> m_initiator;
    // Connection to the assigned port; run hands it to the caller once an attempt ends Done.
    std::unique_ptr<CD11ConnectedSocket> m_sender;
    // Holds the frame of the current step: the ConnRequest, then the received ConnResponse, then
    // the OptionRequest.
    std::shared_ptr<CD11Frame> m_frame;
    // Set in openWellKnown after each successful connect; budgetSpent measures from it.
    double m_startTime = 0.0;
    std::string m_initiatorPeer;
    int m_responderIP = 0;
    unsigned short m_responderPort = 0;
    std::string m_responderText;
};

// m_wellKnown repeats host and port as text only for messages. For example, a host of "consumer"
// and a port of 8000 give "consumer:8000".
Establishment::Establishment()
    : m_wellKnown(tvs::param("data_consumer_hostname") + ":" + std::to_string(tvs::paramInt("data_consumer_port"))),
      m_host(tvs::param("data_consumer_hostname")),
      m_port(static_cast<unsigned short>(tvs::paramInt("data_consumer_port"))),
      m_timeout(tvs::internalTimeout()),
      m_maxWait(tvs::paramDouble("establishment_maxwait_sec")),
      m_station(tvs::param("station")) {}

// Logs the frame only at dump level and only when a frame exists, so calling it before any frame
// was made does nothing.
void Establishment::dump(const std::string& title) const {
    if (logs(kDump) && m_frame) logMgr().dumpVerbose(m_frame->toString(title));
}

// Repeats attempts until one ends Done. StartOver drops both sockets and tries again, with
// connectWellKnown pausing first. Stopped drops them too, then throws.
std::unique_ptr<CD11ConnectedSocket> Establishment::run() {
    for (;;) {
        Outcome outcome = attempt();
        // Moving the socket out hands ownership to the caller; m_sender is left empty.
        if (outcome == Outcome::Done) return std::move(m_sender);
        // Releases the failed attempt's sockets before the next attempt's pause, so no stale
        // connection stays open while it waits.
        m_initiator.reset();
        m_sender.reset();
        if (outcome == Outcome::Stopped) throw QelStopRequestException(kStopText);
    }
}

// One attempt from the well-known port to the data connection ("start over" begins anew).
Outcome Establishment::attempt() {
    // g_firstTry is still true only for the first attempt of the process, so later attempts and
    // later calls log "Re-initiating".
    logMgr().veryVerbose(std::string(g_firstTry ? "Initiating" : "Re-initiating") +
                         " CD11 connection to well-known port '" + m_wellKnown + "'");
    Outcome outcome = connectWellKnown();
    if (outcome == Outcome::Done) outcome = sendConnRequest();
    if (outcome == Outcome::Done) outcome = awaitConnResponse();
    // A StartOver here leaves the initiator open; run resets it before the next attempt.
    if (outcome == Outcome::StartOver) return outcome;
    // Only reached on Done or Stopped, so the well-known connection is closed once the
    // ConnResponse is in, or on a stop.
    if (m_initiator) m_initiator->closeSocket();
    // Catches a stop that arrives after the response was received, before any connect to the
    // assigned port is made.
    if (outcome == Outcome::Stopped || tvs::stopRequested()) return Outcome::Stopped;
    outcome = takeAssignedPort();
    if (outcome == Outcome::Done) outcome = connectAssigned();
    if (outcome == Outcome::Done) outcome = sendOptionRequest();
    return outcome;
}

// Connects to the well-known port and builds the ConnRequest, turn after turn, with a
// pause before every connect but the first of the process.
Outcome Establishment::connectWellKnown() {
    while (!tvs::stopRequested()) {
        // The flag is cleared on the first turn even if that connect then fails, so every later
        // turn and every later call pauses m_timeout first.
        if (g_firstTry) {
            g_firstTry = false;
        } else {
            if (logs(kExtremelyVerbose))
                logMgr().extremelyVerbose("Sleeping " + tvs::sixDecimals(m_timeout) +
                                          " seconds before retrying to initiate CD11 Connection to well-known port '" +
                                          m_wellKnown + "'");
            tvs::pause(m_timeout);
            // A stop that arrives during the pause ends the loop without another connect.
            if (tvs::stopRequested()) break;
        }
        // buildConnRequest runs only after a successful connect, because it needs the initiator's
        // local address.
        if (openWellKnown() && buildConnRequest()) return Outcome::Done;
        // Drops the socket of a failed turn before the next pause.
        m_initiator.reset();
    }
    return Outcome::Stopped;
}

// The connect waits in slices of internal_timeout_sec and looks at the stop request between
// them, so that a host that never answers cannot hold up a stop.
bool Establishment::openWellKnown() {
    try {
        m_initiator = std::make_unique<CD11ConnectedSocket>(m_host, m_port, m_timeout, m_maxWait);
        m_initiatorPeer = m_initiator->getPeerEndpoint();
        logMgr().veryVerbose("Contacted data-consumer '" + m_initiatorPeer + "' to open data connection socket");
    } catch (const Cd11SocketErrorException& e) {
        logMgr().msglog_complain("Error connecting to data consumer '" + m_wellKnown + "', retrying: " + e.what());
        return false;
    } catch (...) {
        logMgr().msglog_complain(
            "Received generic exception in initiateCD11Connection after attempt to open CD11 Socket, retrying");
        return false;
    }
    logMgr().verbose("Connected to data-consumer via well-known port '" + m_wellKnown + "'");
    // Example: with a maxwait of 30 and a connect at t=100, any budget check after t=130 makes the
    // attempt start over.
    m_startTime = clock_now();
    return true;
}

bool Establishment::buildConnRequest() {
    logMgr().veryVerbose("Requesting assigned port from data-consumer via well-known port '" + m_wellKnown + "'");
    try {
        // The ConnRequest names the local IP and port of the well-known connection alongside the
        // station and the station_type parameter.
        m_frame = std::make_shared<CD11Frame>(CD11FrameType::ConnRequest, m_station, tvs::param("station_type"),
                                              m_initiator->getLocalIP(), m_initiator->getLocalPort());
        dump("Made CD11Frame");
        return true;
    } catch (const Cd11Exception& e) {
        logMgr().msglog_complain(std::string("Exception attempting to create CD11 ConnRequest frame, retrying: ") +
                                 e.what());
    } catch (...) {
        logMgr().msglog_complain("Generic exception attempting to create CD11 ConnRequest frame, retrying");
    }
    // Closing here leaves connectWellKnown to reset the initiator and start a new turn.
    m_initiator->closeSocket();
    return false;
}

// True (after the complaint) when more than establishment_maxwait_sec have passed since the
// well-known connection came up.
bool Establishment::budgetSpent(const char* what, const char* direction, const std::string& peer) {
    double elapsed = clock_now() - m_startTime;
    // Written as a negation so that a budget compared with NaN never counts as spent.
    if (!(elapsed > m_maxWait)) return false;
    logMgr().msglog_complain("Elapsed wait time " + tvs::sixDecimals(clock_now() - m_startTime) + " seconds for " +
                             what +
                             " exceeds configured maximum (establishment_maxwait=" + tvs::sixDecimals(m_maxWait) +
                             " seconds) for " + direction + " " + peer + "', shutting down transmit connection.");
    return true;
}

Outcome Establishment::sendConnRequest() {
    // A stop is checked before the budget, so that a stop ends the attempt as Stopped rather than
    // StartOver.
    if (tvs::stopRequested()) return Outcome::Stopped;
    if (budgetSpent("connection request frame delivery", "connection request to", m_initiatorPeer))
        return Outcome::StartOver;
    logMgr().veryVerbose("Sending CD11 ConnRequest frame");
    try {
        m_initiator->sendCD11Frame(m_frame);
        return Outcome::Done;
    } catch (...) {
        logMgr().msglog_complain(
            "Generic exception in initiateCD11Connection after attempt to send CD11 ConnRequest frame");
        return Outcome::StartOver;
    }
}

Outcome Establishment::awaitConnResponse() {
    // Each receive waits up to the socket's timeout, and timeouts loop back here. For example,
    // with a 1 s timeout and a maxwait of 10, about ten timeouts pass before the budget forces a
    // StartOver.
    while (!tvs::stopRequested()) {
        if (budgetSpent("connection response frame arrival", "connection response from", m_initiatorPeer))
            return Outcome::StartOver;
        logMgr().veryVerbose("Waiting to receive CD11 ConnResponse frame");
        try {
            m_frame = m_initiator->recvCD11Frame();
            dump("Received CD11Frame");
            return Outcome::Done;
        } catch (const Cd11TimeoutException&) {
            if (logs(kExtremelyVerbose))
                logMgr().extremelyVerbose("Timeout waiting to receive CD11 ConnResponse frame, retrying");
        } catch (const Cd11EOFException& e) {
            logMgr().msglog_complain(
                std::string("Standard exception in initiateCD11Connection after attempt to receive CD11 frame: ") +
                e.what() + refusalCauses());
            return Outcome::StartOver;
        } catch (const std::exception& e) {
            logMgr().msglog_complain(
                std::string("Standard exception in initiateCD11Connection after attempt to receive CD11 frame: ") +
                e.what());
            return Outcome::StartOver;
        } catch (...) {
            logMgr().msglog_complain("Generic exception in initiateCD11Connection after attempt to receive CD11 frame");
            return Outcome::StartOver;
        }
    }
    return Outcome::Stopped;
}

// A consumer that closes instead of answering has most likely refused the ConnRequest:
// names what it is checked against.
std::string Establishment::refusalCauses() const {
    // Begins with "; " because it is appended directly after the exception text.
    return "; the data consumer at '" + m_wellKnown +
           "' closed the connection without answering the ConnRequest: it most likely refused this transmitter. "
           "Check that the consumer accepts station '" +
           m_station + "', station_type '" + tvs::param("station_type") +
           "' (consumers commonly accept only IDC or IMS) and frame_creator '" + tvs::param("frame_creator") + "'";
}

// Only a ConnResponse answers the ConnRequest.
Outcome Establishment::takeAssignedPort() {
    // The payload is taken only if a frame exists, and the header type is checked as well, so any
    // other frame type leads to StartOver.
    CD11ConnResponsePayload* response = m_frame ? m_frame->crsPayload() : nullptr;
    if (response == nullptr || m_frame->header()->frameType() != CD11FrameType::ConnResponse) {
        logMgr().msglog_complain("Received frame of type " +
                                 (m_frame ? m_frame->frameTypeString(true) : std::string("'none'")) +
                                 " instead of 'ConnResponse' from data-consumer via well-known port '" + m_wellKnown +
                                 "', retrying to initiate");
        return Outcome::StartOver;
    }
    // The numeric IP is used for the connect; the dotted-decimal text is used only for logs.
    m_responderIP = response->responderIPAddress();
    m_responderPort = response->responderPort();
    m_responderText = response->responderIPDottedDecimal();
    logMgr().veryVerbose("Received assigned port '" + m_responderText + ":" + std::to_string(m_responderPort) +
                         "' from data-consumer via well-known port '" + m_wellKnown + "'");
    return Outcome::Done;
}

Outcome Establishment::connectAssigned() {
    try {
        // Uses the same per-slice timeout and maxwait as the well-known connect.
        m_sender = std::make_unique<CD11ConnectedSocket>(m_responderIP, m_responderPort, m_timeout, m_maxWait);
        m_sender->sendWithoutDelay();  // the transmitter writes its frames in batches
    } catch (const Cd11SocketErrorException& e) {
        logMgr().msglog_complain("Error connecting to data consumer assigned port '" + std::to_string(m_responderPort) +
                                 "', retrying to initiate: " + e.what());
        // Only a socket error honours a stop that arrived during the connect; a generic exception
        // always starts over.
        return tvs::stopRequested() ? Outcome::Stopped : Outcome::StartOver;
    } catch (...) {
        logMgr().msglog_complain(
            "Generic exception in initiateCD11Connection after attempt to connect to data consumer receiver, retrying "
            "to initiate");
        return Outcome::StartOver;
    }
    logMgr().verbose("Connected to data-consumer assigned port '" + m_sender->getPeerEndpoint() + "'");
    return Outcome::Done;
}

Outcome Establishment::sendOptionRequest() {
    logMgr().veryVerbose("Sending CD11 option request to announce station '" + m_station + "'");
    try {
        // The option value is the station name, with its byte length passed explicitly.
        m_frame = std::make_shared<CD11Frame>(CD11FrameType::OptionRequest, kStationOptionType,
                                              static_cast<int>(m_station.size()), m_station);
        dump("Made CD11Frame");
    } catch (const Cd11Exception& e) {
        logMgr().msglog_complain(std::string("Exception attempting to create CD11 OptionRequest frame, retrying: ") +
                                 e.what());
        return Outcome::StartOver;
    } catch (...) {
        logMgr().msglog_complain("Generic exception attempting to create CD11 OptionRequest frame, retrying");
        return Outcome::StartOver;
    }
    // A stop from here on returns the data connection, so that the consumer is told.
    if (tvs::stopRequested()) return Outcome::Done;
    // This budget still counts from the well-known connect, so the time spent on the assigned-port
    // connect uses it up as well.
    if (budgetSpent("option request frame delivery", "option request to", m_sender->getPeerEndpoint()))
        return Outcome::StartOver;
    try {
        // A send failure starts over, so a fresh ConnRequest leads to a new assigned port.
        m_sender->sendCD11Frame(m_frame);
    } catch (...) {
        logMgr().msglog_complain(
            "Generic exception in initiateCD11Connection after attempt to send CD11 OptionRequest frame, retrying");
        return Outcome::StartOver;
    }
    logMgr().verbose("Initiated connection with assigned port '" + m_responderText + ":" +
                     std::to_string(m_responderPort) + "' from data-consumer at well-known port '" + m_wellKnown + "'");
    return Outcome::Done;
}

}  // namespace

// Each call builds a fresh Establishment, so parameters are reread, while g_firstTry carries over
// between calls. It returns the connected data socket or throws on a stop.
std::unique_ptr<CD11ConnectedSocket> CD11XTransmit::initiateCD11Connection() {
    Establishment establishment;
    return establishment.run();
}
