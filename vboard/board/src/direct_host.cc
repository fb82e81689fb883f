#include <stdexcept>

#include "host.h"

namespace vboard {

std::unique_ptr<Host> direct_host() {
    throw std::logic_error("vboard: a board without a Sandbox is not available yet");
}

}  // namespace vboard
