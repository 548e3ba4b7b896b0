// The receiver's configuration: parameters with their built-in defaults, the command line
// and the parameter file, the worker objects, and the tables that the threads share
// (running receivers, the free data-port pool, the station-to-network table).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Array.h"
#include "Table.h"
#include "cd11_config.h"
#include "param_table.h"
#include "program_context.h"
#include "tarvotake_statemgr.h"

class CD11ConnectedSocket;
class CD11RListener;
class CD11RReceiver;
struct Pf;

class TvtConfig : public CD11Config {
public:
    // Sets the built-in defaults and TvtCnf.
    explicit TvtConfig(std::string programName);
    virtual ~TvtConfig();

    TvtConfig(const TvtConfig&) = delete;
    TvtConfig& operator=(const TvtConfig&) = delete;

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
    // The state manager, or null when none has been made yet.
    TvtStateMgr* omstate() override;

    // The listener; null until configurePrerun.
    CD11RListener* cd11rListener() { return m_cd11rListener; }

    // The network code of a station: its "networks" entry, else "default", else "XX".
    std::string getNetworkForStation(const std::string& station);

    // Makes a receiver for a connection accepted on the well-known port and enters it in the
    // receivers table; the receiver owns the connection from here on.
    CD11RReceiver* newReceiver(CD11ConnectedSocket* cd11WKPClient);
    // Gives the receiver's data port (if any) back to the end of the pool and removes the
    // receiver from the table; complains when it is not there. Does not delete it.
    void removeReceiver(CD11RReceiver* receiver);
    // The number of receivers in the table.
    long numReceivers();
    // Waits up to `seconds` (at most a day) for the table to be empty; true when it is.
    bool waitForNoReceivers(double seconds);
    // The number of receivers in the table whose station connected from the address (host order).
    long numReceiversFrom(uint32_t ip);

    // Station places: a receiver holds one once its ConnRequest is taken (admitStation);
    // before, it waits in the pool of connections without a ConnRequest, which is bounded on
    // its own (at least kMinWaitingPool places, max_connections_per_address per address) so
    // that connections which never ask for a port take no station's place.
    static constexpr long kMinWaitingPool = 32;
    enum class Admission { Admitted, Full, AddressFull, Leaving };
    // Gives the receiver a station place unless max_connections stations are served, or
    // max_connections_per_address (when above 0) from its address. When the places are taken
    // and a station has sent no frame for idle_limit (above 0), the station idle longest
    // gives its place up (one from the receiver's address when that address's places are
    // what is taken); `displaced` then tells of it and `displacedStation` is its name, else
    // both are left empty. `claimedBy` gets
    // the number of the receiver that already serves a station of the same name (0: none).
    // A receiver told to leave gets Leaving.
    Admission admitStation(CD11RReceiver* receiver, int& claimedBy, std::string& displaced,
                           std::string& displacedStation);
    // Whether the address holds fewer than max_connections_per_address (when above 0)
    // station places, `except` not counted. The caller holds receiversMutex().
    bool addressHasRoom(uint32_t ip, const CD11RReceiver* except);
    // Whether a station from the address would get a place now (as admitStation, without
    // taking one or displacing anybody).
    Admission placeFor(uint32_t ip);
    // Receivers still waiting for their ConnRequest (from the address).
    long numWaiting();
    long numWaitingFrom(uint32_t ip);
    // Makes room in a full waiting pool for one more connection: the connection that has
    // waited longest for its ConnRequest (a silent one before one that has begun to send it)
    // is shut down and leaves the pool (`evicted` names it; empty when the pool had room). False, with nobody shut
    // down, when a pool's worth of connections told to leave have not ended yet.
    bool makeWaitingRoom(std::string& evicted);
    // The size of the waiting pool.
    long waitingPool();
    // A copy of the receivers table; the caller holds receiversMutex().
    Table<CD11RReceiver*> getReceivers();
    std::mutex& receiversMutex() { return m_receiversMutex; }
    // Takes the first free data port; -1 when the pool is empty.
    int getOpenReceivePort();
    // Waits up to `seconds` for a data port to come back to the pool (a station that gave its
    // place up may still hold its port for a moment); true when the pool is not empty.
    bool waitForOpenReceivePort(double seconds);

private:
    void setDefaults();
    void parseReceiverArgument(const char* argument);
    void takeLumoName(const std::vector<std::string>& operands);
    void readNetworks(Pf* pf);
    void checkPortPool();
    void fillPortPool();

    Array<std::string, std::string>* m_networksForStations;
    CD11RListener* m_cd11rListener = nullptr;
    Table<CD11RReceiver*> m_receivers;  // guarded by m_receiversMutex
    Table<int> m_openReceivePorts;      // guarded by m_openReceivePortsMutex
    // Guards m_receivers and each receiver's data connection (CD11RReceiver). Never held
    // while another of the program's mutexes is taken.
    std::mutex m_receiversMutex;
    std::condition_variable m_receiversGone;  // notified when the table becomes empty
    // Guards m_openReceivePorts. Never held together with m_receiversMutex.
    std::mutex m_openReceivePortsMutex;
    std::condition_variable m_portReturned;  // notified when a port comes back to the pool
};

// Defined and exported by the program: the receiver's configuration object (the same
// object as Cd11Cnf and QelCnf).
extern TvtConfig* TvtCnf;

namespace tvt {
// The receiver's log manager (program_context.h), for the receiver's own sources.
inline QelLogMgr* logger() { return tarvo::logMgr(); }
}  // namespace tvt
