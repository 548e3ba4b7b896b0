// lumo: makes, shows and feeds lumos on local disk.
//
//   lumo create PATH [--size BYTES] [--max-packet BYTES] [--packets N]
//   lumo info PATH
//   lumo list PATH [--match REGEX] [--from ID] [--follow] [--show MODE [--channels REGEX]]
//   lumo dump PATH ID [--raw | --mode MODE] [--channels REGEX]
//   lumo put PATH SRCNAME TIME FILE
//   lumo repair PATH
//
// dump (and list with --show) print packets through the packet library's display: decoded
// by their type in the modes unstuff (dump's default), peek, nosamples, terse or dump (hex);
// dump --raw writes the bytes as they are. repair makes the writers' lock anew, once no
// program has the lumo open for writing (for a lock that names a thread that no longer exists).
//
// Every error is one line on standard error and exit status 1 (2 for a bad command line).
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Pkt.h"
#include "keld/options.h"
#include "keld/process.h"
#include "keld/usage.h"
#include "lumo/lumo_error.h"
#include "lumo/lumo_filter.h"
#include "lumo/lumo_store.h"
#include "lumo/lumo_text.h"

namespace {

// Exit status for every error except a bad command line; main returns it after printing the
// error's text.
constexpr int kExitFailure = 1;
// list --follow waits at most this long for a new packet before it reads the store's window again.
constexpr auto kFollowSlice = std::chrono::seconds(1);
// 2^31. listStart adds it to an id that resolves below the store's baseId, so the list starts that
// far ahead, at a packet not yet written.
constexpr int64_t kIdTurn = int64_t{1} << 31;

// Printed by keld::showUsage for --help only. main gives refuseUsage an empty usage text, so a bad
// command line shows only its one line.
constexpr char kSynopsis[] =
    "usage:\n"
    "  lumo create PATH [--size BYTES] [--max-packet BYTES] [--packets N]\n"
    "      BYTES may end in K, M, G or T (powers of 1024); defaults: 256M, and 16M or the\n"
    "      largest packet that fits the size, whichever is smaller\n"
    "  lumo info PATH\n"
    "  lumo list PATH [--match REGEX] [--from ID] [--follow] [--show MODE [--channels REGEX]]\n"
    "  lumo dump PATH ID [--raw | --mode MODE] [--channels REGEX]\n"
    "      MODE: unstuff (decoded, the default of dump), terse (one line), dump (hex),\n"
    "      nosamples (decoded without samples), peek (decoded, 10 samples a channel);\n"
    "      --channels keeps the waveform channels whose STA_CHAN matches\n"
    "  lumo put PATH SRCNAME TIME FILE      (TIME in epoch seconds; FILE - reads standard input)\n"
    "  lumo repair PATH                     (makes the writers' lock anew; no program may have the lumo open)\n";

using keld::UsageError;

// words[0] is the command. options keep the order they were given in, so option() finds the last
// value of an option given more than once.
struct Arguments {
    std::vector<std::string> words;                            // command and positional words
    std::vector<std::pair<std::string, std::string>> options;  // name, value ("" for flags)
};

// Every option of every command: an option that no command has is refused by its whole
// word before any word is taken as its value.
Arguments splitArguments(int argc, char** argv) {
    // In each pair, true marks an option that takes a value and false marks a flag. An option of
    // another command is accepted here and refused later by expect.
    keld::CommandLine line = keld::readCommandLine(argc, argv, 1,
                                                   {{"--size", true},
                                                    {"--max-packet", true},
                                                    {"--packets", true},
                                                    {"--match", true},
                                                    {"--from", true},
                                                    {"--follow", false},
                                                    {"--show", true},
                                                    {"--channels", true},
                                                    {"--raw", false},
                                                    {"--mode", true}});
    Arguments a;
    a.words = line.operands;
    for (const keld::GivenOption& option : line.options) a.options.emplace_back(option.name, option.value);
    return a;
}

// Checks the word count and the options allowed for the command.
void expect(const Arguments& a, std::size_t words, const std::vector<std::string>& allowed) {
    // Counts include the command word. For example, create expects 2 words, and "lumo create"
    // alone gives "create takes 1 argument(s), not 0". run has already made sure words[0] exists.
    if (a.words.size() != words) {
        throw UsageError(a.words[0] + " takes " + std::to_string(words - 1) + " argument(s), not " +
                         std::to_string(a.words.size() - 1));
    }
    // Every given option must be in this command's list. For example, dump --follow gives "unknown
    // option '--follow' for dump".
    for (const auto& [name, value] : a.options) {
        bool known = false;
        for (const auto& allowedName : allowed) {
            known = known || allowedName == name;
        }
        if (!known) {
            throw UsageError("unknown option '" + name + "' for " + a.words[0]);
        }
    }
}

// Returns the last value given. A flag yields "", so has_value() is the test of whether the flag
// was given.
std::optional<std::string> option(const Arguments& a, const std::string& name) {
    std::optional<std::string> value;
    for (const auto& [n, v] : a.options) {
        if (n == name) {
            value = v;
        }
    }
    return value;
}

// A byte count with an optional K, M, G or T suffix (powers of 1024).
uint64_t parseBytes(const std::string& text, const std::string& what) {
    char* end = nullptr;
    // errno is cleared so that the ERANGE test below reflects only this strtoull.
    errno = 0;
    // A leading '-' is refused here because strtoull would accept it and negate the value.
    if (text.empty() || text[0] == '-') {
        throw UsageError(what + " '" + text + "' is not a byte count");
    }
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // Whatever follows the digits must be exactly one of the suffixes below, or nothing.
    std::string suffix = end;
    int shift = 0;
    if (suffix == "K" || suffix == "KiB") {
        shift = 10;
    } else if (suffix == "M" || suffix == "MiB") {
        shift = 20;
    } else if (suffix == "G" || suffix == "GiB") {
        shift = 30;
    } else if (suffix == "T" || suffix == "TiB") {
        shift = 40;
    } else if (!suffix.empty()) {
        throw UsageError(what + " '" + text + "' is not a byte count");
    }
    // An error if nothing was parsed ("K" alone), strtoull overflowed, or the shift would lose
    // bits. For example, "16M" passes and gives 16 << 20 = 16777216. A value above 2^44 - 1 with G
    // is refused.
    if (errno == ERANGE || end == text.c_str() || (shift > 0 && value > (~0ULL >> shift))) {
        throw UsageError(what + " '" + text + "' is out of range");
    }
    return static_cast<uint64_t>(value) << shift;
}

// A display mode by its name.
int parseMode(const std::string& text) {
    // Maps each name to its display constant from Pkt.h. The first match wins.
    static const std::pair<const char*, int> kModes[] = {{"unstuff", PKT_UNSTUFF},
                                                         {"terse", PKT_TERSE},
                                                         {"dump", PKT_DUMP},
                                                         {"nosamples", PKT_NOSAMPLES},
                                                         {"peek", PKT_PEEK}};
    for (const auto& [name, mode] : kModes) {
        if (text == name) {
            return mode;
        }
    }
    throw UsageError("display mode '" + text + "' is not unstuff, terse, dump, nosamples or peek");
}

// Prints one packet through the packet library's display.
void showPacket(const lumo::Packet& packet, int id, int mode, const std::optional<std::string>& channels) {
    // No --channels passes nullptr, so every channel is shown. The size is narrowed to int for the
    // library call.
    showPktMatch(id, packet.srcname.c_str(), packet.time, packet.bytes.data(), static_cast<int>(packet.bytes.size()),
                 stdout, channels ? channels->c_str() : nullptr, mode);
}

int parseId(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    // The whole text must be digits (*end checked). An empty text leaves end at the start, and the
    // empty test catches it. The result is an interface id, which listStart or Store::get
    // resolves.
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || value < 0 ||
        value > static_cast<long>(lumo::kInterfaceIdMask)) {
        throw UsageError("packet id '" + text + "' is not a number from 0 to " +
                         std::to_string(lumo::kInterfaceIdMask));
    }
    return static_cast<int>(value);
}

double parseTime(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text.c_str(), &end);
    // The whole text must parse, and infinities and NaN are refused.
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value)) {
        throw UsageError("time '" + text + "' is not a number of epoch seconds");
    }
    return value;
}

int commandCreate(const Arguments& a) {
    expect(a, 2, {"--size", "--max-packet", "--packets"});
    lumo::CreateOptions o;
    if (auto v = option(a, "--size")) {
        o.capacity = parseBytes(*v, "size");
    }
    if (auto v = option(a, "--max-packet")) {
        o.maxPacket = parseBytes(*v, "largest packet");
    }
    if (auto v = option(a, "--packets")) {
        // The packet count goes through parseBytes too, so "1K" means 1024 packets.
        o.slots = parseBytes(*v, "packet count");
    }
    lumo::Store::create(a.words[1], o);
    // Opens the new lumo again to print what the store actually holds, including the defaults
    // chosen for options that were not given.
    auto store = lumo::Store::open(a.words[1]);
    std::printf("created lumo %s: %llu bytes, largest packet %llu bytes, at most %llu packets\n", store->path().c_str(),
                static_cast<unsigned long long>(store->capacity()), static_cast<unsigned long long>(store->maxPacket()),
                static_cast<unsigned long long>(store->slots()));
    return 0;
}

std::string describe(const lumo::Packet& packet) {
    return lumo::packetLine(lumo::toInterfaceId(packet.id), packet.srcname, packet.time, packet.bytes.size());
}

// timeOf gives nothing for a packet evicted since the window was read, and "(evicted)" is printed
// then.
std::string idAndTime(const lumo::Store& store, int64_t id) {
    auto t = store.timeOf(id);
    return std::to_string(lumo::toInterfaceId(id)) + " " + (t ? lumo::utcText(*t) + " UTC" : std::string("(evicted)"));
}

int commandInfo(const Arguments& a) {
    expect(a, 2, {});
    auto store = lumo::Store::open(a.words[1]);
    lumo::Window w = store->window();
    std::printf("lumo %s\n", store->path().c_str());
    std::printf("capacity %llu bytes, largest packet %llu bytes, at most %llu packets\n",
                static_cast<unsigned long long>(store->capacity()), static_cast<unsigned long long>(store->maxPacket()),
                static_cast<unsigned long long>(store->slots()));
    std::printf("packets %lld\n", static_cast<long long>(w.count()));
    if (w.count() > 0) {
        std::printf("oldest %s\n", idAndTime(*store, w.oldest).c_str());
        // w.next is one past the newest id, so the newest packet is next - 1. This branch runs
        // only when count() > 0.
        std::printf("newest %s\n", idAndTime(*store, w.next - 1).c_str());
    } else {
        std::printf("oldest -\nnewest -\n");
    }
    return 0;
}

// Where a list starts: the packet with id from, the oldest one when it was evicted, or
// a packet still to come when that id has not been reached yet.
int64_t listStart(const lumo::Store& store, const lumo::Window& w, std::optional<std::string> from) {
    // Without --from, the list starts at the oldest packet still held.
    if (!from) {
        return w.oldest;
    }
    // The interface id is resolved against the current window into a store id.
    int64_t id = store.resolveInterfaceId(parseId(*from), w);
    if (id < store.baseId()) {
        return id + kIdTurn;  // not reached yet
    }
    // An id already evicted starts the list at the oldest packet still held.
    return std::max(id, w.oldest);
}

int commandList(const Arguments& a) {
    expect(a, 2, {"--match", "--from", "--follow", "--show", "--channels"});
    std::optional<int> show;
    // The display mode is parsed before the store is opened, so a bad mode fails without touching
    // the lumo.
    if (auto m = option(a, "--show")) {
        show = parseMode(*m);
    } else if (option(a, "--channels")) {
        throw UsageError("--channels needs --show");
    }
    std::optional<std::string> channels = option(a, "--channels");
    auto store = lumo::Store::open(a.words[1]);
    lumo::SourceFilter filter;
    if (auto m = option(a, "--match")) {
        filter.select(*m);
    }
    bool follow = option(a, "--follow").has_value();
    int64_t next = listStart(*store, store->window(), option(a, "--from"));
    for (;;) {
        lumo::Window w = store->window();
        // Packets evicted while the previous pass printed or waited are reported by count, and the
        // list resumes at the oldest packet.
        if (next < w.oldest) {
            std::fprintf(stderr, "lumo: %lld packets evicted while listing\n", static_cast<long long>(w.oldest - next));
            next = w.oldest;
        }
        for (; next < w.next; ++next) {
            std::string name;
            lumo::Packet packet;
            // Only the source name is read first, so packets that --match filters out are never
            // read whole. Any status other than Ok skips the filter and goes to the checks below.
            lumo::ReadStatus s = store->peekSrcname(next, name);
            if (s == lumo::ReadStatus::Ok && !filter.passes(name)) {
                continue;
            }
            if (s == lumo::ReadStatus::Ok) {
                s = store->read(next, packet);
            }
            // Eviction during the pass leaves next < w.next, and the test after the loop then
            // reads the window again.
            if (s == lumo::ReadStatus::Evicted) {
                break;
            }
            // A packet that fails its check is reported and skipped. The list goes on with the
            // next id.
            if (s == lumo::ReadStatus::Corrupt) {
                std::fprintf(stderr, "lumo: packet %d fails its check, skipped\n", lumo::toInterfaceId(next));
                continue;
            }
            if (show) {
                showPacket(packet, lumo::toInterfaceId(next), *show, channels);
            } else {
                std::printf("%s\n", describe(packet).c_str());
            }
        }
        // Flushed after each pass so that output piped to another program appears while --follow
        // waits.
        std::fflush(stdout);
        if (next < w.next) {
            continue;  // evicted under us: read the window again
        }
        if (!follow) {
            return 0;
        }
        // Returns when a packet beyond next arrives or after kFollowSlice, whichever comes first.
        // The loop then reads the window again either way.
        store->waitBeyond(next, lumo::Store::Clock::now() + kFollowSlice);
    }
}

int commandDump(const Arguments& a) {
    expect(a, 3, {"--raw", "--mode", "--channels"});
    int id = parseId(a.words[2]);
    // --raw conflicts with both display options and is refused before the store is opened.
    if (option(a, "--raw") && (option(a, "--mode") || option(a, "--channels"))) {
        throw UsageError("--raw writes the bytes as they are: no --mode or --channels with it");
    }
    int mode = PKT_UNSTUFF;
    if (auto m = option(a, "--mode")) {
        mode = parseMode(*m);
    }
    lumo::Packet packet = lumo::Store::open(a.words[1])->get(id);
    if (option(a, "--raw")) {
        std::size_t n = packet.bytes.size();
        // An empty packet writes nothing. A short fwrite count is an error, reported with errno.
        if (n > 0 && std::fwrite(packet.bytes.data(), 1, n, stdout) != n) {
            throw lumo::Error(std::string("cannot write to standard output: ") + std::strerror(errno));
        }
        return 0;
    }
    showPacket(packet, id, mode, option(a, "--channels"));
    return 0;
}

// The bytes of a file ("-": standard input), at most limit + 1 of them.
std::vector<char> readInput(const std::string& name, uint64_t limit) {
    FILE* f = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
    if (f == nullptr) {
        throw lumo::Error("cannot open '" + name + "': " + std::strerror(errno));
    }
    std::vector<char> bytes;
    char buffer[65536];
    // Reads in 64 KiB chunks and stops once more than limit bytes are held or a read comes up
    // short. The result can pass limit by up to one buffer. commandPut only tests whether it
    // exceeds limit.
    while (bytes.size() <= limit) {
        std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
        bytes.insert(bytes.end(), buffer, buffer + n);
        // A short read means end of file or an error. ferror below tells which.
        if (n < sizeof buffer) {
            break;
        }
    }
    bool failed = std::ferror(f) != 0;
    // Standard input is left open, and only a file opened here is closed.
    if (f != stdin) {
        std::fclose(f);
    }
    if (failed) {
        throw lumo::Error("cannot read '" + name + "'");
    }
    return bytes;
}

int commandPut(const Arguments& a) {
    expect(a, 5, {});
    // The time is checked before the store is opened, so a bad TIME fails without touching the
    // lumo.
    double time = parseTime(a.words[3]);
    auto store = lumo::Store::open(a.words[1]);
    std::vector<char> bytes = readInput(a.words[4], store->maxPacket());
    // A FILE larger than the store's largest packet is refused before anything is stored.
    if (bytes.size() > store->maxPacket()) {
        throw lumo::Error("'" + a.words[4] + "' is larger than the largest packet of lumo '" + store->path() + "' (" +
                          std::to_string(store->maxPacket()) + " bytes)");
    }
    // Prints the interface id of the stored packet.
    std::printf("%d\n", lumo::toInterfaceId(store->put(a.words[2], "lumo", time, bytes.data(), bytes.size())));
    return 0;
}

int commandRepair(const Arguments& a) {
    expect(a, 2, {});
    lumo::Store::repairWriterLock(a.words[1]);
    std::printf("made the writers' lock of lumo '%s' anew\n", a.words[1].c_str());
    return 0;
}

// Dispatches on the first word. Each command checks its own word count and options through expect.
int run(int argc, char** argv) {
    Arguments a = splitArguments(argc, argv);
    if (a.words.empty()) {
        throw UsageError("no command given (create, info, list, dump, put or repair; lumo --help shows how)");
    }
    const std::string& command = a.words[0];
    if (command == "create") {
        return commandCreate(a);
    }
    if (command == "info") {
        return commandInfo(a);
    }
    if (command == "list") {
        return commandList(a);
    }
    if (command == "dump") {
        return commandDump(a);
    }
    if (command == "put") {
        return commandPut(a);
    }
    if (command == "repair") {
        return commandRepair(a);
    }
    throw UsageError("unknown command '" + command + "' (create, info, list, dump, put or repair)");
}

}  // namespace

// --help is answered before anything else. A UsageError ends as one line through refuseUsage. Any
// other std::exception prints "lumo: " and its text, and exits with kExitFailure.
int main(int argc, char** argv) {
    Program_Name = "lumo";
    if (keld::asksForHelp(argc, argv)) return keld::showUsage(kSynopsis);
    try {
        return run(argc, argv);
    } catch (const UsageError& e) {
        return keld::refuseUsage("lumo", e.what(), "");  // one line, as every error of the tool
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumo: %s\n", e.what());
        return kExitFailure;
    }
}
