#include "cd11_config.h"

#include "keld/ktime.h"
#include "qel/logmgr.h"
#include "qel/signalmgr.h"

CD11Config::CD11Config(std::string programName) : QelConfig(programName, clock_now()) {
    m_lumoname = nullptr;
    m_sealix = nullptr;
    Cd11Cnf = this;
    setLogMgr(new QelLogMgr(nullptr));
    setSignalMgr(new QelSignalMgr());
}

// The object lives until the process ends; its managers, handle and lumo name are not released.
CD11Config::~CD11Config() = default;
