/*
 * Holds the state-file path for derived managers and writes state text to a descriptor through
 * buffered output.
 */
#include "qel/statemgr.h"

#include "keld/text.h"

QelStateMgr::QelStateMgr(const std::string& statefile) : m_statefile(statefile) {}

QelStateMgr::~QelStateMgr() = default;

int QelStateMgr::fdwrite_state(int fd, const std::string& text) {
    if (fd < 0) {
        return -1;
    }
    if (text.empty()) {
        return 0;
    }
    return fdbuf_write(fd, text.data(), text.size()) < 0 ? -1 : 0;
}
