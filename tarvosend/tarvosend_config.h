// The transmitter's configuration: parameters with their built-in defaults, the command
// line (options, the lumo to read and the data consumer's well-known endpoint), the
// parameter file, and the worker object of the transmission thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cd11_config.h"
#include "param_table.h"

class CD11XTransmit;

// The data consumer's well-known endpoint as given on the command line.
struct ConsumerEndpoint {
    std::string host;  // empty: the local host (the argument began with ':')
    int port = 0;      // 1..65535
};

// Parses "hostname:port" or ":port" (the local host). The port is the leading decimal
// number of its field and must lie in 1..65535. Returns nothing for any other form (no
// colon, more than one colon, an empty port field) or a port out of range.
std::optional<ConsumerEndpoint> parseConsumerEndpoint(const std::string& text);

class TvsConfig : public CD11Config {
public:
    // Sets the built-in defaults, TvsCnf and QelCnf.
    explicit TvsConfig(std::string programName);
    ~TvsConfig();

    TvsConfig(const TvsConfig&) = delete;
    TvsConfig& operator=(const TvsConfig&) = delete;

    // Each ends the program (die_initializing or msglog_die) on a failure.
    void configureCmdline(int argc, char** argv) override;
    void configurePf() override;
    void configurePrerun() override;
    // The usage text (usageText()).
    std::string usage() override;
    // The usage text, also before any configuration is made (-h, --help).
    static std::string usageText();
    // The program's parameters: name, type, default, bounds, meaning, parameter-file key
    // and option of each.
    static std::span<const tarvo::ParamSpec> parameterTable();

    // The worker of the transmission thread; null until configurePrerun.
    CD11XTransmit* cd11xTransmit() { return m_cd11xTransmit; }

private:
    void setDefaults();
    void takeArguments(const std::vector<std::string>& operands);
    void takeConsumerEndpoint(const char* argument);

    CD11XTransmit* m_cd11xTransmit = nullptr;
};

// Defined and exported by the program: the transmitter's configuration object (the same
// object as Cd11Cnf and QelCnf).
extern TvsConfig* TvsCnf;
