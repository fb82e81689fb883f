// What the board needs of the namespaces it lives in: places for its trees,
// the fan-control stub, and acpid's event FIFO.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace vboard {

class Sandbox;

class Host {
  public:
    virtual ~Host() = default;
    virtual void make_dir(const std::string &path) = 0;
    virtual void bind(const std::string &src, const std::string &dst) = 0;
    virtual void write_file(const std::string &path, const std::string &content, mode_t mode) = 0;
    virtual bool acpid_running() = 0;
    virtual void start_acpid() = 0;
    virtual void stop_acpid() = 0;
    virtual void acpid_event(const std::string &line) = 0;
    virtual Sandbox *sandbox() { return nullptr; }
};

std::unique_ptr<Host> sandbox_host(Sandbox &sb);
// The current namespaces, set up by whoever started us (vboard-sandbox).
std::unique_ptr<Host> direct_host();

}  // namespace vboard
