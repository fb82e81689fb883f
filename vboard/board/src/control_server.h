// The control socket of `vboard serve`: a unix stream socket on which every
// line is a command of the control protocol, answered in order.
#pragma once

#include <string>
#include <thread>

#include "vboard/board.h"

namespace vboard {

class ControlServer {
  public:
    ControlServer(Board &board, std::string path);  // listening on return
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

  private:
    void run();

    Board &board_;
    std::string path_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::thread thread_;
};

// Sends one command line to a served board; the answer, or "error: ..." when
// the socket cannot be reached.
std::string control_request(const std::string &path, const std::string &line);

}  // namespace vboard
