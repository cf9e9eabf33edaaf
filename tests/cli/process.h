#pragma once
// Runs a program as a child process with its standard streams on pipes, for
// the end-to-end tests of the command-line tools.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cli_test {

class process {
public:
    // Starts `argv` with the current environment plus `env`; `input` is written
    // to its standard input, which is then closed.
    process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
            const std::string& input = "");
    ~process();
    process(const process&) = delete;
    process& operator=(const process&) = delete;

    // Reads until standard error holds `text`; false when the process ended
    // or `limit` passed first.
    bool wait_for_stderr(const std::string& text, std::chrono::milliseconds limit);
    // Reads until `seen` holds for standard error so far; false when the
    // process ended or `limit` passed first.
    bool wait_for_stderr(const std::function<bool(const std::string&)>& seen, std::chrono::milliseconds limit);
    void signal(int sig);
    // Closes the reading end of its standard output or standard error, as a
    // reader that goes away does (`| head -1`): its later writes there fail.
    void close_out();
    void close_err();
    // Waits for the end (killing the process after `limit`); the exit status,
    // or 128 + signal.
    int wait(std::chrono::milliseconds limit = std::chrono::minutes(5));

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    bool pump(int timeout_ms);

    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    int status_ = -1;
};

// Runs to the end: exit status, standard output and standard error.
struct result {
    int status;
    std::string out, err;
};
result run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                   const std::string& input = "");

}  // namespace cli_test
