// The receiver's state file: its text, and a reader that takes what it can from a damaged
// file.
//
// Layout (a parameter file):
//
//   time <epoch seconds, 3 decimals>
//   file <16 hex digits>          a random name of this file, new at each write
//   blocks <count>                the number of frame-set blocks that follow
//   framesets &Arr{
//      <frame set> &Arr{           one block per frame set, opened at an indent of 3 blanks
//         lowest_sequence N
//         last_sequence N
//         taken yes|no            whether the set has taken a number ("none yet" when no)
//         gaps &Tbl{ ... }        the missing ranges, two numbers each
//         station <name>          the station whose Data frames fill the set
//         last_seen <seconds>     when the set last tracked a frame
//         file <16 hex digits>    the name of the file the block was written for
//         check <16 hex digits>   FNV-1a of the block's other lines
//      }
//   }
//
// The reader splits the file into its blocks by their opening lines and reads each block
// on its own, so that a damaged byte loses at most the block that holds it: a block that
// does not parse, or whose check does not match, is reported and skipped. In a file that
// names itself, a block naming another file (copied from it) is damage too, and the file
// is whole only when it holds the announced number of blocks and its closing line: a file
// cut between blocks, or right after its header, is seen as such. A frame set of one
// station present twice is refused, both copies. Blocks without "station", "last_seen",
// "taken", "file" or "check", and files without "file" and "blocks" (earlier versions),
// are read with defaults; but a header without "file" above blocks that name a file has
// lost its line, and the file counts as damaged.
//
// Nothing here holds a lock or writes a log line; the state manager does both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cd11_gapset.h"

// One frame set as the receiver tracks it.
struct TrackedFrameSet {
    explicit TrackedFrameSet(const std::string& name) : gaps(name) {}
    TrackedFrameSet(const std::string& name, Pf* block) : gaps(name, block) {}

    GapSet gaps;
    // The station whose stored Data frame made the set (only its frames change the set);
    // empty for a set of an older state file until a station's stored frame claims it.
    std::string station;
    // Epoch seconds of the last frame tracked (or of the state file the set came from).
    double lastSeen = 0.0;
};

namespace tvtstate {

// What a read found.
enum class ReadResult {
    Read,         // the header was sound; the blocks that read back are in the contents
    Missing,      // no file at the path
    Unreadable,   // the file could not be opened or read, or is larger than the limit
    NoTime,       // the header has no usable "time"
    NoFramesets,  // the header has no "framesets" table
};

struct Contents {
    double time = 0.0;
    // The frame sets read back, each with the opening token of its block.
    std::vector<std::pair<std::string, std::unique_ptr<TrackedFrameSet>>> sets;
    // The opening tokens of the blocks that were damaged (the token itself may be damaged).
    std::vector<std::string> damaged;
    // The file's size in bytes.
    long long bytes = 0;
    // The file's name ("file"), empty for a file of an earlier version, and the blocks it
    // announces (-1 when the count does not read back).
    std::string fileId;
    long long blocks = -1;
    // How many announced blocks the file lacks (at least 1 when it is not whole); 0 for a
    // whole file or one of an earlier version.
    long long missingBlocks = 0;
    // The header names no file while blocks do: the header lost its "file" line, and
    // whether the file is whole cannot be told.
    bool nameLost = false;
};

// The lines that open the file: "time ...", "file ...", "blocks ..." and "framesets &Arr{".
std::string headerText(double time, long long blocks, uint64_t fileId);
// The line that closes the file.
inline const char* trailerText() { return "}\n"; }
// The block of one frame set for the named file, its check line included (the one writer
// of a block's layout; the set writes its own fields). Throws std::bad_alloc when it cannot
// be made.
std::string blockText(const TrackedFrameSet& set, uint64_t fileId);
// The most bytes that blockText yields for a set of the given number of ranges and a
// station name of the given length (for bounding the file): every fixed line at its longest
// (numbers of 20 characters, times of 32), names quoted at 4 bytes a byte ("\xHH"), frame-set
// names of two fields of at most 8 characters and the colon.
inline constexpr long long kBlockFixedBytes = 352;
inline constexpr long long kRangeBytes = 2 * (9 + 20 + 1);
inline constexpr long long kFrameSetNameBytes = 17;
constexpr long long blockBytesBound(long long ranges, long long stationLength) {
    return kBlockFixedBytes + 4 * (kFrameSetNameBytes + stationLength) + 4 + kRangeBytes * ranges;
}
// The most bytes of the header and the closing line.
inline constexpr long long kFrameBytes = 128;

// Reads the file at the path, at most maxBytes long, into the contents. The problem text
// (for NoTime and Unreadable) says what was wrong.
ReadResult read(const std::string& path, long long maxBytes, Contents& contents, std::string& problem);

}  // namespace tvtstate
