/*
 * Exercises account creation through create() against a real directory, reading its tables
 * directly to see what was written. The main device is a row count over five tables, taken before
 * and after a call, which shows that a success adds one row to each and that a refusal or a repeat
 * adds none. Other cases rebuild the service with small limits over the same directory, so the
 * accounts already made count against them. One test skips create() and drives the in-transaction
 * limit check with plain SQL.
 */
#include "relay/account_service/creation.hpp"

#include <fmt/format.h>

#include "relay/account_service/accounts_test_support.hpp"
#include "relay/account_service/edge.hpp"

namespace tovrel_relay::server::account {
namespace {

using testing::AccountsTest;
using testing::ClientDevice;
using testing::kNow;
using tovrel::json::Json;

// Adds a row count to the shared fixture; the tests compare snapshots and not absolute numbers, so
// rows that exist beforehand do not matter.
class AccountCreation : public AccountsTest {
 protected:
  // Rows the directory holds for accounts, so a refusal can be shown to change nothing.
  std::array<std::int64_t, 5> footprint() {
    // The audit table is included, so a refusal that left only an audit row would show up as a
    // change.
    return {scalar("SELECT count(*) FROM account"), scalar("SELECT count(*) FROM account_id_used"),
            scalar("SELECT count(*) FROM account_device"), scalar("SELECT count(*) FROM account_list"),
            scalar("SELECT count(*) FROM audit")};
  }
};

TEST_F(AccountCreation, MakesTheAccountItsDeviceKeyRecordAndListRoot) {
  ClientDevice laptop;
  // The device name carries outer spaces on purpose; the later checks expect them gone both from
  // the device row and from the signed list entry.
  const auto request = laptop.create_request(fresh_account_id(), "  Laptop ");
  const auto before = footprint();
  auto created = create(*accounts_, api::compact(request), std::nullopt, kNow);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ((*created)["account_id"], request.account_id);
  EXPECT_TRUE(secret::is_connect_id((*created)["device_id"].get<std::string>(), secret::kDeviceIdPrefix));
  EXPECT_EQ((*created)["created_at"], kNow);
  const auto after = footprint();
  // A create writes one row to each of the five tables, so every count must rise by exactly one;
  // the index is printed to tell which table differs.
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], before[i] + 1) << i;
  EXPECT_EQ(scalar("SELECT count(*) FROM account_device WHERE name = 'Laptop' AND account_id = '" +
                   request.account_id + "'"),
            1);

  auto entries = directory_->store()->with(
      [&](Connection& conn) { return entries_of(conn, "account_list", request.account_id); });
  ASSERT_TRUE(entries);
  // A new list holds its root alone, and that entry carries the device's own key.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].op, api::ListOp::root);
  EXPECT_EQ((*entries)[0].key, laptop.key.public_key_b64());
  EXPECT_EQ((*entries)[0].name, "Laptop");
}

// The hash is taken from the parsed request, not from the raw bytes, so the layout of the body
// must make no difference.
TEST_F(AccountCreation, ARepeatAnswersTheFirstResultWhateverItsSpacingAndOrder) {
  ClientDevice laptop;
  const auto request = laptop.create_request(fresh_account_id());
  auto first = create(*accounts_, api::compact(request), std::nullopt, kNow);
  ASSERT_TRUE(first);
  Json reordered = Json::parse(api::compact(request));
  std::string spaced = "{ ";
  for (auto it = reordered.items().begin(); it != reordered.items().end(); ++it) {
    // The text starts as an opening brace and a space, two characters, so a longer text means a
    // member was already written and a separator is due.
    if (spaced.size() > 2) spaced += " ,\n ";
    spaced += Json(it.key()).dump() + " : " + it.value().dump();
  }
  spaced += " }";
  const auto before = footprint();
  // Asked 500 seconds later, yet the whole answer must be equal, which shows that created_at comes
  // from the stored account and not from the new clock value.
  auto again = create(*accounts_, spaced, std::nullopt, kNow + 500);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(footprint(), before);

  // The same key under another body is a second account of that key.
  auto renamed = request;
  // The account name is in neither of the signed messages, so both signatures still hold and the
  // request gets as far as the used key.
  renamed.name = "Someone else";
  auto other = create(*accounts_, api::compact(renamed), std::nullopt, kNow);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), (tovrel::Error{"conflict", "This key is or was a device of an account."}));
}

TEST_F(AccountCreation, AnIdIsNeverGivenOutTwice) {
  ClientDevice first;
  const auto made = make_account(first);
  // Removes the account row alone. The reservation in account_id_used stays, and it is what
  // refuses the id below.
  ASSERT_TRUE(exec("DELETE FROM account WHERE id = '" + made.account_id + "'"));
  // A fresh key is needed here, because the first one would be refused as used before the id was
  // looked at.
  ClientDevice second;
  auto again = create(*accounts_, api::compact(second.create_request(made.account_id)), std::nullopt, kNow);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            (tovrel::Error{"account_id_taken", "This account id is taken. Make a new id and sign again."}));
}

TEST_F(AccountCreation, ClosedOrFullRelaysMakeNoAccountsButStillAnswerRepeats) {
  ClientDevice laptop;
  const auto request = laptop.create_request(fresh_account_id());
  auto first = create(*accounts_, api::compact(request), std::nullopt, kNow);
  ASSERT_TRUE(first);
  const tovrel::Error busy{"busy", "Tovrel Connect makes no new accounts now. Try again later."};
  // The first number is the daily limit and the second the total, so each round closes the relay
  // through one of them.
  for (AccountLimits limits : {AccountLimits{0, 1000}, AccountLimits{100, 0}}) {
    auto closed = make_accounts(limits);
    // Works under a zero limit because create() looks for an identical earlier request before it
    // checks for room.
    EXPECT_EQ(*create(*closed, api::compact(request), std::nullopt, kNow), *first);
    ClientDevice newcomer;
    auto refused = create(*closed, api::compact(newcomer.create_request(fresh_account_id())), std::nullopt, kNow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), busy);
  }
  // A day's allowance counts the accounts of the last 86,400 seconds.
  const auto today = static_cast<std::uint64_t>(scalar("SELECT count(*) FROM account"));
  // The daily limit equals the accounts that exist, and a count equal to the limit is already
  // full: with one account, 1 >= 1 refuses.
  auto full = make_accounts({today, 1000});
  ClientDevice late;
  EXPECT_EQ(create(*full, api::compact(late.create_request(fresh_account_id())), std::nullopt, kNow).error(), busy);
  // An account made at kNow drops out of the window when the bound reaches kNow, so one second
  // past the day is enough. The same key can try again because a refused create records nothing.
  EXPECT_TRUE(create(*full, api::compact(late.create_request(fresh_account_id())), std::nullopt, kNow + kDaySeconds + 1));
}

TEST_F(AccountCreation, TheTotalInACreationsCommitFollowsEveryAccountAddedDeletedOrRolledBack) {
  const auto before = static_cast<std::uint64_t>(scalar("SELECT count(*) FROM account"));
  // The daily limit is far out of reach, so the total alone decides whether there is room.
  const AccountLimits two_more{1000, before + 2};
  const auto add = [](std::string_view id) {
    return fmt::format("INSERT INTO account (id, name, created_at, recovery_key, create_hash) "
                       "VALUES ('{}', 'Ada', 1, x'00', x'00')", id);
  };
  struct Step {
    std::string sql;
    bool room;
  };
  // Counted from the starting total with a limit of two more: 0 has room, 1 has room, 2 is full,
  // the delete goes back to 1, the undone savepoint stays at 1, and the last insert reaches 2
  // again. The plain SELECT comes first so that the count is set up before any row changes.
  const std::vector<Step> steps{
      {"SELECT 1", true},
      {add("acc_kepttotal1"), true},
      {add("acc_kepttotal2"), false},
      {"DELETE FROM account WHERE id = 'acc_kepttotal1'", true},
      {"SAVEPOINT inner; " + add("acc_kepttotal3") + "; ROLLBACK TO inner; RELEASE inner", true},
      {add("acc_kepttotal4"), false},
  };
  // One transaction, as a group of creations shares one, rolled back at the end.
  auto ran = directory_->store()->tx([&](Connection& conn) -> RelayStatus {
    for (const auto& step : steps) {
      EXPECT_TRUE(conn.exec(step.sql.c_str())) << step.sql;
      // Checked after each statement on the same connection, so a trigger that missed a change is
      // caught at the step where it happened.
      EXPECT_EQ(check_account_room_in_tx(conn, two_more, kNow).has_value(), step.room) << step.sql;
    }
    // Returning an error makes the transaction roll back, which takes the added accounts away
    // again.
    return tovrel::fail("test", "roll back");
  });
  EXPECT_FALSE(ran);
  // The rolled-back rows left the count with them; an account deleted outside a creation too.
  ClientDevice laptop;
  const auto made = make_account(laptop);
  ASSERT_TRUE(exec("DELETE FROM account WHERE id = '" + made.account_id + "'"));
  // The two limits pin the count from both sides: room under before + 1 means it is at most
  // before, and no room under before means it is at least that.
  for (const auto& [limits, room] : {std::pair{AccountLimits{1000, before + 1}, true}, {AccountLimits{1000, before}, false}}) {
    EXPECT_EQ(directory_->store()->tx([&](Connection& conn) { return check_account_room_in_tx(conn, limits, kNow); })
                  .has_value(),
              room);
  }
}

TEST_F(AccountCreation, EachNetworkMakesItsOwnShareOfTheDayAndNoOtherNetworksShare) {
  auto accounts = make_accounts({30, 1000});  // three a network a day
  const auto make = [&](std::string_view network, std::uint64_t at) {
    // Each call brings a new key and a new id, so a refusal can only come from the limits.
    ClientDevice device;
    return create(*accounts, api::compact(device.create_request(fresh_account_id())), network, at);
  };
  // A refused body spends its network's share too: a flood of bad bodies earns nothing more.
  EXPECT_FALSE(create(*accounts, "not json", "198.51.100.7", kNow));
  EXPECT_TRUE(make("198.51.100.7", kNow));
  EXPECT_TRUE(make("198.51.100.7", kNow));
  // The malformed body and the two accounts above have used the share of three, so this fourth
  // request is refused.
  auto refused = make("198.51.100.7", kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (tovrel::Error{"rate_limited", "This network made its new accounts for today. Try again tomorrow."}));
  EXPECT_TRUE(make("203.0.113.9", kNow)) << "another network keeps its own share";
  // Subtracting the remainder gives the start of kNow's UTC day, and one day more gives the first
  // second of the next. The share is tied to the calendar day, unlike the relay's rolling limit.
  EXPECT_TRUE(make("198.51.100.7", kNow - kNow % kDaySeconds + kDaySeconds)) << "the next UTC day starts over";
}

TEST_F(AccountCreation, BadRequestsAreRefusedWithTheirSentenceAndChangeNothing) {
  ClientDevice laptop;
  const auto good = laptop.create_request(fresh_account_id());
  const auto other = *device::DeviceKey::generate();
  // Edits a copy of the good request without signing it again, so each case is one change away
  // from a request that would succeed.
  const auto with = [&](auto change) {
    auto r = good;
    change(r);
    return api::compact(r);
  };
  struct Case {
    std::string body;
    std::string message;
    std::string code = "invalid_request";
  };
  // A signature by another key and one for another address get this same text, since verification
  // fails alike for both.
  const std::string other_origin =
      "The signature is not one of the key over the account message of this Connect, https://connect.example. An app "
      "signs for the address it reaches the service by: set the app's TOVREL_CONNECT_URL to https://connect.example, "
      "or this service's public_url to the address the app uses.";
  const Case cases[] = {
      {"not json", "The request body does not match the contract."},
      {[&] {
         Json j = Json::parse(api::compact(good));
         j.erase("name");
         return j.dump();
       }(),
       "The request body does not match the contract."},
      {[&] {
         // An unknown member is refused just as a missing one is.
         Json j = Json::parse(api::compact(good));
         j["extra"] = 1;
         return j.dump();
       }(),
       "The request body does not match the contract."},
      {with([](auto& r) { r.account_id = "acc_ABCDEFGH23"; }), "The account id is acc_ and 10 characters of a-z2-7."},
      {with([](auto& r) { r.name = "-"; }),
       "The name is 1 to 64 bytes with no control character, and not \u201c-\u201d."},
      {with([](auto& r) { r.name = std::string(65, 'n'); }),
       "The name is 1 to 64 bytes with no control character, and not \u201c-\u201d."},
      {with([](auto& r) { r.device_name = "tab\there"; }),
       "The device name is 1 to 64 bytes with no control character, and not \u201c-\u201d."},
      {with([](auto& r) { r.public_key = r.public_key + "="; }), "The public key is not a P-256 key."},
      {with([](auto& r) { r.recovery_key = r.recovery_key.substr(1); }), "The recovery key is b64u of 32 bytes."},
      {with([](auto& r) { r.signature = std::string(101, 'A'); }), "The signature is not valid."},
      {with([&](auto& r) { r.signature = device::encode_b64(*other.sign(tovrel::crypto::view("x"))); }), other_origin,
       "other_origin"},
      // What an app that reaches the service by its loopback address signs.
      {with([&](auto& r) {
         // The right key signs here, but over a message with a different origin.
         r.signature = laptop.sign(device::account_message("http://127.0.0.1:8445", r.public_key, r.recovery_key));
       }),
       other_origin, "other_origin"},
      {with([&](auto& r) { r.statement = r.signature; }),
       "The statement is not the signature of the key over the root entry of the device list. Nothing was made."},
  };
  const auto before = footprint();
  for (const auto& c : cases) {
    auto refused = create(*accounts_, c.body, std::nullopt, kNow);
    ASSERT_FALSE(refused) << c.body;
    EXPECT_EQ(refused.error().message, c.message) << c.body;
    EXPECT_EQ(refused.error().code, c.code) << c.body;
    // Compared after every case, so a refusal that wrote something is pinned to the body that
    // caused it.
    EXPECT_EQ(footprint(), before) << c.body;
  }
}

}  // namespace
}  // namespace tovrel_relay::server::account
