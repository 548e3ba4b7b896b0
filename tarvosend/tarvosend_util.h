// Small helpers of the transmission thread: parameters, log levels, pauses and the stop
// request.
#pragma once

#include <string>

#include "program_context.h"
#include "qel/logmgr.h"

namespace tvs {

// Short names for the log manager's levels.
inline constexpr int kVerbose = QelLogMgr::kLevelVerbose;
inline constexpr int kVeryVerbose = QelLogMgr::kLevelVeryVerbose;
inline constexpr int kExtremelyVerbose = QelLogMgr::kLevelExtremelyVerbose;
inline constexpr int kDump = QelLogMgr::kLevelDump;

// The program's context (program_context.h): the log, its levels, the parameters and the
// stop request. The log is the process's own while there is no configuration.
inline QelLogMgr& logMgr() { return *tarvo::logMgr(); }
using tarvo::logs;
using tarvo::paramDouble;
using tarvo::paramInt;
using tarvo::stopRequested;
inline std::string param(const std::string& key) { return tarvo::paramString(key); }
inline double internalTimeout() { return tarvo::paramDouble("internal_timeout_sec"); }
// The pause between attempts: the whole seconds of seconds, or the fraction itself below
// one second (a pause of 0 would make the retry loops spin). Ends early on a stop request.
void pause(double seconds);
// A double as "%f" prints it (six decimals).
std::string sixDecimals(double value);

}  // namespace tvs
