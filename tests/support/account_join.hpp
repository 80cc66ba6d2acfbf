// A device joins a hosted account as its own app would: a link of a device already in the
// account, the new device's request with it, and that device's owner confirming it. Test
// use only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "connect/account_client/account.hpp"
#include "connect/account_client/join.hpp"
#include "connect/key_file.hpp"
#include "sync/relay_http/url.hpp"
#include "tests/support/fake_secret_service.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::testing {

// Another device of the account: its own folder, keychain and account handle.
struct AccountDevice {
  TempDir dir;
  FakeSecretService keychain;
  std::shared_ptr<connect::device_key::DeviceKeyStore> keys =
      std::make_shared<connect::key_file::SecretServiceKeyStore>(
          std::shared_ptr<platform::SecretService>(&keychain, [](auto*) {}));
  std::optional<connect::account::ConnectAccount> account;
};

using AccountStep = std::function<connect::ConnectResult<bool>(connect::account::ConnectAccount&)>;
// Runs a step with the confirming device's account.
using OnAccount = std::function<connect::ConnectResult<bool>(const AccountStep&)>;

// A device with `keys` and the account file `file` asks through the service at `origin` and
// is confirmed; its account lands in `joined`.
inline void join_account(const std::string& origin, connect::device_key::DeviceKeyStore& keys,
                         const std::filesystem::path& file, std::string_view name, const OnAccount& on,
                         std::optional<connect::account::ConnectAccount>& joined) {
  namespace auth = broker::approvals::owner_auth;
  const auth::Epoch epoch{7};
  std::optional<connect::account::DeviceLink> link;
  auto started = on([&](connect::account::ConnectAccount& a) -> connect::ConnectResult<bool> {
    auto made = a.start_link();
    if (!made) return std::unexpected(made.error());
    link.emplace(std::move(*made));
    return true;
  });
  ASSERT_TRUE(started) << started.error();
  const connect::client::ConnectClient client(*sync::relay_http::RelayUrl::parse(origin));
  auto request = connect::account::JoinRequest::start_on(client, keys, file, link->code.view(), name, "mac");
  ASSERT_TRUE(request) << request.error();
  ASSERT_TRUE(request->poll());
  auto confirmed = on([&](connect::account::ConnectAccount& a) -> connect::ConnectResult<bool> {
    auto pending = a.pending_joins(link->code.view());
    if (!pending) return std::unexpected(pending.error());
    if (pending->size() != 1u) return false;
    const auth::OwnerProof proof =
        auth::OwnerProof::issue(pending->front().owner_action(a.state().account_id), auth::CheckMethod::Passphrase, epoch);
    auto done = a.confirm_join(*link, pending->front(), proof, epoch);
    if (!done) return std::unexpected(done.error());
    return true;
  });
  ASSERT_TRUE(confirmed && *confirmed);
  auto answer = request->poll();
  ASSERT_TRUE(answer && answer->kind == connect::account::JoinPoll::Kind::Joined);
  joined.emplace(std::move(*answer->account));
}

}  // namespace tovrel::testing
