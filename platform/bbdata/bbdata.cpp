// The stand-in for the vendor decoder: every call is an error (see bbdata.h).
#include "bbdata/bbdata.h"

#include "keld/msglog.h"

int bbdata_unpack(int* /*data*/, const char** /*position*/, int nbytes, int nsamp) {
    msglog_log(0, "bbdata_unpack: the vendor's compressed sample form cannot be decoded (%d samples in %d bytes)",
               nsamp, nbytes);
    return nsamp > 0 ? nsamp : 1;
}
