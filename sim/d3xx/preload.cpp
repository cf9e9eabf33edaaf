// Loads the D3XX stand-in as soon as liborvel_virtual.so is loaded, so that a
// later dlopen("libftd3xx.so") by file name finds it among the loaded
// libraries whatever the program's library search path is (sanitizer
// runtimes intercept dlopen, and the search then no longer sees the caller's
// run path).
//
// ORVEL_VIRTUAL_D3XX selects it: unset, the libftd3xx.so next to this
// library; "none", nothing (the D3XX library is then missing unless the
// search path finds one); a directory, the libftd3xx.so in it.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

std::string own_directory() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&own_directory), &info) || !info.dli_fname) return {};
    const std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

__attribute__((constructor)) void preload_d3xx_standin() {
    const char* choice = std::getenv("ORVEL_VIRTUAL_D3XX");
    if (choice && std::string(choice) == "none") return;
    const std::string dir = choice && *choice ? std::string(choice) : own_directory();
    if (dir.empty()) return;
    const std::string file = dir + "/libftd3xx.so";
    if (access(file.c_str(), R_OK) != 0) return;
    // Kept loaded for the life of the process.
    (void)dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}

}  // namespace
