// Captures the lines of the message log for the life of the object: every test's one way
// to see what the code logged.
//
// Lines are taken from any thread. With TakeQueued the capture also takes the diagnostics
// that the constructing thread queues (msglog_log): each read first prints the ones
// queued since the capture began or since the previous read, and the ones still queued
// when it ends are dropped. Without it, queued diagnostics stay queued as they would.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "keld/msglog.h"

class LogCapture {
public:
    enum Queued { KeepQueued, TakeQueued };

    explicit LogCapture(Queued queued = KeepQueued) : m_takeQueued(queued == TakeQueued), m_mark(msglog_mark()) {
        msglog_set_writer(&LogCapture::take, this);
    }
    ~LogCapture() {
        if (m_takeQueued) msglog_flush(0, m_mark);
        msglog_set_writer(nullptr, nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        takeQueued();
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Every captured line, each ended by a newline.
    std::string text() const {
        std::string all;
        for (const std::string& line : lines()) all += line + "\n";
        return all;
    }
    // True when the captured text holds part.
    bool contains(const std::string& part) const { return count(part) > 0; }
    // How often part stands in the captured text.
    long count(const std::string& part) const {
        std::string all = text();
        long n = 0;
        for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) ++n;
        return n;
    }
    void clear() {
        takeQueued();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    void takeQueued() const {
        if (!m_takeQueued) return;
        msglog_flush(1, m_mark);
        m_mark = msglog_mark();
    }
    static void take(const char* line, void* arg) {
        LogCapture* self = static_cast<LogCapture*>(arg);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_lines.emplace_back(line);
    }

    const bool m_takeQueued;
    mutable int m_mark;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};
