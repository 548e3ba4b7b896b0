// libmseed's messages go to the message log: they are queued diagnostics (msglog_log) of
// the calling thread, printed when that thread complains about the packet in hand.
#include <mutex>

#include "keld/msglog.h"
#include "mseed/mseed_libmseed.h"

#include <libmseed.h>

namespace {

void logLine(char* message) { msglog_log(0, "libmseed: %s", message); }

}  // namespace

void mseed_log_to_msglog() {
    static std::once_flag once;
    std::call_once(once, [] { ms_loginit(logLine, nullptr, logLine, nullptr); });
}
