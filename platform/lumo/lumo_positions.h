// Read positions of persistent read connections.
//
// A read connection is known by the program, the lumo and its order: the lowest number
// (from 0) that no other open read connection of the program on that lumo holds. A
// program that closes its read connections and opens them again in the same order gets
// the same keys back, and each connection resumes where its predecessor stopped.
//
// Positions live in the process. When the configuration names a state file (parameter
// "statefile"), they are also written there, every key on one line: to the file's name
// followed by "+", then renamed into place, so that the file always holds one whole set.
// A restarted program reads them back. The file is written when a position changes, at
// most once per save interval (parameter "statefile_save_interval_sec"; 0 or absent:
// at every change), and whenever a connection closes. A program that dies in between
// resumes from the last written positions: it sees some packets again, never skips one.
//
// Beside the positions a program may keep a few notes of its own in the same file (a
// name and a text per program and lumo, on "note" lines), written together with the
// positions, so that a restarted program finds both as they were at one moment. A file
// without notes reads as before.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

namespace lumo {

struct PositionKey {
    std::string program;
    std::string lumo;
    int order = 0;
    bool operator<(const PositionKey& o) const {
        return std::tie(program, lumo, order) < std::tie(o.program, o.lumo, o.order);
    }
    bool operator==(const PositionKey&) const = default;
};

// A program's note: its name, for the program and the lumo.
struct NoteKey {
    std::string program;
    std::string lumo;
    std::string name;
    bool operator<(const NoteKey& o) const {
        return std::tie(program, lumo, name) < std::tie(o.program, o.lumo, o.name);
    }
    bool operator==(const NoteKey&) const = default;
};

struct SavedPosition {
    uint64_t generation = 0;  // of the lumo the position belongs to
    int64_t next = 0;         // inner id of the next packet to read
    bool operator==(const SavedPosition&) const = default;
};

class PositionBook {
public:
    static PositionBook& instance();

    // The lowest order free for (program, lumo), now held until release.
    int claim(const std::string& program, const std::string& lumoPath);
    void release(const PositionKey& key);

    // The saved position of key: the process's own, else the state file's (when named).
    std::optional<SavedPosition> load(const PositionKey& key, const std::string& statefile);
    // Keeps a position; also in the state file when one is named (a failure to write
    // it is complained about once and does not stop the reader). The file is written at
    // once when interval is 0 or less or interval seconds have passed since its last
    // write; otherwise the position waits for a later save or flush.
    void save(const PositionKey& key, const SavedPosition& position, const std::string& statefile,
              double interval = 0.0);
    // The note of key: the process's own, else the state file's (when named).
    std::optional<std::string> note(const NoteKey& key, const std::string& statefile);
    // Keeps a note (at most kMaxNoteBytes); also in the state file when one is named, at
    // once with writeNow, otherwise with the next write of the positions.
    void setNote(const NoteKey& key, const std::string& value, const std::string& statefile, bool writeNow);
    static constexpr std::size_t kMaxNoteBytes = 4096;

    // Writes the state file when positions wait for it: with force at once, otherwise only
    // once interval seconds have passed since its last write. Nothing for no state file.
    void flush(const std::string& statefile, double interval, bool force);

    // Forgets what the process holds (tests: a fresh process).
    void resetForTests();

private:
    using Clock = std::chrono::steady_clock;
    struct StateFile {
        std::map<PositionKey, SavedPosition> entries;
        std::map<NoteKey, std::string> notes;
        bool complained = false;
        bool pending = false;                      // entries hold positions not yet written
        std::optional<Clock::time_point> written;  // last write, none yet
    };
    static bool due(const StateFile& book, double interval);
    StateFile& fileBook(const std::string& statefile);
    void writeFile(const std::string& statefile, StateFile& book);

    std::mutex m_mutex;  // guards the three maps below and the state files' writes
    std::map<std::pair<std::string, std::string>, std::set<int>> m_claimed;
    std::map<PositionKey, SavedPosition> m_memory;
    std::map<NoteKey, std::string> m_notes;
    std::map<std::string, StateFile> m_files;
};

// Parses the text of a state file; unsound lines are skipped and counted in *skipped.
// Sound note lines go to *notes when it is given (else they are passed over).
std::map<PositionKey, SavedPosition> parsePositions(const std::string& text, int* skipped,
                                                    std::map<NoteKey, std::string>* notes = nullptr);
// The text of a state file holding the entries and the notes.
std::string formatPositions(const std::map<PositionKey, SavedPosition>& entries,
                            const std::map<NoteKey, std::string>& notes = {});

}  // namespace lumo
