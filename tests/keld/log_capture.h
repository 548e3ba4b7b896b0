// Captures the lines of the message log for the life of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "keld/msglog.h"

class LogCapture {
public:
    // Registers take with this object as its argument. The destructor removes the writer, so the
    // object must outlive every line it is meant to catch. Copying is deleted because the writer
    // holds this very address.
    LogCapture() { msglog_set_writer(&LogCapture::take, this); }
    ~LogCapture() { msglog_set_writer(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Every captured line joined by newlines.
    std::string text() const {
        std::string all;
        for (const std::string& line : lines()) {
            all += line + "\n";
        }
        return all;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    // Called for each log line, possibly from several threads at once, hence the lock.
    static void take(const char* line, void* arg) {
        LogCapture* self = static_cast<LogCapture*>(arg);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_lines.emplace_back(line);
    }

    // Mutable so that the const lines() can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};
