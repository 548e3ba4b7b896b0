/*
 * Keeps read positions and notes in process memory and mirrors them into one book per state file,
 * read from disk on first use and written back whole as text lines through replace_file. claim and
 * release hand out orders per program and lumo. load and note look in process memory first, then
 * in the file's book. save and setNote update both and mark the book pending, and writeFile or
 * flush writes it when due. fileBook and writeFile rely on m_mutex being held by the public method
 * that calls them.
 */
#include "lumo/lumo_positions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "keld/replace_file.h"
#include "lumo/lumo_log.h"

namespace lumo {
namespace {

// A state file larger than 1 MiB is ignored as a whole. kMaxEntries limits position lines and note
// lines separately, and kMaxOrder limits the order accepted on parsing.
constexpr std::size_t kMaxStateFileBytes = 1 << 20;
constexpr std::size_t kMaxEntries = 10000;
constexpr int kMaxOrder = 10000;
// Written by formatPositions only; parsePositions passes over every line that starts with '#', so
// this line is never checked on reading.
constexpr char kFirstLine[] = "# lumo read positions: program order generation next-id lumo";
constexpr char kEntryWord[] = "position";
constexpr char kNoteWord[] = "note";
constexpr int kHexBase = 16;

// Percent-encodes bytes that would break a line into words.
std::string encode(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Spaces, control bytes, bytes 0x7F and above, and '%' itself become %XX in upper-case
        // hex: "a b" gives "a%20b", and "5%" gives "5%25".
        if (c <= 0x20 || c >= 0x7F || c == '%') {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    // words() drops empty words, so an empty field would vanish and shift the word count of the
    // line.
    return out.empty() ? "%" : out;  // a lone "%" stands for the empty text
}

std::optional<std::string> decode(const std::string& word) {
    if (word == "%") {
        return std::string();
    }
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%') {
            out += word[i];
            continue;
        }
        unsigned value = 0;
        // Two hex digits must follow the '%': for "a%4" (size 3, i = 1), i + 2 = 3 is not below 3,
        // so it fails.
        if (i + 2 >= word.size()) {
            return std::nullopt;
        }
        auto r = std::from_chars(word.data() + i + 1, word.data() + i + 3, value, kHexBase);
        // The end pointer check rejects a single hex digit followed by a non-hex byte, such as
        // "%4G".
        if (r.ec != std::errc() || r.ptr != word.data() + i + 3) {
            return std::nullopt;
        }
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

template <typename T>
bool parseNumber(const std::string& word, T& value, int base = 10) {
    // The whole word must be consumed: "12x" and " 12" fail. For signed types a leading '-' is
    // accepted, which is why callers check ranges afterwards.
    auto r = std::from_chars(word.data(), word.data() + word.size(), value, base);
    return r.ec == std::errc() && r.ptr == word.data() + word.size();
}

// Splits on single spaces only; runs of spaces produce no empty words, and tabs are not
// separators.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t end = line.find(' ', i);
        if (end == std::string::npos) {
            end = line.size();
        }
        if (end > i) {
            out.push_back(line.substr(i, end - i));
        }
        i = end + 1;
    }
    return out;
}

// Expects exactly "position <program> <order> <generation in hex> <next> <lumo>"; any other word
// count or an unknown first word makes the line unsound.
std::optional<std::pair<PositionKey, SavedPosition>> parseLine(const std::string& line) {
    constexpr std::size_t kWords = 6;
    std::vector<std::string> w = words(line);
    if (w.size() != kWords || w[0] != kEntryWord) {
        return std::nullopt;
    }
    PositionKey key;
    SavedPosition pos;
    auto program = decode(w[1]);
    auto lumoPath = decode(w[5]);
    if (!program || !lumoPath || !parseNumber(w[2], key.order) || key.order < 0 || key.order > kMaxOrder ||
        !parseNumber(w[3], pos.generation, kHexBase) || !parseNumber(w[4], pos.next) || pos.next < 0) {
        return std::nullopt;
    }
    key.program = *program;
    key.lumo = *lumoPath;
    return std::make_pair(key, pos);
}

std::optional<std::pair<NoteKey, std::string>> parseNoteLine(const std::string& line) {
    constexpr std::size_t kWords = 5;
    std::vector<std::string> w = words(line);
    if (w.size() != kWords || w[0] != kNoteWord) {
        return std::nullopt;
    }
    auto program = decode(w[1]);
    auto name = decode(w[2]);
    auto value = decode(w[3]);
    auto lumoPath = decode(w[4]);
    // The limit applies to the decoded text, so a note of up to 4096 bytes may take three times
    // that on disk.
    if (!program || !name || !value || !lumoPath || value->size() > PositionBook::kMaxNoteBytes) {
        return std::nullopt;
    }
    return std::make_pair(NoteKey{*program, *lumoPath, *name}, *value);
}

// The file's text; empty when it does not exist. nullopt (after a complaint) when it
// cannot be read or is too large to be a state file.
std::optional<std::string> readStateFile(const std::string& path) {
    // A missing file reads as empty text and so as a book with no entries; other open errors give
    // nullopt.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::string();
        }
        complain("cannot read lumo positions from state file '" + path + "': " + std::strerror(errno));
        return std::nullopt;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // Checked after each 8 KiB chunk, so reading stops at the first chunk that takes the text
        // past the limit.
        if (text.size() > kMaxStateFileBytes) {
            ::close(fd);
            complain("state file '" + path + "' is larger than " + std::to_string(kMaxStateFileBytes) +
                     " bytes; lumo positions in it are ignored");
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

}  // namespace

std::map<PositionKey, SavedPosition> parsePositions(const std::string& text, int* skipped,
                                                    std::map<NoteKey, std::string>* notes) {
    std::map<PositionKey, SavedPosition> entries;
    std::size_t noteCount = 0;
    int bad = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = text.find('\n', i);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(i, end - i);
        i = end + 1;
        // Blank and '#' lines are not counted in *skipped.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // Only lines that start with "note " are parsed as notes; every other line is tried as a
        // position, so unknown lines are counted as bad.
        if (line.rfind(std::string(kNoteWord) + " ", 0) == 0) {
            auto note = parseNoteLine(line);
            // Notes past the 10000th sound one are counted as bad, even when notes is null. A
            // repeated key does not raise the count of the map, and the later line wins.
            if (!note || noteCount >= kMaxEntries) {
                ++bad;
                continue;
            }
            ++noteCount;
            if (notes != nullptr) {
                (*notes)[note->first] = note->second;
            }
            continue;
        }
        auto entry = parseLine(line);
        if (!entry || entries.size() >= kMaxEntries) {
            ++bad;
            continue;
        }
        entries[entry->first] = entry->second;
    }
    if (skipped != nullptr) {
        *skipped = bad;
    }
    return entries;
}

std::string formatPositions(const std::map<PositionKey, SavedPosition>& entries,
                            const std::map<NoteKey, std::string>& notes) {
    std::string text = std::string(kFirstLine) + "\n";
    char generation[32];
    // Maps iterate in key order, so the same contents always give the same text: positions first,
    // then notes.
    for (const auto& [key, pos] : entries) {
        // Zero-padded to 16 lower-case hex digits (255 gives "00000000000000ff"), which parseLine
        // reads back with base 16.
        std::snprintf(generation, sizeof generation, "%016llx", static_cast<unsigned long long>(pos.generation));
        text += std::string(kEntryWord) + " " + encode(key.program) + " " + std::to_string(key.order) + " " +
                generation + " " + std::to_string(pos.next) + " " + encode(key.lumo) + "\n";
    }
    for (const auto& [key, value] : notes) {
        text += std::string(kNoteWord) + " " + encode(key.program) + " " + encode(key.name) + " " + encode(value) +
                " " + encode(key.lumo) + "\n";
    }
    return text;
}

PositionBook& PositionBook::instance() {
    static PositionBook* book = new PositionBook();  // lives as long as the process
    return *book;
}

int PositionBook::claim(const std::string& program, const std::string& lumoPath) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // operator[] creates the set on first claim; release leaves emptied sets in place.
    std::set<int>& held = m_claimed[{program, lumoPath}];
    int order = 0;
    // Lowest free order: with {0, 1, 3} held, this returns 2.
    while (held.count(order) != 0) {
        ++order;
    }
    held.insert(order);
    return order;
}

void PositionBook::release(const PositionKey& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_claimed.find({key.program, key.lumo});
    if (it != m_claimed.end()) {
        // Releasing an order that is not held does nothing.
        it->second.erase(key.order);
    }
}

PositionBook::StateFile& PositionBook::fileBook(const std::string& statefile) {
    auto it = m_files.find(statefile);
    if (it != m_files.end()) {
        return it->second;
    }
    // The book is stored before reading, so a missing or unreadable file is cached as an empty
    // book and never read again. A later write then holds only this process's entries.
    StateFile& book = m_files[statefile];
    if (auto text = readStateFile(statefile)) {
        int skipped = 0;
        book.entries = parsePositions(*text, &skipped, &book.notes);
        if (skipped > 0) {
            complain("state file '" + statefile + "': ignored " + std::to_string(skipped) +
                     " unreadable lumo position line(s)");
        }
    }
    return book;
}

std::optional<SavedPosition> PositionBook::load(const PositionKey& key, const std::string& statefile) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A position saved in this process wins over every state file, whichever statefile the caller
    // names.
    if (auto it = m_memory.find(key); it != m_memory.end()) {
        return it->second;
    }
    if (statefile.empty()) {
        return std::nullopt;
    }
    StateFile& book = fileBook(statefile);
    if (auto it = book.entries.find(key); it != book.entries.end()) {
        return it->second;
    }
    return std::nullopt;
}

std::optional<std::string> PositionBook::note(const NoteKey& key, const std::string& statefile) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (auto it = m_notes.find(key); it != m_notes.end()) {
        return it->second;
    }
    if (statefile.empty()) {
        return std::nullopt;
    }
    StateFile& book = fileBook(statefile);
    if (auto it = book.notes.find(key); it != book.notes.end()) {
        return it->second;
    }
    return std::nullopt;
}

void PositionBook::setNote(const NoteKey& key, const std::string& value, const std::string& statefile, bool writeNow) {
    // Cut to the limit before taking the lock; a shorter value is kept whole.
    std::string kept = value.substr(0, kMaxNoteBytes);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_notes[key] = kept;
    if (statefile.empty()) {
        return;
    }
    StateFile& book = fileBook(statefile);
    auto it = book.notes.find(key);
    // Skips the write only when nothing else is pending; if positions are waiting, writeNow writes
    // them together with the note.
    if (it != book.notes.end() && it->second == kept && !book.pending) {
        return;
    }
    book.notes[key] = kept;
    book.pending = true;
    if (writeNow) {
        writeFile(statefile, book);
    }
}

bool PositionBook::due(const StateFile& book, double interval) {
    // !(interval > 0) also treats NaN as zero. A book never written is always due. With interval 5
    // and a last write 3 s ago, it is not due.
    return !(interval > 0) || !book.written || Clock::now() - *book.written >= std::chrono::duration<double>(interval);
}

void PositionBook::save(const PositionKey& key, const SavedPosition& position, const std::string& statefile,
                        double interval) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_memory[key] = position;
    if (statefile.empty()) {
        return;
    }
    StateFile& book = fileBook(statefile);
    // Kept in the book even when not due, so that a later save or flush writes it.
    book.entries[key] = position;
    book.pending = true;
    if (due(book, interval)) {
        writeFile(statefile, book);
    }
}

void PositionBook::flush(const std::string& statefile, double interval, bool force) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (statefile.empty()) {
        return;
    }
    auto it = m_files.find(statefile);
    // A statefile that no load, note, save or setNote has used has no book, and nothing is
    // written.
    if (it != m_files.end() && it->second.pending && (force || due(it->second, interval))) {
        writeFile(statefile, it->second);
    }
}

void PositionBook::writeFile(const std::string& statefile, StateFile& book) {
    std::string text = formatPositions(book.entries, book.notes);
    // A failed write is tried again at the next save or flush after the interval.
    book.pending = false;
    // Set even when the write fails, so due() spaces retries by the interval.
    book.written = Clock::now();
    ReplaceFailure failure;
    if (replace_file(statefile, text, 0644, &failure) == 0) {
        book.complained = false;
        return;
    }
    book.pending = true;
    // Complains once for each run of failures; a successful write clears the flag, so the next
    // failure is reported again.
    if (!book.complained) {
        book.complained = true;
        complain("cannot save lumo read positions to state file '" + statefile + "' (" +
                 replace_step_text(failure.step) + " it): " + std::strerror(failure.error));
    }
}

void PositionBook::resetForTests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_claimed.clear();
    m_memory.clear();
    m_notes.clear();
    // With m_files cleared, the next access reads the state files from disk again.
    m_files.clear();
}

}  // namespace lumo
