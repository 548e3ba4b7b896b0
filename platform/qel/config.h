// Configuration base of a program: typed parameters, log, signal and state managers,
// the registry of lumos by tag and of the program's threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/logmgr.h"
#include "qel/params.h"
#include "qel/signalmgr.h"
#include "qel/statemgr.h"

class QelConfig {
public:
    // Keeps the name as the text parameter "program_name" and in Program_Name.
    QelConfig(const std::string& programName, double startTime);
    // Joins the threads still registered; current() no longer names this object.
    virtual ~QelConfig();

    // Runs configureCmdline, configurePf and configurePrerun in this order.
    virtual void configure(int argc, char** argv);
    virtual void configureCmdline(int argc, char** argv) = 0;
    virtual void configurePf() = 0;
    virtual void configurePrerun() = 0;
    virtual std::string usage() = 0;
    // The installed log manager, else a process-wide one: never null.
    virtual QelLogMgr* omlog();
    // No status manager: null.
    virtual void* omstatus();
    // The installed state manager, or null.
    virtual QelStateMgr* omstate();
    // The installed signal manager, else a process-wide one: never null.
    virtual QelSignalMgr* omsignal();

    // The parameter set and short-hands for it.
    QelParams& params() { return m_params; }
    int getInt(const std::string& key) const { return m_params.getInt(key); }
    double getDouble(const std::string& key) const { return m_params.getDouble(key); }
    std::string getString(const std::string& key) const { return m_params.getString(key); }

    // Registers a lumo (its path) under a tag, for QelLumoTag::getQelLumoTag; a tag given
    // again takes the new path.
    void addLumo(const std::string& name, const std::string& tag);
    // The lumo registered under the tag, or the empty text.
    std::string lumoForTag(const std::string& tag) const;

    // Names the calling thread (log lines and the kernel's thread name).
    void nameThread(const std::string& name);
    // "startup" or "shutdown" banner text: "<program> startup at <UTC time> UTC"; the
    // shutdown banner adds " after <seconds> s" since the start time.
    std::string getBanner(const std::string& which);
    // Takes over a started thread; allowed from any thread, also while joinThreads waits.
    void addThread(std::thread thread);
    // Joins every registered thread, also those added while it waits.
    void joinThreads();

    double startTime() const { return m_startTime; }
    const std::string& programName() const { return m_programName; }

    // The process's configuration object (the last one made), or null.
    static QelConfig* current();

protected:
    void setLogMgr(QelLogMgr* mgr) { m_logMgr = mgr; }
    void setSignalMgr(QelSignalMgr* mgr) { m_signalMgr = mgr; }
    void setStateMgr(QelStateMgr* mgr) { m_stateMgr = mgr; }

private:
    std::string m_programName;
    double m_startTime;
    QelParams m_params;
    QelLogMgr* m_logMgr = nullptr;
    QelSignalMgr* m_signalMgr = nullptr;
    QelStateMgr* m_stateMgr = nullptr;
    mutable std::mutex m_mutex;                                // guards m_lumos and m_threads
    std::vector<std::pair<std::string, std::string>> m_lumos;  // tag, name
    std::vector<std::thread> m_threads;
};

// Defined and exported by each program: its configuration object (the same object as
// the program's own global).
extern QelConfig* QelCnf;
