// main() of every test binary: each run enters its own namespaces first, while
// the process still has one thread. Listing the tests needs none. What a
// Sandbox finds as it ends fails the test that ran it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "vboard/sandbox.h"

namespace {

bool only_lists(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (strncmp(a, "--gtest_list_tests", 18) == 0 || strcmp(a, "--help") == 0 ||
            strcmp(a, "-h") == 0 || strcmp(a, "-?") == 0 || strcmp(a, "--gtest_help") == 0)
            return true;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (!only_lists(argc, argv) && vboard::sandbox_enter() < 0)
        fprintf(stderr, "vboard: running without a sandbox: %s\n",
                vboard::sandbox_unavailable_reason());
    vboard::set_finding_handler([](const std::string &finding) { ADD_FAILURE() << finding; });
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
