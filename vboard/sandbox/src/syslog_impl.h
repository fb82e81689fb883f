// The state behind a Syslog, owned by the Sandbox that starts it.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vboard/sandbox.h"

namespace vboard {

struct Syslog::Impl {
    ~Impl();
    // Binds the socket at path and starts draining it.
    void start(const std::string &path);
    void stop();
    void run();
    // Takes what the socket holds and keeps it or hands it to sink_.
    void receive(std::vector<char> &buf);
    bool wait(const std::function<bool(const std::vector<LogLine> &)> &pred, Millis timeout) const;

    int sock_ = -1;
    int wake_ = -1;
    std::string path_;
    std::thread reader_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<LogLine> lines_;
    uint64_t epoch_ = 0;                         // counts clear()s
    std::function<void(const LogLine &)> sink_;  // set: lines go there, not to lines_
};

}  // namespace vboard
