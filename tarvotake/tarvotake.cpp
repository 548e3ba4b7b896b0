// tarvotake: the CD-1.1 receiver. Stations connect on the well-known port, are assigned a
// data port and send Data frames, which are written into a lumo as CD11 packets; the gaps
// of every frame set go back to the stations in AckNack frames and survive a restart
// through the state file.

#include <thread>

#include "banner.h"
#include "keld/usage.h"
#include "program_steps.h"
#include "qel/logmgr.h"
#include "qel/signalmgr.h"
#include "tarvotake_config.h"
#include "tarvotake_listener.h"
#include "tarvotake_statemgr.h"

// The program's configuration object, reached by the libraries through these globals.
CD11Config* Cd11Cnf = nullptr;
QelConfig* QelCnf = nullptr;
TvtConfig* TvtCnf = nullptr;

namespace {

// Starts the worker threads and hands them to the configuration. The listener starts
// only once the state manager has read the state file, so that no receiver's gap set is
// replaced by one from the file.
void startThreads() {
    TvtCnf->addThread(std::thread([] { TvtCnf->omlog()->run(); }));
    TvtCnf->addThread(std::thread([] { TvtCnf->omsignal()->run(); }));
    TvtCnf->addThread(std::thread([] { TvtCnf->omstate()->run(); }));
    TvtCnf->omstate()->waitUntilStarted();
    TvtCnf->addThread(std::thread([] { TvtCnf->cd11rListener()->run(); }));
}

}  // namespace

int main(int argc, char** argv) {
    if (keld::asksForHelp(argc, argv)) return keld::showUsage(TvtConfig::usageText());
    banner("tarvotake", nullptr);
    QelSignalMgr::blockSignals();
    TvtCnf = new TvtConfig("tarvotake");
    QelCnf = TvtCnf;
    tarvo::configureProgram(*TvtCnf, argc, argv);

    startThreads();
    tarvo::waitForStop(*TvtCnf);
    return 0;
}
