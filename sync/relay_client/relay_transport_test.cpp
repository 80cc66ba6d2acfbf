// The relay transport against a relay on loopback that serves head views, copies and
// pushes as each case scripts them: which relay heads a device takes, how a push names the
// head it builds on, and which downloads it keeps.
#include "sync/relay_client/relay_transport.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/json.hpp"
#include "sync/relay_client/test_sign_in_relay.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::sync::relay {
namespace {

using relay_crypto::DeviceKey;
using relay_crypto::HeadFields;
using relay_crypto::SignedHead;
using testing::kTeam;
using transport::RemoteState;
namespace plain = testing::plain;

// The vault that both the transport and the heads name unless a case passes another. A validly
// signed head naming another vault is expected to end in OtherVault, not in Damaged.
constexpr std::string_view kVault = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr std::uint64_t kSigner = 3;

// A chain of signed heads v1..vN of copies "copy N".
struct Chain {
  DeviceKey key = *DeviceKey::generate();
  std::vector<SignedHead> heads;  // heads[i] is version i + 1

  // Goes into the signed fields of every head, so a chain built with 1700000001 has other hashes
  // at each version while the digests and sizes of its copies stay equal. That makes a second
  // history which only the hashes tell apart.
  std::uint64_t signed_at = 1700000000;

  explicit Chain(std::uint64_t length, std::uint64_t when = 1700000000) : signed_at(when) {
    // Version 1 passes an empty previous hash, which make() turns into kNoPreviousHead. Later
    // versions pass the hash of the head just added, so the loop has to run in version order.
    for (std::uint64_t v = 1; v <= length; ++v) heads.push_back(make(v, v == 1 ? "" : heads.back().hash()));
  }
  // The team and vault can be changed for a single head. Such a head still carries a genuine
  // signature by the chain's key and a right link, so a refusal comes from the changed field.
  SignedHead make(std::uint64_t version, std::string previous, std::string_view team = kTeam,
                  std::string_view vault = kVault) const {
    // Digest and size are taken from this text: version 1 is "copy 1", 6 bytes. The download test
    // serves the same text as the body, so the two must stay in step.
    const std::string copy = fmt::format("copy {}", version);
    HeadFields f{std::string(vault), version, relay_crypto::sha256_hex(codec::as_bytes(copy)), copy.size(),
                 previous.empty() ? std::string(relay_crypto::kNoPreviousHead) : previous, std::string(team),
                 kSigner, signed_at};
    return *SignedHead::sign(std::move(f), key);
  }
  // Versions count from 1 and the index from 0. There is no bounds check, so version has to lie in
  // 1..length.
  const SignedHead& at(std::uint64_t version) const { return heads[version - 1]; }
};

json::Json entry(const SignedHead& h) {
  return {{"version", h.fields.version}, {"head", h.head_b64()}, {"signature", h.signature_b64()}};
}

// The head of copy "copy N" at `version`, signed by `device` with `key`.
SignedHead signed_by(std::uint64_t version, const std::string& previous, const DeviceKey& key, std::uint64_t device,
                     std::uint64_t when = 1700000000) {
  // Unlike Chain::make, the link is signed just as it is given: a caller making version 1 has to
  // pass kNoPreviousHead itself, and a wrong hash gives a validly signed head with a broken link.
  const std::string copy = fmt::format("copy {}", version);
  HeadFields f{std::string(kVault), version, relay_crypto::sha256_hex(codec::as_bytes(copy)), copy.size(),
               previous, std::string(kTeam), device, when};
  return *SignedHead::sign(std::move(f), key);
}

// What the scripted relay serves for a head view after `since`.
struct Script {
  std::optional<SignedHead> newest;
  std::vector<SignedHead> chain;  // every head after the device's, served `page` at a time
  // The default is more than the short chains need, so they arrive in one view. Cases lower it to
  // force several views.
  std::size_t page = 100;
  std::optional<std::uint64_t> shift_chain_from;  // a chain_from the relay gets wrong
  std::optional<std::uint64_t> kept_from;          // the relay dropped the heads before it
  std::optional<SignedHead> pushed_meanwhile;      // the newest head from the second view on
  json::Json signers;
};

// A test fills script_ and the fields beside it, then drives a RelayTransport whose requests reach
// serve() through the loopback relay. Head views are built by view(), pushes leave their headers
// in pushed_headers_, and downloads return served_copy_. The script must be in place before the
// transport's call, and a script stays in force until serve_chain() or an assignment replaces it.
class Transport : public ::testing::Test {
 protected:
  Transport() {
    relay_.other = [this](plain::Request& request) { return serve(request); };
  }

  plain::Response serve(plain::Request& request) {
    const std::string& target = request.target();
    // Held for the whole answer, since serving both reads and changes the script and the logs.
    // view() relies on this lock and must not take it again, because std::mutex is not recursive.
    std::lock_guard lock(mutex_);
    requests_.push_back(std::string(request.method().as_str()) + " " + target);
    if (target.starts_with("/v1/sync/head?since=")) {
      // Reads the number after the first '='. stoull stops at the first character that is no
      // digit, so "since=5" gives 5 even if more parameters follow.
      const auto since = std::stoull(target.substr(target.find('=') + 1));
      auto answer = testing::answer_with(200, json::Json{{"ok", true}, {"result", view(since)}}.dump());
      // Runs after the answer is built, so the first view still shows the old newest head and the
      // next one the new. The exchange empties the field, so the swap happens once. The chain is
      // left as it was.
      if (script_.pushed_meanwhile) script_.newest = std::exchange(script_.pushed_meanwhile, std::nullopt);
      return answer;
    }
    if (target == "/v1/sync/snapshot" && request.method().as_str() == "PUT") {
      // Each push adds exactly two entries in this order, with an empty string for a missing
      // header. The tests count on it: index 0 is If-Match, index 1 the head, and a size of 2
      // means one push.
      for (const auto* name : {"If-Match", "X-Tovrel-Sync-Head"}) {
        pushed_headers_.push_back(std::string(plain::header_value(request.headers(), name).value_or("")));
      }
      std::string body;
      (void)request.as_reader().read_to_string(body);
      return testing::answer_with(put_status_, put_status_ == 200 ? R"({"ok":true,"result":{}})"
                                                                   : R"({"ok":false,"error":{"code":"stale"}})");
    }
    if (target.starts_with("/v1/sync/snapshot?version=")) {
      // The requested version is not looked at: whatever the test put in served_copy_ comes back
      // with status 200.
      auto response = testing::answer_with(200, served_copy_);
      if (served_head_) response.add_header(*plain::Header::from_bytes("X-Tovrel-Sync-Head", *served_head_));
      return response;
    }
    return testing::answer_with(404, R"({"ok":false,"error":{"code":"not_found"}})");
  }

  json::Json view(std::uint64_t since) const {
    // Without a newest head the answer is version 0 alone, even if the script still holds a chain
    // or signers. Cases can therefore empty the relay by resetting newest and nothing else.
    if (!script_.newest) return {{"version", 0}};
    // The version comes from the scripted head even when newest_as_sent_ replaces the text and
    // signature, so the relay can announce version 2 beside a text that holds no head at all.
    json::Json out{{"version", script_.newest->fields.version},
                   {"head", newest_as_sent_ ? newest_as_sent_->first : script_.newest->head_b64()},
                   {"signature", newest_as_sent_ ? newest_as_sent_->second : script_.newest->signature_b64()},
                   {"signers", script_.signers}};
    json::Json chain = json::Json::array();
    for (const auto& h : script_.chain) {
      // Filters by since first, then cuts at the page size. With versions 6, 7 and 8 and a page of
      // 2, since=5 yields 6 and 7, and since=7 yields 8.
      if (h.fields.version > since && chain.size() < script_.page) chain.push_back(entry(h));
    }
    if (!chain.empty()) {
      out["chain"] = chain;
      // Normally the version of the first entry sent. A scripted shift changes just this number
      // and leaves the entries alone. An empty chain sends neither key.
      out["chain_from"] = script_.shift_chain_from.value_or(chain.front()["version"].get<std::uint64_t>());
    }
    if (script_.kept_from) out["kept_from"] = *script_.kept_from;
    return out;
  }

  void serve_chain(const Chain& c, std::uint64_t from, std::uint64_t to) {
    // Starts from a fresh Script so that a page size, shift or kept_from of an earlier case cannot
    // leak in. newest_as_sent_ is not part of the script and has to be reset separately.
    script_ = Script{};
    script_.newest = c.at(to);
    // The device's own head is left out: from 5 to 8 sends versions 6, 7 and 8, and from 5 to 5
    // sends no chain.
    for (std::uint64_t v = from + 1; v <= to; ++v) script_.chain.push_back(c.at(v));
    script_.signers = json::Json::array({{{"device_id", kSigner}, {"public_key", c.key.public_key_b64()}}});
  }

  // Each call makes a new session and transport, so nothing learned by an earlier one carries
  // over. Version 0 with no hash is a device that has no head yet. The signing key is new each
  // time, and the device id is 4.
  RelayTransport at(std::uint64_t version, std::optional<std::string> hash) {
    auto session = std::make_shared<Session>(relay_.url(), std::string(kTeam), *DeviceKey::generate(), 4);
    return RelayTransport(std::move(session), std::string(kVault), version, std::move(hash));
  }

  int head_views() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                          [](const std::string& r) { return r.starts_with("GET /v1/sync/head"); }));
  }

  testing::SignInRelay relay_;
  std::mutex mutex_;
  Script script_;
  // The newest head's text and signature as the relay sends them, whatever they hold.
  std::optional<std::pair<std::string, std::string>> newest_as_sent_;
  std::vector<std::string> requests_;
  std::vector<std::string> pushed_headers_;
  std::uint16_t put_status_ = 200;
  std::string served_copy_;
  std::optional<std::string> served_head_;
  ::tovrel::testing::TempDir dir_;
};

TEST_F(Transport, TakesARelayHeadOnlyWhenItsChainLeadsFromThisDevicesHead) {
  const Chain c(8);
  const Chain other(8, 1700000001);  // another history: the same versions, other heads
  // The cases run in order on one fixture. All start from a device at version 5 of c, and an error
  // of nullopt means the head is taken.
  const struct Case {
    const char* what;
    std::function<void()> script;
    std::optional<SyncError> error;  // none: version 8 (or 5) is taken
    std::uint64_t taken = 8;
  } cases[] = {
      {"same head", [&] { serve_chain(c, 5, 5); }, std::nullopt, 5},
      {"same version, another head", [&] { serve_chain(other, 5, 5); }, SyncErrorKind::StaleCopy},
      {"an older head", [&] { serve_chain(c, 4, 4); }, SyncErrorKind::StaleCopy},
      {"no copy at all", [&] { script_.newest.reset(); }, SyncErrorKind::StaleCopy},
      {"a whole chain", [&] { serve_chain(c, 5, 8); }, std::nullopt},
      {"a chain in pages",
       [&] {
         serve_chain(c, 5, 8);
         script_.page = 2;
       },
       std::nullopt},
      {"a chain that starts late",
       [&] {
         // Versions 6, 7 and 8 are all sent, but chain_from claims 7, which does not follow the
         // device's 5. That counts as a fork.
         serve_chain(c, 5, 8);
         script_.shift_chain_from = 7;
       },
       SyncErrorKind::ForkedCopy},
      {"a chain of another history", [&] {
         // The other chain's key is listed, so its signatures are no reason to refuse. Its version
         // 6 builds on the other version 5, whose hash is not the one this device holds, hence a
         // fork and not damage.
         serve_chain(other, 5, 8);
         script_.signers = json::Json::array({{{"device_id", kSigner}, {"public_key", other.key.public_key_b64()}}});
       },
       SyncErrorKind::ForkedCopy},
      {"a newest head by an unlisted key",
       [&] {
         // Same device id but another key: the id matching is not enough, the listed key has to
         // verify the signature.
         serve_chain(c, 5, 8);
         script_.signers = json::Json::array({{{"device_id", kSigner}, {"public_key", other.key.public_key_b64()}}});
       },
       SyncErrorKind::Damaged},
      {"a newest head by a removed device past its last version",
       [&] {
         // The key is right and listed, but the removed device may sign only up to version 7, and
         // the newest head is 8.
         serve_chain(c, 5, 8);
         script_.signers = json::Json::array(
             {{{"device_id", kSigner}, {"public_key", c.key.public_key_b64()}, {"removed", true}, {"last_version", 7}}});
       },
       SyncErrorKind::Damaged},
      {"a head of another team",
       [&] {
         // The replaced newest head is signed by the listed key and builds on version 7, so its
         // team is what is wrong with it.
         serve_chain(c, 5, 8);
         script_.newest = c.make(8, c.at(7).hash(), "t_zzzzz23456");
       },
       SyncErrorKind::Damaged},
      {"a head of another vault",
       [&] {
         serve_chain(c, 5, 8);
         script_.newest = c.make(8, c.at(7).hash(), kTeam, "00000000-0000-4000-8000-000000000000");
       },
       SyncErrorKind::OtherVault},
  };
  for (const auto& k : cases) {
    k.script();
    auto transport = at(5, c.at(5).hash());
    auto got = transport.head();
    if (k.error) {
      ASSERT_FALSE(got) << k.what;
      EXPECT_EQ(got.error(), *k.error) << k.what;
      // A refused head must not move the anchor, or a later push would build on something the
      // checks turned down.
      EXPECT_FALSE(transport.anchor().relay) << k.what;
      continue;
    }
    ASSERT_TRUE(got) << k.what << ": " << got.error().debug();
    ASSERT_EQ(got->kind, RemoteState::Kind::Present) << k.what;
    EXPECT_EQ(got->head.version, k.taken) << k.what;
    EXPECT_EQ(got->head.signed_head->hash, c.at(k.taken).hash()) << k.what;
    EXPECT_EQ(transport.anchor().relay->first, k.taken) << k.what;
  }
  // The cases above have filled the log, so it is cleared before counting. With a page of 2,
  // versions 6 and 7 come in one view and 8 in a second.
  requests_.clear();
  serve_chain(c, 5, 8);
  script_.page = 2;
  ASSERT_TRUE(at(5, c.at(5).hash()).head());
  EXPECT_EQ(head_views(), 2);
}

TEST_F(Transport, APushNamesTheHeadItBuildsOnAndNeverGuessesOne) {
  const fs::path copy = dir_.path() / "copy";
  std::ofstream(copy) << "the copy";
  const auto digest = crypto::sha256(codec::as_bytes(std::string_view("the copy")));

  // No script is set, so the relay answers version 0. A push onto it names no base, becomes
  // version 1 and sends If-Match "0", quotes included.
  auto first = at(0, std::nullopt);
  auto empty = first.head();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind, RemoteState::Kind::Empty);
  auto pushed = first.put(copy, digest, std::nullopt);
  ASSERT_TRUE(pushed) << pushed.error().debug();
  EXPECT_EQ(pushed->version, 1u);
  ASSERT_EQ(pushed_headers_.size(), 2u);
  EXPECT_EQ(pushed_headers_[0], "\"0\"");
  // The signature given here matches nothing. Only the fields in the head text are read, and
  // parsing them does not depend on a signature that verifies.
  auto sent = SignedHead::from_wire(pushed_headers_[1], std::string(8, 'A'));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->fields.previous_head_sha256, relay_crypto::kNoPreviousHead);
  EXPECT_EQ(sent->fields.device_id, 4u);
  EXPECT_EQ(first.anchor().relay->second, pushed->signed_head->hash);

  // A base this transport never saw fails before anything is sent; a 412 is a lost race.
  const auto puts = pushed_headers_.size();
  // The transport has seen only version 1, so a base of 7 fails locally. The unchanged header
  // count shows that no request went out.
  EXPECT_EQ(first.put(copy, digest, 7).error(), SyncError(SyncErrorKind::PreconditionFailed));
  EXPECT_EQ(pushed_headers_.size(), puts);
  put_status_ = 412;
  EXPECT_EQ(first.put(copy, digest, std::nullopt).error(), SyncError(SyncErrorKind::PreconditionFailed));
  // The lost race leaves the anchor at the earlier successful push, version 1, not at the version
  // that was being tried.
  EXPECT_EQ(first.anchor().relay->first, 1u);
}

TEST_F(Transport, AReplacementBuildsOnTheRelaysHeadAsItStandsWhateverItsChecksWouldSay) {
  const fs::path copy = dir_.path() / "copy";
  std::ofstream(copy) << "the copy";
  const auto digest = crypto::sha256(codec::as_bytes(std::string_view("the copy")));
  const Chain c(2);
  const DeviceKey stranger = *DeviceKey::generate();
  struct Case {
    const char* name;
    std::optional<std::string> head_b64;  // none: the relay holds no copy
    std::string signature_b64;
    std::optional<SyncErrorKind> refused;  // of the replacement; the head check refuses all but the empty relay
  };
  const auto text_of = [](const SignedHead& h) { return h.head_b64(); };
  // Valid base64url whose bytes are no head. The text can still be decoded and hashed, which is
  // all a replacement needs in order to name it.
  const std::string garbage = codec::base64url_encode(codec::as_bytes(std::string_view("not a head \xff")));
  // In all but the empty relay the ordinary head check fails. A replacement is refused in just two
  // cases: when the text cannot be decoded, so there are no bytes to hash, and when the head reads
  // as one of another vault.
  const std::vector<Case> cases = {
      {"an empty relay", std::nullopt, "", std::nullopt},
      {"text that is no head", garbage, c.at(2).signature_b64(), std::nullopt},
      {"a head of another team", text_of(c.make(2, c.at(1).hash(), "t_zzzzzzzzzz")), c.at(2).signature_b64(),
       std::nullopt},
      {"a head no listed device signed", text_of(signed_by(2, c.at(1).hash(), stranger, 9)), c.at(2).signature_b64(),
       std::nullopt},
      {"a signature that does not verify", text_of(c.at(2)), c.at(1).signature_b64(), std::nullopt},
      {"a head text that is not base64url", std::string("***"), c.at(2).signature_b64(), SyncErrorKind::Damaged},
      {"a head of another vault", text_of(c.make(2, c.at(1).hash(), kTeam, "00000000-0000-4000-8000-000000000000")),
       c.at(2).signature_b64(), SyncErrorKind::OtherVault},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    {
      // The relay's handler uses the same fields under this mutex. serve_chain() comes first
      // because it rebuilds the script and would undo the reset of newest.
      std::lock_guard lock(mutex_);
      serve_chain(c, 1, 2);
      pushed_headers_.clear();
      if (!cs.head_b64) script_.newest.reset();
      newest_as_sent_.reset();
      if (cs.head_b64) newest_as_sent_ = std::pair(*cs.head_b64, cs.signature_b64);
    }
    if (cs.head_b64) {
      EXPECT_EQ(at(1, c.at(1).hash()).head().error(), SyncError(cs.refused.value_or(SyncErrorKind::Damaged)))
          << "the head check refuses it";
    }
    // A new transport, so the base can come only from replacement_base() and not from the refused
    // check above.
    auto transport = at(1, c.at(1).hash());
    auto base = transport.replacement_base(1);
    if (cs.refused) {
      ASSERT_FALSE(base);
      EXPECT_EQ(base.error(), SyncError(*cs.refused));
      continue;
    }
    ASSERT_TRUE(base) << base.error().debug();
    // The base is the version the relay announces, 2 here even when the head text is unreadable,
    // and 0 for an empty relay. The push then sends it as If-Match.
    EXPECT_EQ(*base, cs.head_b64 ? 2u : 0u);
    auto pushed = transport.put(copy, digest, *base);
    ASSERT_TRUE(pushed) << pushed.error().debug();
    ASSERT_EQ(pushed_headers_.size(), 2u);
    EXPECT_EQ(pushed_headers_[0], cs.head_b64 ? "\"2\"" : "\"0\"");
    auto sent = SignedHead::from_wire(pushed_headers_[1], std::string(8, 'A'));
    ASSERT_TRUE(sent);
    // Hashes the decoded bytes exactly as served and not fields parsed from them, so even bytes
    // that hold no head have a hash the push can name.
    const std::string served_hash =
        cs.head_b64 ? relay_crypto::sha256_hex(*codec::base64url_decode(*cs.head_b64)) : std::string(relay_crypto::kNoPreviousHead);
    EXPECT_EQ(sent->fields.previous_head_sha256, served_hash) << "the push names the head it replaces";
  }
}

TEST_F(Transport, KeepsADownloadOnlyWhenItIsTheAnnouncedCopy) {
  const Chain c(1);
  serve_chain(c, 0, 1);
  // "copy 2" is as long as the announced "copy 1", so only the digest can tell them apart. "copy 1
  // and more" has 15 bytes against the announced 6 and ends in RelayUnreachable instead of
  // Damaged. A missing head header is accepted, a differing one is not.
  const struct {
    const char* what;
    std::string body;
    std::optional<std::string> head;
    std::optional<SyncError> error;
  } cases[] = {
      {"the copy", "copy 1", c.at(1).head_b64(), std::nullopt},
      {"the copy without a head header", "copy 1", std::nullopt, std::nullopt},
      {"another head header", "copy 1", c.at(1).head_b64().substr(1) + "A", SyncErrorKind::Damaged},
      {"other bytes", "copy 2", std::nullopt, SyncErrorKind::Damaged},
      {"more bytes than announced", "copy 1 and more", std::nullopt, SyncErrorKind::RelayUnreachable},
  };
  for (const auto& k : cases) {
    served_copy_ = k.body;
    served_head_ = k.head;
    auto transport = at(0, std::nullopt);
    auto head = transport.head();
    ASSERT_TRUE(head) << k.what;
    const fs::path work = dir_.path() / "work";
    auto fetched = transport.fetch(head->head, work);
    if (k.error) {
      ASSERT_FALSE(fetched) << k.what;
      EXPECT_EQ(fetched.error(), *k.error) << k.what;
      // A refused download must leave nothing at the target path, where a caller could take it for
      // the copy.
      EXPECT_FALSE(fs::exists(work)) << k.what;
      continue;
    }
    ASSERT_TRUE(fetched) << k.what << ": " << fetched.error().debug();
    EXPECT_EQ(fetched->sha256, c.at(1).fields.content_sha256) << k.what;
    // The file is let go before its path is removed. The next case uses the same path, and a
    // leftover would break its check that a refusal leaves no file.
    fetched->file.reset();
    fs::remove(work);
  }
}

// The hosted account's key, signing as a device key would; the relay on loopback takes any
// sign-in.
class KeySigner final : public AccountSigner {
 public:
  std::span<const std::uint8_t> public_key() const override { return key_.public_key(); }
  SyncResult<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const override {
    return key_.sign(message);
  }

 private:
  DeviceKey key_ = *DeviceKey::generate();
};

TEST_F(Transport, AHeadByAKeyNoListNamesWaitsForTheDeviceListBeforeItCountsAsUnknown) {
  const DeviceKey known = *DeviceKey::generate();
  const DeviceKey stranger = *DeviceKey::generate();
  constexpr std::uint64_t kKnown = 3, kStranger = 5;
  // Versions 1..8 with `odd` (the stranger's) at version `odd_at`, 0 for none; `when` makes
  // another history from version 6 on.
  const auto history = [&](std::uint64_t odd_at, std::uint64_t when = 1700000000) {
    std::vector<SignedHead> heads;
    for (std::uint64_t v = 1; v <= 8; ++v) {
      const std::string previous = v == 1 ? std::string(relay_crypto::kNoPreviousHead) : heads.back().hash();
      const bool odd = v == odd_at;
      heads.push_back(signed_by(v, previous, odd ? stranger : known, odd ? kStranger : kKnown, v >= 6 ? when : 1700000000));
    }
    return heads;
  };
  const auto serve = [&](const std::vector<SignedHead>& heads) {
    script_ = Script{};
    script_.newest = heads[7];
    // Index 5 is version 6, so the chain holds versions 6, 7 and 8, those after the device's
    // version 5.
    script_.chain.assign(heads.begin() + 5, heads.end());
    // The relay lists the stranger's key as well, yet the heads it signed are refused in every
    // case: the relay's own word does not make a key known.
    script_.signers = json::Json::array({{{"device_id", kKnown}, {"public_key", known.public_key_b64()}},
                                         {{"device_id", kStranger}, {"public_key", stranger.public_key_b64()}}});
  };
  const auto good = history(0);
  const std::string at5 = good[4].hash();
  auto slot = std::make_shared<SignerSlot>();
  // The shared policy holds the known key alone, and no case adds the stranger's. A later device
  // list is reported only as a time in the notes.
  slot->set(SignerPolicy{{SignerKey(known.public_key().begin(), known.public_key().end())}, {}, {}});
  const auto signer = std::make_shared<KeySigner>();

  enum class Source { Fixed, Shared };
  // What happens between the two head checks. The wait ends in a final refusal only if a list was
  // fetched after the meeting and the same newest head is met again.
  enum class Then { Nothing, EarlierList, LaterList, AnotherHeadLaterList, AcceptedLaterList };
  const struct Case {
    const char* what;
    Source source;
    std::uint64_t odd_at;  // 8: the newest head; 6: a chain entry
    Then then;
    SyncErrorKind first, second;
  } cases[] = {
      {"fixed signers, newest head", Source::Fixed, 8, Then::Nothing, SyncErrorKind::Damaged, SyncErrorKind::Damaged},
      {"shared, newest, met again with no list", Source::Shared, 8, Then::Nothing, SyncErrorKind::ChecksDeviceList,
       SyncErrorKind::ChecksDeviceList},
      {"shared, newest, list fetched before the meeting", Source::Shared, 8, Then::EarlierList,
       SyncErrorKind::ChecksDeviceList, SyncErrorKind::ChecksDeviceList},
      {"shared, newest, list fetched since", Source::Shared, 8, Then::LaterList, SyncErrorKind::ChecksDeviceList,
       SyncErrorKind::Damaged},
      {"shared, chain entry, list fetched since", Source::Shared, 6, Then::LaterList, SyncErrorKind::ChecksDeviceList,
       SyncErrorKind::UnknownSigner},
      {"shared, chain entry, met again with no list", Source::Shared, 6, Then::Nothing,
       SyncErrorKind::ChecksDeviceList, SyncErrorKind::ChecksDeviceList},
      {"shared, another head since, list fetched", Source::Shared, 8, Then::AnotherHeadLaterList,
       SyncErrorKind::ChecksDeviceList, SyncErrorKind::ChecksDeviceList},
      {"shared, a head taken since, list fetched", Source::Shared, 8, Then::AcceptedLaterList,
       SyncErrorKind::ChecksDeviceList, SyncErrorKind::ChecksDeviceList},
  };
  for (const auto& k : cases) {
    // One set of notes per case, shared by the transports made in it. Each check builds a new
    // transport and session, so the memory of the first meeting has to come from here.
    auto notes = std::make_shared<HeadNotes>();
    const auto transport = [&] {
      auto session = std::make_shared<Session>(relay_.url(), std::string(kTeam), SessionKey(signer), 4);
      session->for_store_of("acc_self");
      if (k.source == Source::Shared) session->with_shared_signers(slot);
      auto made = std::make_unique<RelayTransport>(std::move(session), std::string(kVault), 5, at5);
      made->set_notes(notes);
      return made;
    };
    const auto odd = history(k.odd_at);
    serve(odd);
    auto first = transport()->head();
    ASSERT_FALSE(first) << k.what;
    EXPECT_EQ(first.error(), SyncError(k.first)) << k.what;
    const auto seen = notes->unlisted();
    if (k.source == Source::Shared) {
      ASSERT_TRUE(seen) << k.what;
      EXPECT_EQ(seen->head_hash, odd[7].hash()) << k.what;  // the newest head names the wait
    }
    // One millisecond past the meeting, so the list is strictly later without any sleep. With
    // fixed signers there may be no note. Those cases use Then::Nothing, so the branches that read
    // `seen` are not reached.
    const auto later = seen ? seen->seen_at + std::chrono::milliseconds(1) : std::chrono::steady_clock::now();
    switch (k.then) {
      case Then::Nothing: break;
      case Then::EarlierList: notes->note_device_list(seen->seen_at - std::chrono::seconds(1)); break;
      case Then::LaterList: notes->note_device_list(later); break;
      // The list is late enough, but the newest head now has another hash than the noted one, so
      // its wait starts afresh.
      case Then::AnotherHeadLaterList:
        notes->note_device_list(later);
        serve(history(k.odd_at, 1700000001));
        break;
      // Taking a good head clears the note. When the odd head returns it counts as a first
      // meeting, and the list fetched in between does not settle it.
      case Then::AcceptedLaterList: {
        serve(good);
        auto taken = transport()->head();
        ASSERT_TRUE(taken) << k.what << ": " << taken.error().debug();
        EXPECT_FALSE(notes->unlisted()) << k.what;
        notes->note_device_list(later);
        serve(odd);
        break;
      }
    }
    auto second = transport()->head();
    ASSERT_FALSE(second) << k.what;
    EXPECT_EQ(second.error(), SyncError(k.second)) << k.what;
  }
}

TEST_F(Transport, AJoiningDeviceTakesAFirstCopyOnlyWhenTheRelaysWholeChainVerifies) {
  const DeviceKey known = *DeviceKey::generate();
  const DeviceKey stranger = *DeviceKey::generate();
  constexpr std::uint64_t kKnown = 3, kStranger = 5, kNewest = 100;
  // Versions 1..101, the stranger's at `odd_at` (0: none).
  const auto history = [&](std::uint64_t odd_at) {
    std::vector<SignedHead> heads;
    for (std::uint64_t v = 1; v <= kNewest + 1; ++v) {
      const std::string previous = v == 1 ? std::string(relay_crypto::kNoPreviousHead) : heads.back().hash();
      const bool odd = v == odd_at;
      heads.push_back(signed_by(v, previous, odd ? stranger : known, odd ? kStranger : kKnown));
    }
    return heads;
  };
  const auto good = history(0);
  // The stranger signs version 45 only. Since each head names the one before, every hash from 45
  // to 101 differs from the good history, so the owner's accepted hash must be taken from this
  // chain.
  const auto with_stranger = history(45);
  auto slot = std::make_shared<SignerSlot>();
  slot->set(SignerPolicy{{SignerKey(known.public_key().begin(), known.public_key().end())}, {}, {}});
  const auto signer = std::make_shared<KeySigner>();
  const std::pair<std::uint64_t, std::string> newest{kNewest, good[kNewest - 1].hash()};

  // The relay keeps versions from..100 of `heads` and serves them 30 at a time.
  const auto serve = [&](const std::vector<SignedHead>& heads, std::uint64_t from) {
    script_ = Script{};
    script_.newest = heads[kNewest - 1];
    // From 40 this gives versions 40 to 100, 61 entries. Version 101 is in `heads` but never in
    // the chain, as it serves only as the head pushed meanwhile.
    script_.chain.assign(heads.begin() + static_cast<std::ptrdiff_t>(from - 1), heads.begin() + kNewest);
    script_.page = 30;
    // An honest relay says where its heads begin. With a page of 30 the full 100 entries need four
    // views: 30, 30, 30 and 10.
    if (from > 1) script_.kept_from = from;
    script_.signers = json::Json::array({{{"device_id", kKnown}, {"public_key", known.public_key_b64()}},
                                         {{"device_id", kStranger}, {"public_key", stranger.public_key_b64()}}});
  };
  enum class Key { Account, Device };
  const struct Case {
    const char* what;
    std::function<void()> script;
    // The version and hash the owner agreed to take unproven. Both must match the newest head:
    // version 100 with the hash of version 99 is still refused.
    std::optional<std::pair<std::uint64_t, std::string>> without_history;
    std::optional<SyncError> error;  // none: version 100 is taken
    bool verify = true;
    Key key = Key::Account;
  } cases[] = {
      {"the whole history", [&] { serve(good, 1); }, std::nullopt, std::nullopt},
      {"early heads dropped", [&] { serve(good, 40); }, std::nullopt, SyncErrorKind::HistoryUnverified},
      {"early heads dropped, the owner takes the head", [&] { serve(good, 40); }, newest, std::nullopt},
      {"early heads dropped, the owner took another head", [&] { serve(good, 40); },
       std::pair<std::uint64_t, std::string>{kNewest, good[kNewest - 2].hash()}, SyncErrorKind::HistoryUnverified},
      {"early heads dropped, the owner takes the head, a link broken later",
       [&] {
         serve(good, 40);
         // Entry 30 of a chain from 40 is version 70. It names version 51 as its predecessor
         // instead of 69, and the owner's consent covers dropped heads, not a broken link among
         // those served.
         script_.chain[30] = signed_by(70, good[50].hash(), known, kKnown);
       },
       newest, SyncErrorKind::Damaged},
      {"a broken link",
       [&] {
         serve(good, 1);
         // Entry 49 is version 50. It is signed by a known key but names the good version 50 as
         // its predecessor where 49 belongs, so the link fails and not the signature.
         script_.chain[49] = signed_by(50, good[49].hash(), known, kKnown, 1700000001);
       },
       std::nullopt, SyncErrorKind::Damaged},
      {"a chain that starts late without saying so",
       [&] {
         serve(good, 40);
         // The same heads as in the dropped cases, but unannounced. The gap then counts as damage,
         // which no owner is asked to accept.
         script_.kept_from.reset();
       },
       std::nullopt, SyncErrorKind::Damaged},
      {"an early head by a key no list names", [&] { serve(with_stranger, 1); }, std::nullopt,
       SyncErrorKind::ChecksDeviceList},
      {"an early head by a key no list names, the owner takes the head", [&] { serve(with_stranger, 1); },
       std::pair<std::uint64_t, std::string>{kNewest, with_stranger[kNewest - 1].hash()}, std::nullopt},
      {"the head changes during the check",
       [&] {
         serve(good, 1);
         // The first view shows version 100 and the following ones 101. The check needs several
         // views at 30 a page, so it sees the change and reports a busy relay.
         script_.pushed_meanwhile = good[kNewest];
       },
       std::nullopt, SyncErrorKind::RelayBusy},
      {"early heads dropped, a synced vault's transport", [&] { serve(good, 40); }, std::nullopt, std::nullopt, false},
      {"early heads dropped, a team relay's device key", [&] { serve(good, 40); }, std::nullopt, std::nullopt, true,
       Key::Device},
  };
  for (const auto& k : cases) {
    k.script();
    auto session = k.key == Key::Account
                       ? std::make_shared<Session>(relay_.url(), std::string(kTeam), SessionKey(signer), 4)
                       : std::make_shared<Session>(relay_.url(), std::string(kTeam), *DeviceKey::generate(), 4);
    // Only the account key gets the store and the shared signers. The device key session has
    // neither, and there the dropped early heads are no obstacle even with verify left on.
    if (k.key == Key::Account) session->for_store_of("acc_self").with_shared_signers(slot);
    auto notes = std::make_shared<HeadNotes>();
    // A joining device knows no vault id, version or hash, so it has no head of its own for the
    // chain to start from.
    RelayTransport transport(std::move(session), std::nullopt, 0, std::nullopt);
    transport.set_notes(notes);
    transport.set_verify_first_chain(k.verify);
    transport.set_take_without_history(k.without_history);
    auto got = transport.head();
    if (k.error) {
      ASSERT_FALSE(got) << k.what;
      EXPECT_EQ(got.error(), *k.error) << k.what;
      EXPECT_FALSE(transport.anchor().relay) << k.what;
      // Only an unverified history leaves a record in the notes. It names the newest head and its
      // signer, the details an owner's later consent has to match. Other refusals must leave none.
      if (*k.error == SyncError(SyncErrorKind::HistoryUnverified)) {
        const auto refused = notes->history();
        ASSERT_TRUE(refused) << k.what;
        EXPECT_EQ(refused->version, kNewest) << k.what;
        EXPECT_EQ(refused->head_hash, good[kNewest - 1].hash()) << k.what;
        EXPECT_EQ(refused->device_id, kKnown) << k.what;
        EXPECT_EQ(refused->public_key, SignerKey(known.public_key().begin(), known.public_key().end())) << k.what;
      } else {
        EXPECT_FALSE(notes->history()) << k.what;
      }
      continue;
    }
    ASSERT_TRUE(got) << k.what << ": " << got.error().debug();
    ASSERT_EQ(got->kind, RemoteState::Kind::Present) << k.what;
    EXPECT_EQ(got->head.version, kNewest) << k.what;
    EXPECT_EQ(transport.anchor().relay->first, kNewest) << k.what;
  }
}

}  // namespace
}  // namespace tovrel::sync::relay
