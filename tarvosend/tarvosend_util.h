// Small helpers of the transmission thread: parameters, log levels, pauses and the stop
// request.
#pragma once

#include <string>

#include "qel/logmgr.h"

namespace tvs {

// Short names for the log manager's levels.
inline constexpr int kVerbose = QelLogMgr::kLevelVerbose;
inline constexpr int kVeryVerbose = QelLogMgr::kLevelVeryVerbose;
inline constexpr int kExtremelyVerbose = QelLogMgr::kLevelExtremelyVerbose;
inline constexpr int kDump = QelLogMgr::kLevelDump;

// The configuration's log manager.
QelLogMgr& logMgr();
// True when messages of the level are written (so that costly texts are made only then).
bool logs(int level);

// Parameters of the configuration, read by name each time.
double internalTimeout();
std::string param(const std::string& key);
int paramInt(const std::string& key);
double paramDouble(const std::string& key);

// True once the program's stop has been requested.
bool stopRequested();
// The pause between attempts: the whole seconds of seconds, or the fraction itself below
// one second (a pause of 0 would make the retry loops spin). Ends early on a stop request.
void pause(double seconds);
// A double as "%f" prints it (six decimals).
std::string sixDecimals(double value);

}  // namespace tvs
