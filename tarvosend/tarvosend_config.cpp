#include "tarvosend_config.h"

#include <getopt.h>

#include <cstdlib>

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

TvsConfig::TvsConfig(std::string programName) : CD11Config(programName) {
    TvsCnf = this;
    QelCnf = this;
    setDefaults();
}

// Runs the base destructor only; no code path destroys the configuration object.
TvsConfig::~TvsConfig() = default;

void TvsConfig::setDefaults() { tarvo::setDefaults(*this, tarvo::transmitterParams().params); }

std::span<const tarvo::ParamSpec> TvsConfig::parameterTable() { return tarvo::transmitterParams().params; }

void TvsConfig::configureCmdline(int argc, char** argv) {
    optind = 1;
    int scanned;
    while ((scanned = getopt(argc, argv, "m:np:r:S:v")) != -1) {
        char option = static_cast<char>(scanned);
        switch (option) {
        case 'm': params().set("match", optarg); break;
        case 'n': params().set("ignore_verify", 1); break;
        case 'p': params().set("pfname", optarg); break;
        case 'r': params().set("reject", optarg); break;
        case 'S': params().set("statefile", optarg); break;
        case 'v': tarvo::raiseVerbosity(*this); break;
        default: tarvo::refuseOption(*this, option);
        }
    }
    takeArguments(argc, argv);
}

void TvsConfig::takeArguments(int argc, char** argv) {
    int remaining = argc - optind;
    if (remaining == 0) omlog()->die_initializing(true, "command-line is missing both lumoname and cd11_data_consumer");
    if (remaining == 1)
        omlog()->die_initializing(true, "command-line is missing either lumoname or cd11_data_consumer");
    if (remaining > 2) omlog()->die_initializing(true, "too many arguments on command-line -- not understood");
    m_lumoname = argv[optind];
    addLumo(m_lumoname, kLumoTag);
    takeConsumerEndpoint(argv[optind + 1]);
}

// "hostname:port", or ":port" for the local host. A port outside 1..65535 is refused here
// rather than cut to its low 16 bits, which would reach some other port.
void TvsConfig::takeConsumerEndpoint(const char* argument) {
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

void TvsConfig::configurePf() {
    const std::string name = getString("pfname");
    Pf* pf = tarvo::readParameterFile(*this, name);
    tarvo::readParameters(*this, pf, name, tarvo::transmitterParams(), &tarvo::receiverParams());
    parm_free(pf);
}

void TvsConfig::configurePrerun() {
    m_sealix = sealix_create(getString("sealixd_address").c_str(), 0, 0.0);
    sealix_set_verbose(m_sealix, tarvo::signingClientVerbosity(*this));
    m_cd11xTransmit = new CD11XTransmit();
}
