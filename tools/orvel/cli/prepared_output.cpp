#include "prepared_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "output_file.h"

namespace orvel_cli {

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& what, int err) {
    throw capture_file::file_error("cannot write " + path + ": " + what + std::strerror(err));
}

std::atomic<unsigned> temporaries{0};

}  // namespace

prepared_output::prepared_output(std::string path) : path_(std::move(path)) {
    if (path_ == "-") {
        write_path_ = "/dev/stdout";
        return;
    }
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) fail(path_, "", EISDIR);
        if (::access(path_.c_str(), W_OK) != 0) fail(path_, "", errno);
        write_path_ = path_;
        return;
    }
    const std::filesystem::path target(path_);
    if (!target.has_filename()) fail(path_, "", EISDIR);
    for (;;) {
        // (Built by appending: g++ 12 warns falsely about "." + std::string.)
        std::string name = ".";
        name += target.filename().string();
        name += ".orvel-" + std::to_string(::getpid()) + "-" + std::to_string(temporaries++);
        const std::filesystem::path candidate = target.parent_path() / name;
        // The mode a plain create would give (the umask applies); O_EXCL
        // never takes over a file that exists.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            write_path_ = candidate;
            temporary_ = true;
            return;
        }
        if (errno != EEXIST) fail(path_, "cannot create a file in its directory: ", errno);
    }
}

prepared_output::~prepared_output() { discard(); }

void prepared_output::commit() {
    if (!temporary_) return;
    if (::rename(write_path_.c_str(), path_.c_str()) != 0) fail(path_, "", errno);
    temporary_ = false;
}

void prepared_output::discard() {
    if (!temporary_) return;
    std::error_code ignored;
    std::filesystem::remove(write_path_, ignored);
    temporary_ = false;
}

}  // namespace orvel_cli
