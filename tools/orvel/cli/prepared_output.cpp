#include "prepared_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "output_file.h"

namespace orvel_cli {

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& what, int err) {
    throw capture_file::file_error("cannot write " + path + ": " + what + std::strerror(err));
}

std::atomic<unsigned> temporaries{0};

// Links are followed this many times at most, as the kernel does.
constexpr int max_link_hops = 40;

// `path` with every symbolic link at its end followed: the file a write
// through the link reaches (it need not exist). A link into a stream of the
// process ("/dev/stdout") ends there. Throws file_error naming `path` for a
// loop or an unreadable link.
std::filesystem::path final_target(const std::string& path) {
    std::filesystem::path p(path);
    for (int hops = 0;; ++hops) {
        if (capture_file::stream_descriptor(p)) return p;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        if (hops == max_link_hops) fail(path, "", ELOOP);
        std::error_code ec;
        const std::filesystem::path to = std::filesystem::read_symlink(p, ec);
        if (ec) fail(path, "cannot read the link: ", ec.value());
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
}

// Checks that descriptor `fd` is open for writing.
void check_writable_descriptor(const std::string& path, int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) fail(path, "", errno);
    if ((flags & O_ACCMODE) == O_RDONLY) fail(path, "", EBADF);
}

}  // namespace

prepared_output::prepared_output(std::string path) : path_(std::move(path)) {
    if (const auto fd = capture_file::stream_descriptor(path_)) {
        check_writable_descriptor(path_, *fd);
        write_path_ = path_;
        return;
    }
    target_ = final_target(path_);
    if (const auto fd = capture_file::stream_descriptor(target_)) {
        check_writable_descriptor(path_, *fd);
        write_path_ = target_;
        return;
    }
    struct stat st {};
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) fail(path_, "", EISDIR);
        if (::access(target_.c_str(), W_OK) != 0) fail(path_, "", errno);
        write_path_ = target_;
        return;
    }
    if (!target_.has_filename()) fail(path_, "", EISDIR);
    // A file replaced keeps its permission bits: a file the user keeps private
    // stays private. A new one gets what a plain create gives (the umask
    // applies).
    const mode_t replaced_mode = st.st_mode & 07777;
    for (;;) {
        // (Built by appending: g++ 12 warns falsely about "." + std::string.)
        std::string name = ".";
        name += target_.filename().string();
        name += ".orvel-" + std::to_string(::getpid()) + "-" + std::to_string(temporaries++);
        const std::filesystem::path candidate = target_.parent_path() / name;
        // O_EXCL never takes over a file that exists. Created no wider than
        // the file it replaces, then given exactly its bits (which the umask
        // may have narrowed).
        const int fd =
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? (replaced_mode & 0777) : 0666);
        if (fd >= 0) {
            write_path_ = candidate;
            temporary_ = true;
            if (exists && ::fchmod(fd, replaced_mode) != 0) {
                const int err = errno;
                ::close(fd);
                discard();
                fail(path_, "cannot keep the mode of the file replaced: ", err);
            }
            ::close(fd);
            return;
        }
        if (errno != EEXIST) fail(path_, "cannot create a file in its directory: ", errno);
    }
}

prepared_output::~prepared_output() { discard(); }

void prepared_output::commit() {
    if (!temporary_) return;
    if (::rename(write_path_.c_str(), target_.c_str()) != 0) fail(path_, "", errno);
    temporary_ = false;
}

void prepared_output::discard() {
    if (!temporary_) return;
    std::error_code ignored;
    std::filesystem::remove(write_path_, ignored);
    temporary_ = false;
}

namespace {

// What a path writes to, comparable between paths: the device and inode of a
// stream or an existing file (links followed), else the absolute path of the
// file to be made.
std::string identity(const std::string& path) {
    struct stat st {};
    auto inode = [&] { return "inode " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino); };
    if (const auto fd = capture_file::stream_descriptor(path)) {
        if (::fstat(*fd, &st) == 0) return inode();
        return "descriptor " + std::to_string(*fd);
    }
    std::filesystem::path target;
    try {
        target = final_target(path);
    } catch (const capture_file::file_error&) {
        return "path " + path;  // refused with its reason when it is prepared
    }
    if (capture_file::stream_descriptor(target)) return identity(target.string());
    if (::stat(target.c_str(), &st) == 0) return inode();
    std::error_code ec;
    const auto full = std::filesystem::weakly_canonical(std::filesystem::absolute(target, ec), ec);
    return "path " + (ec ? target.lexically_normal().string() : full.string());
}

}  // namespace

void check_distinct_outputs(const std::vector<std::string>& paths) {
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        seen.push_back(identity(paths[i]));
        for (std::size_t j = 0; j < i; ++j) {
            if (seen[j] != seen[i]) continue;
            if (paths[j] == paths[i]) throw std::invalid_argument("-o " + paths[i] + " is given twice");
            throw std::invalid_argument("-o " + paths[j] + " and -o " + paths[i] + " write the same file");
        }
    }
}

namespace {
bool is_csv_form(capture_file::format f) {
    return f == capture_file::format::csv || f == capture_file::format::dense_csv ||
           f == capture_file::format::transitions;
}
}  // namespace

void check_format_fits_name(const std::string& path, capture_file::format forced) {
    if (capture_file::stream_descriptor(path)) return;
    const auto named = capture_file::format_from_path(path);
    if (!named || *named == forced || (is_csv_form(*named) && is_csv_form(forced))) return;
    throw std::invalid_argument("-O " + std::string(capture_file::format_name(forced)) + " would write " + path +
                                ", whose extension says " + capture_file::format_name(*named) +
                                ": give the file a name that fits the format, or leave out -O");
}

}  // namespace orvel_cli
