// libFuzzer target: a lumo whose file a stray process has scribbled over, and state-file
// text. Opening, reading, positioning and writing must end in exceptions or refusals,
// never in a crash or a read outside the mapping.
//
// Input: first byte picks the case. State file: the rest is its text. Ring: the rest is
// a list of patches (2-byte offset into the first 64 KiB of the file, 1-byte length,
// bytes) laid over a small sound lumo holding a few packets.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lumo/lumo_error.h"
#include "lumo/lumo_format.h"
#include "lumo/lumo_positions.h"
#include "lumo/lumo_store.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
    std::string dir;
    std::vector<char> image;  // the sound lumo file
};

const Fixture& fixture() {
    static const Fixture* f = [] {
        auto* made = new Fixture;  // kept to the end of the process: the exit handler needs it
        Fixture& fx = *made;
        fx.dir = (fs::temp_directory_path() / ("lumo_fuzz." + std::to_string(getpid()))).string();
        fs::remove_all(fx.dir);
        std::atexit([] { fs::remove_all(fixture().dir); });
        lumo::CreateOptions o;
        o.capacity = lumo::kMinCapacity;
        o.maxPacket = 1024;
        o.slots = lumo::kMinSlots;
        lumo::Store::create(fx.dir + "/template", o);
        {
            auto s = lumo::Store::open(fx.dir + "/template");
            std::vector<char> bytes(300, 'b');
            for (int i = 0; i < 40; ++i) {
                s->put("FUZZ/" + std::to_string(i % 3), "fuzz", i * 1.5, bytes.data(), 100 + i * 5);
            }
        }
        std::FILE* f = std::fopen((fx.dir + "/template/" + lumo::kRingFileName).c_str(), "rb");
        fx.image.resize(fs::file_size(fx.dir + "/template/" + lumo::kRingFileName));
        if (f == nullptr || std::fread(fx.image.data(), 1, fx.image.size(), f) != fx.image.size()) {
            std::abort();
        }
        std::fclose(f);
        return made;
    }();
    return *f;
}

void exerciseRing(const uint8_t* data, size_t size) {
    const Fixture& fx = fixture();
    std::vector<char> image = fx.image;
    constexpr size_t kPatchHead = 3;
    constexpr size_t kReach = 1 << 16;
    for (size_t i = 0; i + kPatchHead <= size;) {
        size_t offset = (static_cast<size_t>(data[i]) << 8 | data[i + 1]) % kReach;
        size_t n = data[i + 2];
        i += kPatchHead;
        for (size_t k = 0; k < n && i < size && offset + k < image.size(); ++k, ++i) {
            image[offset + k] = static_cast<char>(data[i]);
        }
    }
    std::string path = fx.dir + "/case";
    fs::create_directories(path);
    std::string temp = path + "/.tmp";
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
    fs::rename(temp, path + "/" + lumo::kRingFileName);  // a new file each time
    try {
        auto s = lumo::Store::open(path);
        lumo::Window w = s->window();
        for (int64_t id = w.oldest - 2; id < w.next + 2; ++id) {
            std::string name;
            lumo::Packet p;
            s->peekSrcname(id, name);
            s->read(id, p);
            s->timeOf(id);
        }
        auto all = [](int64_t) { return true; };
        s->firstAfter(10.0, all);
        s->lastBefore(10.0, all);
        std::vector<char> bytes(1024, 'n');
        // A run stops at what a put would refuse, without throwing: the puts below then say why.
        const std::string name = "RUN";
        const std::string program = "fuzz";
        lumo::Store::PutItem run[] = {{&name, &program, 3.0, bytes.data(), 300},
                                      {&name, &program, 4.0, bytes.data(), 1024},
                                      {&name, &program, 5.0, bytes.data(), 10}};
        s->putRun(run, 3);
        s->put("NEW", "fuzz", 1.0, bytes.data(), 600);
        s->put("NEW", "fuzz", 2.0, bytes.data(), 1024);
        w = s->window();
        for (int64_t id = w.oldest; id < w.next; ++id) {
            lumo::Packet p;
            s->read(id, p);
        }
    } catch (const lumo::Error&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    if (data[0] % 2 == 0) {
        int skipped = 0;
        lumo::parsePositions(std::string(reinterpret_cast<const char*>(data + 1), size - 1), &skipped);
    } else {
        exerciseRing(data + 1, size - 1);
    }
    return 0;
}
