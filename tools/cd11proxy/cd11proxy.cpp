// cd11proxy: a TCP relay on loopback that cuts or stalls the connections it carries on command.
//
// It is meant to sit between a CD-1.1 transmitter and a receiver in fault tests. The
// receiver proposes its data ports in ConnResponse frames; rather than rewriting those
// frames, the relay listens on the same port numbers on another loopback address. Run the
// receiver with "-R 127.0.0.2:PORT" (it proposes 127.0.0.2 but listens on the address of
// its well-known connection, 127.0.0.1), relay its whole data-port pool port for port, and
// relay a spare front port to its well-known port:
//
//   tarvotake -P 14000 -R 127.0.0.2:14001 ... (max_connections 4)
//   cd11proxy --control ctl.fifo 14100=14000 14001-14004
//   tarvosend ... LUMO 127.0.0.2:14100
//
// Every frame then crosses the relay unchanged.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "keld/options.h"
#include "keld/usage.h"
#include "relay.h"

namespace {

constexpr int kExitFailure = 1;
// The relay listens on a second loopback address, so that it can take the receiver's own
// port numbers while the receiver listens on the first.
constexpr char kDefaultListenIp[] = "127.0.0.2";
constexpr char kDefaultTargetIp[] = "127.0.0.1";

constexpr char kUsage[] =
    "usage: cd11proxy --control FIFO [--listen-ip ADDR] [--target-ip ADDR] MAP...\n"
    "  Relays TCP connections from ADDR_L:PORT (default 127.0.0.2) to ADDR_T:TARGET\n"
    "  (default 127.0.0.1). MAP is PORT (to the same port), PORT=TARGET, or FIRST-LAST\n"
    "  (each port of the range to the same port, at most 1024 ports).\n"
    "  Commands, one a line, written to FIFO (made when missing), e.g. echo cut > FIFO:\n"
    "    cut [SECONDS]   reset every relayed connection; reset new ones for SECONDS more\n"
    "    stall SECONDS   pass on all but the last 5 bytes of what each connection holds or\n"
    "                    next carries (so frames stop in the middle), then nothing more in\n"
    "                    either direction for SECONDS; nothing is lost\n"
    "    resume          end a stall or an outage now\n"
    "    stats           print the connections and byte counts\n"
    "  Prints \"ready\" once every port listens, then one line per event.\n"
    "  SIGTERM or SIGINT ends the relay.\n";

volatile int g_stop = 0;

void onStopSignal(int) { g_stop = 1; }

void installSignals() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: the poll loop wakes up and sees the flag
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

in_addr addressOf(const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
        throw keld::UsageError("'" + text + "' is not an IPv4 address");
    }
    return address;
}

cd11proxy::RelayOptions parseArguments(int argc, char** argv) {
    cd11proxy::RelayOptions o;
    o.listenIp = addressOf(kDefaultListenIp);
    o.targetIp = addressOf(kDefaultTargetIp);
    keld::CommandLine line =
        keld::readCommandLine(argc, argv, 1, {{"--control", true}, {"--listen-ip", true}, {"--target-ip", true}});
    for (const keld::GivenOption& option : line.options) {
        if (option.name == "--control") o.controlPath = option.value;
        if (option.name == "--listen-ip") o.listenIp = addressOf(option.value);
        if (option.name == "--target-ip") o.targetIp = addressOf(option.value);
    }
    for (const std::string& word : line.operands) {
        if (!cd11proxy::parsePortMap(word, o.maps)) {
            throw keld::UsageError("'" + word + "' is not PORT, PORT=TARGET or FIRST-LAST");
        }
    }
    if (o.controlPath.empty()) {
        throw keld::UsageError("--control FIFO is required");
    }
    if (o.maps.empty()) {
        throw keld::UsageError("no port to relay");
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    if (keld::asksForHelp(argc, argv)) return keld::showUsage(kUsage);
    cd11proxy::RelayOptions options;
    try {
        options = parseArguments(argc, argv);
    } catch (const keld::UsageError& e) {
        return keld::refuseUsage("cd11proxy", e.what(), kUsage);
    }
    try {
        installSignals();
        cd11proxy::Relay relay(options);
        std::printf("ready\n");
        std::fflush(stdout);
        relay.run(&g_stop);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cd11proxy: %s\n", e.what());
        return kExitFailure;
    }
    return 0;
}
