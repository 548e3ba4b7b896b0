// The utility library: everything in one include.
#pragma once
#include "keld/bugrid.h"
#include "keld/byteorder.h"
#include "keld/ktime.h"
#include "keld/msglog.h"
#include "keld/pf.h"
#include "keld/process.h"
#include "keld/tbl.h"
#include "keld/text.h"
#include "keld/xlat.h"
