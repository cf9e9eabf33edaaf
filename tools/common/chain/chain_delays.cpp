#include "chain_delays.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace orvel_chain {

namespace {

struct entry {
    std::string leader, follower;
    double ns = 0;
};

const char header[] = "# orvel chain delays: LEADER FOLLOWER NANOSECONDS";

// The pairs of the file in order; an absent file has none.
std::vector<entry> read_entries(const std::filesystem::path& file) {
    std::vector<entry> entries;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec) && !ec) return entries;
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
    std::string line;
    for (unsigned number = 1; std::getline(in, line); ++number) {
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        std::istringstream words(line);
        entry e;
        std::string extra;
        if (!(words >> e.leader >> e.follower >> e.ns) || (words >> extra) || !std::isfinite(e.ns))
            throw std::runtime_error(file.string() + ":" + std::to_string(number) +
                                     ": expected \"LEADER FOLLOWER NANOSECONDS\", found \"" + line + "\"");
        entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace

std::filesystem::path default_delay_file() {
    if (const char* dir = std::getenv("ORVEL_CONFIG_DIR"); dir && *dir)
        return std::filesystem::path(dir) / "chain-delays";
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        return std::filesystem::path(xdg) / "orvel" / "chain-delays";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".config" / "orvel" / "chain-delays";
    throw std::runtime_error("no configuration directory: set HOME or XDG_CONFIG_HOME");
}

std::optional<double> find_delay_ns(const std::filesystem::path& file, const std::string& leader,
                                    const std::string& follower) {
    std::optional<double> found;
    for (const entry& e : read_entries(file))
        if (e.leader == leader && e.follower == follower) found = e.ns;  // the last line counts
    return found;
}

void store_delay_ns(const std::filesystem::path& file, const std::string& leader, const std::string& follower,
                    double ns) {
    std::vector<entry> entries = read_entries(file);
    bool replaced = false;
    for (entry& e : entries)
        if (e.leader == leader && e.follower == follower) {
            e.ns = ns;
            replaced = true;
        }
    if (!replaced) entries.push_back({leader, follower, ns});

    std::error_code ec;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) throw std::runtime_error("cannot create " + file.parent_path().string() + ": " + ec.message());
    const std::filesystem::path temporary = file.string() + ".new." + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + temporary.string() + ": " + std::strerror(errno));
        out << header << '\n';
        char value[64];
        for (const entry& e : entries) {
            std::snprintf(value, sizeof value, "%.3f", e.ns);
            out << e.leader << ' ' << e.follower << ' ' << value << '\n';
        }
        out.flush();
        if (!out) {
            std::filesystem::remove(temporary, ec);
            throw std::runtime_error("cannot write " + temporary.string());
        }
    }
    std::filesystem::rename(temporary, file, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        throw std::runtime_error("cannot replace " + file.string() + ": " + ec.message());
    }
}

}  // namespace orvel_chain
