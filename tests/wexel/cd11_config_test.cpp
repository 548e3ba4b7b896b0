// The configuration base of the programs as the frame library sees it through Cd11Cnf.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "cd11.h"
#include "cd11_config.h"
#include "test_config.h"

namespace {

TEST(CD11ConfigTest, MakingTheObjectInstallsGlobalAndManagers) {
    TestConfig& config = testConfig();
    EXPECT_EQ(Cd11Cnf, &config);
    EXPECT_EQ(QelCnf, &config);
    ASSERT_NE(config.omlog(), nullptr);
    ASSERT_NE(config.omsignal(), nullptr);
    EXPECT_EQ(config.getSealix(), nullptr);
    EXPECT_EQ(config.getLumoname(), nullptr);
    EXPECT_EQ(config.getString("program_name"), "tarvotest");
    EXPECT_EQ(config.getInt("epoch_to_sequence_modulo_sec"), 10);
    EXPECT_EQ(config.getString("frame_creator"), "TEST");
    EXPECT_DOUBLE_EQ(config.getDouble("internal_timeout_sec"), 1.0);
}

// The library keeps the values it read per thread: a change of a parameter, of any kind,
// is seen at the next read, in this thread as in others.
TEST(CD11ConfigTest, ParameterReadsFollowEveryChange) {
    TestConfig& config = testConfig();
    const std::string longText(500, 'x');  // too long to keep: read every time
    struct Case {
        const char* key;
        std::function<void(const std::string&)> set;  // sets the key from a text
        std::function<std::string()> read;
    };
    const Case cases[] = {
        {"kept_int", [&](const std::string& v) { config.params().set("kept_int", std::stoi(v)); },
         [] { return std::to_string(cd11lib::paramInt("kept_int")); }},
        {"kept_double", [&](const std::string& v) { config.params().set("kept_double", std::stod(v)); },
         [] { return std::to_string(cd11lib::paramDouble("kept_double")); }},
        {"kept_text", [&](const std::string& v) { config.params().set("kept_text", v); },
         [] { return cd11lib::paramString("kept_text"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::string other;
        c.set("1");
        const std::string one = c.read();
        std::thread([&] { other = c.read(); }).join();
        EXPECT_EQ(other, one);
        EXPECT_EQ(c.read(), one);  // kept
        c.set("2");
        EXPECT_NE(c.read(), one);
        std::thread([&] { other = c.read(); }).join();
        EXPECT_EQ(other, c.read());
        config.params().set("another_key", 5);  // a change elsewhere leaves the value as it is
        EXPECT_EQ(c.read(), other);
    }
    config.params().set("kept_text", longText);
    EXPECT_EQ(cd11lib::paramString("kept_text"), longText);
    config.params().set("kept_text", "short");
    EXPECT_EQ(cd11lib::paramString("kept_text"), "short");
}

}  // namespace
