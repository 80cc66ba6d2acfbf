/*
 * Runs the trust list against fake helpers with scripted answers and looks at the requests they
 * received. Small builders make the identity, the helper's answer and the owner proof. A numbered
 * answer belongs to the call with that number, so a test scripts them in the order the code makes
 * them: a read, then a write, for an add or remove that succeeds.
 */
#include "native/browser_trust.hpp"

#include <gtest/gtest.h>

#include "native/native_test_support.hpp"

namespace tovrel::browser::trust {
namespace {

using native::testing::FakeHelpers;
namespace act = broker::approvals::owner_auth::act;
using broker::approvals::owner_auth::CheckMethod;

InstanceIdentity chrome(std::vector<std::string> switches = {"remote-debugging-port"}) {
  return {"com.google.Chrome", "EQHXZ8M8AV", "/home/o/.config/google-chrome", "9222", std::move(switches)};
}

std::string profiles_answer(const std::vector<InstanceIdentity>& list) {
  json::OrderedJson array = json::OrderedJson::array();
  for (const auto& i : list) array.push_back(i.to_json());
  // The list travels as a string holding JSON text, not as a nested array, so the tests parse it a
  // second time.
  json::Json answer = {{"ok", true}, {"profiles", array.dump()}};
  return answer.dump() + "\n";
}

OwnerProof proof_for(const InstanceIdentity& identity, const Epoch& epoch) {
  return OwnerProof::issue(act::TrustBrowserInstance{identity, std::nullopt, std::nullopt}, CheckMethod::Passphrase,
                           epoch);
}

TEST(BrowserTrust, AddingKeepsTheListExactAndWritesItBack) {
  FakeHelpers fake;
  const auto& k = fake.helpers().keychain_helper;
  const Epoch epoch{1};
  const auto both = chrome({"remote-debugging-port", "load-extension"});
  // The same two switches in the other order make a different identity, so adding this one has to
  // grow the list.
  const auto swapped = chrome({"load-extension", "remote-debugging-port"});
  // Read gives one entry; the write is echoed back as sent.
  FakeHelpers::answer(k, profiles_answer({both}), 1);
  FakeHelpers::answer(k, profiles_answer({both}), 2);
  EXPECT_TRUE(add(fake.helpers(), both, proof_for(both, epoch), epoch));
  FakeHelpers::answer(k, profiles_answer({both}), 3);
  FakeHelpers::answer(k, profiles_answer({both, swapped}), 4);
  EXPECT_TRUE(add(fake.helpers(), swapped, proof_for(swapped, epoch), epoch));
  const auto requests = FakeHelpers::requests(k);
  ASSERT_EQ(requests.size(), 4u);
  // The four requests alternate read and write, so index 1 is the first write and index 3 the
  // second.
  auto unchanged = json::parse_strict(requests[1]);
  auto grown = json::parse_strict(requests[3]);
  ASSERT_TRUE(unchanged && grown);
  EXPECT_EQ(json::parse_strict((*unchanged)["profiles"].get<std::string>())->size(), 1u);
  EXPECT_EQ(json::parse_strict((*grown)["profiles"].get<std::string>())->size(), 2u);
}

TEST(BrowserTrust, AStaleOrForeignProofTouchesNothing) {
  FakeHelpers fake;
  const Epoch epoch{1};
  auto old = proof_for(chrome(), epoch);
  old.issued_at -= std::chrono::seconds(61);
  // One proof is 61 seconds old, one belongs to session 2 instead of 1, and one names other
  // switches; each fails a different part of the check in add.
  const std::vector<OwnerProof> proofs = {old, proof_for(chrome(), Epoch{2}), proof_for(chrome({"load-extension"}), epoch)};
  for (const auto& proof : proofs) {
    auto added = add(fake.helpers(), chrome(), proof, epoch);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), "The owner check changed.");
  }
  EXPECT_TRUE(FakeHelpers::pids(fake.helpers().keychain_helper).empty());
  // This proof matches its identity, so the call gets past the owner check and fails on the empty
  // switch list instead.
  auto invalid = add(fake.helpers(), chrome({}), proof_for(chrome({}), epoch), epoch);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Invalid browser identity");
}

TEST(BrowserTrust, AMissingHelperTrustsNothing) {
  auto helpers = native::NativeHelper::for_executable("/nonexistent/Contents/MacOS/tovrel");
  EXPECT_FALSE(trusted_for_agent_fill(helpers, chrome()));
  auto list = profiles(helpers);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(),
            "the native helper is missing at /nonexistent/Contents/Helpers/TovrelKeychain.app/Contents/MacOS/TovrelKeychain");
}

TEST(BrowserTrust, RemovingDropsEveryEqualEntry) {
  FakeHelpers fake;
  const auto& k = fake.helpers().keychain_helper;
  // Two equal entries surround a different one; both must go, which leaves the single entry that
  // the second answer echoes.
  FakeHelpers::answer(k, profiles_answer({chrome(), chrome({"load-extension"}), chrome()}), 1);
  FakeHelpers::answer(k, profiles_answer({chrome({"load-extension"})}), 2);
  EXPECT_TRUE(remove(fake.helpers(), chrome()));
  FakeHelpers::answer(k, profiles_answer({chrome({"load-extension"})}));
  EXPECT_FALSE(trusted_for_agent_fill(fake.helpers(), chrome()));
  EXPECT_TRUE(trusted_for_agent_fill(fake.helpers(), chrome({"load-extension"})));
}

}  // namespace
}  // namespace tovrel::browser::trust
