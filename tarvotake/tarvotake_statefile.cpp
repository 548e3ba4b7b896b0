#include "tarvotake_statefile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <utility>
#include <vector>

#include "keld/pf.h"

namespace tvtstate {

namespace {

constexpr const char* kBlockIndent = "   ";
// The lines of a set's block that the state file adds stand beside the gap set's own.
constexpr const char* kFieldIndent = GapSet::kStateFieldIndent;
constexpr const char* kFramesetsLine = "framesets &Arr{";
constexpr const char* kBlockOpenSuffix = " &Arr{";
constexpr const char* kStationKey = "station";
constexpr const char* kLastSeenKey = "last_seen";
constexpr const char* kCheckKey = "check";
constexpr const char* kFileKey = "file";
constexpr const char* kBlocksKey = "blocks";
constexpr size_t kCheckDigits = 16;

// FNV-1a, 64 bits: each step is a bijection of the hash for a fixed byte, so a block with
// one byte changed never keeps its check.
uint64_t fnv1a(const char* data, size_t n) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < n; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

std::string checkLine(uint64_t check) {
    char line[64];
    std::snprintf(line, sizeof line, "%s%s %016" PRIx64 "\n", kFieldIndent, kCheckKey, check);
    return line;
}

// The spelling of a name in the file: as it stands when the parameter-file syntax reads it
// back unchanged, otherwise quoted with escapes. A name that cannot be spelt (no memory)
// throws, so that no block is written under another name.
std::string quoted(const std::string& text) {
    char* q = parm_quote(text.c_str());
    if (q == nullptr) throw std::bad_alloc();
    std::string result(q);
    std::free(q);
    return result;
}

bool startsWith(const std::string& text, size_t at, const char* prefix) {
    return text.compare(at, std::strlen(prefix), prefix) == 0;
}

// The opening token of a block when the line opens one ("   <token> &Arr{"), else empty.
std::string blockToken(const std::string& line) {
    const size_t indent = std::strlen(kBlockIndent);
    const size_t suffix = std::strlen(kBlockOpenSuffix);
    if (line.size() <= indent + suffix || !startsWith(line, 0, kBlockIndent) || line[indent] == ' ') return {};
    if (line.compare(line.size() - suffix, suffix, kBlockOpenSuffix) != 0) return {};
    return line.substr(indent, line.size() - indent - suffix);
}

// True when the block's check line is absent (an older file) or matches the other lines.
bool checkHolds(const std::string& block) {
    const std::string prefix = std::string(kFieldIndent) + kCheckKey + " ";
    size_t at = block.find("\n" + prefix);
    if (at == std::string::npos) return true;
    size_t start = at + 1;
    size_t end = block.find('\n', start);
    if (end == std::string::npos) return false;
    std::string digits = block.substr(start + prefix.size(), end - start - prefix.size());
    if (digits.size() != kCheckDigits) return false;
    char* stop = nullptr;
    uint64_t stated = std::strtoull(digits.c_str(), &stop, 16);
    if (stop == nullptr || *stop != '\0') return false;
    std::string rest = block.substr(0, start) + block.substr(end + 1);
    return fnv1a(rest.data(), rest.size()) == stated;
}

// A frame set from one block's text; null when the text does not read back as one block.
// In a file that names itself (fileId not empty) the block must name the same file.
std::unique_ptr<TrackedFrameSet> parseBlock(const std::string& block, double fileTime, const std::string& fileId) {
    if (!checkHolds(block)) return nullptr;
    Pf* pf = nullptr;
    if (parm_compile_counted(block.data(), static_cast<long>(block.size()), &pf) != 0 || pf == nullptr) {
        parm_free(pf);
        return nullptr;
    }
    std::unique_ptr<TrackedFrameSet> set;
    Tbl* keys = parm_keys(pf);
    Pf* fields = nullptr;
    if (keys != nullptr && list_count(keys) == 1) {
        const char* name = static_cast<const char*>(list_get(keys, 0));
        const char* file = nullptr;
        if (name != nullptr && parm_get(pf, name, &fields) == PF_ARR) file = parm_get_string(fields, kFileKey);
        bool ours = fileId.empty() || (file != nullptr && fileId == file);
        if (fields != nullptr && ours) {
            set = std::make_unique<TrackedFrameSet>(name, fields);
            if (const char* station = parm_get_string(fields, kStationKey)) set->station = station;
            set->lastSeen = fileTime;
            if (parm_has_key(fields, kLastSeenKey)) {
                double seen = parm_get_double(fields, kLastSeenKey);
                // A time after the file's own is not believed.
                if (std::isfinite(seen) && seen > 0 && seen <= fileTime) set->lastSeen = seen;
            }
        }
    }
    if (keys) list_free(keys, nullptr);
    parm_free(pf);
    return set;
}

// Opens the file when it is at most maxBytes long. Returns false with the problem said.
bool openBounded(const std::string& path, long long maxBytes, std::ifstream& in, std::string& problem) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        problem = "cannot be examined";
        return false;
    }
    if (info.st_size > maxBytes) {
        problem = "holds " + std::to_string(static_cast<long long>(info.st_size)) + " bytes, more than the " +
                  std::to_string(maxBytes) + " that are read back";
        return false;
    }
    in.open(path, std::ios::binary);
    if (!in) {
        problem = "cannot be opened";
        return false;
    }
    return true;
}

// The header holds its own lines, each once, and nothing else (blank lines and comments
// aside); more means that the first block's opening line was damaged.
bool headerHoldsMore(const std::string& header) {
    std::istringstream lines(header);
    int count = 0;
    int known = 0;
    for (std::string line; std::getline(lines, line);) {
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        ++count;
        for (const char* key : {"time ", "file ", "blocks ", kFramesetsLine})
            if (line.compare(first, std::strlen(key), key) == 0) ++known;
    }
    return count > known || count > 4;
}

ReadResult readHeader(const std::string& header, Contents& contents, std::string& problem) {
    // A header cut off by damage before "framesets" still yields its time.
    std::string closed = header;
    if (!closed.empty() && closed.back() != '\n') closed += '\n';
    bool framesets = closed.find(std::string("\n") + kFramesetsLine + "\n") != std::string::npos ||
                     closed.rfind(std::string(kFramesetsLine) + "\n", 0) == 0;
    if (framesets) closed += "}\n";
    Pf* pf = nullptr;
    if (parm_compile_counted(closed.data(), static_cast<long>(closed.size()), &pf) != 0 || pf == nullptr) {
        parm_free(pf);
        problem = "its first lines do not read back";
        return ReadResult::NoTime;
    }
    double time = 0;
    const char* timeText = parm_get_string(pf, "time");
    char* stop = nullptr;
    if (timeText != nullptr) time = std::strtod(timeText, &stop);
    bool timeOk = timeText != nullptr && stop != timeText && std::isfinite(time);
    Pf* table = nullptr;
    bool hasFramesets = parm_get(pf, "framesets", &table) == PF_ARR;
    // A file that names itself says how many blocks it holds; a count that does not read
    // back marks it as named but holding nothing that can be trusted whole.
    if (const char* file = parm_get_string(pf, kFileKey)) {
        contents.fileId = file;
        if (contents.fileId.empty()) contents.fileId = "?";
        const char* blocks = parm_get_string(pf, kBlocksKey);
        char* end = nullptr;
        long long count = blocks != nullptr ? std::strtoll(blocks, &end, 10) : -1;
        contents.blocks = (blocks != nullptr && end != blocks && *end == '\0' && count >= 0) ? count : -1;
    }
    parm_free(pf);
    if (!timeOk) {
        problem = "it has no valid 'time'";
        return ReadResult::NoTime;
    }
    contents.time = time;
    return hasFramesets ? ReadResult::Read : ReadResult::NoFramesets;
}

// A frame set of one station present twice: neither copy is taken.
void refuseDuplicates(Contents& contents) {
    std::map<std::pair<std::string, std::string>, int> seen;
    for (const auto& entry : contents.sets) ++seen[{entry.second->station, entry.second->gaps.frameSet()}];
    std::vector<std::pair<std::string, std::unique_ptr<TrackedFrameSet>>> kept;
    for (auto& entry : contents.sets) {
        if (seen[{entry.second->station, entry.second->gaps.frameSet()}] > 1)
            contents.damaged.push_back(entry.first + " (present more than once)");
        else kept.push_back(std::move(entry));
    }
    contents.sets = std::move(kept);
}

}  // namespace

std::string headerText(double time, long long blocks, uint64_t fileId) {
    char line[64];
    std::snprintf(line, sizeof line, "time %.3f\n", time);
    return std::string(line) + kFileKey + " " + hex(fileId) + "\n" + kBlocksKey + " " + std::to_string(blocks) + "\n" +
           kFramesetsLine + "\n";
}

std::string blockText(const TrackedFrameSet& set, uint64_t fileId) {
    std::ostringstream block;
    block << kBlockIndent << quoted(set.gaps.frameSet()) << kBlockOpenSuffix << '\n' << set.gaps.stateFields();
    if (!set.station.empty()) block << kFieldIndent << kStationKey << ' ' << quoted(set.station) << '\n';
    char seen[64];
    std::snprintf(seen, sizeof seen, "%s%s %.3f\n", kFieldIndent, kLastSeenKey, set.lastSeen);
    block << seen << kFieldIndent << kFileKey << ' ' << hex(fileId) << '\n';
    const std::string closing = std::string(kBlockIndent) + "}\n";
    std::string text = block.str();
    // The check covers every other line of the block, the closing one included.
    std::string checked = text + closing;
    return text + checkLine(fnv1a(checked.data(), checked.size())) + closing;
}

// The file is read line by line and a block at a time, so that a large file is never
// held whole.
ReadResult read(const std::string& path, long long maxBytes, Contents& contents, std::string& problem) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return ReadResult::Missing;
    std::ifstream in;
    if (!openBounded(path, maxBytes, in, problem)) return ReadResult::Unreadable;

    std::string header;
    std::string token;
    std::string block;
    bool inHeader = true;
    bool headerRead = false;
    bool closed = false;
    long long blocksSeen = 0;
    bool blockNamesFile = false;
    const std::string fileLine = std::string("\n") + kFieldIndent + kFileKey + " ";
    ReadResult result = ReadResult::Read;
    auto endHeader = [&] {
        inHeader = false;
        result = readHeader(header, contents, problem);
        if (result == ReadResult::Read && headerHoldsMore(header))
            contents.damaged.push_back("before the first frame set");
        headerRead = true;
    };
    auto finish = [&] {
        if (token.empty()) return;
        ++blocksSeen;
        if (block.find(fileLine) != std::string::npos) blockNamesFile = true;
        std::unique_ptr<TrackedFrameSet> set = parseBlock(block, contents.time, contents.fileId);
        if (set) contents.sets.emplace_back(token, std::move(set));
        else contents.damaged.push_back(token);
        token.clear();
        block.clear();
    };
    for (std::string line; contents.bytes < maxBytes && std::getline(in, line);) {
        contents.bytes += static_cast<long long>(line.size()) + 1;
        std::string opens = blockToken(line);
        if (inHeader && (line == "}" || !opens.empty())) {
            endHeader();
            if (result != ReadResult::Read) return result;
        }
        if (inHeader) {
            header += line + "\n";
            continue;
        }
        if (line == "}") {
            closed = true;
            break;
        }
        if (!opens.empty()) {
            finish();
            token = opens;
        }
        if (!token.empty()) block += line + "\n";
    }
    if (in.bad()) {
        problem = "cannot be read";
        return ReadResult::Unreadable;
    }
    if (!headerRead) {
        endHeader();
        if (result != ReadResult::Read) return result;
    }
    finish();
    contents.nameLost = contents.fileId.empty() && blockNamesFile;
    if (!contents.fileId.empty()) {
        // A file that names itself is whole only with every block it announces and its
        // closing line: a cut between blocks or after the header shows here.
        if (contents.blocks < 0) contents.missingBlocks = std::max(1LL, blocksSeen);
        else if (!closed || blocksSeen != contents.blocks)
            contents.missingBlocks = std::max(1LL, std::llabs(contents.blocks - blocksSeen));
    }
    refuseDuplicates(contents);
    return ReadResult::Read;
}

}  // namespace tvtstate
