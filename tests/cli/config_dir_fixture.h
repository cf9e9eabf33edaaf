#pragma once
// A test whose orvel runs keep their configuration (the stored chain delays)
// in a directory of the test's own, next to its files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "synthetic.h"

namespace cli_test {

class config_dir_fixture : public ::testing::Test {
protected:
    std::string dir = temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::string config = dir + "/config";
    std::string path(const std::string& name) const { return dir + "/" + name; }
    void SetUp() override { setenv("ORVEL_CONFIG_DIR", config.c_str(), 1); }
    void TearDown() override { unsetenv("ORVEL_CONFIG_DIR"); }
};

}  // namespace cli_test
