// A fresh sandbox per test: plain files at the board's paths, acpid on demand,
// the syslog capture.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "vboard/sandbox.h"

class SandboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VBOARD_REQUIRE_SANDBOX();
        sb_ = std::make_unique<vboard::Sandbox>();
    }
    vboard::Sandbox &sb() { return *sb_; }

  private:
    std::unique_ptr<vboard::Sandbox> sb_;
};
