#pragma once
// The calibrated chain delays, kept per pair of instruments (leader and
// follower serial numbers) in a small text file of the user's configuration:
//
//   # orvel chain delays: LEADER FOLLOWER NANOSECONDS
//   7391603000001 7391602000007 36.0
//
// Stored in nanoseconds, so that one calibration serves every sample rate.
#include <filesystem>
#include <optional>
#include <string>

namespace orvel_chain {

// $ORVEL_CONFIG_DIR/chain-delays, else $XDG_CONFIG_HOME/orvel/chain-delays,
// else ~/.config/orvel/chain-delays. Throws std::runtime_error when no
// directory can be told (no HOME either).
std::filesystem::path default_delay_file();

// The stored delay of the pair; nothing when the file or the pair is absent.
// Throws std::runtime_error naming the file and line for a line it cannot
// read, or when the file exists but cannot be read.
std::optional<double> find_delay_ns(const std::filesystem::path& file, const std::string& leader,
                                    const std::string& follower);

// Stores the pair's delay, keeping the other pairs; the file is replaced as a
// whole (written beside it, then renamed), so a cut write loses nothing.
// Throws std::runtime_error naming the file when it cannot be written.
void store_delay_ns(const std::filesystem::path& file, const std::string& leader, const std::string& follower,
                    double ns);

}  // namespace orvel_chain
