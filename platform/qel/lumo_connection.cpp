// QelLumoTag and QelLumoConnection: the framework's view of the on-disk lumo store
// (platform/lumo). This adapter adds what the store leaves to its users: the read position
// of each connection and its state file, source-name filters, the wait of a reap, the
// program's name on the packets it puts and complaints through the program's log. Errors
// of the store become the framework's exceptions (translated).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>

#include "keld/msglog.h"
#include "keld/process.h"
#include "lumo/lumo_filter.h"
#include "lumo/lumo_log.h"
#include "lumo/lumo_positions.h"
#include "lumo/lumo_store.h"
#include "lumo/lumo_text.h"
#include "qel/config.h"
#include "qel/exception.h"
#include "qel/lumo.h"
#include "qel/signalmgr.h"

namespace lumo {
namespace {

constexpr double kMaxWaitSeconds = 1e7;  // longer waits are cut to this (about 115 days)

// Complaints of the store go through the program's log manager when a configuration
// exists, else through the message log.
void complainThroughLog(const std::string& text) {
    if (QelConfig* config = QelConfig::current(); config != nullptr) {
        config->omlog()->msglog_complain(text);
    } else {
        msglog_complain(0, "%s", text.c_str());
    }
}
[[maybe_unused]] const bool g_complainerInstalled = (setComplainer(&complainThroughLog), true);
// A wait of the store for another process (its writers' lock) ends on the program's stop request.
[[maybe_unused]] const bool g_stopCheckInstalled = (setStopCheck(&QelSignalMgr::stopRequested), true);

// The running program's name (the configuration's "program_name", else Program_Name).
// Each thread keeps the name while the configuration's parameters stay as they were, so
// that a put does not look it up (under the parameters' lock) every time.
const std::string& programName() {
    thread_local uint64_t keptGeneration = 0;  // generations start at 1
    thread_local std::string kept;
    QelConfig* config = QelConfig::current();
    uint64_t generation = config != nullptr ? config->params().generation() : 0;
    if (generation != 0 && generation == keptGeneration) {
        return kept;
    }
    std::string name = config != nullptr ? config->getString("program_name") : std::string();
    kept = !name.empty() ? name : Program_Name != nullptr ? Program_Name : "unknown";
    keptGeneration = generation;
    return kept;
}

// Runs operation, turning the store's errors into the framework's exceptions.
template <typename Operation>
auto translated(Operation&& operation) -> decltype(operation()) {
    try {
        return operation();
    } catch (const RemovedError& e) {
        throw QelEOFException(e.what());
    } catch (const Error& e) {
        throw QelException(e.what());
    }
}

std::string statefileName() {
    QelConfig* config = QelConfig::current();
    return config != nullptr ? config->getString("statefile") : std::string();
}

// The shortest time between two writes of the state file (0: at every change).
double statefileSaveInterval() {
    QelConfig* config = QelConfig::current();
    return config != nullptr ? config->getDouble("statefile_save_interval_sec") : 0.0;
}

std::string timeWords(double t) {
    char number[64];
    std::snprintf(number, sizeof number, "%.3f", t);
    return utcText(t) + " (" + number + ")";
}

class Connection : public QelLumoConnection {
public:
    // A write connection.
    explicit Connection(std::shared_ptr<Store> store) : m_store(std::move(store)), m_read(false) {}

    // A read connection holding key, starting at next.
    Connection(std::shared_ptr<Store> store, PositionKey key, int64_t next, std::string statefile, double saveInterval)
        : m_store(std::move(store)),
          m_read(true),
          m_key(std::move(key)),
          m_statefile(std::move(statefile)),
          m_saveInterval(saveInterval),
          m_next(next),
          m_savedNext(next) {}

    ~Connection() override { close(); }

    void select(const std::string& regex) override {
        ensureOpen();
        translated([&] { m_filter.select(regex); });
    }

    void reject(const std::string& regex) override {
        ensureOpen();
        translated([&] { m_filter.reject(regex); });
    }

    std::shared_ptr<QelLumoPacket> reap_timeout(double seconds) override {
        return translated([&] { return reapTimeout(seconds); });
    }
    std::shared_ptr<QelLumoPacket> reap_ready() override {
        return translated([&] {
            ensureReader("reap_ready");
            std::shared_ptr<QelLumoPacket> packet = takeReady();
            if (!packet) {
                savePosition();
                flushPositions();
            }
            return packet;
        });
    }
    void onReap(std::function<void(const QelLumoPacket&)> hook) override { m_onReap = std::move(hook); }
    int after(double time) override {
        return translated([&] { return positionAfter(time); });
    }
    int before(double time) override {
        return translated([&] { return positionBefore(time); });
    }
    std::shared_ptr<QelLumoPacket> get(int pktid) override {
        return translated([&] { return getPacket(pktid); });
    }
    int put(std::shared_ptr<QelLumoPacket> packet) override {
        return translated([&] { return putPacket(packet); });
    }
    std::size_t putRun(const std::vector<std::shared_ptr<QelLumoPacket>>& packets, std::size_t first) override;

    void close() override {
        if (m_closed) {
            return;
        }
        m_closed = true;
        if (m_read) {
            try {
                savePosition();
                PositionBook::instance().flush(m_statefile, m_saveInterval, true);
            } catch (...) {}
            PositionBook::instance().release(m_key);
        }
    }

private:
    void ensureOpen() const {
        if (m_closed) {
            throw QelEOFException("connection to lumo '" + m_store->path() + "' is closed");
        }
    }

    void ensureReader(const char* operation) const {
        ensureOpen();
        if (!m_read) {
            throw QelException(std::string(operation) + " needs a read connection; lumo '" + m_store->path() +
                               "' was opened for writing");
        }
    }

    void savePosition() {
        if (m_next != m_savedNext) {
            PositionBook::instance().save(m_key, SavedPosition{m_store->generation(), m_next}, m_statefile,
                                          m_saveInterval);
            m_savedNext = m_next;
        }
    }

    // While no packet comes, positions held back by the save interval still reach the file.
    void flushPositions() { PositionBook::instance().flush(m_statefile, m_saveInterval, false); }

    // A reader behind the oldest packet is told how many it lost and goes on there.
    void catchUp(const Window& w) {
        if (m_next < w.oldest) {
            complain("lumo '" + m_store->path() + "': reader fell behind, " + std::to_string(w.oldest - m_next) +
                     " packets lost; going on at the oldest packet, id " + std::to_string(toInterfaceId(w.oldest)));
            m_next = w.oldest;
        } else if (m_next > w.next) {
            m_next = w.next;
        }
    }

    void complainCorrupt(int64_t id) {
        complain("lumo '" + m_store->path() + "': packet " + std::to_string(toInterfaceId(id)) +
                 " fails its check and is skipped");
    }

    // A packet of the store as the framework's packet.
    static std::shared_ptr<QelLumoPacket> framePacket(Packet&& packet) {
        return std::make_shared<QelLumoPacket>(std::move(packet.program), toInterfaceId(packet.id),
                                               std::move(packet.srcname), packet.time, std::move(packet.bytes));
    }

    // Store::read giving the framework's packet.
    ReadStatus readPacket(int64_t id, std::shared_ptr<QelLumoPacket>& out) const {
        Packet packet;
        ReadStatus status = m_store->read(id, packet);
        if (status == ReadStatus::Ok) {
            out = framePacket(std::move(packet));
        }
        return status;
    }

    bool accepts(int64_t id) {
        std::string name;
        return m_store->peekSrcname(id, name) == ReadStatus::Ok && m_filter.passes(name);
    }

    std::shared_ptr<QelLumoPacket> reapTimeout(double seconds);
    bool waitBeyond(Store::Clock::time_point deadline, Window& after);
    std::shared_ptr<QelLumoPacket> takeReady(std::optional<Window> seen = std::nullopt);
    int positionAfter(double time);
    int positionBefore(double time);
    std::shared_ptr<QelLumoPacket> getPacket(int pktid);
    int putPacket(const std::shared_ptr<QelLumoPacket>& packet);

    enum class Step { Found, Skipped, Rewindow };
    Step tryNext(std::shared_ptr<QelLumoPacket>& out);

    std::shared_ptr<Store> m_store;
    bool m_read;
    bool m_closed = false;
    PositionKey m_key;
    std::string m_statefile;
    double m_saveInterval = 0.0;
    int64_t m_next = 0;
    int64_t m_savedNext = 0;
    SourceFilter m_filter;
    std::function<void(const QelLumoPacket&)> m_onReap;
    bool m_toldLeft = false;  // a wait has said that this reader's ring is no longer the lumo
};

// Looks at the packet at the read position: found (and passed), skipped (filtered out
// or unsound; the position moves on) or evicted under us (the window must be read again).
Connection::Step Connection::tryNext(std::shared_ptr<QelLumoPacket>& out) {
    // The name is looked at first only when a filter may refuse it: a refused packet's bytes
    // are never copied, a packet that every filter passes is read once.
    ReadStatus status = ReadStatus::Ok;
    if (!m_filter.passesAll()) {
        std::string name;
        status = m_store->peekSrcname(m_next, name);
        if (status == ReadStatus::Ok && !m_filter.passes(name)) {
            ++m_next;
            return Step::Skipped;
        }
    }
    if (status == ReadStatus::Ok) {
        status = readPacket(m_next, out);
    }
    if (status == ReadStatus::Evicted) {
        return Step::Rewindow;
    }
    if (status == ReadStatus::Corrupt) {
        complainCorrupt(m_next);
        ++m_next;
        return Step::Skipped;
    }
    ++m_next;
    return Step::Found;
}

// The next packet that passes the filters among those in the lumo now; null when none is.
// A window that a wait ended with is taken as it is (see Store::waitBeyond) for the first look.
std::shared_ptr<QelLumoPacket> Connection::takeReady(std::optional<Window> seen) {
    for (;;) {
        Window w = seen ? *seen : m_store->window();
        seen.reset();
        catchUp(w);
        bool rewindow = false;
        while (m_next < w.next && !rewindow) {
            std::shared_ptr<QelLumoPacket> packet;
            Step step = tryNext(packet);
            if (step == Step::Found) {
                if (m_onReap) {
                    m_onReap(*packet);
                }
                // Without a state file the position matters only to a later connection of
                // the same key, which opens once this one has closed: close keeps it then.
                if (!m_statefile.empty()) {
                    savePosition();
                }
                return packet;
            }
            rewindow = step == Step::Rewindow;
        }
        if (!rewindow) {
            return nullptr;
        }
    }
}

// Store::waitBeyond for the next packet. The first wait that ends because the ring is no
// longer the lumo at its path (removed, moved away, made anew) says so once.
bool Connection::waitBeyond(Store::Clock::time_point deadline, Window& after) {
    try {
        return m_store->waitBeyond(m_next, deadline, &after);
    } catch (const RemovedError& e) {
        if (!m_toldLeft) {
            m_toldLeft = true;
            complain(std::string(e.what()) + "; the reader leaves its old ring for the lumo at its path");
        }
        throw;
    }
}

std::shared_ptr<QelLumoPacket> Connection::reapTimeout(double seconds) {
    ensureReader("reap_timeout");
    double wait = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, kMaxWaitSeconds);
    auto deadline =
        Store::Clock::now() + std::chrono::duration_cast<Store::Clock::duration>(std::chrono::duration<double>(wait));
    std::optional<Window> seen;
    for (;;) {
        if (std::shared_ptr<QelLumoPacket> packet = takeReady(seen)) {
            return packet;
        }
        Window after;
        if (Store::Clock::now() >= deadline || !waitBeyond(deadline, after)) {
            savePosition();
            flushPositions();
            char text[64];
            std::snprintf(text, sizeof text, "%.3f", wait);
            throw QelTimeoutException("no packet within " + std::string(text) + " s on lumo '" + m_store->path() + "'");
        }
        seen = after;
    }
}

int Connection::positionAfter(double time) {
    ensureReader("after");
    auto id = m_store->firstAfter(time, [this](int64_t candidate) { return accepts(candidate); });
    if (!id) {
        throw QelLumoPositioningException("no packet after " + timeWords(time) + " in lumo '" + m_store->path() +
                                          "' passes the filters");
    }
    m_next = *id;
    savePosition();
    return toInterfaceId(*id);
}

int Connection::positionBefore(double time) {
    ensureReader("before");
    auto id = m_store->lastBefore(time, [this](int64_t candidate) { return accepts(candidate); });
    if (!id) {
        throw QelLumoPositioningException("no packet before " + timeWords(time) + " in lumo '" + m_store->path() +
                                          "' passes the filters");
    }
    m_next = *id;
    savePosition();
    return toInterfaceId(*id);
}

std::shared_ptr<QelLumoPacket> Connection::getPacket(int pktid) {
    ensureOpen();
    return framePacket(m_store->get(pktid));
}

int Connection::putPacket(const std::shared_ptr<QelLumoPacket>& packet) {
    ensureOpen();
    if (m_read) {
        throw QelException("put needs a write connection; lumo '" + m_store->path() + "' was opened for reading");
    }
    if (!packet) {
        throw QelException("put of no packet");
    }
    const std::string& program = packet->getSrcProgram().empty() ? programName() : packet->getSrcProgram();
    int64_t id = m_store->put(packet->getSrcname(), program, packet->getTime(), packet->getPktBuf(),
                              static_cast<uint64_t>(packet->getNbytes()));
    return toInterfaceId(id);
}

std::size_t Connection::putRun(const std::vector<std::shared_ptr<QelLumoPacket>>& packets, std::size_t first) {
    if (m_closed || m_read || first >= packets.size()) return 0;
    constexpr std::size_t kItems = 64;
    Store::PutItem items[kItems];
    const std::string& ours = programName();
    std::size_t done = 0;
    while (first + done < packets.size()) {
        std::size_t count = 0;
        for (; count < kItems && first + done + count < packets.size(); ++count) {
            const QelLumoPacket* packet = packets[first + done + count].get();
            if (packet == nullptr || packet->getNbytes() < 0) break;
            const std::string* program = packet->getSrcProgram().empty() ? &ours : &packet->getSrcProgram();
            items[count] = {&packet->getSrcname(), program, packet->getTime(), packet->getPktBuf(),
                            static_cast<uint64_t>(packet->getNbytes())};
        }
        std::size_t put = count == 0 ? 0 : m_store->putRun(items, count);
        done += put;
        if (put < count || count < kItems) break;
    }
    return done;
}

class Tag : public QelLumoTag {
public:
    Tag(std::string path, std::shared_ptr<Store> store) : m_path(std::move(path)), m_store(std::move(store)) {}

    std::shared_ptr<QelLumoConnection> openPersist(const std::string& mode) override {
        return translated([&] { return openConnection(mode); });
    }

private:
    std::shared_ptr<QelLumoConnection> openConnection(const std::string& mode) {
        if (mode != "read" && mode != "write") {
            throw QelException("unknown lumo connection mode '" + mode + "' (use \"read\" or \"write\")");
        }
        if (m_store->removed()) {
            m_store = Store::open(m_path);  // the lumo was made anew under this tag
        }
        if (mode == "write") {
            return std::make_shared<Connection>(m_store);
        }
        return openReader();
    }

    std::shared_ptr<QelLumoConnection> openReader() {
        std::string program = programName();
        std::string statefile = statefileName();
        PositionBook& book = PositionBook::instance();
        PositionKey key{program, m_store->path(), book.claim(program, m_store->path())};
        try {
            Window w = m_store->window();
            int64_t next = w.oldest;  // with no saved position nothing in the lumo is skipped
            auto saved = book.load(key, statefile);
            if (saved && saved->generation == m_store->generation() && saved->next >= m_store->baseId()) {
                next = std::min(saved->next, w.next);
            }
            return std::make_shared<Connection>(m_store, key, next, statefile, statefileSaveInterval());
        } catch (...) {
            book.release(key);
            throw;
        }
    }

    std::string m_path;
    std::shared_ptr<Store> m_store;
};

}  // namespace
}  // namespace lumo

std::shared_ptr<QelLumoTag> QelLumoTag::getQelLumoTag(const std::string& tag, const std::string& lumoName,
                                                      bool /*flag: no meaning for an on-disk lumo*/) {
    std::string path = lumoName;
    if (path.empty()) {
        QelConfig* config = QelConfig::current();
        path = config != nullptr ? config->lumoForTag(tag) : std::string();
        if (path.empty()) {
            throw QelException("no lumo registered under tag '" + tag + "'");
        }
    }
    auto store = lumo::translated([&] { return lumo::Store::open(path); });
    // Every tag of a process normally names the same lumo: write the global only when it
    // changes, so that threads opening tags at once do not race on it.
    const long maxPacket = static_cast<long>(store->maxPacket());
    if (lumo_max_data_bytes() != maxPacket) {
        set_lumo_max_data_bytes(maxPacket);
    }
    return std::make_shared<lumo::Tag>(path, std::move(store));
}
