/*
 * Ages rows by writing their dates directly into the store, runs `maintain` at chosen times and
 * counts what is left. Each kind of row under test has one just past its limit and a counterpart
 * that must stay, so a wrong cutoff or a wrong filter shows.
 */
#include "relay/account_service/maintenance.hpp"

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "relay/account_service/accounts_test_support.hpp"
#include "relay/account_service/device_records.hpp"

namespace tovrel_relay::server::account {
namespace {

using testing::ClientDevice;
using testing::kNow;

constexpr std::uint64_t kDay = 86400;

class AccountMaintenance : public testing::AccountsTest {};

TEST_F(AccountMaintenance, PrunesHourlyWhatOutlivedItsTimeAndNothingYounger) {
  ClientDevice laptop;
  const auto made = make_account(laptop);
  const AccountCaller caller{made.account_id, made.device_id, laptop.key.public_key()};
  ClientDevice old_phone;
  const auto removed_long_ago = add_device(caller, laptop, old_phone);
  ClientDevice new_phone;
  const auto removed_lately = add_device(caller, laptop, new_phone);

  // Lies 200 days after the setup, so that a date 91 days back still falls after the devices were
  // added.
  const std::uint64_t now = kNow + 200 * kDay;
  const auto at = [&](std::uint64_t ago) { return std::to_string(now - ago); };
  const std::string device = "'" + made.device_id + "'";
  const std::string account = "'" + made.account_id + "'";
  // 91 and 89 days lie on either side of the 90-day limit for removed devices.
  ASSERT_TRUE(exec("UPDATE account_device SET revoked_at = " + at(91 * kDay) + " WHERE id = '" +
                   removed_long_ago.device_id + "'"));
  ASSERT_TRUE(exec("UPDATE account_device SET revoked_at = " + at(89 * kDay) + " WHERE id = '" +
                   removed_lately.device_id + "'"));
  // Links are kept for 24 hours past their end, so 25 hours is over the limit and 23 is not.
  for (const auto& [hash, ago] : {std::pair{"link-expired-25h", 25 * 3600}, std::pair{"link-expired-23h", 23 * 3600}}) {
    ASSERT_TRUE(exec(std::string("INSERT INTO account_link (account_id, device_id, link_hash, created_at, expires_at) "
                                 "VALUES (") + account + ", " + device + ", '" + hash + "', 0, " +
                     at(static_cast<std::uint64_t>(ago)) + ")"));
  }
  // Both rows are equally old and differ in their actor: the age limit applies to 'account:' rows
  // alone.
  ASSERT_TRUE(exec("INSERT INTO audit (at, actor, action, detail) VALUES (" + at(91 * kDay) + ", 'member:7', "
                   "'team_row', '{}'), (" + at(91 * kDay) + ", 'account:' || " + account + ", 'old_row', '{}')"));

  maintain(*accounts_, now);
  const auto count = [&](const std::string& sql) { return scalar(sql); };
  EXPECT_EQ(count("SELECT count(*) FROM account_link WHERE link_hash LIKE 'link-expired-%'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM account_link WHERE link_hash = 'link-expired-23h'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM account_device WHERE id = '" + removed_long_ago.device_id + "'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM account_device WHERE id = '" + removed_lately.device_id + "'"), 1);
  // The key's row has to outlive the device's row that was just deleted.
  EXPECT_EQ(count("SELECT count(*) FROM account_key WHERE key_hash = x'" +
                  tovrel::codec::hex_encode(key_hash_of(old_phone.key.public_key())) + "'"),
            1)
      << "the key of a pruned device never serves again";
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action = 'team_row'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM audit WHERE action = 'old_row'"), 0);

  // A minute later nothing is pruned; an hour after the prune it runs again.
  ASSERT_TRUE(exec("UPDATE account_link SET expires_at = " + at(2 * kDay) + " WHERE link_hash = 'link-expired-23h'"));
  // The link was moved to 2 days past its end, so it is due already and survives only because the
  // last prune was 60 seconds ago. Left at 23 hours, it would stand exactly at the cutoff an hour
  // later and stay.
  maintain(*accounts_, now + 60);
  EXPECT_EQ(count("SELECT count(*) FROM account_link WHERE link_hash = 'link-expired-23h'"), 1);
  maintain(*accounts_, now + 3600);
  EXPECT_EQ(count("SELECT count(*) FROM account_link WHERE link_hash = 'link-expired-23h'"), 0);
}

}  // namespace
}  // namespace tovrel_relay::server::account
