// A child process for the multi-process lumo tests.
//
//   lumo_helper write PATH SRCNAME COUNT SIZE     puts COUNT packets (seq 0..COUNT-1, time = seq)
//   lumo_helper spin PATH SRCNAME SIZE            puts packets until killed
//   lumo_helper read PATH COUNT TIMEOUT [STATEFILE]
//       reaps up to COUNT packets through a persistent read connection (positions kept
//       in STATEFILE when given) and prints "SRCNAME SEQ" for each whole packet, "BAD ID"
//       for a packet whose bytes do not check ("BAD check" when the lumo skipped a record
//       that failed its CRC). Exit 0 after COUNT packets, 3 on a
//       time-out, 4 when a bad packet was seen, 1 on any other error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "keld/msglog.h"
#include "lumo_test_util.h"
#include "qel/exception.h"
#include "qel/lumo.h"
#include "test_config.h"

namespace {

constexpr int kTimedOut = 3;
constexpr int kBadPacket = 4;

// Log lines go on to standard error; a packet that failed its check counts as bad.
bool s_sawCorrupt = false;
void watchLog(const char* line, void*) {
    std::fprintf(stderr, "%s\n", line);
    if (std::strstr(line, "fails its check") != nullptr) {
        s_sawCorrupt = true;
    }
}

std::shared_ptr<QelLumoConnection> connect(const std::string& path, const char* mode) {
    return QelLumoTag::getQelLumoTag("datalumo", path, false)->openPersist(mode);
}

int writeCount(const std::string& path, const std::string& src, long count, long size) {
    auto c = connect(path, "write");
    for (long seq = 0; seq < count; ++seq) {
        c->put(lumotest::makePacket(src, static_cast<double>(seq), static_cast<uint64_t>(seq),
                                    static_cast<std::size_t>(size)));
    }
    c->close();
    return 0;
}

int spin(const std::string& path, const std::string& src, long size) {
    auto c = connect(path, "write");
    for (uint64_t seq = 0;; ++seq) {
        // Varying sizes make records straddle pages and the end of the ring.
        std::size_t n = static_cast<std::size_t>(16 + (seq * 7919) % static_cast<uint64_t>(size));
        c->put(lumotest::makePacket(src, static_cast<double>(seq), seq, n));
    }
}

int read(const std::string& path, long count, double timeout, const std::string& statefile) {
    if (!statefile.empty()) {
        testConfig().params().set("statefile", statefile);
    }
    auto c = connect(path, "read");
    int status = 0;
    for (long i = 0; i < count; ++i) {
        std::shared_ptr<QelLumoPacket> p;
        try {
            p = c->reap_timeout(timeout);
        } catch (const QelTimeoutException&) {
            if (s_sawCorrupt) {
                std::printf("BAD check\n");
                status = kBadPacket;
            }
            std::fflush(stdout);
            return status != 0 ? status : kTimedOut;
        }
        int64_t seq = lumotest::checkPayload(p->getPktBuf(), static_cast<std::size_t>(p->getNbytes()));
        if (seq < 0) {
            std::printf("BAD %d\n", p->getPktid());
            status = kBadPacket;
        } else {
            std::printf("%s %lld\n", p->getSrcname().c_str(), static_cast<long long>(seq));
        }
        std::fflush(stdout);  // each line as it comes: a test may watch the progress
    }
    c->close();
    if (s_sawCorrupt) {
        std::printf("BAD check\n");
        status = kBadPacket;
    }
    std::fflush(stdout);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    testConfig();  // the process's configuration: program name and parameters
    msglog_set_writer(watchLog, nullptr);
    std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "write" && argc == 6) {
            return writeCount(argv[2], argv[3], std::atol(argv[4]), std::atol(argv[5]));
        }
        if (mode == "spin" && argc == 5) {
            return spin(argv[2], argv[3], std::atol(argv[4]));
        }
        if (mode == "read" && (argc == 5 || argc == 6)) {
            return read(argv[2], std::atol(argv[3]), std::atof(argv[4]), argc == 6 ? argv[5] : "");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumo_helper: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "lumo_helper: bad arguments\n");
    return 1;
}
