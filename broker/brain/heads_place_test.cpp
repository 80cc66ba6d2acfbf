/*
 * Checks head set placement from training to the vault record, against a fake host on a loopback
 * port. The fixture keeps a real vault in a shared slot and registers candidates whose files lie
 * in a temporary home. Tests send them through `place`, `place_all` or `switch_host`, then compare
 * the returned value or sentence, what the host received or holds, and the candidate's
 * `uploaded_to`. The order of `train` calls matters: a new candidate replaces the earlier shadow
 * candidate, which decides what is current and what may be deleted on a full host.
 */
#include "broker/brain/heads_place.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "broker/brain/brain_host.hpp"
#include "broker/decide/decide.hpp"
#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "tests/support/fake_brain_host.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/testing/agents_fixture.hpp"
#include "vault/testing/vault_fixture.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::heads_place {
namespace {

namespace fs = std::filesystem;
using tovrel::testing::FakeBrainHost;
using vault::candidate::CandidateRecord;
using Kind = PlaceFailure::Kind;

constexpr std::string_view kApiKey = "brain-api-key";

// A vault in the shared slot and a folder of trained candidates, each a head file with
// its manifest beside it.
class HeadsPlace : public ::testing::Test {
 protected:
  // Members are initialised before this body, so `home` exists before the data directory is asked
  // for. The checks are EXPECT because a fatal gtest assertion returns from its function, which a
  // constructor does not allow.
  HeadsPlace() {
    const fs::path dir = paths::data_dir() / "vaults";
    EXPECT_TRUE(files::ensure_private_dir(dir));
    auto created = vault::Vault::create(dir / "heads.db", vault::testing::kTestPassphrase);
    EXPECT_TRUE(created && created->unlock(vault::testing::kTestPassphrase));
    // The vault moves into the slot already unlocked, so `vault()` and the placement code work on
    // the same object.
    slot->vault.emplace(std::move(*created));
  }

  // Takes no lock on the slot. The tests use it before or after a placement; a host script that
  // touches the vault during a request must lock the slot itself.
  vault::Vault& vault() { return *slot->vault; }

  // Trains a candidate: its head file, a manifest naming it, and the vault record. The
  // earlier shadow candidate becomes replaced.
  CandidateRecord train(const std::string& name, std::optional<std::string> manifest = std::nullopt) {
    // The head bytes depend on the name alone, so training a name again overwrites both files and
    // gives the same hash. The manifest test relies on this for "two".
    const fs::path folder = home.path() / "candidates" / name;
    EXPECT_TRUE(files::ensure_private_dir(folder));
    const std::string head = "weights of " + name;
    EXPECT_TRUE(files::write_file_atomic(folder / "head.safetensors", head));
    const std::string hash = codec::hex_encode(crypto::sha256(codec::as_bytes(head)));
    // The default manifest names the real hash of the head file, which placement requires. A test
    // passes its own text to break that or another rule.
    const std::string text = manifest.value_or(fmt::format(R"({{"checkpoint":{{"sha256":"{}"}},"base":"tovrel-base-v1"}})", hash));
    EXPECT_TRUE(files::write_file_atomic(folder / "manifest.json", text));
    // The version carries the first eight hex digits of the hash; the record also keeps the whole
    // hash, which names the head set on the host.
    vault::candidate::NewCandidate c{"tovrel-local-v1+" + hash.substr(0, 8), "", (folder / "head.safetensors").string(),
                                     hash, "{}"};
    // Raising the clock first gives each candidate a later time than the one before: 1001, then
    // 1002, and so on.
    auto stored = vault().register_candidate_from(c, std::nullopt, ++now);
    EXPECT_TRUE(stored.has_value());
    return *stored;
  }

  // Reads the record again, because `c` is a copy from registration and does not change when a
  // placement is recorded. Both results are unwrapped without a check, so the vault must be
  // unlocked and the candidate must exist.
  std::optional<std::string> uploaded_to(const CandidateRecord& c) {
    auto conn = vault().connection();
    return (*vault::candidate::find_candidate(**conn, static_cast<std::int64_t>(c.id)))->uploaded_to;
  }

  // The host picks its port, so the client is built from it. A loopback address like this one gets
  // the host key "this-mac", whatever the port.
  bouncer::BouncerClient client(const FakeBrainHost& host) {
    return BouncerClient::make(fmt::format("http://127.0.0.1:{}", host.port()))->with_api_key(SecretText(kApiKey));
  }

  static std::int64_t id(const CandidateRecord& c) { return static_cast<std::int64_t>(c.id); }

  using BouncerClient = bouncer::BouncerClient;
  // Declared before the slot so that it is destroyed after it: the fixture lets go of the vault
  // before the temporary home goes away.
  tovrel::testing::TempHome home;
  vault::SharedVaultSlot slot = std::make_shared<vault::VaultSlot>();
  std::uint64_t now = 1'000;
};

// After the first upload the vault's record alone answers: two more calls succeed with `uploaded`
// false while the host's request count stays at 1.
TEST_F(HeadsPlace, AHeadSetGoesUpOnceAndTheVaultRecordsItsHost) {
  FakeBrainHost host;
  host.expect_bearer(std::string(kApiKey));
  const auto c = train("one");
  auto placed = place(slot, id(c), client(host));
  ASSERT_TRUE(placed.has_value()) << placed.error().message();
  EXPECT_EQ(*placed, (Placed{"this-mac", c.checkpoint_sha256, {}, id(c), true}));
  ASSERT_EQ(host.requests().size(), 1u);
  const auto sent = host.requests().front();
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.hash, c.checkpoint_sha256);
  // The request body is the bare head file, here the 14 bytes of "weights of one"; the manifest is
  // checked apart from it.
  EXPECT_EQ(sent.body_bytes, std::string("weights of one").size());
  EXPECT_THAT(sent.manifest, ::testing::HasSubstr(c.checkpoint_sha256));
  EXPECT_EQ(uploaded_to(c), "this-mac");

  // Already recorded there: nothing is sent again.
  auto again = place(slot, id(c), client(host));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->uploaded);
  auto all = place_all(slot, client(host));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_FALSE(all->front().uploaded);
  EXPECT_EQ(host.requests().size(), 1u);

  // The two bad ids fail differently: 0 cannot be a stored candidate and gives UploadNotStored,
  // while 999 is a possible id without a record.
  EXPECT_EQ(place(slot, 0, client(host)).error().failure.kind, Kind::UploadNotStored);
  EXPECT_EQ(place(slot, 999, client(host)).error().message(), "The vault has no such head set.");
}

TEST_F(HeadsPlace, TheCurrentRecordsAreTheActiveHeadSetAndTheShadowCandidate) {
  auto none = current_records(vault());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  const auto active = train("active");
  const auto shadow = train("shadow");
  // Raw rows stand in for a promotion, which would need enough owner decisions and an owner proof.
  // The older candidate was replaced by the second `train`, so its state is set as well as the
  // activation that points to it.
  auto& conn = **vault().connection();
  vault::testing::exec(conn, fmt::format("UPDATE model_candidate SET state = 'promoted' WHERE id = {}", active.id));
  vault::testing::exec(conn, fmt::format("INSERT INTO model_activation (at, action, version, url, candidate_id, "
                                         "previous_version, previous_url, report) VALUES (5, 'promote', '{}', 'local', {}, "
                                         "'', '', '{{}}')",
                                         active.version, active.id));
  auto current = current_records(vault());
  ASSERT_TRUE(current.has_value());
  ASSERT_EQ(current->size(), 2u);
  // The active head set comes first and the shadow candidate second. The results of `place_all`
  // below are read by position in the same order.
  EXPECT_EQ((*current)[0].id, active.id);
  EXPECT_EQ((*current)[1].id, shadow.id);

  FakeBrainHost host;
  ASSERT_TRUE(place(slot, id(active), client(host)));
  current = current_records(vault());
  const auto missing = missing_on(*current, "this-mac");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing.front().id, shadow.id);
  // A record counts for one host key only. The active head set is recorded on "this-mac", so for a
  // server address both are still missing.
  EXPECT_EQ(missing_on(*current, "https://brain.example.org").size(), 2u);

  auto all = place_all(slot, client(host));
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_FALSE((*all)[0].uploaded);
  EXPECT_TRUE((*all)[1].uploaded);
  EXPECT_EQ(host.held().size(), 2u);
  EXPECT_TRUE(missing_on(*current_records(vault()), "this-mac").empty());
}

TEST_F(HeadsPlace, AManifestThatIsMissingLargeForeignOrNamesThisMacStaysHere) {
  const std::string hash_of_two = codec::hex_encode(crypto::sha256(codec::as_bytes("weights of two")));
  // Builds a manifest that names the right head file, so that only the text in "note" can make it
  // fail.
  const auto named = [&](std::string extra) {
    return fmt::format(R"({{"checkpoint":{{"sha256":"{}"}},"note":"{}"}})", hash_of_two, extra);
  };
  // Exactly 12 KiB passes; one byte more is too large.
  std::string at_limit = named("");
  // With an empty note the manifest has 102 bytes, 38 of them around the 64 hash digits, so 12,186
  // fillers bring it to exactly 12,288. The too-large case below uses one filler more.
  at_limit = named(std::string(kMaxManifestBytes - at_limit.size(), 'x'));
  ASSERT_EQ(at_limit.size(), kMaxManifestBytes);
  const struct {
    std::string manifest;
    std::string fault;  // empty: the head set goes up
  } cases[] = {
      {at_limit, ""},
      {named(std::string(kMaxManifestBytes + 1 - named("").size(), 'x')), "its manifest.json is larger than 12 KiB"},
      {"{not json", "its manifest.json is not JSON"},
      {"[1, 2]", "its manifest.json is not a JSON object"},
      {R"({"checkpoint":{"sha256":"abc"}})", "its manifest.json names another head file"},
      {named((home.path() / "candidates" / "two").string()), "its manifest.json names a folder on this computer"},
      {named(home.path().string() + "/elsewhere"), "its manifest.json names a folder on this computer"},
  };
  // Each round trains the same head again and uses a new host. The record it gets has no host yet,
  // so the upload in the first round does not hide the faults in the later ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    FakeBrainHost host;
    const auto two = train("two", c.manifest);
    auto placed = place(slot, id(two), client(host));
    if (c.fault.empty()) {
      EXPECT_TRUE(placed.has_value());
      continue;
    }
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error().message(), fmt::format("The head set on this computer cannot go up: {}.", c.fault));
    // The manifest is judged before anything is sent, so a refused head set leaves no request at
    // the host and no record in the vault.
    EXPECT_TRUE(host.requests().empty());
    EXPECT_EQ(uploaded_to(two), std::nullopt);
  }
  const auto lost = train("lost");
  fs::remove(home.path() / "candidates" / "lost" / "manifest.json");
  FakeBrainHost host;
  EXPECT_EQ(place(slot, id(lost), client(host)).error().failure.text, "its manifest.json is not on this computer");
  // The manifest is already gone here, yet the fault named is the head file: it is looked for
  // first.
  fs::remove(home.path() / "candidates" / "lost" / "head.safetensors");
  EXPECT_EQ(place(slot, id(lost), client(host)).error().failure.text, "the head file is not on this computer");
}

TEST_F(HeadsPlace, EachAnswerOfTheHostHasItsSentence) {
  const auto c = train("answers");
  const std::string local =
      "The bouncer brain on this computer runs outside Tovrel without TOVREL_BOUNCER_KEY, so it takes no head set from "
      "Tovrel. Set TOVREL_BOUNCER_KEY to its QUELM_API_KEY, or let Tovrel start the bouncer brain (Settings > Bouncer "
      "brain).";
  // A success status is not enough: the body must be JSON and name the hash that was sent. For
  // this computer, 401 and 403 with "no_token" share the sentence about the missing key, while 403
  // with another code falls back to the bare status.
  const struct {
    std::uint16_t status;
    std::string body;
    std::string message;
  } cases[] = {
      {201, R"({"heads":"0000000000000000000000000000000000000000000000000000000000000000"})",
       "The bouncer brain on this computer refused the head set (status 201)."},
      {200, "not json", "The bouncer brain on this computer refused the head set (status 200)."},
      {400, R"({"detail":{"code":"bad_heads"}})",
       "The bouncer brain on this computer refused the head set (bad_heads): the head file or its manifest does not match "
       "the base model of that server."},
      {401, "{}", local},
      {403, R"({"detail":{"code":"no_token"}})", local},
      {403, R"({"detail":{"code":"forbidden"}})", "The bouncer brain on this computer refused the head set (status 403)."},
      {500, "", "The bouncer brain on this computer refused the head set (status 500)."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.status);
    FakeBrainHost host;
    // The script holds `k` by reference, which works because the host ends with the round, before
    // `k` does.
    host.script([&](const FakeBrainHost::Request&) { return FakeBrainHost::Reply{k.status, k.body}; });
    auto placed = place(slot, id(c), client(host));
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error().message(), k.message);
    EXPECT_EQ(uploaded_to(c), std::nullopt);
  }
  {
    FakeBrainHost host;
    host.script([&](const FakeBrainHost::Request&) {
      return FakeBrainHost::Reply{201, R"({"heads":"0000000000000000000000000000000000000000000000000000000000000000"})"};
    });
    const auto wrong = place(slot, id(c), client(host)).error().failure;
    // The sentence for this answer shows just the status 201; the code "wrong_heads" in the
    // failure tells a wrong hash apart from other refusals.
    EXPECT_EQ(wrong.code, "wrong_heads");
    EXPECT_EQ(wrong.status, 201);
  }
  FakeBrainHost keyless;
  // This client is made without `with_api_key`, and the owner reads the same sentence as for a 401
  // from this computer.
  EXPECT_EQ(place(slot, id(c), *BouncerClient::make(fmt::format("http://127.0.0.1:{}", keyless.port()))).error().message(),
            local);
  // The port comes from a host that is destroyed at the end of the block, so nothing listens there
  // when the client connects.
  std::uint16_t closed = 0;
  {
    FakeBrainHost gone;
    closed = gone.port();
  }
  auto unanswered = BouncerClient::make(fmt::format("http://127.0.0.1:{}", closed))->with_api_key(SecretText(kApiKey));
  EXPECT_EQ(place(slot, id(c), unanswered).error().message(),
            "The bouncer brain on this computer did not take the head set: no answer, or the connection ended. Try again.");

  // Builds the error directly, so the sentences for a remote server are checked without one. The
  // same failure reads differently by host: a 401 asks for the server to be chosen again, not for
  // TOVREL_BOUNCER_KEY. The sentences for VaultLocked and TooLarge name no host.
  const auto server = [](Kind kind, std::uint16_t status = 0, std::optional<std::string> code = std::nullopt) {
    return PlaceError{"https://brain.example.org", {kind, {}, std::move(code), status}}.message();
  };
  EXPECT_EQ(server(Kind::NoToken), "Tovrel has no token for the bouncer brain server https://brain.example.org. Choose "
                                   "the server again.");
  EXPECT_EQ(server(Kind::Refused, 401), "The bouncer brain server https://brain.example.org refused the token (401). "
                                        "Choose the server again with its QUELM_API_KEY.");
  EXPECT_EQ(server(Kind::Refused, 403, "no_token"),
            "The bouncer brain server https://brain.example.org has no QUELM_API_KEY, so it takes no head set. Start it "
            "with QUELM_API_KEY.");
  EXPECT_EQ(server(Kind::VaultLocked), "The vault is locked, so Tovrel did not upload the head set.");
  EXPECT_EQ(server(Kind::TooLarge), "The head set is larger than the upload limit of 160 MiB.");
}

TEST_F(HeadsPlace, AFullHostLosesOnlyReplacedHeadSetsUntilTheUploadFits) {
  const auto older = train("older");
  const auto newer = train("newer");
  const auto fresh = train("fresh");
  // Both replaced candidates are recorded by hand as being on the host, since room is freed from
  // what the vault believes is there.
  ASSERT_TRUE(vault().mark_candidate_uploaded(id(older), "this-mac"));
  ASSERT_TRUE(vault().mark_candidate_uploaded(id(newer), "this-mac"));
  // The older head set is already gone from the host; the newer one fills its only place.
  FakeBrainHost host(1);
  host.hold(newer.checkpoint_sha256);
  auto placed = place(slot, id(fresh), client(host));
  ASSERT_TRUE(placed.has_value()) << placed.error().message();
  EXPECT_TRUE(placed->uploaded);
  // A head set the host no longer has also counts as freed, so its stale `uploaded_to` is cleared
  // along with the one really deleted.
  EXPECT_EQ(placed->freed, (std::vector<std::int64_t>{id(older), id(newer)}));
  EXPECT_EQ(uploaded_to(older), std::nullopt);
  EXPECT_EQ(uploaded_to(newer), std::nullopt);
  EXPECT_EQ(uploaded_to(fresh), "this-mac");
  EXPECT_EQ(host.held(), (std::set<std::string>{fresh.checkpoint_sha256}));
  // The order shows the loop: the first PUT finds the host full, deleting `older` frees nothing
  // because it was not there, deleting `newer` empties the only place, and then the PUT is
  // repeated. There is no PUT between the two deletes.
  std::vector<std::string> methods;
  for (const auto& r : host.requests()) methods.push_back(r.method + " " + r.hash.substr(0, 4));
  EXPECT_EQ(methods, (std::vector<std::string>{"PUT " + fresh.checkpoint_sha256.substr(0, 4),
                                               "DELETE " + older.checkpoint_sha256.substr(0, 4),
                                               "DELETE " + newer.checkpoint_sha256.substr(0, 4),
                                               "PUT " + fresh.checkpoint_sha256.substr(0, 4)}));
}

// `place_all` skips the active head set, which is recorded already, and then finds no room for the
// shadow one. Neither may be deleted to make room, so the call fails and the host keeps what it
// had.
TEST_F(HeadsPlace, AFullHostWithOnlyTheActiveAndShadowHeadSetsSaysSo) {
  const auto active = train("active");
  const auto shadow = train("shadow");
  auto& conn = **vault().connection();
  vault::testing::exec(conn, fmt::format("UPDATE model_candidate SET state = 'promoted' WHERE id = {}", active.id));
  vault::testing::exec(conn, fmt::format("INSERT INTO model_activation (at, action, version, url, candidate_id, "
                                         "previous_version, previous_url, report) VALUES (5, 'promote', '{}', 'local', {}, "
                                         "'', '', '{{}}')",
                                         active.version, active.id));
  ASSERT_TRUE(vault().mark_candidate_uploaded(id(active), "this-mac"));
  FakeBrainHost host(1);
  host.hold(active.checkpoint_sha256);
  auto placed = place_all(slot, client(host));
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error().message(),
            "The bouncer brain on this computer stores no more head sets (heads_full), and none of your replaced head sets was "
            "there to delete. Delete a head set there first.");
  EXPECT_EQ(host.held(), (std::set<std::string>{active.checkpoint_sha256}));
  EXPECT_EQ(uploaded_to(shadow), std::nullopt);
}

TEST_F(HeadsPlace, LockingTheVaultDuringTheUploadLeavesItUnrecorded) {
  const auto c = train("locked");
  FakeBrainHost host;
  host.script([&](const FakeBrainHost::Request&) -> std::optional<FakeBrainHost::Reply> {
    // The script takes the slot's lock while `place` waits for the answer. If `place` kept that
    // lock during the request, the two would block each other.
    auto guard = decide::lock(slot);
    EXPECT_TRUE(slot->vault->lock());
    // Returning nothing lets the fake host answer as usual, so the upload succeeds and only the
    // recording afterwards meets a locked vault. `uploaded_to` cannot be asked here, because it
    // needs an unlocked vault.
    return std::nullopt;
  });
  auto placed = place(slot, id(c), client(host));
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error().message(), "The vault is locked, so Tovrel did not upload the head set.");
  EXPECT_EQ(host.held().size(), 1u) << "the upload itself finished";
}

// A new hosting server gets the vault's head sets before the vault stores the choice.
TEST_F(HeadsPlace, ASwitchToAServerPlacesTheHeadSetsThereFirst) {
  const auto shadow = train("shadow");
  const auto pki = tovrel::testing::TestPki::make("localhost");
  FakeBrainHost server(8, pki.server);
  const std::string token = "0123456789abcdef-token";
  server.expect_bearer(token);
  // The client is given the test authority as a root, so it accepts the certificate that the
  // server presents for "localhost".
  std::vector<http::Bytes> roots{pki.ca.der};
  auto tls = std::make_shared<const http::TlsClient>(*http::TlsClient::build(roots));
  const std::string address = fmt::format("https://localhost:{}", server.port());
  const auto change_to = [&](std::string bearer) {
    vault::bouncer_host::BouncerHostChange c;
    c.kind = vault::bouncer_host::HostKind::OwnServer;
    c.url = address;
    c.bearer = SecretText(bearer);
    c.consent_version = 1;
    return c;
  };
  // A proof is bound to one action and to the vault's current epoch, so it is issued anew from
  // each change.
  const auto proof = [&](const vault::bouncer_host::BouncerHostChange& c) {
    return approvals::owner_auth::OwnerProof::issue(brain_host::host_action(brain_host::Purpose::Hosting, c),
                                                    approvals::owner_auth::CheckMethod::TouchId, vault().epoch());
  };
  // The server refuses this token during placement, before the choice is stored; the vault
  // therefore still has no host afterwards.
  const auto wrong = change_to("another-token-of-the-server");
  EXPECT_EQ(brain_host::switch_host(slot, brain_host::Purpose::Hosting, wrong, proof(wrong), tls, nullptr, 10).error(),
            fmt::format("Nothing changed: the head sets must be on the new host first. The bouncer brain server {} "
                        "refused the token (401). Choose the server again with its QUELM_API_KEY.",
                        address));
  EXPECT_FALSE(*vault().bouncer_host(false));

  const auto right = change_to(token);
  auto switched = brain_host::switch_host(slot, brain_host::Purpose::Hosting, right, proof(right), tls, nullptr, 11);
  ASSERT_TRUE(switched.has_value()) << switched.error();
  EXPECT_EQ(server.held(), (std::set<std::string>{shadow.checkpoint_sha256}));
  // For a remote server the host key is its address, so the record and the stored choice hold the
  // same string.
  EXPECT_EQ(uploaded_to(shadow), address);
  EXPECT_EQ((*vault().bouncer_host(false))->url, address);
}

}  // namespace
}  // namespace tovrel::broker::heads_place
