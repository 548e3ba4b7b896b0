// The configuration base of the programs as the frame library sees it through Cd11Cnf.
#include <gtest/gtest.h>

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

}  // namespace
