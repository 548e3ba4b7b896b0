/*
 * Shared command-line handling: a scan for -h or --help that stops at "--", the usage on standard
 * output with status 0, and a refusal written on standard error returning kExitUsage.
 */
#include "keld/usage.h"

#include <cstdio>
#include <cstring>

namespace keld {

bool asksForHelp(int argc, char* const* argv) {
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return true;
    }
    return false;
}

int showUsage(const std::string& usage) {
    std::fputs(usage.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

int refuseUsage(const char* program, const std::string& problem, const std::string& usage) {
    std::fprintf(stderr, "%s: %s\n%s", program, problem.c_str(), usage.c_str());
    std::fflush(stderr);
    return kExitUsage;
}

}  // namespace keld
