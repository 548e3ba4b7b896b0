/*
 * Carries out the steps both programs share: checks on numbers and ports, start-up and stop around
 * the QelConfig, the -v option, the usage text's layout and reading the parameter file.
 * configureProgram must run before the threads start and waitForStop after they are started, as
 * tarvosend's main does.
 */
#include "program_steps.h"

#include <cstdlib>

#include "keld/pf.h"
#include "qel/config.h"
#include "qel/logmgr.h"
#include "qel/signalmgr.h"

namespace tarvo {

namespace {

constexpr int kDecimal = 10;
constexpr size_t kUsageIndent = 13;  // the width of "tarvotake " under the tab

}  // namespace

// strtol skips leading blanks, takes a sign and stops at the first non-digit, so "80x" reads 80
// and "abc" reads 0. On overflow it returns LONG_MAX or LONG_MIN.
long leadingNumber(const char* text) { return std::strtol(text, nullptr, kDecimal); }

bool validPort(long port) { return port >= kMinPort && port <= kMaxPort; }

void configureProgram(QelConfig& config, int argc, char** argv) {
    config.nameThread("master");
    config.omlog()->notify(config.getBanner("startup"));
    config.configure(argc, argv);
}

void waitForStop(QelConfig& config) {
    config.omsignal()->blockCallerUntilProgramStopRequested();
    config.joinThreads();
    config.omlog()->notify(config.getBanner("shutdown"));
}

// Each -v adds one, so -vvv starting from 0 gives 3.
void raiseVerbosity(QelConfig& config) {
    int level = config.getInt("verbose") + 1;
    config.params().set("verbose", level);
    config.omlog()->setVerbose(level);
}

// Each option line is indented by a tab plus 13 spaces; the text starts and ends with blank lines.
std::string usageText(const char* program, std::initializer_list<const char*> options, const char* lastLine) {
    const std::string indent = "\t" + std::string(kUsageIndent, ' ');
    std::string text = std::string("\n\t") + program + " [-v[v[v[v]]]]\n";
    for (const char* option : options) text += indent + option + "\n";
    text += indent + lastLine + "\n\n";
    return text;
}

Pf* readParameterFile(QelConfig& config, const std::string& name) {
    Pf* pf = nullptr;
    if (parm_read(name.c_str(), &pf) < 0) config.omlog()->msglog_die("Failed to read parameter-file '" + name + "'");
    return pf;
}

}  // namespace tarvo
