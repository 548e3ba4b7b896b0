// Complaints of the lumo layer: through the program's log manager when a configuration
// exists, else through the message log.
#pragma once

#include <string>

namespace lumo {

void complain(const std::string& text);
// The running program's name (the configuration's "program_name", else Program_Name).
std::string programName();

}  // namespace lumo
