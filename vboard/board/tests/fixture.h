// A fresh sandbox and board per test, and plain file access with the exact
// errno, the way a daemon would see the board.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vboard/board.h"
#include "vboard/sandbox.h"

namespace vboard::test {

class BoardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VBOARD_REQUIRE_SANDBOX();
        sb_ = std::make_unique<Sandbox>();
        board_ = std::make_unique<Board>(*sb_);
    }
    void TearDown() override {
        board_.reset();
        sb_.reset();
    }
    Board &board() { return *board_; }
    Sandbox &sb() { return *sb_; }

  private:
    std::unique_ptr<Sandbox> sb_;
    std::unique_ptr<Board> board_;
};

// open(flags), one write of bytes, close: 0 or the errno of the failing call.
int write_once(const std::string &path, const std::string &bytes);
// open, one read of up to 4096 bytes, close: 0 or the errno; the text in out.
int read_once(const std::string &path, std::string &out);
std::string read_text(const std::string &path);  // "" on failure
int open_errno(const std::string &path, int flags);

inline const std::string kDev = "/sys/bus/i2c/devices/";
inline const std::string kCpld2 = kDev + "1-0032/";

}  // namespace vboard::test
