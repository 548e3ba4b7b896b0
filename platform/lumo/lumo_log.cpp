/*
 * Holds two process-wide hooks as atomic function pointers: complain uses the installed complainer
 * or else msglog_complain, and stopRequested asks the installed check, false when none is set.
 */
#include "lumo/lumo_log.h"

#include <atomic>

#include "keld/msglog.h"

namespace lumo {
namespace {

std::atomic<Complainer> g_complainer{nullptr};
std::atomic<StopCheck> g_stopCheck{nullptr};

}  // namespace

void complain(const std::string& text) {
    if (Complainer complainer = g_complainer.load(std::memory_order_acquire); complainer != nullptr) {
        complainer(text);
    } else {
        msglog_complain(0, "%s", text.c_str());
    }
}

void setComplainer(Complainer complainer) { g_complainer.store(complainer, std::memory_order_release); }

bool stopRequested() {
    StopCheck check = g_stopCheck.load(std::memory_order_acquire);
    return check != nullptr && check();
}

void setStopCheck(StopCheck check) { g_stopCheck.store(check, std::memory_order_release); }

}  // namespace lumo
