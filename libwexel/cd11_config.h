// Configuration base of both programs. The frame library reaches the program's one
// configuration object only through Cd11Cnf: its parameters, log manager and signing handle.
#pragma once

#include <string>

#include "qel/config.h"
#include "sealix/sealix.h"

class CD11Config : public QelConfig {
public:
    // Sets Cd11Cnf to this object and installs the process's log and signal managers.
    explicit CD11Config(std::string programName);
    virtual ~CD11Config();

    // The signing client's handle; null until the program's configurePrerun makes it.
    Sealix* getSealix() { return m_sealix; }
    // The lumo named on the command line; null until configureCmdline stores it.
    const char* getLumoname() const { return m_lumoname; }

protected:
    char* m_lumoname = nullptr;
    Sealix* m_sealix = nullptr;
};

// Defined and exported by each program (and by the test support): the configuration object.
extern CD11Config* Cd11Cnf;
