/*
 * Builds tarvosend's configuration from its parameter table, the command line and the parameter
 * file. The constructor sets the built-in defaults. configureCmdline takes the options and the two
 * operands, the lumo and the consumer endpoint. configurePf reads the file that pfname names, so
 * it must follow configureCmdline, where -p may change that name. configurePrerun then creates the
 * signing client and the transmission worker from the settled parameters.
 */
#include "tarvosend_config.h"

#include <cstdlib>
#include <cstring>

#include "keld/options.h"
#include "keld/pf.h"
#include "parameters.h"
#include "program_steps.h"
#include "qel/logmgr.h"
#include "sealix/sealix.h"
#include "tarvosend_transmit.h"

namespace {

constexpr const char* kLumoTag = "datalumo";
constexpr const char* kEndpointComplaint = "cd11_data_consumer argument must be in the form 'hostname:port'";

}  // namespace

// Traces: "host:8080" gives host "host" and port 8080; ":80" gives an empty host; "a:b:1" has two
// colons and is refused; "host:" has an empty port field; "host:abc" reads 0 and "host:70000" is
// out of range, both refused; "host:80x" is taken as 80.
std::optional<ConsumerEndpoint> parseConsumerEndpoint(const std::string& text) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return std::nullopt;
    std::string host = text.substr(0, colon);
    std::string portField = text.substr(colon + 1);
    if (portField.empty()) return std::nullopt;
    long port = tarvo::leadingNumber(portField.c_str());
    if (!tarvo::validPort(port)) return std::nullopt;
    return ConsumerEndpoint{host, static_cast<int>(port)};
}

// The globals point at this object before setDefaults writes into its parameters. A second object
// would take them over.
TvsConfig::TvsConfig(std::string programName) : CD11Config(programName) {
    TvsCnf = this;
    QelCnf = this;
    setDefaults();
}

// Runs the base destructor only; no code path destroys the configuration object.
TvsConfig::~TvsConfig() = default;

void TvsConfig::setDefaults() { tarvo::setDefaults(*this, tarvo::transmitterParams().params); }

std::span<const tarvo::ParamSpec> TvsConfig::parameterTable() { return tarvo::transmitterParams().params; }

// The switch looks at the letter after the dash. The option list allows only six, so the default
// case can only be -v, and each -v given raises the verbosity once.
void TvsConfig::configureCmdline(int argc, char** argv) {
    keld::CommandLine line;
    try {
        line = keld::readCommandLine(
            argc, argv, 1, {{"-m", true}, {"-n", false}, {"-p", true}, {"-r", true}, {"-S", true}, {"-v", false}});
    } catch (const keld::UsageError& e) {
        omlog()->die_initializing(true, e.what());
    }
    for (const keld::GivenOption& given : line.options) {
        switch (given.name[1]) {
        case 'm': params().set("match", given.value); break;
        case 'n': params().set("ignore_verify", 1); break;
        case 'p': params().set("pfname", given.value); break;
        case 'r': params().set("reject", given.value); break;
        case 'S': params().set("statefile", given.value); break;
        default: tarvo::raiseVerbosity(*this); break;  // -v
        }
    }
    takeArguments(line.operands);
}

// Exactly two operands are needed, in the order lumo, then consumer endpoint; zero, one or more
// than two each end the start with their own message.
void TvsConfig::takeArguments(const std::vector<std::string>& operands) {
    if (operands.empty())
        omlog()->die_initializing(true, "command-line is missing both lumoname and cd11_data_consumer");
    if (operands.size() == 1)
        omlog()->die_initializing(true, "command-line is missing either lumoname or cd11_data_consumer");
    if (operands.size() > 2) omlog()->die_initializing(true, "too many arguments on command-line -- not understood");
    // A copy: the configuration outlives whatever array the caller passed.
    m_lumoname = strdup(operands[0].c_str());
    if (m_lumoname == nullptr) omlog()->msglog_die("Out of memory for the lumo name");
    addLumo(m_lumoname, kLumoTag);
    takeConsumerEndpoint(operands[1].c_str());
}

// "hostname:port", or ":port" for the local host. A port outside 1..65535 is refused here
// rather than cut to its low 16 bits, which would reach some other port.
void TvsConfig::takeConsumerEndpoint(const char* argument) {
    // The argument is stored as given before it is parsed. An empty host leaves
    // data_consumer_hostname at its default, "localhost".
    params().set("data_consumer_endpoint", argument);
    std::optional<ConsumerEndpoint> endpoint = parseConsumerEndpoint(argument);
    if (!endpoint) omlog()->die_initializing(true, kEndpointComplaint);
    if (!endpoint->host.empty()) params().set("data_consumer_hostname", endpoint->host);
    params().set("data_consumer_port", endpoint->port);
}

std::string TvsConfig::usage() { return usageText(); }

std::string TvsConfig::usageText() {
    return tarvo::usageText("tarvosend", {"[-m match]", "[-n]", "[-p pf]", "[-r reject]"},
                            "[-S statefile] \tlumoname cd11_data_consumer");
}

// The Pf is freed once it has been read through the table. Passing the receiver's table lets a
// tarvotake key in this file be named as tarvotake's instead of as a misspelling.
void TvsConfig::configurePf() {
    const std::string name = getString("pfname");
    Pf* pf = tarvo::readParameterFile(*this, name);
    tarvo::readParameters(*this, pf, name, tarvo::transmitterParams(), &tarvo::receiverParams());
    parm_free(pf);
}

void TvsConfig::configurePrerun() {
    // The signing client's verbosity follows the -v count through signingClientVerbosity.
    m_sealix = sealix_create(getString("sealixd_address").c_str(), 0, 0.0);
    sealix_set_verbose(m_sealix, tarvo::signingClientVerbosity(*this));
    // Created last, after the signing client, so cd11xTransmit() returns this worker by the time
    // startThreads runs it.
    m_cd11xTransmit = new CD11XTransmit();
}
