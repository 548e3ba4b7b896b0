/*
 * Reports complaints and the program's name, preferring the current configuration and falling back
 * to the global message log or Program_Name when no configuration exists.
 */
#include "qel/lumo_log.h"

#include "keld/msglog.h"
#include "keld/process.h"
#include "qel/config.h"

namespace lumo {

void complain(const std::string& text) {
    if (QelConfig* config = QelConfig::current(); config != nullptr) {
        config->omlog()->msglog_complain(text);
    } else {
        msglog_complain(0, "%s", text.c_str());
    }
}

std::string programName() {
    if (QelConfig* config = QelConfig::current(); config != nullptr) {
        std::string name = config->getString("program_name");
        // An empty configured name counts as unset, so the global name is used instead.
        if (!name.empty()) {
            return name;
        }
    }
    return Program_Name != nullptr ? Program_Name : "unknown";
}

}  // namespace lumo
