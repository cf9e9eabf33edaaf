/*
 * Starts a child with posix_spawn and its standard streams on three pipes, with the parent's
 * environment merged with the caller's variables. The input is written once and standard input
 * closed. pump then polls the output and error pipes and appends whatever arrives to out_ and
 * err_, and both wait_for_stderr and wait drive it. Once both pipes are closed, wait reaps the
 * child, killing it if the time limit passes, and caches the status in status_, which is -1 until
 * then. The destructor kills and reaps a child that was never waited for.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace cli_test {

process::process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& input) {
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps the child from inheriting the parent's pipe ends. The dup2 actions still
    // give it its three standard streams, and without the flag a child holding a write end of its
    // own output would keep EOF from ever reaching the parent.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);

    // The map lets the caller's variables replace inherited ones of the same name. It also drops
    // environment entries without '=', and it orders the result by name.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // Copied so that data() yields the non-const char* that posix_spawn takes; these vectors must
    // live until the call returns.
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    // posix_spawn does no PATH search, so argv[0] must be a path. rc is an error number, not -1
    // with errno set.
    const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // On failure the parent's own pipe ends are closed, so no descriptor leaks before the throw.
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    // Small inputs fit the pipe's buffer; the child reads them when it likes.
    if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
    }
    ::close(in[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

// Only a child that was never reaped is killed; wait then reaps it and drains the pipes before
// they are closed.
process::~process() {
    if (status_ < 0 && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

// Moves what the pipes hold into the buffers; false once both are closed.
bool process::pump(int timeout_ms) {
    // Entries whose descriptor is -1 are ignored by poll, so a closed stream takes no part.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int open = 0;
    for (auto& f : fds) open += f.fd >= 0;
    if (open == 0) return false;
    // A timeout or a poll error counts as "still open"; only both pipes being closed ends pumping.
    if (::poll(fds, 2, timeout_ms) <= 0) return true;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
        // POLLHUP alone is handled too: read then returns 0 and the pipe is closed.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        int& fd = i == 0 ? out_fd_ : err_fd_;
        // End of file and read errors both close the pipe, so the stream counts as finished.
        if (n <= 0) {
            ::close(fd);
            fd = -1;
        } else {
            (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
        }
    }
    return true;
}

bool process::wait_for_stderr(const std::string& text, std::chrono::milliseconds limit) {
    return wait_for_stderr([&](const std::string& err) { return err.find(text) != std::string::npos; }, limit);
}

bool process::wait_for_stderr(const std::function<bool(const std::string&)>& seen, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!seen(err_)) {
        // The final check sees any text that arrived in the last read before the deadline or the
        // end.
        if (std::chrono::steady_clock::now() >= until || !pump(50)) return seen(err_);
    }
    return true;
}

void process::signal(int sig) {
    // Once the child is reaped its pid may belong to another process, so no signal is sent then.
    if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
}

void process::close_out() {
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
}

void process::close_err() {
    if (err_fd_ >= 0) ::close(err_fd_);
    err_fd_ = -1;
}

int process::wait(std::chrono::milliseconds limit) {
    if (status_ >= 0) return status_;
    const auto until = std::chrono::steady_clock::now() + limit;
    int st = 0;
    for (;;) {
        // Reads while a stream is open; with both closed (by the process or
        // by close_out/close_err) it only waits for the end.
        if (!pump(100)) {
            // WNOHANG keeps the deadline check below running while a finished child's exit is
            // pending.
            const pid_t done = ::waitpid(pid_, &st, WNOHANG);
            if (done == pid_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The deadline is checked after each pass, whether or not a pipe is still open. After
        // SIGKILL a blocking waitpid reaps the child, and the status becomes 128 + 9 = 137.
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
            break;
        }
    }
    // A normal exit gives its status, and death by a signal gives 128 plus the signal number.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
}

result run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::string& input) {
    process p(argv, env, input);
    // Uses wait's default five-minute limit.
    const int st = p.wait();
    return {st, p.out(), p.err()};
}

}  // namespace cli_test
