// cd11peer consume: a data consumer that listens on a well-known port, assigns a data port,
// prints every Data frame it receives and sends AckNack frames with the gaps given on its
// command line, so that a transmitter can be tested against it.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "cd11_gapset.h"
#include "cd11_socket.h"
#include "keld/ktime.h"
#include "peer_common.h"

namespace peer {

namespace {

// The overall limit in seconds when no --timeout is given; one deadline derived from it covers
// every connection of the run.
constexpr double kDefaultTimeoutSec = 120.0;
constexpr double kDefaultAcknackIntervalSec = 1.0;
// Caps each accept or receive wait so the deadline and the AckNack timer are checked at least this
// often.
constexpr double kLongestWaitSec = 1.0;
constexpr int kBacklog = 5;

// Acknowledger keeps a reference to this object, so it must outlive every Acknowledger made from
// it.
struct ConsumeOptions {
    unsigned short port = 0;
    std::optional<unsigned short> dataPort;
    std::vector<gap> gaps;
    double acknackInterval = kDefaultAcknackIntervalSec;
    bool noAcknack = false;  // a consumer that never acknowledges
    long count = 0;          // 0: no limit
    long connections = 1;
    std::optional<std::string> alert;
    std::optional<double> linger;
    double timeout = kDefaultTimeoutSec;
};

// For "5:9", strtoll stops at the colon, so end matches it and the result is gap(5, 9). "9:5",
// "5:" and "x:3" are rejected: a non-number leaves end short of the colon.
gap parseGap(const std::string& text) {
    size_t colon = text.find(':');
    char* end = nullptr;
    long long low = std::strtoll(text.c_str(), &end, 10);
    if (colon == std::string::npos || end != text.c_str() + colon)
        throw keld::UsageError("--gap '" + text + "' is not LOW:HIGH");
    const char* high = text.c_str() + colon + 1;
    long long next = std::strtoll(high, &end, 10);
    if (end == high || *end != '\0' || next <= low)
        throw keld::UsageError("--gap '" + text + "' is not LOW:HIGH with LOW < HIGH");
    return gap(low, next);
}

// Operands start at argv[2] because argv[1] is the mode. Options apply in command-line order, so a
// repeated --timeout keeps the last value while --gap accumulates; --creator and -v change the
// shared configuration at once.
ConsumeOptions parseConsumeOptions(int argc, char** argv) {
    ConsumeOptions options;
    keld::CommandLine line = keld::readCommandLine(argc, argv, 2,
                                                   {{"--data-port", true},
                                                    {"--creator", true},
                                                    {"--gap", true},
                                                    {"--acknack-interval", true},
                                                    {"--no-acknack", false},
                                                    {"--count", true},
                                                    {"--connections", true},
                                                    {"--alert", true},
                                                    {"--linger", true},
                                                    {"--timeout", true},
                                                    {"-v", false}});
    if (line.operands.empty()) throw keld::UsageError("consume needs PORT");
    if (line.operands.size() > 1) throw keld::UsageError("consume takes one PORT, not '" + line.operands[1] + "' too");
    options.port = parsePort(line.operands[0]);
    for (const keld::GivenOption& option : line.options) {
        const std::string& name = option.name;
        if (name == "--data-port") options.dataPort = parsePort(option.value);
        else if (name == "--creator") config().params().set("frame_creator", option.value);
        else if (name == "--gap") options.gaps.push_back(parseGap(option.value));
        else if (name == "--acknack-interval") options.acknackInterval = seconds(option);
        else if (name == "--no-acknack") options.noAcknack = true;
        else if (name == "--count") options.count = whole(option);
        else if (name == "--connections") options.connections = whole(option);
        else if (name == "--alert") options.alert = option.value;
        else if (name == "--linger") options.linger = seconds(option);
        else if (name == "--timeout") options.timeout = seconds(option);
        else if (name == "-v") config().omlog()->setVerbose(config().omlog()->getVerbose() + 1);
    }
    // Without --data-port the data port is PORT + 1, which would wrap to 0 for 65535.
    if (!options.dataPort && options.port == 65535) throw keld::UsageError("give --data-port for port 65535");
    return options;
}

// The Data frames seen on one connection and the AckNack frames made from them.
class Acknowledger {
public:
    explicit Acknowledger(const ConsumeOptions& options) : m_options(options) {}

    // The first Data frame fixes the frame set name; an empty name means no Data has arrived yet.
    // Later frames only widen the range: 7, 3, 9 gives lowest 3 and highest 9, whatever their
    // frame set.
    void noteData(const CD11Frame& frame) {
        int64_t sequence = frame.header()->sequenceNumber();
        if (m_frameSet.empty()) {
            m_frameSet = frame.frameSetName();
            m_lowest = m_highest = sequence;
        }
        m_lowest = std::min(m_lowest, sequence);
        m_highest = std::max(m_highest, sequence);
    }

    // Sends an AckNack when the interval has passed and a Data frame has come.
    void maybeSend(CD11ConnectedSocket& socket, bool force = false) {
        // force skips only the interval check; --no-acknack and the absence of Data still suppress
        // sending.
        if (m_options.noAcknack || m_frameSet.empty() ||
            (!force && clock_now() - m_lastSent < m_options.acknackInterval))
            return;
        // Each AckNack repeats all command-line gaps unchanged, whatever frames actually arrived.
        GapSet gaps(m_frameSet);
        gaps.lowestSeqNo(m_lowest);
        gaps.highestSeqNo(m_highest);
        for (const gap& range : m_options.gaps) gaps.pushGap(range);
        socket.sendCD11Frame(std::make_shared<CD11Frame>(CD11FrameType::AckNack, &gaps));
        // The time is taken after the send, so a send that throws leaves the timer alone and the
        // next call tries again.
        m_lastSent = clock_now();
    }

private:
    const ConsumeOptions& m_options;
    std::string m_frameSet;
    int64_t m_lowest = 0;
    int64_t m_highest = 0;
    double m_lastSent = 0.0;
};

// Accepts one connection before the deadline; null when none came.
std::unique_ptr<CD11ConnectedSocket> acceptBefore(CD11ListenerSocket& listener, double deadline, double wait) {
    // Accepts in slices of wait so the deadline is honoured; only time-outs are swallowed, and
    // other failures reach the caller.
    while (clock_now() < deadline) {
        try {
            return std::unique_ptr<CD11ConnectedSocket>(listener.accept_timeout(wait));
        } catch (const Cd11TimeoutException&) {}
    }
    return nullptr;
}

// The exchange on the well-known connection; returns the data listener, or null when the
// station did not ask properly.
std::unique_ptr<CD11ListenerSocket> answerConnRequest(CD11ConnectedSocket& wellKnown, const ConsumeOptions& options,
                                                      double deadline) {
    // Receive time-outs just retry; the first frame that does arrive decides the outcome.
    while (clock_now() < deadline) {
        std::shared_ptr<CD11Frame> frame;
        try {
            frame = wellKnown.recvCD11Frame();
        } catch (const Cd11TimeoutException&) {
            continue;
        }
        if (frame->header()->frameType() != CD11FrameType::ConnRequest || !frame->crqPayload()) {
            say("frame " + frame->frameTypeString(false));
            return nullptr;
        }
        say("connrequest " + frame->crqPayload()->stationName());
        // For example, well-known port 8000 with no --data-port assigns 8001.
        unsigned short dataPort = options.dataPort.value_or(static_cast<unsigned short>(options.port + 1));
        // The listener exists before the ConnResponse goes out, so the station's connect finds the
        // port open; it is bound to the local address of the well-known connection.
        auto listener = std::make_unique<CD11ListenerSocket>(wellKnown.getLocalIP(), dataPort, kBacklog);
        wellKnown.sendCD11Frame(
            std::make_shared<CD11Frame>(CD11FrameType::ConnResponse, wellKnown.getLocalIP(), dataPort));
        return listener;
    }
    return nullptr;
}

// Handles one frame on the data connection; false when the connection ends.
bool handleFrame(const std::shared_ptr<CD11Frame>& frame, CD11ConnectedSocket& data, Acknowledger& acks,
                 long& received) {
    // Only an Alert ends the connection, and only Data frames count toward --count.
    switch (frame->header()->frameType()) {
    case CD11FrameType::Data:
        say("data " + std::to_string(frame->header()->sequenceNumber()));
        acks.noteData(*frame);
        ++received;
        return true;
    case CD11FrameType::OptionRequest:
        if (frame->orqPayload()) {
            say("optionrequest " + frame->orqPayload()->option1Request());
            // The response carries the request's own payload back.
            data.sendCD11Frame(std::make_shared<CD11Frame>(CD11FrameType::OptionResponse, frame->orqPayload()));
        }
        return true;
    case CD11FrameType::Alert:
        say("alert " + (frame->alertPayload() ? frame->alertPayload()->message() : std::string()));
        return false;
    case CD11FrameType::AckNack: say(acknackLine(*frame)); return true;
    default: say("frame " + frame->frameTypeString(false)); return true;
    }
}

// Receives on the data connection until the count, the linger time, an Alert or the end.
void serveData(CD11ConnectedSocket& data, const ConsumeOptions& options, double deadline) {
    Acknowledger acks(options);
    long received = 0;
    // With a 120 s deadline and --linger 5, receiving stops 5 s from now; the linger never extends
    // past the deadline.
    double until = options.linger ? std::min(deadline, clock_now() + *options.linger) : deadline;
    bool open = true;
    try {
        while (open && clock_now() < until && (options.count == 0 || received < options.count)) {
            try {
                // A time-out only lets the loop recheck its limits; a bad CRC is reported and
                // skipped. Other frame errors reach the outer handlers and end this connection.
                open = handleFrame(data.recvCD11Frame(), data, acks, received);
            } catch (const Cd11TimeoutException&) {
            } catch (const Cd11ChecksumException& e) {
                say(std::string("badcrc ") + e.what());
            }
            // Called after every frame or time-out; the interval check inside keeps AckNacks
            // rate-limited.
            if (open) acks.maybeSend(data);
        }
        // Forcing a final AckNack once the count is reached acknowledges the last frames even
        // inside the interval.
        if (open && options.count != 0 && received >= options.count) acks.maybeSend(data, true);
        // The Alert is sent only while the connection is still open, never after the peer's own
        // Alert, including when linger or the deadline ended the loop.
        if (open && options.alert) {
            data.sendCD11Frame(std::make_shared<CD11Frame>(CD11FrameType::Alert, *options.alert));
            say("alert-sent");
        }
    } catch (const Cd11EOFException&) {
        say("closed");
    } catch (const Cd11Exception& e) {
        say(std::string("error ") + e.what());
    }
}

}  // namespace

int runConsume(int argc, char** argv) {
    ConsumeOptions options = parseConsumeOptions(argc, argv);
    double deadline = clock_now() + options.timeout;
    // Clamps the AckNack interval to 0.01..1 s: 0.25 stays 0.25, 5 gives 1 and 0 gives 0.01. The
    // result becomes internal_timeout_sec, the pace at which receives return so timers and
    // deadlines get checked.
    double wait = std::min(kLongestWaitSec, std::max(options.acknackInterval, 0.01));
    config().params().set("internal_timeout_sec", wait);
    CD11ListenerSocket listener(0, options.port, kBacklog);
    say("listening " + std::to_string(options.port));

    // Failed attempts also use up one of the --connections.
    for (long served = 0; served < options.connections; ++served) {
        std::unique_ptr<CD11ConnectedSocket> wellKnown = acceptBefore(listener, deadline, wait);
        if (!wellKnown) {
            say("timeout");
            // A missing well-known connection ends the whole run with kExitTimeout, even after
            // earlier connections were served.
            return kExitTimeout;
        }
        std::unique_ptr<CD11ConnectedSocket> data;
        try {
            std::unique_ptr<CD11ListenerSocket> dataListener = answerConnRequest(*wellKnown, options, deadline);
            // The well-known connection is dropped once the data port is set up, before waiting on
            // that port.
            wellKnown.reset();
            // The data listener is destroyed when this block ends, so each ConnRequest yields at
            // most one data connection.
            if (dataListener) data = acceptBefore(*dataListener, deadline, wait);
        } catch (const Cd11Exception& e) {
            say(std::string("error ") + e.what());
            continue;
        }
        if (!data) continue;
        say("connected " + data->getPeerEndpoint());
        serveData(*data, options, deadline);
    }
    // Returns kExitOk even when individual connections failed or closed early.
    return kExitOk;
}

}  // namespace peer
