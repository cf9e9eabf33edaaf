// Run-time loading of the D3XX library: a missing library or a missing entry
// point fails every bridge operation with the loader's message. Each case runs
// the probe program in a child process with its own library search path.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "orvel_virtual/paths.h"

namespace transport_test {
namespace {

std::string run_probe(const std::string& library_dir) {
    const std::string command = "LD_LIBRARY_PATH='" + library_dir + "' '" + D3XX_PROBE_PATH + "' 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::array<char, 512> buf{};
    while (std::fgets(buf.data(), int(buf.size()), pipe) != nullptr) out += buf.data();
    pclose(pipe);
    return out;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
    return n;
}

TEST(d3xx_loader, missing_library_fails_every_bridge_operation) {
    char dir_template[] = "/tmp/orvel_no_d3xx_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string out = run_probe(dir_template);
    std::filesystem::remove(dir_template);
    // Printed by the loader on both attempts; the exception also names the
    // file and the loader's reason, which a user needs to mend it.
    EXPECT_EQ(occurrences(out, "could not load the dynamic library\n"), 2u) << out;
    EXPECT_EQ(occurrences(out,
                          "exception: could not load the dynamic library libftd3xx.so: "
                          "cannot open shared object file: No such file or directory\n"),
              2u)
        << out;
    EXPECT_EQ(occurrences(out, "status:"), 0u) << out;
}

TEST(d3xx_loader, missing_entry_point_names_the_function) {
    const std::string name = orvel_virtual::paths::lacking_entry_point;
    const std::string out = run_probe(orvel_virtual::paths::d3xx_lacking_dir);
    EXPECT_EQ(occurrences(out, "could not locate the function" + name + "\n"), 2u) << out;
    EXPECT_EQ(occurrences(out, "exception: could not locate the function " + name + "\n"), 2u) << out;
}

TEST(d3xx_loader, complete_library_loads_without_the_optional_suspend_timeout) {
    const std::string out = run_probe(orvel_virtual::paths::lib_dir);
    EXPECT_EQ(occurrences(out, "status: 2\n"), 2u) << out;  // loaded; no bridge attached
}

}  // namespace
}  // namespace transport_test
