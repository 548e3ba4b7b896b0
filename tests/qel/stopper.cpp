// A minimal program on the configuration base that starts and stops the way the real
// programs do: signals blocked before any thread exists, log and signal threads handed
// to the configuration, a wait for the stop request, the join and the shutdown banner.
#include <string>
#include <thread>

#include "cd11_config.h"
#include "qel/qel.h"

CD11Config* Cd11Cnf = nullptr;
QelConfig* QelCnf = nullptr;

namespace {

class StopperConfig : public CD11Config {
public:
    StopperConfig() : CD11Config("qelstopper") { QelCnf = this; }
    void configureCmdline(int argc, char** /*argv*/) override {
        if (argc > 1) {
            omlog()->die_initializing(true, "too many arguments on command-line -- not understood");
        }
    }
    void configurePf() override {}
    void configurePrerun() override {}
    std::string usage() override { return "\n\tqelstopper\n\n"; }
};

}  // namespace

int main(int argc, char** argv) {
    QelSignalMgr::blockSignals();
    auto* config = new StopperConfig();  // lives until the process ends, as in the programs
    config->nameThread("master");
    config->omlog()->notify(config->getBanner("startup"));
    config->configure(argc, argv);

    config->addThread(std::thread([] { QelCnf->omlog()->run(); }));
    config->addThread(std::thread([] { QelCnf->omsignal()->run(); }));

    config->omsignal()->blockCallerUntilProgramStopRequested();
    config->joinThreads();
    config->omlog()->notify(config->getBanner("shutdown"));
    return 0;
}
