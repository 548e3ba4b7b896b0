// Helpers shared by the frame library's own sources; not part of its interface.
#pragma once

#include "program_context.h"

namespace cd11lib {

// The program's log manager and stop request (program_context.h).
using tarvo::logMgr;
using tarvo::stopRequested;
// Seconds on the steady clock, for deadlines and stall limits.
double steadySeconds();

}  // namespace cd11lib
