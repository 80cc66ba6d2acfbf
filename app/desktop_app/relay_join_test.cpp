// Joining a relay vault from another computer through two real apps and the in-process relay on
// loopback: one Mac turns relay sync on and makes a device link, the other pastes it, both
// show the same six words, the first confirms, and the second downloads the copy and opens
// it as a new vault of its own; a change made on one then reaches the other. The same link
// pasted again after a failed request presents the same device key; links that cannot
// start a join are refused before the relay is asked.
#include <gtest/gtest.h>

#include "app/desktop_app/vault_registry.hpp"
#include "connect/client/client.hpp"
#include "desktop/companion_relay/pairing_channel.hpp"
#include "desktop/sync_worker/relay_work.hpp"
#include "desktop/ui/secret_fields.hpp"
#include "sync/state.hpp"
#include "tests/support/desktop_harness.hpp"
#include "tests/support/desktop_sync.hpp"
#include "tests/support/loopback_relay.hpp"
#include "tests/support/screen_steps.hpp"
#include "tests/support/temp_dir.hpp"
#include "vault/device_records/relay_device.hpp"
#include "vault/testing/items_fixture.hpp"

namespace tovrel::desktop {
namespace {

namespace fs = std::filesystem;
namespace relay_ui = ui::sync::relay;
using relay_ui::Phase;
using testing::listed_deps;

using testing::type_into;

using namespace std::chrono_literals;

// Frames without drawing, for two apps at once, with the sync poll that takes the relay
// tasks' replies, until `done` holds or `limit` passes.
template <class F>
bool polls_until(testing::DesktopHarness& h, F&& done, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    h.frame();
    h.app().poll_sync();
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A typed field's text: its bytes up to the first zero (two apps have no current toolkit).
std::string_view typed(const SecretBytes& field) {
  const auto* bytes = reinterpret_cast<const char*>(field.data());
  return {bytes, static_cast<std::size_t>(std::find(bytes, bytes + field.size(), '\0') - bytes)};
}

std::optional<Phase> phase_of(DesktopApp& app) {
  if (!app.sync.joining.join) return std::nullopt;
  return app.sync.joining.join->phase;
}

class RelayJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.emplace(testing::OnRealPort{}, dir_.path() / "relay");
    ASSERT_FALSE(relay_->error()) << *relay_->error();
    origin_ = relay_->origin();
  }

  // A team code as the relay's operator hands it out.
  SecretText team_code() {
    auto code = relay_->team_code();
    EXPECT_TRUE(code);
    return code ? std::move(*code) : SecretText(std::string_view(""));
  }

  // Mac A's vault "Personal" with relay sync on and its first copy on the relay.
  std::string synced_on_a(testing::DesktopHarness& a, std::string_view typed_name = "Mac A") {
    DesktopApp& app = a.app();
    const std::string id = testing::open_unlocked(a, a.home() / "v.db", "Personal");
    EXPECT_FALSE(app.relay_enable_new(id, origin_, team_code(), typed_name));
    EXPECT_TRUE(polls_until(a, [&] { return app.sync.running.empty(); }));
    auto link = app.vaults.registry->sync_link(id);
    EXPECT_TRUE(link && link->relay) << app.status_text;
    app.relay_sync_now(id);
    EXPECT_TRUE(polls_until(a, [&] { return app.sync.running.empty(); }));
    EXPECT_EQ(app.status_text, "Saved to the relay.");
    return id;
  }

  testing::TempDir dir_;
  std::optional<testing::LoopbackRelay> relay_;
  std::string origin_;
};

TEST_F(RelayJoin, TheOtherMacOpensTheVaultOnceTheFirstConfirmsTheSameWordsAndChangesReachIt) {
  testing::DesktopHarness a(listed_deps());
  const std::string a_id = synced_on_a(a);
  auto a_relay = testing::relay_ready_when_free(a.app(), a_id);
  ASSERT_TRUE(a_relay) << a_relay.error().text();
  auto code = a_relay->create_link(connect::client::configured_origin());
  ASSERT_TRUE(code) << code.error().text();

  testing::DesktopHarness b(listed_deps());
  DesktopApp& app = b.app();
  const auto step = [&] {
    app.relay_join_step();
    return phase_of(app);
  };
  type_into(app.sync.joining.link, "  " + code->link + "\n");
  app.relay_join_request(std::nullopt);
  ASSERT_EQ(phase_of(app), Phase::Requesting) << app.sync.setup_error.value_or("");
  ASSERT_TRUE(polls_until(b, [&] { return step() != Phase::Requesting; })) << app.sync.setup_error.value_or("");
  ASSERT_EQ(phase_of(app), Phase::Waiting) << app.sync.setup_error.value_or("");
  EXPECT_TRUE(typed(app.sync.joining.link).empty()) << "the pasted link is wiped";
  const std::string words = app.sync.joining.join->words;
  EXPECT_EQ(std::ranges::count(words, ' '), 5) << words;
  EXPECT_EQ(app.sync.joining.join->name, "Personal");

  // Mac A lists the request with the words it computes itself, and confirms it.
  auto pending = a_relay->pending_links(&*code);
  ASSERT_TRUE(pending) << pending.error().text();
  ASSERT_EQ(pending->size(), 1u);
  ASSERT_EQ(pending->front().safety, words);
  ASSERT_TRUE(a_relay->confirm_link(pending->front()));

  app.sync.joining.join->next_poll = std::chrono::steady_clock::now();  // rather than wait 5 s
  ASSERT_TRUE(polls_until(b, [&] { return step() == Phase::Downloaded || !phase_of(app); }));
  ASSERT_EQ(phase_of(app), Phase::Downloaded) << app.sync.setup_error.value_or("");
  EXPECT_TRUE(app.sync.joining.focus);

  // A wrong passphrase keeps the download for another try, and leaves no vault behind.
  type_into(app.start_fields.passphrase_input, "not the passphrase");
  app.relay_open_vault();
  ASSERT_TRUE(polls_until(b, [&] { return step() != Phase::Adopting; }));
  ASSERT_EQ(phase_of(app), Phase::Downloaded);
  EXPECT_EQ(app.status_text, "The passphrase does not open this vault. Nothing changed on this computer. Type it again.");
  EXPECT_TRUE(app.vaults.registry->entries().empty());

  type_into(app.start_fields.passphrase_input, testing::kSyncPassphrase);
  app.relay_open_vault();
  EXPECT_TRUE(typed(app.start_fields.passphrase_input).empty());
  ASSERT_TRUE(polls_until(b, [&] { return !step(); }));
  EXPECT_EQ(app.status_text, "\u201cPersonal\u201d is on this computer. Relay sync is on.");
  ASSERT_TRUE(app.vaults.current);
  const std::string b_id = *app.vaults.current;
  EXPECT_TRUE(app.sync_vault_unlocked(b_id));
  const auto link = app.vaults.registry->sync_link(b_id);
  ASSERT_TRUE(link && link->relay);
  EXPECT_EQ(link->relay->team_id, a.app().vaults.registry->sync_link(a_id)->relay->team_id);
  const auto identity_of = [](testing::DesktopHarness& h) {
    auto identity = h.app().session().with_vault([](vault::Vault& v) { return v.sync_identity(); });
    return identity && *identity ? (*identity)->vault_id : std::string();
  };
  EXPECT_EQ(identity_of(b), identity_of(a));

  // A credential saved on Mac A reaches Mac B through the relay.
  auto added = a.app().session().with_vault([](vault::Vault& v) { return v.add(vault::testing::custom_draft("Mail")); });
  ASSERT_TRUE(added);
  a.app().relay_sync_now(a_id);
  ASSERT_TRUE(polls_until(a, [&] { return a.app().sync.running.empty(); }));
  const auto has_mail = [&] { return testing::has_item(app, "Mail"); };
  EXPECT_TRUE(polls_until(b, [&] {
    if (app.sync.running.empty()) app.relay_sync_now(b_id);
    return has_mail();
  }));
}

// A link that hands over a pairing channel: the joining Mac shows the channel's words for
// its own key and name, the words that Mac A computes over the request the relay lists.
TEST_F(RelayJoin, ALinkWithAHandOffShowsTheWordsOfItsChannel) {
  testing::DesktopHarness a(listed_deps());
  const std::string a_id = synced_on_a(a);
  auto a_relay = testing::relay_ready_when_free(a.app(), a_id);
  ASSERT_TRUE(a_relay) << a_relay.error().text();
  auto code = a_relay->create_link(connect::client::configured_origin());
  ASSERT_TRUE(code) << code.error().text();
  auto channel = relay::pairing::PairingChannel::generate(code->link);
  ASSERT_TRUE(channel);

  testing::DesktopHarness b(listed_deps());
  DesktopApp& app = b.app();
  type_into(app.sync.joining.link, channel->link(code->link).view());
  app.relay_join_request(std::nullopt);
  ASSERT_TRUE(polls_until(b, [&] {
    app.relay_join_step();
    return phase_of(app) != Phase::Requesting;
  }));
  ASSERT_EQ(phase_of(app), Phase::Waiting) << app.sync.setup_error.value_or("");
  auto pending = a_relay->pending_links(&*code);
  ASSERT_TRUE(pending && pending->size() == 1u);
  const auto& request = pending->front();
  const auto team = a.app().vaults.registry->sync_link(a_id)->relay->team_id;
  const auto mac_words = channel->mac_safety(team, request.public_key, request.device_name);
  ASSERT_TRUE(mac_words);
  EXPECT_EQ(app.sync.joining.join->words, *mac_words);
  EXPECT_NE(app.sync.joining.join->words, request.safety.value_or(""));
  app.relay_join_cancel();
}

// A relay reached under a certificate pin: the adopted vault's relay link keeps the pin and
// the relay's other ways, the node tunnel's route first, so that its syncs check the same
// certificate. Nothing listens on the relay's port; adopting needs the relay only for the
// receipt, which may fail.
TEST_F(RelayJoin, AVaultAdoptedFromAPinnedRelayKeepsThePinInItsLink) {
  testing::DesktopHarness a(listed_deps());
  (void)testing::open_unlocked(a, a.home() / "v.db", "Personal");
  const fs::path copy = a.home() / "copy.tovrel";
  auto written = a.app().session().with_vault([&](vault::Vault& v) { return v.write_sync_copy(copy, "Mac A"); });
  ASSERT_TRUE(written && *written);
  const std::string team = "t_abcde23456";
  sync::relay_crypto::HeadFields fields{(*written)->identity.vault_id, 1, std::string(64, 'a'), 1,
                                        std::string(sync::relay_crypto::kNoPreviousHead), team, 1, 1'700'000'000};

  auto url = sync::relay_http::RelayUrl::parse("https://127.0.0.1:1");
  ASSERT_TRUE(url);
  url->pin.emplace();
  url->pin->fill(0x5a);
  const std::string route = "wss://hub.example.com/v1/tunnel/dial/node_abcdefgh23";
  auto pinned = std::move(*url).with_alternatives({"relay2.example:8443", route});
  ASSERT_TRUE(pinned);
  testing::DesktopHarness b(listed_deps());
  DesktopApp& app = b.app();
  relay_ui::Adopted adopted;
  adopted.joined = std::make_shared<const sync::relay::JoinedDevice>(
      std::make_shared<sync::relay::Session>(std::move(*pinned), team, *sync::relay_crypto::DeviceKey::generate(), 7),
      "Personal");
  auto file = sync::TempFile::make(b.home() / "download.tovrel");
  ASSERT_TRUE(file);
  fs::copy_file(copy, file->path());
  sync::transport::RemoteHead head;
  head.version = 1;
  head.signed_head = sync::transport::SignedHead{std::string(64, 'b'), fields.text()};
  adopted.download = std::make_shared<sync::relay::RelayDownload>(sync::relay::RelayDownload{std::move(*file), head});
  adopted.state_id = vaults::new_id();
  adopted.name = "Personal";
  adopted.path = b.home() / "personal.db";
  adopted.passphrase = SecretText(testing::kSyncPassphrase);
  auto done = relay_ui::adopt(std::move(adopted), sync::state::folder(b.data_dir()));
  ASSERT_TRUE(done.result) << done.result.error().debug();
  (void)app.relay_adopted(std::move(done));

  const auto entry = app.vaults.registry->find_path(b.home() / "personal.db");
  ASSERT_TRUE(entry) << app.status_text;
  const auto link = app.vaults.registry->sync_link(entry->id);
  ASSERT_TRUE(link && link->relay);
  std::string hex_pin;
  for (int i = 0; i < 32; ++i) hex_pin += "5a";
  EXPECT_EQ(link->relay->pin, hex_pin);
  EXPECT_EQ(link->relay->alt, (std::vector<std::string>{route, "relay2.example:8443"}));
}

// Mac B already holds a copy of Mac A's vault (moved by hand, then given its own
// passphrase). Joining A's relay team with it asks for the relay copy's passphrase, turns
// relay sync of B's own vault on with the joined device, and changes then reach B.
TEST_F(RelayJoin, AVaultAlreadyOnTheOtherMacJoinsTheTeamOnceTheRelayCopysPassphraseIsTyped) {
  testing::DesktopHarness a(listed_deps());
  testing::DesktopHarness b(listed_deps());
  DesktopApp& app = b.app();
  const std::string a_id = testing::open_unlocked(a, a.home() / "v.db", "Personal");
  a.app().lock_vault();
  fs::copy_file(a.home() / "v.db", b.home() / "v.db");
  ASSERT_TRUE(a.app().session().unlock_checked(testing::kSyncPassphrase, false, 0, 2));
  ASSERT_FALSE(a.app().relay_enable_new(a_id, origin_, team_code(), "Mac A"));
  ASSERT_TRUE(polls_until(a, [&] { return a.app().sync.running.empty(); }));
  a.app().relay_sync_now(a_id);
  ASSERT_TRUE(polls_until(a, [&] { return a.app().sync.running.empty(); }));
  ASSERT_EQ(a.app().status_text, "Saved to the relay.");
  ASSERT_TRUE(a.app().session().with_vault([](vault::Vault& v) { EXPECT_TRUE(v.add(vault::testing::custom_draft("Mail"))); }));
  a.app().relay_sync_now(a_id);
  ASSERT_TRUE(polls_until(a, [&] { return a.app().sync.running.empty(); }));

  const std::string b_id = testing::open_unlocked(b, b.home() / "v.db", "Personal");
  ASSERT_TRUE(app.session().with_vault([](vault::Vault& v) {
    EXPECT_TRUE(v.change_passphrase(testing::kSyncPassphrase, "the passphrase of Mac B only"));
  }));

  auto a_relay = testing::relay_ready_when_free(a.app(), a_id);
  ASSERT_TRUE(a_relay) << a_relay.error().text();
  auto code = a_relay->create_link(connect::client::configured_origin());
  ASSERT_TRUE(code) << code.error().text();
  const auto step = [&] {
    app.relay_join_step();
    return phase_of(app);
  };
  // The owner joins from the vault's setup sheet, which asks for the copy's passphrase.
  app.ui_state().sheet = ui::Sheet{ui::sheets::RelaySetup{b_id}};
  type_into(app.sync.joining.link, code->link);
  app.relay_join_request(b_id);
  ASSERT_TRUE(polls_until(b, [&] { return step() != Phase::Requesting; })) << app.sync.setup_error.value_or("");
  ASSERT_EQ(phase_of(app), Phase::Waiting) << app.sync.setup_error.value_or("");
  auto pending = a_relay->pending_links(&*code);
  ASSERT_TRUE(pending && pending->size() == 1u);
  ASSERT_TRUE(a_relay->confirm_link(pending->front()));
  app.sync.joining.join->next_poll = std::chrono::steady_clock::now();

  // The relay copy does not open with B's passphrase: the join waits for it.
  ASSERT_TRUE(polls_until(b, [&] { return step() == Phase::Passphrase || !phase_of(app); }));
  ASSERT_EQ(phase_of(app), Phase::Passphrase) << app.sync.setup_error.value_or("") << " " << app.status_text;
  EXPECT_EQ(relay_ui::join_view(app.sync.joining.join, b_id)->kind, relay_ui::JoinView::Kind::OtherPassphrase);
  EXPECT_FALSE(app.vaults.registry->sync_link(b_id)) << "nothing changed yet";
  EXPECT_FALSE(fs::exists(sync::state::folder(b.data_dir()) / (b_id + ".relay-new.json")));

  app.relay_join_passphrase(SecretText(std::string_view("")));
  EXPECT_EQ(app.sync.setup_error, "Type the passphrase of the relay copy.");
  ASSERT_EQ(phase_of(app), Phase::Passphrase);

  app.relay_join_passphrase(SecretText(testing::kSyncPassphrase));
  ASSERT_EQ(phase_of(app), Phase::Enabling);
  ASSERT_TRUE(polls_until(b, [&] { return !step(); })) << app.status_text;
  EXPECT_EQ(app.status_text, "\u201cPersonal\u201d uses the passphrase of the relay copy now, as your other computers, and "
                             "merged with the copy. It syncs through the Tovrel relay.");
  const auto link = app.vaults.registry->sync_link(b_id);
  ASSERT_TRUE(link && link->relay);
  EXPECT_EQ(link->relay->team_id, a.app().vaults.registry->sync_link(a_id)->relay->team_id);
  const auto has_mail = [&] { return testing::has_item(app, "Mail"); };
  EXPECT_TRUE(has_mail()) << "the relay copy was merged";

  // B's vault took the relay copy's passphrase; a change made on B reaches A.
  app.lock_vault();
  ASSERT_TRUE(app.session().unlock_checked(testing::kSyncPassphrase, false, 0, 2));
  ASSERT_TRUE(app.session().with_vault([](vault::Vault& v) { EXPECT_TRUE(v.add(vault::testing::custom_draft("Bank"))); }));
  (void)app.sync_after_unlock();
  ASSERT_TRUE(polls_until(b, [&] {
    if (app.sync.running.empty()) app.relay_sync_now(b_id);
    return app.status_text == "Saved to the relay." || app.status_text.starts_with("Relay sync:");
  }));
  EXPECT_TRUE(polls_until(a, [&] {
    if (a.app().sync.running.empty()) a.app().relay_sync_now(a_id);
    return testing::has_item(a.app(), "Bank");
  }));
}

// A vault that is another vault than the relay copy's refuses the join and keeps no seat.
TEST_F(RelayJoin, AnotherVaultOnTheOtherMacIsRefusedAndTheJoinedDeviceLeavesTheTeam) {
  testing::DesktopHarness a(listed_deps());
  const std::string a_id = synced_on_a(a);
  auto a_relay = testing::relay_ready_when_free(a.app(), a_id);
  ASSERT_TRUE(a_relay) << a_relay.error().text();
  auto code = a_relay->create_link(connect::client::configured_origin());
  ASSERT_TRUE(code);

  testing::DesktopHarness b(listed_deps());
  DesktopApp& app = b.app();
  const std::string b_id = testing::open_unlocked(b, b.home() / "other.db", "Work");
  type_into(app.sync.joining.link, code->link);
  app.relay_join_request(b_id);
  ASSERT_TRUE(polls_until(b, [&] {
    app.relay_join_step();
    return phase_of(app) != Phase::Requesting;
  }));
  auto pending = a_relay->pending_links(&*code);
  ASSERT_TRUE(pending && pending->size() == 1u);
  ASSERT_TRUE(a_relay->confirm_link(pending->front()));
  app.sync.joining.join->next_poll = std::chrono::steady_clock::now();
  ASSERT_TRUE(polls_until(b, [&] {
    app.relay_join_step();
    return !phase_of(app) && app.sync.running.empty();
  }));
  EXPECT_EQ(app.status_text, "The relay copy holds another vault. Sync stays off.");
  EXPECT_FALSE(app.vaults.registry->sync_link(b_id));
  auto seat = app.session().with_vault([](vault::Vault& v) { return v.relay_device(); });
  ASSERT_TRUE(seat && *seat);
  EXPECT_FALSE(**seat) << "the vault keeps no seat in the team";
  EXPECT_TRUE(polls_until(a, [&] {
    auto listed = a_relay->devices();
    return listed && listed->size() == 1u;
  })) << "the joined device left the team";
}

TEST_F(RelayJoin, TheSameLinkPastedAgainAfterAFailedRequestPresentsTheSameKeyAndAnotherLinkANewOne) {
  testing::DesktopHarness b(listed_deps());
  DesktopApp& app = b.app();
  relay_->stop();  // every request fails: the relay is gone
  relay_.reset();
  const auto request = [&](const std::string& code) {
    type_into(app.sync.joining.link, code);
    app.sync.relay_address = origin_;
    app.relay_join_request(std::nullopt);
    EXPECT_TRUE(polls_until(b, [&] {
      app.relay_join_step();
      return !phase_of(app);
    }));
    EXPECT_TRUE(app.sync.setup_error) << "the failed request says why";
    EXPECT_TRUE(app.sync.joining.remembered_key) << "a failed request keeps the key";
    return app.sync.joining.remembered_key ? std::string(app.sync.joining.remembered_key->second.view()) : "";
  };
  const std::string first = "tovrel_lnk_t_abcdefghij_" + std::string(64, 'a');
  const std::string second = "tovrel_lnk_t_abcdefghij_" + std::string(64, 'b');
  const std::string key = request(first);
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(request(first), key);
  EXPECT_NE(request(second), key);
}

TEST_F(RelayJoin, ALinkThatCannotStartAJoinIsRefusedBeforeTheRelayIsAsked) {
  testing::DesktopHarness b(listed_deps());
  DesktopApp& app = b.app();
  const std::string code = "tovrel_lnk_t_abcdefghij_" + std::string(64, 'a');
  struct Case {
    std::string link;
    std::string relay;
    std::optional<std::string> error;  // none: the sentence of the parse's own error
  };
  const std::vector<Case> cases{
      {" \t ", "", "Paste the link from the other computer."},
      {"tovrel_lnk_t_abc_" + std::string(64, 'a'), origin_, std::nullopt},  // no team id in the code
      {code, "relay.example.org", std::nullopt},                            // a bare code, no relay address
  };
  for (const auto& c : cases) {
    type_into(app.sync.joining.link, c.link);
    app.sync.relay_address = c.relay;
    app.relay_join_request(std::nullopt);
    ASSERT_TRUE(app.sync.setup_error) << c.link;
    if (c.error) {
      EXPECT_EQ(*app.sync.setup_error, *c.error) << c.link;
    }
    EXPECT_FALSE(app.sync.joining.join) << c.link << ": no join starts";
    EXPECT_TRUE(app.sync.running.empty()) << c.link;
  }
}

// The titles of the open vault's items that `query` finds, archived ones too.
std::vector<std::string> titles(DesktopApp& app, std::string_view query) {
  auto found = app.session().with_vault([&](vault::Vault& v) { return v.search(query); });
  std::vector<std::string> out;
  if (found && *found) {
    for (const auto& item : **found) out.push_back(item.title);
  }
  return out;
}

// Changes the host of the open vault's item `title` to `host`.
void edit_host(DesktopApp& app, std::string_view title, std::string_view host) {
  auto edited = app.session().with_vault([&](vault::Vault& v) -> bool {
    auto hits = v.search(title);
    if (!hits || hits->empty()) return false;
    auto draft = vault::testing::custom_draft(std::string(title));
    draft.fields[0] = vault::testing::field("host", host, false);
    return v.update(hits->front().id, static_cast<std::uint64_t>(hits->front().revision), std::move(draft)).has_value();
  });
  EXPECT_TRUE(edited && *edited) << title;
}

// Each Mac's sync copies carry the name typed for it when it joined the relay team, so the
// conflict copy that a merge keeps names the Mac whose change it holds by that name.
TEST_F(RelayJoin, AConflictCopyNamesTheMacByTheNameTypedForItOnTheRelay) {
  testing::DesktopHarness a(listed_deps());
  const std::string a_id = synced_on_a(a, "Ada's laptop");
  ASSERT_TRUE(a.app().session().with_vault([](vault::Vault& v) { return v.add(vault::testing::custom_draft("Mail")); }));
  a.app().relay_sync_now(a_id);
  ASSERT_TRUE(polls_until(a, [&] { return a.app().sync.running.empty(); }));
  auto a_relay = testing::relay_ready_when_free(a.app(), a_id);
  ASSERT_TRUE(a_relay) << a_relay.error().text();
  auto code = a_relay->create_link(connect::client::configured_origin());
  ASSERT_TRUE(code) << code.error().text();

  testing::DesktopHarness b(listed_deps());
  DesktopApp& app = b.app();
  const auto step = [&] {
    app.relay_join_step();
    return phase_of(app);
  };
  type_into(app.sync.joining.link, code->link);
  app.sync.device_name = "Bob's desk";
  app.relay_join_request(std::nullopt);
  ASSERT_TRUE(polls_until(b, [&] { return step() != Phase::Requesting; })) << app.sync.setup_error.value_or("");
  auto pending = a_relay->pending_links(&*code);
  ASSERT_TRUE(pending && pending->size() == 1u);
  ASSERT_TRUE(a_relay->confirm_link(pending->front()));
  app.sync.joining.join->next_poll = std::chrono::steady_clock::now();
  ASSERT_TRUE(polls_until(b, [&] { return step() == Phase::Downloaded || !phase_of(app); }));
  type_into(app.start_fields.passphrase_input, testing::kSyncPassphrase);
  app.relay_open_vault();
  ASSERT_TRUE(polls_until(b, [&] { return !step(); }));
  ASSERT_TRUE(app.vaults.current) << app.status_text;
  const std::string b_id = *app.vaults.current;
  ASSERT_TRUE(testing::has_item(app, "Mail"));

  // Both computers change the same credential before either syncs; each then takes the other's.
  edit_host(a.app(), "Mail", "a.example");
  edit_host(app, "Mail", "b.example");
  const auto sync = [&](testing::DesktopHarness& h, const std::string& id) {
    h.app().relay_sync_now(id);
    EXPECT_TRUE(polls_until(h, [&] { return h.app().sync.running.empty(); })) << h.app().status_text;
  };
  sync(a, a_id);
  sync(b, b_id);
  sync(a, a_id);
  for (DesktopApp* on : {&a.app(), &app}) {
    const auto copies = titles(*on, "conflict copy");
    ASSERT_EQ(copies.size(), 1u) << on->status_text;
    EXPECT_TRUE(copies[0] == "Mail (conflict copy, Ada's laptop)" || copies[0] == "Mail (conflict copy, Bob's desk)")
        << copies[0];
  }
}

}  // namespace
}  // namespace tovrel::desktop
