#pragma once
// A transition list written by `orvel capture -O transitions`, read back.
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace cli_test {

// A transition list read back: per channel number, its records (sample, level).
struct transitions {
    bool present = false;
    uint64_t samples = 0;
    int64_t trigger = -1;
    std::string comments;
    std::map<unsigned, std::vector<std::pair<uint64_t, int>>> records;

    // The level of `channel` at `sample`; -1 where it has no record yet.
    int level(unsigned channel, uint64_t sample) const {
        int out = -1;
        if (!records.count(channel)) return out;
        for (const auto& [at, v] : records.at(channel)) {
            if (at > sample) break;
            out = v;
        }
        return out;
    }
    // The 20-bit counter on channels first..first+19 at `sample`; -1 where a bit is unknown.
    int64_t counter(unsigned first, uint64_t sample) const {
        int64_t v = 0;
        for (unsigned bit = 0; bit < 20; ++bit) {
            const int l = level(first + bit, sample);
            if (l < 0) return -1;
            v |= int64_t(l) << bit;
        }
        return v;
    }
    uint64_t last_record(unsigned channel) const {
        return records.count(channel) && !records.at(channel).empty() ? records.at(channel).back().first : 0;
    }
};

inline transitions read_transitions(const std::string& path) {
    transitions t;
    std::ifstream in(path);
    if (!in) return t;
    t.present = true;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#", 0) == 0) {
            t.comments += line + "\n";
            if (const auto at = line.find("samples "); at != std::string::npos && t.samples == 0)
                t.samples = std::stoull(line.substr(at + 8));
            if (const auto at = line.find("trigger at sample "); at != std::string::npos)
                t.trigger = std::stoll(line.substr(at + 18));
            continue;
        }
        if (line.rfind("channel", 0) == 0 || line.empty()) continue;
        std::istringstream fields(line);
        std::string channel, sample, time, level;
        std::getline(fields, channel, ',');
        std::getline(fields, sample, ',');
        std::getline(fields, time, ',');
        std::getline(fields, level, ',');
        t.records[unsigned(std::stoul(channel))].push_back({std::stoull(sample), level == "1" ? 1 : 0});
    }
    return t;
}

}  // namespace cli_test
