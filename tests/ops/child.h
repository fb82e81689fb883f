// A child process with its stdout and stderr on one pipe, read with deadlines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ops_test {

class Child {
  public:
    // Starts argv[0] (a path) with stdin on /dev/null.
    explicit Child(const std::vector<std::string> &argv);
    ~Child();  // kills and reaps a child that is still running
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Reads output until pred(output so far) holds, the pipe closes or the deadline passes.
    bool read_until(const std::function<bool(const std::string &)> &pred,
                    std::chrono::milliseconds timeout);
    // Reads to end of output, then reaps: the exit status, 128 + signal, or nullopt on timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    const std::string &output() const { return out_; }
    pid_t pid() const { return pid_; }

  private:
    bool read_some(int timeout_ms);  // false once the pipe is closed
    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
    std::string out_;
};

// Runs argv to completion: {status, output}; status is nullopt on timeout.
struct RunResult {
    std::optional<int> status;
    std::string output;
};
RunResult run(const std::vector<std::string> &argv,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace ops_test
