/*
 * Shared parts of both cd11peer modes. A single process-wide configuration installs itself as
 * QelCnf when first built and sets the frame library's defaults. Command-line parsers for seconds,
 * numbers, ports, endpoints and frame types throw keld::UsageError. say() prints whole lines under
 * a mutex, and acknackLine formats an AckNack. readFrameFile loads a frame from a file with
 * signature checking switched off. The alteration helpers change a frame's CRC, creator or
 * sequence number, the latter two recomputing the CRC afterwards.
 */
#include "peer_common.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "cd11_gapset.h"

// QelCnf is set by the PeerConfig constructor; Cd11Cnf is left null.
CD11Config* Cd11Cnf = nullptr;
QelConfig* QelCnf = nullptr;

namespace peer {

namespace {

// Frame files larger than this are refused before they are read.
constexpr long kMaxFrameFileBytes = 64L * 1024 * 1024;
// corruptCrc flips a bit in the first of the frame's last kCrcBytes bytes.
constexpr int kCrcBytes = 8;

struct TypeName {
    const char* name;
    CD11FrameType type;
};
// Names are matched exactly and case-sensitively by parseFrameType.
constexpr TypeName kTypeNames[] = {
    {"ConnRequest", CD11FrameType::ConnRequest},
    {"ConnResponse", CD11FrameType::ConnResponse},
    {"OptionRequest", CD11FrameType::OptionRequest},
    {"OptionResponse", CD11FrameType::OptionResponse},
    {"Data", CD11FrameType::Data},
    {"AckNack", CD11FrameType::AckNack},
    {"Alert", CD11FrameType::Alert},
    {"CommandRequest", CD11FrameType::CommandRequest},
    {"CommandResponse", CD11FrameType::CommandResponse},
    {"CD1Encapsulation", CD11FrameType::CD1Encapsulation},
};

// Serializes say() so that lines from different threads never interleave.
std::mutex g_sayMutex;

}  // namespace

PeerConfig::PeerConfig() : CD11Config("cd11peer") {
    // Set before the parameters so that the libraries' global sees this object while it is being
    // built.
    QelCnf = this;
    params().set("frame_creator", "CD11PEER", true);
    params().set("frame_destination", "0", true);
    params().set("series_number", 0, true);
    params().set("epoch_to_sequence_modulo_sec", 10, true);
    params().set("internal_timeout_sec", 1.0, true);
    // Default is checking on; readFrameFile switches it off only while a frame is being built from
    // a file.
    params().set("ignore_verify", 0, true);
}

std::string PeerConfig::usage() {
    return "usage: cd11peer send HOST:PORT --station STA [options] FILE...\n"
           "  A station: connects to the well-known port, sends a ConnRequest, connects to the\n"
           "  assigned port, sends an OptionRequest and the Data frames of the files (one frame a\n"
           "  file, as on the wire), then waits until every frame set sent is acknowledged.\n"
           "    --station-type TYPE   station type of the ConnRequest (IDC)\n"
           "    --creator NAME        frame creator of the frames built here (CD11PEER)\n"
           "    --data-creator NAME   give the file frames this frame creator (new CRC)\n"
           "    --creators N          give the n-th frame sent the creator C<n mod N>, from C0 (new CRC)\n"
           "    --renumber FIRST      give the file frames the numbers FIRST, FIRST+1, ... (new CRC)\n"
           "    --repeat N            send the files N times\n"
           "    --interval SECONDS    pause this long before each frame after the first (a trickle)\n"
           "    --corrupt-crc N       spoil the CRC of the N-th frame sent (may repeat)\n"
           "    --sign KEYID          sign every frame sent under this key identifier (1 to 4294967295)\n"
           "    --key PEMFILE         with this private key (DSA with SHA-1, r||s; or Ed25519)\n"
           "    --tamper-signature N  alter the signature of the N-th frame sent, CRC to match (may repeat)\n"
           "    --tamper-header N     alter a signed header field of the N-th frame sent, CRC to match\n"
           "    --damage-key N        flip a bit of the key identifier of the N-th frame sent, CRC left\n"
           "                          as it was (damage in transit; may repeat)\n"
           "    --first-type TYPE     send a frame of this type instead of the ConnRequest\n"
           "    --silent              connect to the well-known port and send nothing\n"
           "    --alert TEXT          send an Alert before closing\n"
           "    --linger SECONDS      stay connected this long instead of waiting for the acknowledgement\n"
           "    --stall SECONDS       fail a send on the data connection once the receiver has taken\n"
           "                          nothing for this long (1; a flood to a slow receiver needs more)\n"
           "    --timeout SECONDS     give up after this long (60)\n"
           "  prints: assigned ADDR:PORT, sent N, optionresponse VALUE,\n"
           "          acknack FRAMESET lowest LOW highest HIGH gaps [A,B) ..., alert TEXT, closed, error TEXT\n"
           "  exit: 0 done, 1 failed, 2 a bad command line, 3 timed out, 4 the receiver sent an Alert or\n"
           "        closed first\n"
           "\n"
           "usage: cd11peer consume PORT [options]\n"
           "  A data consumer: listens on PORT, assigns the data port, answers OptionRequests,\n"
           "  prints each Data frame and sends AckNacks with the given gaps.\n"
           "    --data-port PORT          the assigned data port (PORT + 1)\n"
           "    --creator NAME            frame creator of the frames built here (CD11PEER)\n"
           "    --gap LOW:HIGH            report [LOW, HIGH) missing (may repeat)\n"
           "    --acknack-interval SECS   between AckNacks (1)\n"
           "    --no-acknack              send no AckNack at all (a consumer that never acknowledges)\n"
           "    --count N                 end a connection after N Data frames\n"
           "    --connections N           serve N connections one after the other (1)\n"
           "    --alert TEXT              send an Alert before closing a connection\n"
           "    --linger SECONDS          end a connection after this long\n"
           "    --timeout SECONDS         give up after this long (120)\n"
           "  prints: listening PORT, connrequest STATION, connected ADDR:PORT, optionrequest VALUE,\n"
           "          data SEQ, acknack ..., alert TEXT, alert-sent, closed, error TEXT\n"
           "  -v (either mode) raises the frame library's log level.\n";
}

// Built on the first call, with thread-safe static initialization. It is never deleted, so it
// stays usable until the process ends.
PeerConfig& config() {
    static PeerConfig* instance = new PeerConfig();
    return *instance;
}

// Refuses negative values and NaN, since !(result >= 0) is true for NaN. Infinity passes.
double seconds(const keld::GivenOption& option) {
    const std::string& text = option.value;
    char* end = nullptr;
    double result = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !(result >= 0))
        throw keld::UsageError(option.name + " '" + text + "' is not a number of seconds");
    return result;
}

// Checks only the form, with no range. On overflow strtol yields LONG_MAX or LONG_MIN.
long whole(const keld::GivenOption& option) {
    const std::string& text = option.value;
    char* end = nullptr;
    long result = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0')
        throw keld::UsageError(option.name + " '" + text + "' is not a whole number");
    return result;
}

// Leading blanks are accepted by strtol; trailing characters and values outside 1..65535 are not.
unsigned short parsePort(const std::string& text) {
    char* end = nullptr;
    long port = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || port < 1 || port > 65535)
        throw keld::UsageError("'" + text + "' is not a port number from 1 to 65535");
    return static_cast<unsigned short>(port);
}

void splitEndpoint(const std::string& text, std::string& host, unsigned short& port) {
    // The last colon is used, so "::1:7000" gives host "::1" and port 7000. An empty host (colon
    // first) is refused, and an empty port is refused by parsePort.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) throw keld::UsageError("'" + text + "' is not HOST:PORT");
    host = text.substr(0, colon);
    port = parsePort(text.substr(colon + 1));
}

// A known name first. Otherwise any number in the int32 range is cast to a frame type, including
// values no name covers.
CD11FrameType parseFrameType(const std::string& text) {
    for (const TypeName& entry : kTypeNames)
        if (text == entry.name) return entry.type;
    char* end = nullptr;
    long number = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || number < INT32_MIN || number > INT32_MAX)
        throw keld::UsageError("'" + text + "' is not a frame type");
    return static_cast<CD11FrameType>(number);
}

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_sayMutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Flushed at once so a process reading the output through a pipe sees each event line as it
    // happens.
    std::fflush(stdout);
}

std::string acknackLine(const CD11Frame& frame) {
    const CD11AckNackPayload* acknack = frame.acknackPayload();
    if (acknack == nullptr) return "acknack (no payload)";
    std::ostringstream line;
    line << "acknack " << acknack->frameSetAcked() << " lowest " << acknack->lowestSeqNo() << " highest "
         << acknack->highestSeqNo() << " gaps";
    // Each gap is printed half-open, from the lowest missing number to the next present one.
    for (int i = 0; i < acknack->gapCount(); ++i) {
        gap range = acknack->getGap(i);
        line << " [" << range.m_lowestMissing << ',' << range.m_nextPresent << ')';
    }
    return line.str();
}

std::shared_ptr<CD11Frame> readFrameFile(const std::string& path) {
    // The error_code overload keeps is_directory from throwing; on an error it reports false and
    // opening the file fails instead.
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
        throw std::runtime_error("'" + path + "' is a directory: give the frame files in it, e.g. '" + path + "/*'");
    // Opened at the end so tellg gives the size before anything is read; seekg(0) then rewinds.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) throw std::runtime_error("cannot open frame file '" + path + "'");
    std::streamoff size = file.tellg();
    if (size < 0 || size > kMaxFrameFileBytes)
        throw std::runtime_error("frame file '" + path + "' is larger than " + std::to_string(kMaxFrameFileBytes) +
                                 " bytes");
    file.seekg(0);
    // The frames are sent as they are; their signatures are the receiver's to check.
    config().params().set("ignore_verify", 1);
    try {
        auto frame = std::make_shared<CD11Frame>(file);
        config().params().set("ignore_verify", 0);
        return frame;
    } catch (const std::exception& e) {
        config().params().set("ignore_verify", 0);
        throw std::runtime_error("frame file '" + path + "': " + e.what());
    }
}

// The frame must hold at least kCrcBytes bytes. Only the lowest bit of that byte changes.
void corruptCrc(CD11Frame& frame) { frame.frameBufPtr()[frame.frameSize() - kCrcBytes] ^= 0x01; }

void recreate(CD11Frame& frame, const std::string& creator) {
    frame.header()->frameCreator(creator);
    // The CRC is recomputed after the header change so the altered frame still passes the CRC
    // check.
    frame.trailer()->addCRC();
}

void renumber(CD11Frame& frame, int64_t sequence) {
    frame.header()->sequenceNumber(sequence);
    // As in recreate, the CRC must follow the header change to match it.
    frame.trailer()->addCRC();
}

}  // namespace peer
