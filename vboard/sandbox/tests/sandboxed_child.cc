// A test binary run by the supervisor tests, never by ctest itself. What the
// one test does comes from VBOARD_SELF_MODE: exit, hang or skip.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "support.h"
#include "vboard/sandbox.h"

namespace vboard {
namespace {

TEST(SandboxedChild, Run) {
    const char *mode = getenv("VBOARD_SELF_MODE");
    ASSERT_NE(mode, nullptr);
    if (std::string(mode) == "exit") _exit(7);
    VBOARD_REQUIRE_SANDBOX();
    if (std::string(mode) == "hang") {
        detail::spawn_process({test::kHelper, "pause"}, "");
        for (;;) pause();
    }
}

}  // namespace
}  // namespace vboard
