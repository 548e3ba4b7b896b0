// The lumo client framework: everything in one include.
#pragma once
#include "qel/config.h"
#include "qel/exception.h"
#include "qel/logmgr.h"
#include "qel/lumo.h"
#include "qel/params.h"
#include "qel/signalmgr.h"
#include "qel/statemgr.h"
