// The running program's context, for the frame library and the programs on it alike: its
// log, the log's verbosity, the stop request and its parameters, all reached through the
// program's configuration (Cd11Cnf; tarvosend's and tarvotake's configurations are that
// same object). Every function may run in any thread.
#pragma once

#include <string>

class QelLogMgr;

namespace tarvo {

// The configuration's log manager; the process's own (QelLogMgr::processLog) while there is
// no configuration, before the program makes it or in a tool that makes none. Never null.
QelLogMgr* logMgr();
// True when messages of the level (QelLogMgr::kLevel...) are written, so that costly texts
// are made only then.
bool logs(int level);

// True once the program's stop has been requested: through the configuration's signal
// manager when there is one, else the process-wide request.
bool stopRequested();

// The configuration's parameters; 0, 0.0 or "" without a configuration. Parameters are
// read often and set rarely: each thread keeps the values it read and reads one again
// only once the parameters have changed (a new configuration or a new generation of its
// parameters), so a value is never older than the latest change.
int paramInt(const std::string& key);
double paramDouble(const std::string& key);
std::string paramString(const std::string& key);

}  // namespace tarvo
