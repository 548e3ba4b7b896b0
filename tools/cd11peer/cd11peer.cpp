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
    try {
        if (std::strcmp(argv[1], "send") == 0) return peer::runSend(argc, argv);
        if (std::strcmp(argv[1], "consume") == 0) return peer::runConsume(argc, argv);
        throw keld::UsageError(std::string("unknown mode '") + argv[1] + "'");
    } catch (const keld::UsageError& e) {
        return keld::refuseUsage("cd11peer", e.what(), config.usage());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cd11peer: %s\n", e.what());
        return peer::kExitFailed;
    }
}
