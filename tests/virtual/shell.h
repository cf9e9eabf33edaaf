#pragma once
// Runs programs under the wrapper the way a user's shell would.
#include <cstdio>
#include <string>

namespace virtual_test {

// Standard output of a shell command (append " 2>&1" for its errors too).
inline std::string shell_output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace virtual_test
