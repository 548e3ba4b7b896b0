/*
 * Declares both programs' parameter tables as constant arrays of ParamSpec and hands them out
 * through receiverParams, transmitterParams and findParam. A parameter that both programs have is
 * built once, either as a constant or as a small constexpr function that takes the default that
 * differs per program, and is placed in each table. Each table is wrapped in a ProgramParams that
 * also carries the program's name and the parameter-file tables it reads on its own. The tarvosend
 * configuration passes these tables to setDefaults and readParameters, so a row added here brings
 * its default, its parameter-file key and its bounds checks.
 */
#include "parameters.h"

#include <cstring>

namespace tarvo {

namespace {

// The bounds of the two budgets of a connection exchange: below a second a station on a
// long link cannot make the exchange, and 0 refuses every station (tarvotake) or never
// connects (tarvosend).
constexpr double kLeastExchangeBudgetSec = 1.0;
// internal_timeout: below kLeastWaitSec every wait would be a busy poll (earlier versions
// took such values, the receiver's state manager as 0.01 s, so they are raised to it);
// above a day the receiver turns its state file and AckNack frames too seldom to be of
// use, and far above a day the waits no longer fit the system's clocks.
constexpr double kLeastWaitSec = 0.01;
// 86400 is 24 × 3600 s. It is a Refused bound for internal_timeout, so a file value of 90000 ends
// the start, while 0.001 is below the Capped kLeastWaitSec and is taken as 0.01 with a complaint.
constexpr double kLongestWaitSec = 86400.0;
// The whole numbers that earlier versions cut to 1..kMostMissingRanges (the receiver's
// state manager still does: TvtStateMgr::kMaxGapsCap, which a test holds equal to it).
constexpr double kMostMissingRanges = 4000000;
// Stations at once, and ports in the pool.
constexpr double kMostPorts = 65535;

// ---- The parameters that both programs have. ----------------------------------------

constexpr ParamSpec pfname(const char* program) {
    // Without a pfKey, the parameter file cannot name itself. The default is the program's own
    // name, so tarvotake reads the file "tarvotake" unless -p names another.
    return {.name = "pfname", .fallback = program, .option = "-p", .meaning = "the parameter file"};
}

// A function rather than a constant because each program has its own default ("TARVOTKE",
// "TARVOSND"), both within the 8-character limit that the meaning states.
constexpr ParamSpec frameCreator(const char* fallback) {
    return {.name = "frame_creator",
            .fallback = fallback,
            .pfKey = "frame_creator",
            .meaning = "its name in the frames it sends, one per transmitter (8 characters at most)"};
}

constexpr ParamSpec kFrameDestination = {.name = "frame_destination",
                                         .fallback = "0",
                                         .pfKey = "frame_destination",
                                         .meaning = "the destination in the frames it sends (8 characters at most)"};

// Still declared with a pfKey, so older files that hold it are read without an unknown-key
// complaint.
constexpr ParamSpec kAuthKeyIdentifier = {.name = "auth_key_identifier",
                                          .type = ParamType::Integer,
                                          .fallback = "1",
                                          .pfKey = "auth_key_identifier",
                                          .meaning = "kept for older parameter files; not used"};

constexpr ParamSpec kSeriesNumber = {.name = "series_number",
                                     .type = ParamType::Integer,
                                     .fallback = "0",
                                     .pfKey = "series_number",
                                     .meaning = "the series number in the headers of the frames it sends"};

// The receiver's default is empty, while the transmitter's is "localhost:6511".
constexpr ParamSpec sealixdAddress(const char* fallback) {
    return {.name = "sealixd_address",
            .fallback = fallback,
            .pfKey = "sealixd_address",
            .meaning = "HOST:PORT of the signing service that signs and verifies frames"};
}

// The key sits inside the parameter file's table time_intervals_sec and is written as table{key};
// readParameters checks the keys of that table against the table's own keys.
constexpr ParamSpec kInternalTimeout = {
    .name = "internal_timeout_sec",
    .type = ParamType::Seconds,
    .fallback = "1.0",
    .pfKey = "time_intervals_sec{internal_timeout}",
    .lowest = kLeastWaitSec,
    .belowLowest = Beyond::Capped,
    .highest = kLongestWaitSec,
    .meaning =
        "every wait and the pause between attempts; a stop is seen within it; tarvotake looks at its "
        "state file this often"};

// No pfKey: only -n sets it, so a file that holds ignore_verify gets a complaint naming the
// option.
constexpr ParamSpec kIgnoreVerify = {
    .name = "ignore_verify",
    .type = ParamType::Integer,
    .fallback = "0",
    .option = "-n",
    .meaning = "1: no signature is verified, a frame with a bad CRC is used (tests only)"};

// No fallback, so no default is set. For verbose, a number, this reads 0 until each -v raises it
// by one.
constexpr ParamSpec kStatefile = {.name = "statefile", .option = "-S", .meaning = "the state file"};

constexpr ParamSpec kVerbose = {
    .name = "verbose", .type = ParamType::Integer, .option = "-v", .meaning = "the log level"};

// ---- tarvotake ------------------------------------------------------------------------

constexpr ParamSpec kReceiverParams[] = {
    pfname("tarvotake"),
    frameCreator("TARVOTKE"),
    kFrameDestination,
    kAuthKeyIdentifier,
    sealixdAddress(""),
    {.name = "listener_port",
     .type = ParamType::Integer,
     .fallback = "12476",
     .option = "-P",
     .meaning = "the well-known port"},
    {.name = "receiver_port",
     .type = ParamType::Integer,
     .fallback = "12477",
     .option = "-R",
     .meaning = "the first data port of the pool"},
    {.name = "receiver_ip",
     .fallback = "",
     .option = "-R",
     .meaning = "the address proposed to stations in the ConnResponse"},
    // 0 or less refuses every station.
    {.name = "max_connections",
     .type = ParamType::Integer,
     .fallback = "10",
     .pfKey = "max_connections",
     .lowest = 1,
     .highest = kMostPorts,
     .meaning = "stations served at once; the data-port pool holds this many ports from the -R port upwards"},
    // Below 0 earlier versions set no bound, as 0 does; above kMostPorts none is reached.
    {.name = "max_connections_per_address",
     .type = ParamType::Integer,
     .fallback = "4",
     .pfKey = "max_connections_per_address",
     .lowest = 0,
     .belowLowest = Beyond::Capped,
     .highest = kMostPorts,
     .aboveHighest = Beyond::Capped,
     .meaning = "stations served at once from one source address (0: no bound)"},
    kSeriesNumber,
    // The kernel cuts what it cannot hold.
    {.name = "socket_backlog",
     .type = ParamType::Integer,
     .fallback = "20",
     .pfKey = "socket_backlog",
     .lowest = 0,
     .belowLowest = Beyond::Capped,
     .highest = kMostPorts,
     .aboveHighest = Beyond::Capped,
     .meaning = "connections the kernel holds per listening port until they are accepted"},
    kInternalTimeout,
    // Below 0 each of these four acts as 0 does.
    {.name = "statefile_age_limit_sec",
     .type = ParamType::Seconds,
     .fallback = "864000.0",
     .pfKey = "time_intervals_sec{statefile_age_limit}",
     .lowest = 0,
     .belowLowest = Beyond::Capped,
     .meaning = "an older state file is ignored (864000: 10 days)"},
    {.name = "acknack_interval_sec",
     .type = ParamType::Seconds,
     .fallback = "60.0",
     .pfKey = "time_intervals_sec{acknack_interval}",
     .lowest = 0,
     .belowLowest = Beyond::Capped,
     .meaning = "between AckNack frames to each station"},
    {.name = "assignedport_maxwait_sec",
     .type = ParamType::Seconds,
     .fallback = "120.0",
     .pfKey = "time_intervals_sec{assignedport_maxwait}",
     .lowest = kLeastExchangeBudgetSec,
     .meaning = "a station must send its ConnRequest and reach its data port within this"},
    {.name = "frameset_expiry_sec",
     .type = ParamType::Seconds,
     .fallback = "259200.0",
     .pfKey = "time_intervals_sec{frameset_expiry}",
     .lowest = 0,
     .belowLowest = Beyond::Capped,
     .meaning = "a frame set not seen this long is forgotten (259200: 3 days; 0: never)"},
    {.name = "idle_limit_sec",
     .type = ParamType::Seconds,
     .fallback = "180.0",
     .pfKey = "time_intervals_sec{idle_limit}",
     .lowest = 0,
     .belowLowest = Beyond::Capped,
     .meaning = "silent this long, a station gives its place to a newcomer that needs it (0: never)"},
    // Below 0 acts as 0 does: frames are stored, none tracked.
    {.name = "max_framesets_per_station",
     .type = ParamType::Integer,
     .fallback = "100",
     .pfKey = "max_framesets_per_station",
     .lowest = 0,
     .belowLowest = Beyond::Capped,
     .meaning = "frame sets one station may have tracked"},
    {.name = "max_gaps_per_station",
     .type = ParamType::Integer,
     .fallback = "100000",
     .pfKey = "max_gaps_per_station",
     .lowest = 1,
     .belowLowest = Beyond::Capped,
     .highest = kMostMissingRanges,
     .aboveHighest = Beyond::Capped,
     .meaning = "missing ranges kept per station (past it its lowest are dropped)"},
    {.name = "max_gaps_total",
     .type = ParamType::Integer,
     .fallback = "1000000",
     .pfKey = "max_gaps_total",
     .lowest = 1,
     .belowLowest = Beyond::Capped,
     .highest = kMostMissingRanges,
     .aboveHighest = Beyond::Capped,
     .meaning = "missing ranges kept in all (at it no station opens more)"},
    kIgnoreVerify,
    kStatefile,
    kVerbose,
};

// The keys inside "networks" are left for tarvotake to read and are not checked against this
// table.
constexpr const char* kReceiverTables[] = {"networks"};

// ---- tarvosend ------------------------------------------------------------------------

constexpr ParamSpec kTransmitterParams[] = {
    pfname("tarvosend"),
    frameCreator("TARVOSND"),
    kFrameDestination,
    kAuthKeyIdentifier,
    {.name = "epoch_to_sequence_modulo_sec",
     .type = ParamType::Integer,
     .fallback = "10",
     .meaning = "seconds of data per Data-frame sequence number (fixed)"},
    sealixdAddress("localhost:6511"),
    {.name = "data_consumer_endpoint",
     .fallback = "",
     .option = "cd11_data_consumer",
     .meaning = "the consumer's well-known endpoint as given"},
    {.name = "data_consumer_hostname",
     .fallback = "localhost",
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
    kSeriesNumber,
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
     .lowest = kLeastExchangeBudgetSec,
     .meaning = "the budget of one connection exchange"},
    kIgnoreVerify,
    // tarvosend has a default too: without it every wait and every pause would be 0.
    kInternalTimeout,
    // Earlier versions refused a negative interval.
    {.name = "statefile_save_interval_sec",
     .type = ParamType::Seconds,
     .fallback = "1.0",
     .pfKey = "time_intervals_sec{statefile_save_interval}",
     .lowest = 0,
     .meaning = "with -S: the shortest time between writes of the state file (0: every packet)"},
    {.name = "reject",
     .option = "-r",
     .meaning = "the source names of the packets to leave out (a regular expression)"},
    kStatefile,
    kVerbose,
};

// The arrays convert to spans. tarvosend passes an empty span of tables, so every key of its file
// is checked against its parameters.
const ProgramParams kReceiver = {"tarvotake", kReceiverParams, kReceiverTables};
const ProgramParams kTransmitter = {"tarvosend", kTransmitterParams, {}};

}  // namespace

// A reference to a namespace-scope constant, valid for the whole run.
const ProgramParams& receiverParams() { return kReceiver; }

const ProgramParams& transmitterParams() { return kTransmitter; }

// A linear strcmp search that returns the first row of that name. The name must not be null; every
// row in both tables sets one.
const ParamSpec* findParam(const ProgramParams& program, const char* name) {
    for (const ParamSpec& spec : program.params)
        if (std::strcmp(spec.name, name) == 0) return &spec;
    return nullptr;
}

}  // namespace tarvo
