// The parameters of the receiver (tarvotake) and of the transmitter (tarvosend), in one
// place: the parameters that both programs have are declared once, and each program can
// tell a key of the other's parameter file from a misspelling of its own.
#pragma once

#include "param_table.h"

namespace tarvo {

// tarvotake's parameters and its own table of the parameter file ("networks").
const ProgramParams& receiverParams();
// tarvosend's parameters.
const ProgramParams& transmitterParams();

// The parameter of that name in the program's table, or null.
const ParamSpec* findParam(const ProgramParams& program, const char* name);

}  // namespace tarvo
