// A sandbox for the in-process tests of the core: plain files at the board's
// paths, no queue, the source table as loaded and the syslog capture. The
// queues a test made are gone after it.
#pragma once

#include <gtest/gtest.h>
#include <syslog.h>

#include <memory>
#include <string>

#include "vboard/sandbox.h"

class IrqSysdCore : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    vboard::Sandbox &sb() { return *sb_; }
    vboard::Syslog &log() { return sb_->syslog(); }

    // Everything logged before this call has been captured when it returns:
    // datagrams reach the capture in the order they were sent.
    void barrier() {
        std::string text = "barrier " + std::to_string(++barriers_) + "\n";
        syslog(LOG_USER | LOG_INFO, "%s", text.c_str());
        ASSERT_TRUE(log().wait_for(text)) << log().dump();
    }

  private:
    std::unique_ptr<vboard::Sandbox> sb_;
    int barriers_ = 0;
};
