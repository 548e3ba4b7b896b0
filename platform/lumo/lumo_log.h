// Complaints of the lumo store. By default they go to the message log; a framework that
// keeps its own log installs a complainer once (threads may complain at any time). A
// framework that has a stop request installs its check, which the store's waits look at.
#pragma once

#include <string>

namespace lumo {

using Complainer = void (*)(const std::string& text);

// Reports a problem that the store works around (a skipped record, a lost state file).
void complain(const std::string& text);
// Sends later complaints to complainer; nullptr restores the message log. Thread-safe.
void setComplainer(Complainer complainer);

using StopCheck = bool (*)();

// True when the program asked to stop (by the installed check; false when none is installed).
// Waits of the store for another process end on it.
bool stopRequested();
// Installs the program's stop check; nullptr removes it. Thread-safe.
void setStopCheck(StopCheck check);

}  // namespace lumo
