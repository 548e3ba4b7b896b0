#include "tarvosend_config.h"

#include <getopt.h>

#include <cmath>
#include <cstdlib>

#include "keld/pf.h"
#include "program_steps.h"
#include "qel/logmgr.h"
#include "sealix/sealix.h"
#include "tarvosend_transmit.h"

namespace {

constexpr int kSealixVerboseFrom = 3;  // from this verbosity on the signing client talks too
constexpr double kDefaultInternalTimeoutSec = 1.0;
constexpr double kDefaultStatefileSaveIntervalSec = 1.0;
constexpr const char* kLumoTag = "datalumo";
constexpr const char* kLocalHost = "localhost";
constexpr const char* kEndpointComplaint = "cd11_data_consumer argument must be in the form 'hostname:port'";

using tarvo::pfText;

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

// The built-in defaults. internal_timeout_sec has one too: without it every wait and
// every pause of the transmitter would be 0 and its loops would spin.
void TvsConfig::setDefaults() {
    QelParams& p = params();
    p.set("pfname", "tarvosend", true);
    p.set("frame_creator", "TARVOSND", true);
    p.set("frame_destination", "0", true);
    p.set("auth_key_identifier", 1, true);
    p.set("epoch_to_sequence_modulo_sec", 10, true);
    p.set("sealixd_address", std::string(kLocalHost) + ":6511", true);
    p.set("data_consumer_endpoint", "", true);
    p.set("data_consumer_hostname", kLocalHost, true);
    p.set("data_consumer_port", 0, true);
    p.set("match", ".*/CD11", true);
    p.set("series_number", 0, true);
    p.set("station", "XXX", true);
    p.set("station_type", "XXX", true);
    p.set("establishment_maxwait_sec", 120.0, true);
    p.set("ignore_verify", 0, true);
    p.set("internal_timeout_sec", kDefaultInternalTimeoutSec, true);
    p.set("statefile_save_interval_sec", kDefaultStatefileSaveIntervalSec, true);
}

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

std::string TvsConfig::usage() {
    return tarvo::usageText("tarvosend", {"[-m match]", "[-n]", "[-p pf]", "[-r reject]"},
                            "[-S statefile] \tlumoname cd11_data_consumer");
}

void TvsConfig::configurePf() {
    const std::string name = getString("pfname");
    Pf* pf = tarvo::readParameterFile(*this, name);

    for (const char* key : {"frame_creator", "frame_destination"})
        if (parm_has_key(pf, key)) params().set(key, pfText(pf, key));
    for (const char* key : {"auth_key_identifier", "series_number"})
        if (parm_has_key(pf, key)) params().set(key, parm_get_int(pf, key));
    for (const char* key : {"sealixd_address", "station", "station_type"})
        if (parm_has_key(pf, key)) params().set(key, pfText(pf, key));

    tarvo::takeIntervals(*this, pf,
                         {
                             {"time_intervals_sec{internal_timeout}", "internal_timeout_sec"},
                             {"time_intervals_sec{establishment_maxwait}", "establishment_maxwait_sec"},
                             {"time_intervals_sec{statefile_save_interval}", "statefile_save_interval_sec"},
                         });
    parm_free(pf);

    // A time-out of 0 (or one that is not a number) would turn every wait into a busy poll.
    double timeout = getDouble("internal_timeout_sec");
    if (!(timeout > 0) || !std::isfinite(timeout))
        omlog()->die_initializing(false, "time_intervals_sec{internal_timeout} in parameter-file '" + name +
                                             "' must be a positive number of seconds");
    double saveInterval = getDouble("statefile_save_interval_sec");
    if (!(saveInterval >= 0) || !std::isfinite(saveInterval))
        omlog()->die_initializing(false, "time_intervals_sec{statefile_save_interval} in parameter-file '" + name +
                                             "' must be 0 or a positive number of seconds");
}

void TvsConfig::configurePrerun() {
    m_sealix = sealix_create(getString("sealixd_address").c_str(), 0, 0.0);
    sealix_set_verbose(m_sealix, getInt("verbose") >= kSealixVerboseFrom ? 1 : 0);
    m_cd11xTransmit = new CD11XTransmit();
}
