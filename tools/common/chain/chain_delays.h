#pragma once
// The calibrated chain delays, kept per pair of instruments (leader and
// follower serial numbers) in a small text file of the user's configuration:
//
//   # orvel chain delays: LEADER FOLLOWER NANOSECONDS
//   7391603000001 7391602000007 36.250
//
// Stored in nanoseconds with their fraction, so that one calibration serves
// every sample rate; a capture rounds to a whole sample only when it places
// the follower (delay_samples).
#include <filesystem>
#include <optional>
#include <string>

namespace orvel_chain {

// The longest chain delay taken anywhere: from a calibration, a line of the
// delay file or Python's `delays_ns`. A trigger cable and the trigger
// circuits of two instruments take some tens of nanoseconds; 1 us is far
// beyond any working wiring, yet short enough that a calibration signal need
// not be slower than that to be told apart from its own repetition.
inline constexpr double max_chain_delay_ns = 1000;

// Checks a chain delay of `ns` nanoseconds: finite and within
// ±max_chain_delay_ns. Returns it; throws std::invalid_argument naming the
// value and the bound. (Below -1 sample, which depends on the sample rate,
// is refused where the delay is placed: delay_samples.)
double check_delay_ns(double ns);

// $ORVEL_CONFIG_DIR/chain-delays, else $XDG_CONFIG_HOME/orvel/chain-delays,
// else ~/.config/orvel/chain-delays. Throws std::runtime_error when no
// directory can be told (no HOME either).
std::filesystem::path default_delay_file();

// The stored delay of the pair; nothing when the file or the pair is absent.
// Throws std::runtime_error naming the file and line for a line it cannot
// read or whose delay check_delay_ns refuses, or when the file exists but
// cannot be read.
std::optional<double> find_delay_ns(const std::filesystem::path& file, const std::string& leader,
                                    const std::string& follower);

// Stores the pair's delay (checked by check_delay_ns first), keeping the
// other pairs. The file is replaced as a whole: written to a temporary beside
// it, created exclusively and with the file's mode, flushed to the disk, then
// renamed over it, so that a cut write loses nothing. A symbolic link is
// followed: its target is replaced. Throws std::runtime_error naming the file
// when it cannot be written.
void store_delay_ns(const std::filesystem::path& file, const std::string& leader, const std::string& follower,
                    double ns);

}  // namespace orvel_chain
