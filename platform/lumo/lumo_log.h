// Complaints of the lumo store. By default they go to the message log; a framework that
// keeps its own log installs a complainer once (threads may complain at any time).
#pragma once

#include <string>

namespace lumo {

using Complainer = void (*)(const std::string& text);

// Reports a problem that the store works around (a skipped record, a lost state file).
void complain(const std::string& text);
// Sends later complaints to complainer; nullptr restores the message log. Thread-safe.
void setComplainer(Complainer complainer);

}  // namespace lumo
