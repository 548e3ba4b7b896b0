// cd11peer send: a transmitter that connects to a receiver's well-known port, does the
// CD-1.1 exchange and sends Data frames from files, printing what comes back.
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "cd11_gapset.h"
#include "cd11_socket.h"
#include "keld/ktime.h"
#include "peer_common.h"
#include "peer_sign.h"

namespace peer {

namespace {

constexpr double kDefaultTimeoutSec = 60.0;
constexpr const char* kDefaultStationType = "IDC";
constexpr int kStationOptionType = 1;

struct SendOptions {
    std::string host;
    unsigned short port = 0;
    std::string station;
    std::string stationType = kDefaultStationType;
    std::set<long> corrupt;          // 1-based positions among the Data frames sent
    std::set<long> tamperSignature;  // the same for an altered signature
    std::set<long> tamperHeader;     // the same for an altered signed header field
    std::set<long> damageKey;        // the same for a key identifier damaged in transit
    std::optional<uint32_t> signKeyId;
    std::string keyFile;
    std::optional<CD11FrameType> firstType;
    bool silent = false;
    std::optional<int64_t> renumberFirst;
    std::optional<std::string> dataCreator;
    long creators = 0;  // the n-th frame sent gets the creator "C<n mod creators>" (0: unchanged)
    long repeat = 1;
    double interval = 0.0;  // pause before each frame after the first
    std::optional<std::string> alert;
    std::optional<double> linger;
    double timeout = kDefaultTimeoutSec;
    // The no-progress time-out of the data connection (0: internal_timeout_sec).
    double stall = 0.0;
    std::vector<std::string> files;
};

// A key identifier 1..4294967295; throws keld::UsageError otherwise.
uint32_t parseKeyId(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    long long number = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno != 0 || number < 1 || number > kMaxKeyIdentifier)
        throw keld::UsageError("--sign '" + text + "' is not a key identifier from 1 to " +
                               std::to_string(kMaxKeyIdentifier));
    return static_cast<uint32_t>(number);
}

// Throws keld::UsageError when the signing options do not go together.
void checkSigningOptions(const SendOptions& options) {
    if (options.signKeyId && options.keyFile.empty()) throw keld::UsageError("--sign needs --key PEMFILE");
    if (!options.signKeyId && !options.keyFile.empty()) throw keld::UsageError("--key needs --sign KEYID");
    if (!options.signKeyId && (!options.tamperSignature.empty() || !options.tamperHeader.empty()))
        throw keld::UsageError("--tamper-signature and --tamper-header need --sign KEYID");
}

SendOptions parseSendOptions(int argc, char** argv) {
    SendOptions options;
    keld::CommandLine line = keld::readCommandLine(
        argc, argv, 2, {{"--station", true},          {"--station-type", true},  {"--creator", true},
                        {"--corrupt-crc", true},      {"--sign", true},          {"--key", true},
                        {"--tamper-signature", true}, {"--tamper-header", true}, {"--damage-key", true},
                        {"--first-type", true},       {"--silent", false},       {"--renumber", true},
                        {"--data-creator", true},     {"--creators", true},      {"--repeat", true},
                        {"--interval", true},         {"--alert", true},         {"--linger", true},
                        {"--timeout", true},          {"--stall", true},         {"-v", false}});
    if (line.operands.empty()) throw keld::UsageError("send needs HOST:PORT");
    splitEndpoint(line.operands[0], options.host, options.port);
    options.files.assign(line.operands.begin() + 1, line.operands.end());
    for (const keld::GivenOption& option : line.options) {
        const std::string& name = option.name;
        if (name == "--station") options.station = option.value;
        else if (name == "--station-type") options.stationType = option.value;
        else if (name == "--creator") config().params().set("frame_creator", option.value);
        else if (name == "--corrupt-crc") options.corrupt.insert(whole(option));
        else if (name == "--sign") options.signKeyId = parseKeyId(option.value);
        else if (name == "--key") options.keyFile = option.value;
        else if (name == "--tamper-signature") options.tamperSignature.insert(whole(option));
        else if (name == "--tamper-header") options.tamperHeader.insert(whole(option));
        else if (name == "--damage-key") options.damageKey.insert(whole(option));
        else if (name == "--first-type") options.firstType = parseFrameType(option.value);
        else if (name == "--silent") options.silent = true;
        else if (name == "--renumber") options.renumberFirst = whole(option);
        else if (name == "--data-creator") options.dataCreator = option.value;
        else if (name == "--creators") options.creators = whole(option);
        else if (name == "--repeat") options.repeat = whole(option);
        else if (name == "--interval") options.interval = seconds(option);
        else if (name == "--alert") options.alert = option.value;
        else if (name == "--linger") options.linger = seconds(option);
        else if (name == "--timeout") options.timeout = seconds(option);
        else if (name == "--stall") options.stall = seconds(option);
        else if (name == "-v") config().omlog()->setVerbose(config().omlog()->getVerbose() + 1);
    }
    if (options.station.empty()) throw keld::UsageError("send needs --station STA");
    if (options.repeat < 1) throw keld::UsageError("--repeat must be at least 1");
    if (!(options.interval >= 0.0 && options.interval <= 3600.0))
        throw keld::UsageError("--interval must lie between 0 and 3600 seconds");
    if (options.creators < 0) throw keld::UsageError("--creators must not be negative");
    if (!(options.stall >= 0.0 && options.stall <= 3600.0))
        throw keld::UsageError("--stall must lie between 0 and 3600 seconds");
    checkSigningOptions(options);
    return options;
}

// What the reader thread has seen, shared with the sending thread.
struct Progress {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;  // Alert, end of stream or a failure
    bool failed = false;  // a socket failure (not an orderly close)
    bool stop = false;    // the sender is done: stop reading
    bool anyAcknack = false;
    std::map<std::string, int64_t> acked;  // frame set -> highest number acknowledged
};

void readFrames(CD11ConnectedSocket& socket, Progress& progress) {
    auto finish = [&progress](bool failed) {
        std::lock_guard<std::mutex> lock(progress.mutex);
        progress.closed = true;
        progress.failed = failed;
        progress.changed.notify_all();
    };
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(progress.mutex);
            if (progress.stop) return;
        }
        std::shared_ptr<CD11Frame> frame;
        try {
            frame = socket.recvCD11Frame();
        } catch (const Cd11TimeoutException&) {
            continue;
        } catch (const Cd11Exception& e) {
            // Once the sender is done, the end of the stream is its own doing.
            std::lock_guard<std::mutex> lock(progress.mutex);
            if (progress.stop) return;
            bool orderly = dynamic_cast<const Cd11EOFException*>(&e) != nullptr;
            say(orderly ? std::string("closed") : std::string("error ") + e.what());
            progress.closed = true;
            progress.failed = !orderly;
            progress.changed.notify_all();
            return;
        }
        CD11FrameType type = frame->header()->frameType();
        if (type == CD11FrameType::AckNack && frame->acknackPayload()) {
            say(acknackLine(*frame));
            std::lock_guard<std::mutex> lock(progress.mutex);
            progress.anyAcknack = true;
            int64_t& highest = progress.acked[frame->acknackPayload()->frameSetAcked()];
            highest = std::max(highest, frame->acknackPayload()->highestSeqNo());
            progress.changed.notify_all();
        } else if (type == CD11FrameType::OptionResponse && frame->orsPayload()) {
            say("optionresponse " + frame->orsPayload()->option1Response());
        } else if (type == CD11FrameType::Alert && frame->alertPayload()) {
            say("alert " + frame->alertPayload()->message());
            return finish(false);
        } else {
            say("frame " + frame->frameTypeString(false));
        }
    }
}

// The frame sent first on the well-known connection in place of the ConnRequest.
std::shared_ptr<CD11Frame> wrongFirstFrame(const SendOptions& options,
                                           const std::vector<std::shared_ptr<CD11Frame>>& frames) {
    switch (*options.firstType) {
    case CD11FrameType::ConnResponse: return std::make_shared<CD11Frame>(CD11FrameType::ConnResponse, 0, 0);
    case CD11FrameType::OptionRequest:
        return std::make_shared<CD11Frame>(CD11FrameType::OptionRequest, kStationOptionType,
                                           static_cast<int>(options.station.size()), options.station);
    case CD11FrameType::Alert: return std::make_shared<CD11Frame>(CD11FrameType::Alert, std::string("cd11peer"));
    case CD11FrameType::AckNack: {
        GapSet empty(config().getString("frame_creator") + ":" + config().getString("frame_destination"));
        return std::make_shared<CD11Frame>(CD11FrameType::AckNack, &empty);
    }
    case CD11FrameType::Data:
        if (!frames.empty()) return frames.front();
        throw keld::UsageError("--first-type Data needs a frame file");
    default:
        throw keld::UsageError("--first-type " + CD11Frame::type2string(*options.firstType, false) +
                               " cannot be built here");
    }
}

// Reads frames on the connection until `take` accepts one or the time is up; frames it
// does not take (all of them without one) are named in the log. Returns kExitOk when one
// was taken, kExitClosed or kExitFailed when the connection closed or failed first, and
// atDeadline when the time ran out.
int readFramesUntil(CD11ConnectedSocket& socket, double deadline, const std::function<bool(const CD11Frame&)>& take,
                    int atDeadline) {
    while (clock_now() < deadline) {
        try {
            std::shared_ptr<CD11Frame> frame = socket.recvCD11Frame();
            if (take && take(*frame)) return kExitOk;
            say("frame " + frame->frameTypeString(false));
        } catch (const Cd11TimeoutException&) {
        } catch (const Cd11EOFException&) {
            say("closed");
            return kExitClosed;
        } catch (const Cd11Exception& e) {
            say(std::string("error ") + e.what());
            return kExitFailed;
        }
    }
    return atDeadline;
}

// Waits on the well-known connection for the ConnResponse. Returns an exit status other
// than kExitOk when it does not come.
int awaitConnResponse(CD11ConnectedSocket& socket, double deadline, int& ip, unsigned short& port) {
    int status = readFramesUntil(
        socket, deadline,
        [&](const CD11Frame& frame) {
            if (frame.header()->frameType() != CD11FrameType::ConnResponse || !frame.crsPayload()) return false;
            ip = frame.crsPayload()->responderIPAddress();
            port = frame.crsPayload()->responderPort();
            say("assigned " + frame.crsPayload()->responderIPDottedDecimal() + ":" + std::to_string(port));
            return true;
        },
        kExitTimeout);
    if (status == kExitTimeout) say("timeout");
    return status;
}

// Stays connected without sending anything until the other side closes or the time is up.
int staySilent(CD11ConnectedSocket& socket, double deadline) {
    return readFramesUntil(socket, deadline, nullptr, kExitOk);
}

// Signs the frame when the peer signs its frames; leaves it alone otherwise.
void seal(const FrameSigner* signer, std::shared_ptr<CD11Frame>& frame) {
    if (signer) signer->sign(frame);
}

// What is done to one frame before it is sent, and undone afterwards (the frame may be
// sent again by --repeat).
struct Alterations {
    bool signature = false;
    bool header = false;
    bool crc = false;
    bool key = false;

    bool any() const { return signature || header || crc || key; }
    void apply(CD11Frame& frame) const {
        if (signature) tamperSignature(frame);
        if (header) tamperHeader(frame);
        if (crc) corruptCrc(frame);
        if (key) damageKeyIdentifier(frame);
    }
    void undo(CD11Frame& frame) const {
        if (key) damageKeyIdentifier(frame);
        if (crc) corruptCrc(frame);
        if (header) tamperHeader(frame);
        if (signature) tamperSignature(frame);
    }
};

class Sender {
public:
    Sender(const SendOptions& options, std::vector<std::shared_ptr<CD11Frame>> frames, const FrameSigner* signer)
        : m_options(options), m_frames(std::move(frames)), m_signer(signer) {}

    // Sends every frame (repeat times); returns false when a send failed.
    bool sendAll(CD11ConnectedSocket& socket) {
        long position = 0;
        int64_t next = m_options.renumberFirst.value_or(0);
        for (long round = 0; round < m_options.repeat; ++round) {
            for (auto& frame : m_frames)
                if (!sendOne(socket, frame, ++position, next)) return false;
        }
        say("sent " + std::to_string(position));
        return true;
    }

    // True when every frame set sent has been acknowledged up to its highest number sent
    // (with no Data frame sent: when any AckNack came).
    bool allAcknowledged(const Progress& progress) const {
        if (m_highest.empty()) return progress.anyAcknack;
        for (const auto& [frameSet, highest] : m_highest) {
            auto found = progress.acked.find(frameSet);
            if (found == progress.acked.end() || found->second < highest) return false;
        }
        return true;
    }

private:
    // Sends the frame at this position (renumbered, signed and altered as asked); returns
    // false after printing the failure.
    bool sendOne(CD11ConnectedSocket& socket, std::shared_ptr<CD11Frame>& frame, long position, int64_t& next) {
        Alterations alter{m_options.tamperSignature.count(position) > 0, m_options.tamperHeader.count(position) > 0,
                          m_options.corrupt.count(position) > 0, m_options.damageKey.count(position) > 0};
        if (m_options.interval > 0.0 && position > 1)
            std::this_thread::sleep_for(std::chrono::duration<double>(m_options.interval));
        try {
            if (m_options.renumberFirst) renumber(*frame, next++);
            if (m_options.creators > 0) recreate(*frame, "C" + std::to_string((position - 1) % m_options.creators));
            if (m_options.renumberFirst || m_options.creators > 0) seal(m_signer, frame);
            alter.apply(*frame);
            if (!alter.any()) noteSent(*frame);
            socket.sendCD11Frame(frame);
            alter.undo(*frame);
            return true;
        } catch (const std::exception& e) {
            say(std::string("error ") + e.what());
            return false;
        }
    }

    void noteSent(const CD11Frame& frame) {
        if (frame.header()->frameType() != CD11FrameType::Data) return;
        auto [entry, fresh] = m_highest.emplace(frame.frameSetName(), frame.header()->sequenceNumber());
        if (!fresh) entry->second = std::max(entry->second, frame.header()->sequenceNumber());
    }

    const SendOptions& m_options;
    std::vector<std::shared_ptr<CD11Frame>> m_frames;
    const FrameSigner* m_signer;
    std::map<std::string, int64_t> m_highest;
};

// Waits for the end of the linger time, or (without one) for the acknowledgement of every
// frame sent; an Alert or a close ends the wait early.
int awaitEnd(const SendOptions& options, const Sender& sender, Progress& progress, double deadline) {
    double until = options.linger ? std::min(deadline, clock_now() + *options.linger) : deadline;
    std::unique_lock<std::mutex> lock(progress.mutex);
    for (;;) {
        if (!options.linger && sender.allAcknowledged(progress)) return kExitOk;
        if (progress.closed) return progress.failed ? kExitFailed : kExitClosed;
        double left = until - clock_now();
        if (left <= 0) break;
        progress.changed.wait_for(lock, std::chrono::duration<double>(left));
    }
    if (options.linger && until < deadline) return kExitOk;
    say("timeout");
    return kExitTimeout;
}

// The exchange on the data connection: OptionRequest, the frames, the wait, the Alert.
int runDataConnection(const SendOptions& options, Sender& sender, const FrameSigner* signer, int ip,
                      unsigned short port, double deadline) {
    // The data connection's streams take their no-progress time-out from the parameter.
    if (options.stall > 0.0) config().params().set("internal_timeout_sec", options.stall);
    double timeout = config().getDouble("internal_timeout_sec");
    std::unique_ptr<CD11ConnectedSocket> data;
    std::shared_ptr<CD11Frame> alert;
    try {
        // Every frame of this peer is made (and signed) before the reader thread starts.
        if (options.alert) {
            alert = std::make_shared<CD11Frame>(CD11FrameType::Alert, *options.alert);
            seal(signer, alert);
        }
        auto request = std::make_shared<CD11Frame>(CD11FrameType::OptionRequest, kStationOptionType,
                                                   static_cast<int>(options.station.size()), options.station);
        seal(signer, request);
        data = std::make_unique<CD11ConnectedSocket>(ip, port, timeout, std::max(0.0, deadline - clock_now()));
        data->sendCD11Frame(request);
    } catch (const std::runtime_error& e) {
        say(std::string("error ") + e.what());
        return kExitFailed;
    }
    Progress progress;
    std::thread reader([&] { readFrames(*data, progress); });
    int status = sender.sendAll(*data) ? awaitEnd(options, sender, progress, deadline) : kExitFailed;
    if (alert && status != kExitFailed) {
        try {
            data->sendCD11Frame(alert);
            say("alert-sent");
        } catch (const Cd11Exception& e) {
            say(std::string("error ") + e.what());
        }
    }
    {
        std::lock_guard<std::mutex> lock(progress.mutex);
        progress.stop = true;
    }
    ::shutdown(data->fd(), SHUT_RDWR);
    reader.join();
    return status;
}

}  // namespace

int runSend(int argc, char** argv) {
    SendOptions options = parseSendOptions(argc, argv);
    double deadline = clock_now() + options.timeout;
    std::unique_ptr<FrameSigner> signer;
    if (options.signKeyId) signer = std::make_unique<FrameSigner>(*options.signKeyId, options.keyFile);
    std::vector<std::shared_ptr<CD11Frame>> frames;
    for (const std::string& path : options.files) frames.push_back(readFrameFile(path));
    for (auto& frame : frames) {
        if (options.dataCreator) recreate(*frame, *options.dataCreator);
        seal(signer.get(), frame);  // a renumbered frame is signed again by the sender
    }

    std::unique_ptr<CD11ConnectedSocket> wellKnown;
    try {
        wellKnown = std::make_unique<CD11ConnectedSocket>(options.host, options.port,
                                                          config().getDouble("internal_timeout_sec"), options.timeout);
    } catch (const Cd11Exception& e) {
        say(std::string("error ") + e.what());
        return kExitFailed;
    }
    if (options.silent) return staySilent(*wellKnown, options.linger ? clock_now() + *options.linger : deadline);

    try {
        std::shared_ptr<CD11Frame> first =
            options.firstType
                ? wrongFirstFrame(options, frames)
                : std::make_shared<CD11Frame>(CD11FrameType::ConnRequest, options.station, options.stationType,
                                              wellKnown->getLocalIP(), wellKnown->getLocalPort());
        seal(signer.get(), first);
        wellKnown->sendCD11Frame(first);
    } catch (const std::runtime_error& e) {
        say(std::string("error ") + e.what());
        return kExitFailed;
    }
    int ip = 0;
    unsigned short port = 0;
    int status = awaitConnResponse(*wellKnown, deadline, ip, port);
    wellKnown.reset();
    if (status != kExitOk) return status;

    Sender sender(options, std::move(frames), signer.get());
    return runDataConnection(options, sender, signer.get(), ip, port, deadline);
}

}  // namespace peer
