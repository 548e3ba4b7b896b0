// e2e_replace_lumo: replaces a lumo under live writers as an operator does (the ring file
// taken away, a new lumo made in its place), at a moment when no writer can commit, so that
// what went into the old file afterwards is known; gathers what a replaced lumo held
// before that moment; and holds a lumo's writers' lock for as long as it lives.
//
//   e2e_replace_lumo replace LUMO KEPT [HOLD_MS]
//       Takes LUMO's writers' lock and holds it HOLD_MS (default 100) while writers queue
//       for it, then moves LUMO's ring file into folder KEPT (made) and makes a new lumo of
//       the same size at LUMO, and lets the lock go. Prints the old ring's next id at the
//       move: packets from that id on went into a file that was no longer the lumo.
//   e2e_replace_lumo gather KEPT LIMIT INTO
//       Puts the packets of lumo KEPT with ids below LIMIT into lumo INTO; prints how many.
//   e2e_replace_lumo hold LUMO
//       Takes LUMO's writers' lock, prints "held" and keeps it until killed (a writer that
//       is then stopped with SIGSTOP stands for one frozen in a put).
//
// Exit status 0, or 1 with one line on standard error.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "lumo/lumo_error.h"
#include "lumo/lumo_format.h"
#include "lumo/lumo_store.h"

namespace {

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// The header of LUMO's ring, mapped from fd, with its writers' lock taken.
lumo::RingHeader* lockWriters(const std::string& ring, int& fd) {
    fd = ::open(ring.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw systemError("cannot open '" + ring + "'");
    void* map = mmap(nullptr, lumo::kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) throw systemError("cannot map '" + ring + "'");
    auto* h = static_cast<lumo::RingHeader*>(map);
    if (h->version != lumo::kFormatVersion) throw std::runtime_error("'" + ring + "' is not of format version 2");
    auto* mutex = reinterpret_cast<pthread_mutex_t*>(h->writerMutex);
    int rc = pthread_mutex_lock(mutex);
    if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(mutex);
    if (rc != 0) throw std::runtime_error(std::string("cannot lock the writers' lock: ") + std::strerror(rc));
    return h;
}

int hold(const std::string& lumoPath) {
    int fd = -1;
    lockWriters(lumoPath + "/" + lumo::kRingFileName, fd);
    std::printf("held\n");
    std::fflush(stdout);
    for (;;) pause();
}

int replace(const std::string& lumoPath, const std::string& kept, long holdMillis) {
    std::string ring = lumoPath + "/" + lumo::kRingFileName;
    int fd = -1;
    lumo::RingHeader* h = lockWriters(ring, fd);
    void* map = h;
    auto* mutex = reinterpret_cast<pthread_mutex_t*>(h->writerMutex);
    std::this_thread::sleep_for(std::chrono::milliseconds(holdMillis));
    if (mkdir(kept.c_str(), 0755) != 0 && errno != EEXIST) throw systemError("cannot make '" + kept + "'");
    if (rename(ring.c_str(), (kept + "/" + lumo::kRingFileName).c_str()) != 0) {
        throw systemError("cannot move '" + ring + "'");
    }
    int64_t next = std::atomic_ref<int64_t>(h->nextId).load();
    lumo::CreateOptions options;
    options.capacity = h->capacity;
    options.maxPacket = h->maxPacket;
    lumo::Store::create(lumoPath, options);
    pthread_mutex_unlock(mutex);
    munmap(map, lumo::kHeaderBytes);
    ::close(fd);
    std::printf("%lld\n", static_cast<long long>(next));
    return 0;
}

int gather(const std::string& kept, int64_t limit, const std::string& into) {
    auto from = lumo::Store::open(kept);
    auto to = lumo::Store::open(into);
    lumo::Window w = from->window();
    long copied = 0;
    for (int64_t id = w.oldest; id < w.next && id < limit; ++id) {
        lumo::Packet p;
        if (from->read(id, p) != lumo::ReadStatus::Ok) {
            throw std::runtime_error("packet " + std::to_string(id) + " of '" + kept + "' cannot be read");
        }
        to->put(p.srcname, p.program, p.time, p.bytes.data(), p.bytes.size());
        ++copied;
    }
    std::printf("%ld\n", copied);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::string command = argc > 1 ? argv[1] : "";
        if (command == "replace" && (argc == 4 || argc == 5)) {
            return replace(argv[2], argv[3], argc == 5 ? std::atol(argv[4]) : 100);
        }
        if (command == "hold" && argc == 3) {
            return hold(argv[2]);
        }
        if (command == "gather" && argc == 5) {
            return gather(argv[2], std::atoll(argv[3]), argv[4]);
        }
        std::fprintf(stderr,
                     "usage: e2e_replace_lumo replace LUMO KEPT [HOLD_MS] | gather KEPT LIMIT INTO | hold LUMO\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "e2e_replace_lumo: %s\n", e.what());
    }
    return 1;
}
