// Shared pieces of cd11peer: its configuration object, option parsing helpers, the
// printed event lines and the frames read from files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cd11.h"
#include "cd11_config.h"
#include "keld/options.h"

namespace peer {

// Exit statuses (a bad command line: keld::kExitUsage).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;   // a connection could not be made or broke off
inline constexpr int kExitTimeout = 3;  // the overall time limit ran out
inline constexpr int kExitClosed = 4;   // the other side sent an Alert or closed first

// The peer's configuration: the parameters the frame library reads, nothing more.
class PeerConfig : public CD11Config {
public:
    PeerConfig();
    void configureCmdline(int, char**) override {}
    void configurePf() override {}
    void configurePrerun() override {}
    std::string usage() override;
};

PeerConfig& config();

// The value of an option of the command line (keld::readCommandLine) as seconds (0 or
// more) or as a whole number; throws keld::UsageError naming the option otherwise.
double seconds(const keld::GivenOption& option);
long whole(const keld::GivenOption& option);

// Splits "HOST:PORT"; throws keld::UsageError when malformed.
void splitEndpoint(const std::string& text, std::string& host, unsigned short& port);
// A port number 1..65535; throws keld::UsageError otherwise.
unsigned short parsePort(const std::string& text);
// A frame type by name ("OptionRequest", "Data", ...) or number; throws keld::UsageError.
CD11FrameType parseFrameType(const std::string& text);

// Prints one event line on the standard output at once (thread-safe).
void say(const std::string& line);
// "acknack FRAMESET lowest LOW highest HIGH gaps [A,B) [C,D) ...".
std::string acknackLine(const CD11Frame& frame);

// Reads one frame from a file (exactly as on the wire); throws Cd11Exception or
// std::runtime_error naming the file.
std::shared_ptr<CD11Frame> readFrameFile(const std::string& path);
// Flips one bit of the frame's CRC field.
void corruptCrc(CD11Frame& frame);
// Gives the frame a new frame creator and a CRC to match.
void recreate(CD11Frame& frame, const std::string& creator);
// Gives the frame a new sequence number and a CRC to match.
void renumber(CD11Frame& frame, int64_t sequence);

// The modes, given the whole command line (argv[1] is the mode); a bad command line is a
// keld::UsageError.
int runSend(int argc, char** argv);
int runConsume(int argc, char** argv);

}  // namespace peer
