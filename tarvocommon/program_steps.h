// The steps that the receiver and the transmitter take alike: start-up and stop of main,
// the common command-line options, the usage text's layout and reading the parameter file.
// Each program keeps its own options, parameters and messages about them; these helpers
// only carry out the shared steps, with the shared messages.
#pragma once

#include <initializer_list>
#include <string>

class QelConfig;
struct Pf;

namespace tarvo {

// The port range of a TCP endpoint.
constexpr long kMinPort = 1;
constexpr long kMaxPort = 65535;

// The leading decimal number of a text, as atoi reads it, but without overflow: a number
// beyond the range of long reads as the nearest bound. No digits give 0.
long leadingNumber(const char* text);
// Whether the number is a port, 1..65535.
bool validPort(long port);

// Names the calling thread "master", logs the start-up banner and configures the program
// from the command line (configureCmdline, configurePf, configurePrerun). A failure ends
// the program.
void configureProgram(QelConfig& config, int argc, char** argv);
// Blocks until a stop is requested, joins the program's threads and logs the shutdown banner.
void waitForStop(QelConfig& config);

// The -v option: raises the "verbose" parameter and the log's verbosity by one.
void raiseVerbosity(QelConfig& config);

// The usage text: "\n\t<program> [-v[v[v[v]]]]\n", one line per option, then the last
// option with the operands, each indented under the program name.
std::string usageText(const char* program, std::initializer_list<const char*> options, const char* lastLine);

// Reads the parameter file of that name; ends the program with "Failed to read
// parameter-file '<name>'" when it cannot be read. The caller frees the result (parm_free);
// the program reads it through its parameter table (param_table.h).
Pf* readParameterFile(QelConfig& config, const std::string& name);

}  // namespace tarvo
