// The set-up of tests that make hosted accounts from the app: the in-process relay with its
// account service on a loopback port, named to the app by TOVREL_CONNECT_URL, and a private
// Secret Service session that holds the account key (emptied before and after each test).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "connect/key_file.hpp"
#include "tests/support/loopback_relay.hpp"
#include "tests/support/secret_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::testing {

class AccountServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SecretSession::available() || !SecretSession::shared())
      GTEST_SKIP() << "no D-Bus session with a Secret Service can start here";
    service.emplace(OnRealPort{}, relay_dir.path(), nullptr, [this](tovrel_relay::config::RelayConfig& c) {
      with_account_service(c);
      if (keep_heads != 0) c.sync_keep = keep_heads;
    });
    ASSERT_FALSE(service->error()) << *service->error();
    origin = service->origin();
    ::setenv("TOVREL_CONNECT_URL", origin.c_str(), 1);
    forget_account_key();
  }
  void TearDown() override {
    ::unsetenv("TOVREL_CONNECT_URL");
    forget_account_key();
  }

  static void forget_account_key() {
    if (auto store = connect::key_file::platform_store({})) (void)store->remove();
  }
  tovrel_relay::server::RunningRelay& server() { return service->running(); }

  // How many heads of a team the relay keeps; 0 leaves its own default.
  std::uint64_t keep_heads = 0;
  TempDir relay_dir;
  std::optional<LoopbackRelay> service;
  std::string origin;
};

}  // namespace tovrel::testing
