#include "host.h"
#include "vboard/sandbox.h"

namespace vboard {

namespace {

class SandboxHost : public Host {
  public:
    explicit SandboxHost(Sandbox &sb) : sb_(sb) {}
    void make_dir(const std::string &path) override { sb_.make_dir(path); }
    void bind(const std::string &src, const std::string &dst) override { sb_.bind(src, dst); }
    void write_file(const std::string &path, const std::string &content, mode_t mode) override {
        sb_.write_file(path, content, mode);
    }
    bool acpid_running() override { return sb_.acpid_running(); }
    void start_acpid() override { sb_.start_acpid(); }
    void stop_acpid() override { sb_.stop_acpid(); }
    void acpid_event(const std::string &line) override { sb_.acpid_event(line); }
    Sandbox *sandbox() override { return &sb_; }

  private:
    Sandbox &sb_;
};

}  // namespace

std::unique_ptr<Host> sandbox_host(Sandbox &sb) {
    return std::make_unique<SandboxHost>(sb);
}

}  // namespace vboard
