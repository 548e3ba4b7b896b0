// The running program's context: log, verbosity, stop request and the kept parameters.
#include "program_context.h"

#include <cstdint>
#include <cstring>

#include "cd11_config.h"
#include "qel/logmgr.h"
#include "qel/signalmgr.h"

namespace {

// Parameters are read for every frame and set rarely: each thread keeps the values it read
// with the configuration and the generation of its parameters they came from, and reads a
// value again only once the parameters have changed. Plain data, so that it serves until
// the thread's very end; a key or text too long for it is read every time.
constexpr int kKeptParams = 16;
constexpr size_t kKeptKeyChars = 48;
constexpr size_t kKeptTextChars = 96;

enum class ParamKind : unsigned char { Int, Double, Text };

struct KeptParam {
    char key[kKeptKeyChars];
    size_t keyLength;
    ParamKind kind;
    const QelConfig* config;
    uint64_t generation;
    long number;
    double real;
    char text[kKeptTextChars];
    size_t textLength;
};

struct KeptParams {
    KeptParam entries[kKeptParams];
    int count;
};
thread_local KeptParams t_kept{};

// The entry of key and kind, made when there is room; null when there is none.
KeptParam* keptEntry(const std::string& key, ParamKind kind) {
    if (key.size() > kKeptKeyChars) return nullptr;
    for (int i = 0; i < t_kept.count; ++i) {
        KeptParam& e = t_kept.entries[i];
        if (e.kind == kind && e.keyLength == key.size() && std::memcmp(e.key, key.data(), key.size()) == 0) return &e;
    }
    if (t_kept.count == kKeptParams) return nullptr;
    KeptParam& e = t_kept.entries[t_kept.count++];
    std::memcpy(e.key, key.data(), key.size());
    e.keyLength = key.size();
    e.kind = kind;
    e.config = nullptr;
    return &e;
}

// A look at the kept values for key: kept when its value is still right; otherwise slot,
// the entry to fill with the value read (null when there is no room), and the parameters'
// generation taken before that read.
struct ParamLookup {
    KeptParam* kept = nullptr;
    KeptParam* slot = nullptr;
    uint64_t generation = 0;

    // Marks the filled slot as right for that generation.
    void keep() const {
        slot->config = Cd11Cnf;
        slot->generation = generation;
    }
};

ParamLookup lookUp(const std::string& key, ParamKind kind) {
    ParamLookup look;
    look.generation = Cd11Cnf->params().generation();
    KeptParam* e = keptEntry(key, kind);
    if (e && e->config == Cd11Cnf && e->generation == look.generation) {
        look.kept = e;
    } else {
        look.slot = e;
    }
    return look;
}

}  // namespace

namespace tarvo {

QelLogMgr* logMgr() { return Cd11Cnf ? Cd11Cnf->omlog() : &QelLogMgr::processLog(); }

bool logs(int level) {
    QelLogMgr* log = logMgr();
    return log && log->getVerbose() >= level;
}

bool stopRequested() {
    if (Cd11Cnf && Cd11Cnf->omsignal()) return Cd11Cnf->omsignal()->programStopRequested();
    return QelSignalMgr::stopRequested();
}

int paramInt(const std::string& key) {
    if (!Cd11Cnf) return 0;
    ParamLookup look = lookUp(key, ParamKind::Int);
    if (look.kept) return static_cast<int>(look.kept->number);
    int value = Cd11Cnf->getInt(key);
    if (look.slot) {
        look.slot->number = value;
        look.keep();
    }
    return value;
}

double paramDouble(const std::string& key) {
    if (!Cd11Cnf) return 0.0;
    ParamLookup look = lookUp(key, ParamKind::Double);
    if (look.kept) return look.kept->real;
    double value = Cd11Cnf->getDouble(key);
    if (look.slot) {
        look.slot->real = value;
        look.keep();
    }
    return value;
}

std::string paramString(const std::string& key) {
    if (!Cd11Cnf) return std::string();
    ParamLookup look = lookUp(key, ParamKind::Text);
    if (look.kept) return std::string(look.kept->text, look.kept->textLength);
    std::string value = Cd11Cnf->getString(key);
    if (look.slot && value.size() <= kKeptTextChars) {
        std::memcpy(look.slot->text, value.data(), value.size());
        look.slot->textLength = value.size();
        look.keep();
    }
    return value;
}

}  // namespace tarvo
