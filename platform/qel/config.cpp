#include "qel/config.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

#include "keld/ktime.h"
#include "keld/process.h"

namespace {

// The configuration object made last; cleared when that object goes.
std::atomic<QelConfig*> s_current{nullptr};

// The signal manager of a configuration whose program installed none, so that omsignal()
// always gives a usable object (omlog() gives the process's log likewise).
QelSignalMgr& fallbackSignalMgr() {
    static QelSignalMgr* mgr = new QelSignalMgr();
    return *mgr;
}

// Program_Name must stay valid for the whole process, also after this object is gone
// and while other threads read it: each distinct name is kept once, never freed.
void publishProgramName(const std::string& name) {
    static std::mutex keptMutex;
    static auto* kept = new std::set<std::string>();  // lives until the process ends
    std::lock_guard<std::mutex> lock(keptMutex);
    Program_Name = kept->insert(name).first->c_str();
}

}  // namespace

QelConfig::QelConfig(const std::string& programName, double startTime)
    : m_programName(programName), m_startTime(startTime) {
    m_params.set("program_name", programName);
    publishProgramName(programName);
    s_current.store(this);
}

QelConfig::~QelConfig() {
    // A joinable std::thread must not be destroyed: wait for what is still registered.
    joinThreads();
    QelConfig* self = this;
    s_current.compare_exchange_strong(self, nullptr);
}

void QelConfig::configure(int argc, char** argv) {
    configureCmdline(argc, argv);
    configurePf();
    configurePrerun();
}

QelLogMgr* QelConfig::omlog() { return m_logMgr != nullptr ? m_logMgr : &QelLogMgr::processLog(); }

void* QelConfig::omstatus() { return nullptr; }

QelStateMgr* QelConfig::omstate() { return m_stateMgr; }

QelSignalMgr* QelConfig::omsignal() { return m_signalMgr != nullptr ? m_signalMgr : &fallbackSignalMgr(); }

void QelConfig::addLumo(const std::string& name, const std::string& tag) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_lumos) {
        if (entry.first == tag) {
            entry.second = name;
            return;
        }
    }
    m_lumos.emplace_back(tag, name);
}

std::string QelConfig::lumoForTag(const std::string& tag) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_lumos) {
        if (entry.first == tag) {
            return entry.second;
        }
    }
    return std::string();
}

void QelConfig::nameThread(const std::string& name) { QelLogMgr::setThreadName(name); }

std::string QelConfig::getBanner(const std::string& which) {
    double now = clock_now();
    std::string text = m_programName + " " + which + " at " + QelLogMgr::timeText(now) + " UTC";
    if (which == "shutdown") {
        char ran[64];
        std::snprintf(ran, sizeof ran, " after %.3f s", now - m_startTime);
        text += ran;
    }
    return text;
}

void QelConfig::addThread(std::thread thread) {
    if (!thread.joinable()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_threads.push_back(std::move(thread));
}

void QelConfig::joinThreads() {
    // Threads may register more threads while we wait, so take the registry in batches
    // and join without holding the lock until a look finds it empty.
    for (;;) {
        std::vector<std::thread> batch;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_threads.empty()) {
                return;
            }
            batch.swap(m_threads);
        }
        for (std::thread& thread : batch) {
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();  // a registered thread that joins the others cannot join itself
            } else {
                thread.join();
            }
        }
    }
}

QelConfig* QelConfig::current() { return s_current.load(); }
