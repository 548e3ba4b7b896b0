// Helpers shared by the frame library's own sources; not part of its interface.
#pragma once

class QelLogMgr;

namespace cd11lib {

// The program's log manager (Cd11Cnf's), or null when there is no configuration.
QelLogMgr* logMgr();
// Seconds on the steady clock, for deadlines and stall limits.
double steadySeconds();
// True once the program's stop has been requested: through the configuration's signal
// manager when there is one, else the process-wide request.
bool stopRequested();

}  // namespace cd11lib
