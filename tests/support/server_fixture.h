#pragma once

// Included by tests built with TRANSACTION_SERVER, the path of the server under test.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "fds.h"
#include "server_under_test.h"

/// A test of the real transaction-server, run in the background. start() waits until it
/// listens; at the end of the test a server still running is stopped by SIGTERM, which
/// must end it with exit status 0.
class ServerTest : public testing::Test {
 protected:
  /// Starts the server with `args` and the extra environment `env`, its standard error
  /// `err`, and waits until it listens.
  void start(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {},
             Fd err = empty_file()) {
    start_program(server_under_test("SERVER_UNDER_TEST", TRANSACTION_SERVER), args, env,
                  std::move(err));
  }

  /// Starts `path` with `args`, a program that runs the server in its turn (prlimit,
  /// say), and waits until the server listens.
  void start_program(const std::string& path, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}, Fd err = empty_file()) {
    server_ = std::make_unique<Background>(path, args, env, std::move(err));
    ASSERT_TRUE(server_->wait_for_log("listening on")) << server_->log();
  }

  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->stop(SIGTERM), 0) << server_->log();
    }
  }

  /// Waits until the log holds `count` lines with any of `texts`, at most `limit`, and
  /// tells how many it holds.
  std::size_t wait_for_lines(const std::vector<std::string>& texts, std::size_t count,
                             std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string log = server_->log();
      std::size_t seen = 0;
      for (const std::string& t : texts) {
        seen += count_of(log, t);
      }
      if (seen >= count || std::chrono::steady_clock::now() >= deadline) {
        return seen;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::unique_ptr<Background> server_;
};
