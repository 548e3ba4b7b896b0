// cd11peer: a scripted CD-1.1 peer for tests and for operators checking a link.
//   cd11peer send HOST:PORT --station STA ... FILE...   a transmitter sending frames from files
//   cd11peer consume PORT ...                           a data consumer printing what it gets
// Every event is printed as one line on the standard output; see the usage text.
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "keld/process.h"
#include "keld/usage.h"
#include "peer_common.h"

int main(int argc, char** argv) {
    ignore_broken_pipe();
    peer::PeerConfig& config = peer::config();
    if (keld::asksForHelp(argc, argv)) return keld::showUsage(config.usage());
    if (argc < 2) return keld::refuseUsage("cd11peer", "no mode given (send or consume)", config.usage());
    peer::Args args(argc, argv, 2);
    try {
        if (std::strcmp(argv[1], "send") == 0) return peer::runSend(args);
        if (std::strcmp(argv[1], "consume") == 0) return peer::runConsume(args);
        throw std::invalid_argument(std::string("unknown mode '") + argv[1] + "'");
    } catch (const std::invalid_argument& e) {
        return keld::refuseUsage("cd11peer", e.what(), config.usage());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cd11peer: %s\n", e.what());
        return peer::kExitFailed;
    }
}
