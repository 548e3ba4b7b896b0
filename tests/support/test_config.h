// A configuration object for tests of the libraries: the program-side globals and a
// CD11Config whose parameters a test sets directly.
#pragma once

#include <string>

#include "cd11_config.h"

class TestConfig : public CD11Config {
public:
    explicit TestConfig(const std::string& name = "tarvotest") : CD11Config(name) {}
    void configureCmdline(int, char**) override {}
    void configurePf() override {}
    void configurePrerun() override {}
    std::string usage() override { return "usage: tarvotest\n"; }
    void setSealix(Sealix* handle) { m_sealix = handle; }
    void setLumoname(char* name) { m_lumoname = name; }
};

// The process's test configuration, made on first use with the defaults the programs share
// (epoch_to_sequence_modulo_sec 10, frame_creator "TEST", frame_destination "0",
// internal_timeout_sec 1.0).
TestConfig& testConfig();

// Sets a parameter of the test configuration for the life of the object.
class ScopedParam {
public:
    template <class T>
    ScopedParam(const std::string& key, T value)
        : m_key(key), m_old(testConfig().getString(key)), m_had(testConfig().params().has(key)) {
        testConfig().params().set(key, value);
    }
    ~ScopedParam() {
        if (m_had) testConfig().params().set(m_key, m_old);
        else testConfig().params().set(m_key, std::string());
    }
    ScopedParam(const ScopedParam&) = delete;
    ScopedParam& operator=(const ScopedParam&) = delete;

private:
    std::string m_key;
    std::string m_old;
    bool m_had;
};
