/*
 * Builds one process-wide TestConfig on first call, fills its parameters with fixed test values
 * and publishes it through QelCnf.
 */
#include "test_config.h"

CD11Config* Cd11Cnf = nullptr;
QelConfig* QelCnf = nullptr;

TestConfig& testConfig() {
    // A local static's initialiser runs once even under concurrent first calls. The object is
    // never deleted, so it lives until the process exits.
    static TestConfig* config = [] {
        auto* c = new TestConfig();
        QelCnf = c;
        c->params().set("epoch_to_sequence_modulo_sec", 10, true);
        c->params().set("frame_creator", "TEST", true);
        c->params().set("frame_destination", "0", true);
        c->params().set("series_number", 0, true);
        c->params().set("internal_timeout_sec", 1.0, true);
        c->params().set("ignore_verify", 0, true);
        return c;
    }();
    return *config;
}
