// The 24 port-group attributes as plain files, for tests of the core library
// that need no board model. Tests run one after another in one process: each
// starts from the port table and caches as loaded and with no queue.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vboard/sandbox.h"

namespace xcvr_test {

inline constexpr int kGroups = 4;
// What a file holds until something writes it.
inline const std::string kUntouched = "--";

// group 0..3 = ports 1-8, 9-16, 17-24, 25-32; suffix "rst", "modsel", ...
std::string attr_path(int group, const std::string &suffix);
// The 3 bytes the daemon writes for a group byte: "fe\0", "0\0\0".
std::string pin_text(const std::string &hex);

// The port table and the port caches back to their load values. Only while no
// thread of the daemon's code runs.
void load_values_restore();

// For tests that need the load values but no files.
class XcvrLoaded : public ::testing::Test {
  protected:
    void SetUp() override { load_values_restore(); }
};

class XcvrFiles : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::string attr(int group, const std::string &suffix) const;
    void set_attr(int group, const std::string &suffix, const std::string &text);
    // Makes every write to the attribute fail with ENOSPC.
    void refuse_writes(int group, const std::string &suffix);
    vboard::Syslog &log() { return sb_->syslog(); }

    std::unique_ptr<vboard::Sandbox> sb_;
};

}  // namespace xcvr_test
