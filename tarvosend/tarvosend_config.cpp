#include "tarvosend_config.h"

#include <getopt.h>

#include <cstdlib>

#include "keld/pf.h"
#include "param_table.h"
#include "program_steps.h"
#include "qel/logmgr.h"
#include "sealix/sealix.h"
#include "tarvosend_transmit.h"

namespace {

constexpr int kSealixVerboseFrom = 3;  // from this verbosity on the signing client talks too
constexpr const char* kLumoTag = "datalumo";
constexpr const char* kLocalHost = "localhost";
constexpr const char* kEndpointComplaint = "cd11_data_consumer argument must be in the form 'hostname:port'";

using tarvo::ParamType;

// The transmitter's parameters. The parameter file holds the keys beside them; the options
// and the arguments of the command line set the others. internal_timeout_sec has a
// default too: without it every wait and every pause would be 0 and the loops would spin.
constexpr tarvo::ParamSpec kParams[] = {
    {.name = "pfname", .fallback = "tarvosend", .option = "-p", .meaning = "the parameter file"},
    {.name = "frame_creator",
     .fallback = "TARVOSND",
     .pfKey = "frame_creator",
     .meaning = "the creator of the frames it sends, unique per transmitter (8 characters at most)"},
    {.name = "frame_destination",
     .fallback = "0",
     .pfKey = "frame_destination",
     .meaning = "the destination in the frames it sends (8 characters at most)"},
    {.name = "auth_key_identifier",
     .type = ParamType::Integer,
     .fallback = "1",
     .pfKey = "auth_key_identifier",
     .meaning = "kept for older parameter files; the transmitter does not use it"},
    {.name = "epoch_to_sequence_modulo_sec",
     .type = ParamType::Integer,
     .fallback = "10",
     .meaning = "seconds of data per Data-frame sequence number (fixed)"},
    {.name = "sealixd_address",
     .fallback = "localhost:6511",
     .pfKey = "sealixd_address",
     .meaning = "HOST:PORT of the signing service"},
    {.name = "data_consumer_endpoint",
     .fallback = "",
     .option = "cd11_data_consumer",
     .meaning = "the consumer's well-known endpoint as given"},
    {.name = "data_consumer_hostname",
     .fallback = kLocalHost,
     .option = "cd11_data_consumer",
     .meaning = "the consumer's host"},
    {.name = "data_consumer_port",
     .type = ParamType::Integer,
     .fallback = "0",
     .option = "cd11_data_consumer",
     .meaning = "the consumer's well-known port"},
    {.name = "match",
     .fallback = ".*/CD11",
     .option = "-m",
     .meaning = "the source names of the packets to send (a regular expression)"},
    {.name = "series_number",
     .type = ParamType::Integer,
     .fallback = "0",
     .pfKey = "series_number",
     .meaning = "the series number in the headers of the frames it sends"},
    {.name = "station",
     .fallback = "XXX",
     .pfKey = "station",
     .meaning = "the station name in the ConnRequest (8 characters sent)"},
    {.name = "station_type",
     .fallback = "XXX",
     .pfKey = "station_type",
     .meaning = "the station type in the ConnRequest (consumers expect IDC, some also IMS)"},
    {.name = "establishment_maxwait_sec",
     .type = ParamType::Seconds,
     .fallback = "120.0",
     .pfKey = "time_intervals_sec{establishment_maxwait}",
     .lowest = 0,
     .meaning = "the budget of one connection exchange"},
    {.name = "ignore_verify",
     .type = ParamType::Integer,
     .fallback = "0",
     .option = "-n",
     .meaning = "1: no signature is verified, a frame with a bad CRC is taken (tests only)"},
    {.name = "internal_timeout_sec",
     .type = ParamType::Seconds,
     .fallback = "1.0",
     .pfKey = "time_intervals_sec{internal_timeout}",
     .lowest = 0,
     .lowestExcluded = true,
     .meaning = "every wait and the pause between attempts"},
    {.name = "statefile_save_interval_sec",
     .type = ParamType::Seconds,
     .fallback = "1.0",
     .pfKey = "time_intervals_sec{statefile_save_interval}",
     .lowest = 0,
     .meaning = "with -S: the shortest time between writes of the state file (0: every packet)"},
    {.name = "reject",
     .option = "-r",
     .meaning = "the source names of the packets to leave out (a regular expression)"},
    {.name = "statefile", .option = "-S", .meaning = "the state file of the read positions"},
    {.name = "verbose", .type = ParamType::Integer, .option = "-v", .meaning = "the log level"},
};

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

void TvsConfig::setDefaults() { tarvo::setDefaults(*this, kParams); }

std::span<const tarvo::ParamSpec> TvsConfig::parameterTable() { return kParams; }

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
    tarvo::readParameters(*this, pf, name, kParams);
    parm_free(pf);
}

void TvsConfig::configurePrerun() {
    m_sealix = sealix_create(getString("sealixd_address").c_str(), 0, 0.0);
    sealix_set_verbose(m_sealix, getInt("verbose") >= kSealixVerboseFrom ? 1 : 0);
    m_cd11xTransmit = new CD11XTransmit();
}
