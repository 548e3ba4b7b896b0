// Helpers shared by the frame library's own sources; not part of its interface.
#pragma once

namespace cd11lib {

// Seconds on the steady clock, for deadlines and stall limits.
double steadySeconds();
// True once the program's stop has been requested: through the configuration's signal
// manager when there is one, else the process-wide request.
bool stopRequested();

}  // namespace cd11lib
