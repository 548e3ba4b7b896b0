// cd11peer: a scripted CD-1.1 peer for tests and for operators checking a link.
//   cd11peer send HOST:PORT --station STA ... FILE...   a transmitter sending frames from files
//   cd11peer consume PORT ...                           a data consumer printing what it gets
// Every event is printed as one line on the standard output; see the usage text.
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "keld/process.h"
#include "peer_common.h"

int main(int argc, char** argv) {
    ignore_broken_pipe();
    peer::PeerConfig& config = peer::config();
    if (argc < 2) {
        std::fputs(config.usage().c_str(), stderr);
        return peer::kExitUsage;
    }
    peer::Args args(argc, argv, 2);
    try {
        if (std::strcmp(argv[1], "send") == 0) return peer::runSend(args);
        if (std::strcmp(argv[1], "consume") == 0) return peer::runConsume(args);
        throw std::invalid_argument(std::string("unknown mode '") + argv[1] + "'");
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "cd11peer: %s\n%s", e.what(), config.usage().c_str());
        return peer::kExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cd11peer: %s\n", e.what());
        return peer::kExitFailed;
    }
}
