#include "tarvosend_util.h"

#include <cmath>
#include <cstdio>

#include "qel/signalmgr.h"
#include "tarvosend_config.h"

namespace tvs {

QelLogMgr& logMgr() { return *TvsCnf->omlog(); }

bool logs(int level) { return logMgr().getVerbose() >= level; }

double internalTimeout() { return TvsCnf->getDouble("internal_timeout_sec"); }

std::string param(const std::string& key) { return TvsCnf->getString(key); }

int paramInt(const std::string& key) { return TvsCnf->getInt(key); }

double paramDouble(const std::string& key) { return TvsCnf->getDouble(key); }

bool stopRequested() { return TvsCnf->omsignal()->programStopRequested(); }

void pause(double seconds) {
    if (!(seconds > 0)) return;
    double length = seconds >= 1.0 ? std::floor(seconds) : seconds;
    QelSignalMgr::waitForStop(length);
}

std::string sixDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

}  // namespace tvs
