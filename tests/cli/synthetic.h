#pragma once
// Synthetic channels for the capture-file tests: waveforms built from known
// bytes, so a protocol decoder can be checked against what was encoded.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "edge_source.h"

namespace cli_test {

using edges = std::vector<capture_file::edge>;

// An edge_source over a fixed list of records.
class vector_source : public capture_file::edge_source {
public:
    explicit vector_source(edges e) : edges_(std::move(e)) {}
    bool next(capture_file::edge& out) override {
        if (pos_ == edges_.size()) return false;
        out = edges_[pos_++];
        return true;
    }

private:
    edges edges_;
    size_t pos_ = 0;
};

// Sources for slots from per-slot record lists (the window start is ignored:
// every record is handed out, as a store read from sample 0 does).
capture_file::source_factory factory_of(const std::vector<edges>& slots);

// 8N1, idle high, `bit` samples per bit, characters back to back from `start`.
edges uart(const std::string& text, uint64_t bit, uint64_t start);
// SPI mode 0, MSB first, chip select low around all bytes.
struct spi_lines {
    edges cs, sck, mosi;
};
spi_lines spi(const std::vector<uint8_t>& bytes, uint64_t half_period, uint64_t start);
// Square wave of `period` samples (high first) up to `until`.
edges clock(uint64_t period, uint64_t until);
// Level of a record list at `sample` (records before it; the store's rule
// before the first record).
bool level_at(const edges& e, uint64_t sample);

// Runs a shell command; returns its exit status and standard output.
struct run_result {
    int status = -1;
    std::string out;
};
run_result run(const std::string& command);

// A fresh directory under the test's temporary directory.
std::string temp_dir(const std::string& name);

}  // namespace cli_test
