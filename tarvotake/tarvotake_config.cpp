/*
 * Implements the receiver's configuration: options from the command line and the "networks" table
 * of the parameter file become parameters and lookups, and configurePrerun makes the state
 * manager, the signing client, the data-port pool and the listener. The receiver threads and the
 * listener share two tables: the receivers, under m_receiversMutex, and the free data ports, under
 * m_openReceivePortsMutex, each with a condition variable that waiters block on. Both admission
 * questions (admitStation for a receiver, placeFor for a new connection) go through place(), which
 * counts only admitted, non-leaving receivers. The waiting-pool functions count the receivers not
 * yet admitted instead.
 */
#include "tarvotake_config.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "keld/ktime.h"
#include "keld/options.h"
#include "keld/pf.h"
#include "keld/tbl.h"
#include "parameters.h"
#include "program_steps.h"
#include "qel/logmgr.h"
#include "sealix/sealix.h"
#include "tarvotake_listener.h"
#include "tarvotake_receiver.h"
#include "tarvotake_statemgr.h"

namespace {

// A receiver in the pool of connections that wait for their ConnRequest; the caller holds
// the receivers table's mutex.
bool waiting(const CD11RReceiver* receiver) { return !receiver->admitted() && !receiver->leaving(); }

// Where a new station from an address finds a place (the caller holds the receivers table's
// mutex): Admitted, with `giver` set when an idle station is to give its place up.
struct Placing {
    // Admitted unless place() finds no room and no idle station to give its place up.
    TvtConfig::Admission admission = TvtConfig::Admission::Admitted;
    CD11RReceiver* giver = nullptr;
    // Number of the first admitted receiver already serving a station of the same name; 0 when
    // none was found or no name was given.
    int claimedBy = 0;
};

// Counts the admitted, non-leaving receivers other than the newcomer, in all and from `ip`, and
// tracks the longest-idle one beyond idleLimit in each group. Example: places 4, perAddress 2,
// four stations of which two are from `ip`, one of them idle 90 s with idleLimit 60. The address
// is full, so that one becomes the giver and the result is Admitted. With no idle station at the
// address the result is Full, because the address test comes first and an idle station elsewhere
// is not used.
Placing place(const Table<CD11RReceiver*>& receivers, const CD11RReceiver* newcomer, uint32_t ip,
              const std::string* station, long places, long perAddress, double idleLimit) {
    Placing placing;
    long stations = 0;
    long fromAddress = 0;
    const double now = clock_now();
    CD11RReceiver* idlest = nullptr;      // idle longest of all
    CD11RReceiver* idlestHere = nullptr;  // idle longest of the address
    for (CD11RReceiver* other : receivers) {
        // The newcomer must not count against its own place, and a leaving receiver no longer
        // holds one.
        if (other == newcomer || !other->admitted() || other->leaving()) continue;
        ++stations;
        const bool here = other->peerIP() == ip;
        if (here) ++fromAddress;
        if (station != nullptr && placing.claimedBy == 0 && other->stationName() == *station)
            placing.claimedBy = other->receiverNumber();
        // 0 or less: nobody is ever idle.
        const double idle = other->idleSeconds(now);
        // Written as negations so that a NaN limit also disables idling; idle time must strictly
        // exceed the limit.
        if (!(idleLimit > 0) || !(idle > idleLimit)) continue;
        // Every comparison uses the same `now`, so the ranking is consistent within one call.
        if (idlest == nullptr || idle > idlest->idleSeconds(now)) idlest = other;
        if (here && (idlestHere == nullptr || idle > idlestHere->idleSeconds(now))) idlestHere = other;
    }
    // With places at 0 or less every station is refused unless an idle one can be displaced; as
    // idleLimit must be above 0, it never can while no station is counted.
    const bool full = stations >= places;
    const bool addressFull = perAddress > 0 && fromAddress >= perAddress;
    // The per-address limit is tested before the total limit: when the address is full, only a
    // station from that same address may give its place up.
    if (addressFull) {
        placing.giver = idlestHere;
        if (idlestHere == nullptr)
            placing.admission = full ? TvtConfig::Admission::Full : TvtConfig::Admission::AddressFull;
    } else if (full) {
        placing.giver = idlest;
        if (idlest == nullptr) placing.admission = TvtConfig::Admission::Full;
    }
    return placing;
}

// The tag under which the lumo named on the command line is registered; the listener retrieves the
// lumo by the same tag.
constexpr const char* kLumoTag = "datalumo";
constexpr const char* kDefaultNetwork = "XX";
constexpr const char* kDefaultNetworkKey = "default";
// The longest wait of waitForNoReceivers (a longer one would overflow the clock).
constexpr double kLongestReceiversWaitSec = 86400.0;
// The table of station codes and their network codes in the parameter file (the
// receiver's own table of the parameter file: tarvo::receiverParams()).
constexpr const char* kNetworksKey = "networks";

using tarvo::leadingNumber;
using tarvo::validPort;

// Gives 1 only for a dotted-decimal IPv4 text; host names and IPv6 forms fail.
bool validIPv4(const char* text) {
    in_addr address;
    return inet_pton(AF_INET, text, &address) == 1;
}

}  // namespace

// The globals are set first so that code reached from setDefaults finds this object, and the
// networks table exists before configurePf fills it.
TvtConfig::TvtConfig(std::string programName) : CD11Config(programName) {
    TvtCnf = this;
    QelCnf = this;
    m_networksForStations = new Array<std::string, std::string>();
    setDefaults();
}

TvtConfig::~TvtConfig() { delete m_networksForStations; }

void TvtConfig::setDefaults() { tarvo::setDefaults(*this, tarvo::receiverParams().params); }

std::span<const tarvo::ParamSpec> TvtConfig::parameterTable() { return tarvo::receiverParams().params; }

// A UsageError from parsing ends the program. Each option's value is stored as a parameter that
// the later configuration steps read.
void TvtConfig::configureCmdline(int argc, char** argv) {
    keld::CommandLine line;
    try {
        line = keld::readCommandLine(
            argc, argv, 1, {{"-n", false}, {"-p", true}, {"-P", true}, {"-R", true}, {"-S", true}, {"-v", false}});
    } catch (const keld::UsageError& e) {
        omlog()->die_initializing(true, e.what());
    }
    for (const keld::GivenOption& given : line.options) {
        const char* value = given.value.c_str();
        // Dispatches on the letter after the dash; among the accepted options only -v reaches the
        // default case.
        switch (given.name[1]) {
        case 'n': params().set("ignore_verify", 1); break;
        case 'p': params().set("pfname", value); break;
        case 'P': {
            long port = leadingNumber(value);
            if (!validPort(port))
                omlog()->die_initializing(
                    true, std::string("tarvotake -P argument '") + value + "' must be a port number from 1 to 65535");
            params().set("listener_port", static_cast<int>(port));
            break;
        }
        case 'R': parseReceiverArgument(value); break;
        case 'S': params().set("statefile", value); break;
        default: tarvo::raiseVerbosity(*this); break;  // -v
        }
    }
    // Whatever readCommandLine leaves as operands must be exactly one lumo name.
    takeLumoName(line.operands);
}

// -R [receiver_ip:]receiver_port. Beyond the form, the port must lie in 1..65535 and the
// address must be dotted-decimal IPv4: anything else would be truncated or turned into
// the all-ones address later.
void TvtConfig::parseReceiverArgument(const char* argument) {
    // Built once, because any of the failures below reports the same message.
    const std::string complaint =
        std::string("tarvotake -R argument '") + argument +
        "' must be in the form '[ip_address:]port' with a dotted-decimal IPv4 address (host names are not accepted)";
    // split works on a private copy that the unique_ptr frees on every return path.
    std::unique_ptr<char, decltype(&free)> copy(strdup(argument), &free);
    Tbl* fields = copy ? split(copy.get(), ':') : nullptr;
    long count = fields ? list_count(fields) : 0;
    const char* first = count >= 1 ? static_cast<const char*>(list_get(fields, 0)) : nullptr;
    const char* second = count == 2 ? static_cast<const char*>(list_get(fields, 1)) : nullptr;
    bool wellFormed = count >= 1 && count <= 2 && first != nullptr && *first != '\0' &&
                      (count == 1 || (second != nullptr && *second != '\0'));
    std::string ip;
    long port = 0;
    if (wellFormed) {
        if (count == 2) ip = first;
        port = leadingNumber(count == 2 ? second : first);
    }
    // The field list is released before a possible die_initializing, which does not return.
    if (fields) list_free(fields, nullptr);
    if (!wellFormed || !validPort(port) || (!ip.empty() && !validIPv4(ip.c_str())))
        omlog()->die_initializing(true, complaint);
    // receiver_ip is set only when given, so its default is kept for a bare port.
    if (!ip.empty()) params().set("receiver_ip", ip);
    params().set("receiver_port", static_cast<int>(port));
}

void TvtConfig::takeLumoName(const std::vector<std::string>& operands) {
    // Both too few and too many operands end the program during initialization.
    if (operands.empty()) omlog()->die_initializing(true, "no lumoname specified on command-line");
    if (operands.size() > 1) omlog()->die_initializing(true, "too many arguments on command-line -- not understood");
    // A copy: the configuration outlives whatever array the caller passed.
    m_lumoname = strdup(operands[0].c_str());
    if (m_lumoname == nullptr) omlog()->msglog_die("Out of memory for the lumo name");
    addLumo(m_lumoname, kLumoTag);
}

std::string TvtConfig::usage() { return usageText(); }

std::string TvtConfig::usageText() {
    return tarvo::usageText("tarvotake", {"[-n]", "[-p pf]", "[-P listener_port]", "[-R [receiver_ip:]receiver_port]"},
                            "[-S statefile] \tlumoname");
}

// Reads the file named by pfname (possibly set by -p) against the receiver's and the transmitter's
// parameter tables, then takes the station networks from the same file before freeing it.
void TvtConfig::configurePf() {
    const std::string name = getString("pfname");
    Pf* pf = tarvo::readParameterFile(*this, name);
    tarvo::readParameters(*this, pf, name, tarvo::receiverParams(), &tarvo::transmitterParams());
    readNetworks(pf);
    parm_free(pf);
}

// Each key of the "networks" map is a station code. A missing network value is stored as an empty
// string, and a station key of "default" serves as the fallback in getNetworkForStation. The map
// and key list are freed without element callbacks.
void TvtConfig::readNetworks(Pf* pf) {
    if (!parm_has_key(pf, kNetworksKey)) return;
    Arr* networks = parm_get_arr(pf, kNetworksKey);
    if (networks == nullptr) return;
    Tbl* stations = map_keys(networks);
    for (long i = 0; stations != nullptr && i < list_count(stations); ++i) {
        const char* station = static_cast<const char*>(list_get(stations, i));
        const char* network = static_cast<const char*>(map_get(networks, station));
        m_networksForStations->set(station, network ? network : "");
    }
    if (stations) list_free(stations, nullptr);
    map_free(networks, nullptr, nullptr);
}

// The order matters: the port range is checked before the pool is filled, so the pool never holds
// an invalid port, and the listener is made last. A missing signing client only causes a
// complaint.
void TvtConfig::configurePrerun() {
    setStateMgr(new TvtStateMgr(getString("statefile")));

    const std::string address = getString("sealixd_address");
    omlog()->verbose("Connecting to sealixd at '" + address + "'");
    m_sealix = sealix_create(address.c_str(), 0, getDouble("internal_timeout_sec"));
    if (m_sealix == nullptr)
        omlog()->msglog_complain("Could not make a signing client for sealixd_address '" + address +
                                 "': signed frames will fail verification");
    else {
        sealix_set_verbose(m_sealix, tarvo::signingClientVerbosity(*this));
        sealix_set_complainer(m_sealix, &CD11RReceiver::complainOfSigning, nullptr);
    }

    checkPortPool();
    fillPortPool();
    m_cd11rListener = new CD11RListener();
}

// The whole pool must consist of real ports: receiver_port up to receiver_port +
// max_connections - 1 within 1..65535.
void TvtConfig::checkPortPool() {
    // Example: receiver_port 65530 with max_connections 10 gives last 65539, which ends the
    // program. With no connections the pool stays empty and nothing needs checking.
    long first = getInt("receiver_port");
    long connections = getInt("max_connections");
    if (connections <= 0) return;
    long last = first + connections - 1;
    if (!validPort(first) || !validPort(last))
        omlog()->die_initializing(false, "receiver ports " + std::to_string(first) + " to " + std::to_string(last) +
                                             " (receiver_port " + std::to_string(first) + ", max_connections " +
                                             std::to_string(connections) + ") must lie within 1 to 65535");
}

// Fills the pool in ascending order. getOpenReceivePort takes from the front and removeReceiver
// appends to the end, so a returned port is reused only after the untouched ones.
void TvtConfig::fillPortPool() {
    int first = getInt("receiver_port");
    int connections = getInt("max_connections");
    std::lock_guard<std::mutex> lock(m_openReceivePortsMutex);
    for (int i = 0; i < connections; ++i) m_openReceivePorts.push(first + i);
}

// Null also when the state manager is of another type.
TvtStateMgr* TvtConfig::omstate() { return dynamic_cast<TvtStateMgr*>(QelConfig::omstate()); }

// Example: with "default" mapped to "IM", an unlisted station "ABC" gets "IM"; with neither entry
// it gets "XX".
std::string TvtConfig::getNetworkForStation(const std::string& station) {
    if (m_networksForStations->contains(station)) return m_networksForStations->get(station);
    if (m_networksForStations->contains(kDefaultNetworkKey)) return m_networksForStations->get(kDefaultNetworkKey);
    return kDefaultNetwork;
}

// The new receiver is not yet admitted, so until admitStation succeeds it counts in the waiting
// pool.
CD11RReceiver* TvtConfig::newReceiver(CD11ConnectedSocket* cd11WKPClient) {
    auto* receiver = new CD11RReceiver(cd11WKPClient);
    std::lock_guard<std::mutex> lock(m_receiversMutex);
    m_receivers.push(receiver);
    return receiver;
}

// The port goes back under its own mutex, released before m_receiversMutex is taken, which keeps
// the two mutexes from ever being held together. Waiters are notified only after each lock is
// released.
void TvtConfig::removeReceiver(CD11RReceiver* receiver) {
    if (receiver->holdsPort()) {
        {
            std::lock_guard<std::mutex> lock(m_openReceivePortsMutex);
            m_openReceivePorts.push(receiver->getResponderPort());
        }
        m_portReturned.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(m_receiversMutex);
        Table<long> found = m_receivers.search(receiver);
        // Not found: complain and return without touching the table or notifying anyone.
        if (found.max() == 0) {
            omlog()->msglog_complain("TvtConfig::removeReceiver: found 0 receivers to remove");
            return;
        }
        // Removes the first index where the pointer was found.
        m_receivers.del(found.get(0));
        omlog()->extremelyVerbose("TvtConfig::removeReceiver: removed receiver at index 0");
        // Only the removal that empties the table wakes waitForNoReceivers.
        if (m_receivers.max() > 0) return;
    }
    m_receiversGone.notify_all();
}

long TvtConfig::numReceivers() {
    std::lock_guard<std::mutex> lock(m_receiversMutex);
    return m_receivers.max();
}

// A zero, negative or NaN timeout only checks the table once. The predicate form of wait_for
// rechecks after spurious wakeups and returns the predicate's final value.
bool TvtConfig::waitForNoReceivers(double seconds) {
    std::unique_lock<std::mutex> lock(m_receiversMutex);
    if (!(seconds > 0)) return m_receivers.max() == 0;
    seconds = std::min(seconds, kLongestReceiversWaitSec);
    return m_receiversGone.wait_for(lock, std::chrono::duration<double>(seconds),
                                    [this] { return m_receivers.max() == 0; });
}

long TvtConfig::numReceiversFrom(uint32_t ip) {
    std::lock_guard<std::mutex> lock(m_receiversMutex);
    long count = 0;
    for (CD11RReceiver* receiver : m_receivers)
        if (receiver->peerIP() == ip) ++count;
    return count;
}

// Parameters are read before locking, and the outputs are cleared first, so every return that
// displaces nobody leaves them empty. The displaced station is told to leave, and the new receiver
// is marked admitted under the same lock, so a concurrent admission already sees the place as
// taken.
TvtConfig::Admission TvtConfig::admitStation(CD11RReceiver* receiver, int& claimedBy, std::string& displaced,
                                             std::string& displacedStation) {
    const long places = getInt("max_connections");
    const long perAddress = getInt("max_connections_per_address");
    const double idleLimit = getDouble("idle_limit_sec");
    claimedBy = 0;
    displaced.clear();
    displacedStation.clear();
    std::lock_guard<std::mutex> lock(m_receiversMutex);
    if (receiver->leaving()) return Admission::Leaving;
    Placing placing =
        place(m_receivers, receiver, receiver->peerIP(), &receiver->stationName(), places, perAddress, idleLimit);
    claimedBy = placing.claimedBy;
    if (placing.admission != Admission::Admitted) return placing.admission;
    if (CD11RReceiver* giver = placing.giver) {
        // One decimal: an idle time of 75.04 s is written as "75.0".
        char idle[32];
        std::snprintf(idle, sizeof idle, "%.1f", giver->idleSeconds(clock_now()));
        displaced = "station '" + giver->stationName() + "' (receiver_" + std::to_string(giver->receiverNumber()) +
                    ", from '" + giver->doorEndpoint() + "', no frame for " + idle + " seconds)";
        displacedStation = giver->stationName();
        // The claimant is itself leaving, so it no longer counts as serving the station name.
        if (claimedBy == giver->receiverNumber()) claimedBy = 0;
        giver->leave();
    }
    receiver->markAdmitted();
    return Admission::Admitted;
}

// Takes no lock; the caller holds m_receiversMutex. Example: perAddress 2 with two other admitted,
// non-leaving receivers from `ip` gives false.
bool TvtConfig::addressHasRoom(uint32_t ip, const CD11RReceiver* except) {
    const long perAddress = getInt("max_connections_per_address");
    if (perAddress <= 0) return true;
    const long held = std::count_if(m_receivers.begin(), m_receivers.end(), [&](const CD11RReceiver* other) {
        return other != except && other->admitted() && !other->leaving() && other->peerIP() == ip;
    });
    return held < perAddress;
}

// Passes no newcomer and no station, so nobody is excluded and claimedBy is not computed; a chosen
// giver is ignored, so nobody is displaced.
TvtConfig::Admission TvtConfig::placeFor(uint32_t ip) {
    const long places = getInt("max_connections");
    const long perAddress = getInt("max_connections_per_address");
    const double idleLimit = getDouble("idle_limit_sec");
    std::lock_guard<std::mutex> lock(m_receiversMutex);
    return place(m_receivers, nullptr, ip, nullptr, places, perAddress, idleLimit).admission;
}

long TvtConfig::numWaiting() {
    std::lock_guard<std::mutex> lock(m_receiversMutex);
    return std::count_if(m_receivers.begin(), m_receivers.end(), waiting);
}

long TvtConfig::numWaitingFrom(uint32_t ip) {
    std::lock_guard<std::mutex> lock(m_receiversMutex);
    return std::count_if(m_receivers.begin(), m_receivers.end(),
                         [ip](CD11RReceiver* r) { return waiting(r) && r->peerIP() == ip; });
}

// Counts the unadmitted receivers, split into still waiting and leaving. Example: pool 32 with 32
// waiting and 3 leaving evicts one; with 32 already leaving it returns false, since the evicted
// connections have not yet freed their places.
bool TvtConfig::makeWaitingRoom(std::string& evicted) {
    evicted.clear();
    const long pool = waitingPool();
    std::lock_guard<std::mutex> lock(m_receiversMutex);
    long inPool = 0;
    long leavingPool = 0;
    for (CD11RReceiver* receiver : m_receivers) {
        if (receiver->admitted()) continue;
        if (receiver->leaving()) ++leavingPool;
        else ++inPool;
    }
    if (inPool < pool) return true;
    if (leavingPool >= pool) return false;
    // Receivers are numbered in the order of their connections. One that has begun to send
    // its ConnRequest gives its place up only when no silent one is left.
    CD11RReceiver* longest = nullptr;
    CD11RReceiver* longestSilent = nullptr;
    for (CD11RReceiver* receiver : m_receivers) {
        if (!waiting(receiver)) continue;
        if (longest == nullptr || receiver->receiverNumber() < longest->receiverNumber()) longest = receiver;
        if ((longestSilent == nullptr || receiver->receiverNumber() < longestSilent->receiverNumber()) &&
            !receiver->spokeAtDoor())
            longestSilent = receiver;
    }
    // A silent waiter is evicted in preference to the older one that has started its ConnRequest.
    if (longestSilent != nullptr) longest = longestSilent;
    if (longest == nullptr) return false;
    char waited[32];
    // Time since the connection was accepted on the well-known port.
    std::snprintf(waited, sizeof waited, "%.1f", clock_now() - longest->acceptedAt());
    evicted = "'" + longest->doorEndpoint() + "' (waiting " + waited + " seconds)";
    // leave() is called under m_receiversMutex, so the waiting counts taken under that lock
    // already exclude this receiver.
    longest->leave();
    return true;
}

// Never below kMinWaitingPool: max_connections 100 gives 100, max_connections 10 gives 32.
long TvtConfig::waitingPool() { return std::max(kMinWaitingPool, static_cast<long>(getInt("max_connections"))); }

// Returns the table by value; the caller must hold receiversMutex() while it is copied.
Table<CD11RReceiver*> TvtConfig::getReceivers() { return m_receivers; }

// shift() takes the front of the pool, the lowest port not handed out since the pool was filled.
int TvtConfig::getOpenReceivePort() {
    std::lock_guard<std::mutex> lock(m_openReceivePortsMutex);
    if (m_openReceivePorts.max() == 0) return -1;
    return m_openReceivePorts.shift();
}

// Same pattern as waitForNoReceivers: a non-positive or NaN timeout only checks once, and waits
// are capped at one day.
bool TvtConfig::waitForOpenReceivePort(double seconds) {
    std::unique_lock<std::mutex> lock(m_openReceivePortsMutex);
    if (!(seconds > 0)) return m_openReceivePorts.max() > 0;
    seconds = std::min(seconds, kLongestReceiversWaitSec);
    return m_portReturned.wait_for(lock, std::chrono::duration<double>(seconds),
                                   [this] { return m_openReceivePorts.max() > 0; });
}
