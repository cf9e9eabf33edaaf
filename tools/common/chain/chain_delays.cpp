/*
 * Reads, bounds and rewrites a text file of chain delays, one line per leader and follower pair.
 * Reading skips blank and comment lines and rejects any line that is not two words and a number
 * within bounds, naming the file and line. Storing reads the whole file, updates or appends the
 * pair and rebuilds the text under a header line. It then replaces the file through an exclusively
 * created temporary that is synced and renamed over it, so readers see either the old or the new
 * contents.
 */
#include "chain_delays.h"

#include <fcntl.h>
#include <sys/stat.h>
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

// Written as the first line of every stored file and skipped as a comment when read back.
const char header[] = "# orvel chain delays: LEADER FOLLOWER NANOSECONDS";

// The pairs of the file in order; an absent file has none.
std::vector<entry> read_entries(const std::filesystem::path& file) {
    std::vector<entry> entries;
    std::error_code ec;
    // Only a definite absence yields no entries; if existence cannot be determined, opening is
    // attempted and its failure reported.
    if (!std::filesystem::exists(file, ec) && !ec) return entries;
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
    std::string line;
    for (unsigned number = 1; std::getline(in, line); ++number) {
        const auto first = line.find_first_not_of(" \t\r");
        // Skipped lines are still counted, so the reported line numbers match the file.
        if (first == std::string::npos || line[first] == '#') continue;
        const std::string where = file.string() + ":" + std::to_string(number);
        std::istringstream words(line);
        entry e;
        std::string extra;
        // A fourth word makes the line malformed, as does a third that does not parse as a number.
        if (!(words >> e.leader >> e.follower >> e.ns) || (words >> extra))
            throw std::runtime_error(where + ": expected \"LEADER FOLLOWER NANOSECONDS\", found \"" + line + "\"");
        try {
            check_delay_ns(e.ns);
        } catch (const std::invalid_argument& bad) {
            throw std::runtime_error(where + ": " + bad.what() + "; calibrate the pair again (orvel chain-calibrate)");
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

std::runtime_error write_error(const std::string& what, const std::filesystem::path& path, int error) {
    return std::runtime_error("cannot " + what + " " + path.string() + ": " + std::strerror(error));
}

// Writes all of `text` to `fd`.
bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take fewer bytes than asked, so the loop resumes after what was written; EINTR
        // retries.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes written counts as a failure, so the loop cannot spin forever.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

double check_delay_ns(double ns) {
    // Rejects NaN and infinities as well as magnitudes beyond max_chain_delay_ns; the bounds
    // themselves are accepted.
    if (!std::isfinite(ns) || std::fabs(ns) > max_chain_delay_ns) {
        char text[160];
        std::snprintf(text, sizeof text, "chain delay %g ns is outside the bounds -%g to %g ns", ns, max_chain_delay_ns,
                      max_chain_delay_ns);
        throw std::invalid_argument(text);
    }
    return ns;
}

std::filesystem::path default_delay_file() {
    // Empty variables count as unset; the first one set wins, in this order.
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
    // Stays empty when no line names the pair; a malformed file throws instead.
    std::optional<double> found;
    for (const entry& e : read_entries(file))
        if (e.leader == leader && e.follower == follower) found = e.ns;  // the last line counts
    return found;
}

void store_delay_ns(const std::filesystem::path& link, const std::string& leader, const std::string& follower,
                    double ns) {
    // Checked first, so a bad value leaves the file untouched.
    check_delay_ns(ns);
    std::error_code ec;
    // A link to the file stays a link: its target is what is replaced.
    std::filesystem::path file = link;
    if (std::filesystem::is_symlink(link, ec)) {
        const auto target = std::filesystem::canonical(link, ec);
        // If the target cannot be resolved, the link path itself is used, and the rename then
        // replaces the link.
        if (!ec) file = target;
    }
    // A malformed existing line throws here, so such a file is never rewritten.
    std::vector<entry> entries = read_entries(file);
    bool replaced = false;
    // Every line for the pair is updated, so duplicates all carry the new value.
    for (entry& e : entries)
        if (e.leader == leader && e.follower == follower) {
            e.ns = ns;
            replaced = true;
        }
    if (!replaced) entries.push_back({leader, follower, ns});
    // Comments and blank lines of the old file are not kept, and values are rounded to three
    // decimals.
    std::string text = std::string(header) + '\n';
    for (const entry& e : entries) {
        char value[64];
        std::snprintf(value, sizeof value, "%.3f", e.ns);
        text += e.leader + ' ' + e.follower + ' ' + value + '\n';
    }

    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) throw std::runtime_error("cannot create " + file.parent_path().string() + ": " + ec.message());
    // The replaced file's permissions carry over; a new file gets the umask's.
    struct stat old {};
    const bool existed = ::stat(file.c_str(), &old) == 0;
    // Created exclusively: never through a link or a file someone else left
    // under the temporary's name.
    std::filesystem::path temporary;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0; ++attempt) {
        temporary = file.string() + ".new." + std::to_string(::getpid()) + "." + std::to_string(attempt);
        // A replaced file's temporary starts at 0600 until fchmod gives it the old mode; a new one
        // gets 0666 less the umask.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existed ? 0600 : 0666);
        // EEXIST moves on to the next name, up to 101 in all; any other error throws at once.
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) throw write_error("create", temporary, errno);
    }
    const auto fail = [&](const char* what) {
        // errno is saved before close and unlink can change it.
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return write_error(what, temporary, error);
    };
    // The mask keeps the permission, setuid, setgid and sticky bits of the old mode.
    if (existed && ::fchmod(fd, old.st_mode & 07777) != 0) throw fail("set the mode of");
    if (!write_all(fd, text)) throw fail("write");
    // The contents reach the disk before the rename makes them the file's.
    if (::fsync(fd) != 0) throw fail("flush");
    // fail is not used here, since it would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw write_error("write", temporary, error);
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw write_error("replace", file, error);
    }
    // The rename itself reaches the disk with the directory.
    const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : ".";
    // A failure to open or sync the directory is ignored: the file has already been replaced.
    if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
        ::fsync(d);
        ::close(d);
    }
}

}  // namespace orvel_chain
