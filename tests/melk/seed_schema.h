// The database seeds' schema on the schema path while a test runs: written into a folder of
// its own (named after the test program and the process) and taken away again at the end.

#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Packets_db.h"
#include "fuzz/packet_seeds.h"
#include "tabdb/tabdb.h"

namespace melktest {

class SeedSchema {
public:
    explicit SeedSchema(const std::string& program)
        : m_dir(std::filesystem::temp_directory_path() / (program + "." + std::to_string(getpid()))) {
        std::filesystem::create_directories(m_dir);
        std::ofstream(m_dir / (std::string(kSeedSchemaName) + ".schema")) << kSeedSchema;
        tabdb_set_schema_path(m_dir.c_str());
    }
    ~SeedSchema() {
        close_temp_pkt_databases();
        tabdb_set_schema_path(nullptr);
        std::filesystem::remove_all(m_dir);
    }
    SeedSchema(const SeedSchema&) = delete;
    SeedSchema& operator=(const SeedSchema&) = delete;

private:
    std::filesystem::path m_dir;
};

}  // namespace melktest
