// tarvosend: the CD-1.1 transmitter. Reads the CD11 packets of a lumo and delivers them as
// Data frames to a CD-1.1 data consumer, re-establishing the connection after any failure
// and re-sending the frames that the consumer reports missing.
#include <thread>

#include "banner.h"
#include "keld/usage.h"
#include "program_steps.h"
#include "qel/logmgr.h"
#include "qel/signalmgr.h"
#include "tarvosend_config.h"
#include "tarvosend_transmit.h"
#include "tarvosend_util.h"

// The program's configuration object, reached by the libraries through these globals.
CD11Config* Cd11Cnf = nullptr;
QelConfig* QelCnf = nullptr;
TvsConfig* TvsCnf = nullptr;

namespace {

// Starts the log manager, the signal manager and the transmission thread, and hands each
// to the configuration, which joins them.
void startThreads() {
    TvsCnf->addThread(std::thread([] { TvsCnf->omlog()->run(); }));
    TvsCnf->addThread(std::thread([] { TvsCnf->omsignal()->run(); }));
    TvsCnf->addThread(std::thread([] { TvsCnf->cd11xTransmit()->run(); }));
}

}  // namespace

// Returns 0 after an orderly stop, and after -h or --help, which print the usage; a bad
// command line ends the program with status 2, any other failure at start-up with status 1.
int main(int argc, char** argv) {
    if (keld::asksForHelp(argc, argv)) return keld::showUsage(TvsConfig::usageText());
    banner("tarvosend", nullptr);
    QelSignalMgr::blockSignals();
    new TvsConfig("tarvosend");
    tarvo::configureProgram(*TvsCnf, argc, argv);

    startThreads();
    tarvo::waitForStop(*TvsCnf);
    return 0;
}
