/*
 * Drives account creation, opening, sign-in and the account view over loopback HTTP, with
 * temporary folders and an in-memory key service standing for one computer. Creation is tested
 * against a real relay in the same process, so that file, key and service must agree after a
 * restart. The view and sign-in rules are tested against a small server whose answer is built from
 * the fixture's fields at each request, so a test sets those fields first and then calls the
 * handle. Handles in the scripted tests are built from the fixture's state instead of being read
 * from disk. The remaining tests check plain value rules and that account tasks leave the account
 * file's bytes alone.
 */
#include "connect/account_client/account.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json.hpp"
#include "connect/account_client/creation.hpp"
#include "connect/account_client/join.hpp"
#include "connect/account_client/recovery.hpp"
#include "connect/account_client/testing/seams.hpp"
#include "connect/key_file.hpp"
#include "relay/serving/relay.hpp"
#include "tests/support/fake_secret_service.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::connect::account {
namespace {

namespace fs = std::filesystem;
namespace relay = tovrel_relay::server;

// A loopback port nothing listens on now: the relay's public origin must name the port it
// serves, so the port is chosen before it starts.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialization leaves the port at 0, which makes bind pick a free port; getsockname then
  // reads back which one it was. The socket is closed before returning so that the relay can bind
  // the port itself.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  // The kernel reports the port in network byte order, while the origin text and the listen
  // address need it in host order.
  return ntohs(address.sin_port);
}

// The account service in-process on loopback, and one Mac's data folder and key store.
class HostedAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port comes first, then the origin built from it, because relay_config() reads both.
    // init_empty runs on the same configuration before start does.
    port = free_port();
    origin = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(relay::Relay::init_empty(relay_config()));
    auto started = relay::Relay::start(relay_config(), {});
    ASSERT_TRUE(started) << started.error().message;
    server.emplace(std::move(*started));
  }

  // Built afresh from the fixture's fields on each call. A second start in the same test therefore
  // gets the same data folder, port and public origin, and a pending creation written before the
  // restart still matches the service.
  tovrel_relay::config::RelayConfig relay_config() const {
    tovrel_relay::config::RelayConfig config;
    config.data_dir = relay_dir.path();
    config.backups_dir = relay_dir / "backups";
    config.public_url = origin;
    config.master_key = SecretText(std::string_view("the relay's master key, long enough"));
    config.listen = io::SocketAddr::loopback_v4(port);
    config.connect.account_routes = true;
    config.accounts_per_day = 20;
    config.accounts_max = 100;
    return config;
  }

  // Opens the key again from the store instead of keeping a signer around. The result is
  // dereferenced unchecked, so call it only once a creation has put a key in the store.
  std::string keychain_key_text() { return (*device_key::AccountSigner::open(store))->get()->key_text(); }

  // create takes its client by value and may move it into the handle, so each call builds a new
  // one.
  client::ConnectClient client() const { return client::ConnectClient(*sync::relay_http::RelayUrl::parse(origin)); }

  testing::TempDir relay_dir;
  testing::TempDir home;
  std::uint16_t port = 0;
  // Declared after relay_dir, so that it is destroyed first and the relay is gone before its data
  // folder is deleted. It is optional because a test can stop the relay with reset() and start
  // another in its place.
  std::optional<relay::RunningRelay> server;
  std::string origin;
  fs::path account_file = home / ".local/share/tovrel/connect/account.json";
  testing::FakeSecretService keychain;
  // The empty deleter lets the store share a service that the fixture owns as a plain member.
  // keychain has to stay declared above store, so that it outlives this pointer.
  key_file::SecretServiceKeyStore store{std::shared_ptr<platform::SecretService>(&keychain, [](auto*) {})};
};

TEST_F(HostedAccountTest, AnAccountIsMadeReopenedAndSignsInWithItsKey) {
  // The spaces around the name are deliberate: the stored name below is expected without them.
  auto made = ConnectAccount::create(client(), store, account_file, "  Ada's family ", "Work Mac");
  ASSERT_TRUE(made) << made.error();
  auto& [account, code] = *made;
  // The words handed to the user must parse again, since they are what gets typed in at a
  // recovery.
  EXPECT_EQ(words::RecoveryCode::parse(code.words().view()).has_value(), true);
  EXPECT_EQ(account.state().name, "Ada's family");
  EXPECT_TRUE(account.state().recovery_unseen);
  // The request file is deleted once the account file is saved; one left behind would count as an
  // unfinished creation.
  EXPECT_FALSE(fs::exists(account_file.parent_path() / kPendingAccountFile));
  struct stat st{};
  ASSERT_EQ(::stat(account_file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second creation on this computer stops before any key or network use.
  EXPECT_EQ(ConnectAccount::create(client(), store, account_file, "Other", "Mac").error(),
            ConnectError(ConnectErrorKind::AlreadyMember));

  auto opened = ConnectAccount::open(store, account_file);
  // open has three outcomes: an error, success with no account, and success with a handle. Both
  // levels are tested before the handle is used, and the message tells the first two apart.
  ASSERT_TRUE(opened && *opened) << (opened ? "none" : opened.error().text());
  EXPECT_EQ((*opened)->state(), account.state());
  ASSERT_TRUE((*opened)->sign_in());
  ASSERT_TRUE((*opened)->token());
  // The token has to name the account it was issued for, not just have the right length.
  EXPECT_TRUE(valid_token((*opened)->token()->token.view(), account.state().account_id));

  // A handle signed out signs in no more.
  (*opened)->sign_out();
  EXPECT_EQ((*opened)->sign_in().error(), ConnectError(ConnectErrorKind::SignedOut));
}

TEST_F(HostedAccountTest, ACreationCutOffIsSentAgainAfterARestartAndSaysTheCodeWasNotShown) {
  server.reset();  // the service cannot be reached
  // send waits 250 ms, 1 s, 2 s and 4 s between its five tries, so an unreachable service would
  // otherwise cost this test 7.25 seconds.
  const auto no_wait = std::make_shared<const std::function<void(std::chrono::milliseconds)>>([](auto) {});
  // Unreachable is one of the errors that keep the request, so both the file and the code in
  // memory outlast this failure.
  EXPECT_EQ(ConnectAccount::create(client(), store, account_file, "Ada", "Work Mac", no_wait).error(),
            ConnectError(ConnectErrorKind::Unreachable));
  const fs::path pending = account_file.parent_path() / kPendingAccountFile;
  ASSERT_TRUE(fs::exists(pending));
  // Must be given the origin and key the request was written with: load deletes a request that
  // does not match, and the second creation would then make a new one.
  auto request = PendingCreation::load(account_file, origin, keychain_key_text());
  ASSERT_TRUE(request);
  // A restart: the code held in memory is gone.
  ASSERT_TRUE(take_pending_code(account_file, request->account_id));

  auto started = relay::Relay::start(relay_config(), {});
  ASSERT_TRUE(started) << started.error().message;
  server.emplace(std::move(*started));
  // The service makes the account and the account file is saved before the missing code is
  // noticed. The error therefore reports a lost code, not a failed creation, and the open below
  // finds a working account.
  EXPECT_EQ(ConnectAccount::create(client(), store, account_file, "Ada", "Work Mac", no_wait).error(),
            ConnectError(ConnectErrorKind::RecoveryCodeNotShown));
  EXPECT_FALSE(fs::exists(pending));
  auto opened = ConnectAccount::open(store, account_file);
  ASSERT_TRUE(opened && *opened);
  EXPECT_EQ((*opened)->state().account_id, request->account_id);  // the same request was sent
  EXPECT_TRUE((*opened)->sign_in());
}

TEST_F(HostedAccountTest, AKeyThatIsNotTheOneTheFileNamesIsGone) {
  auto made = ConnectAccount::create(client(), store, account_file, "Ada", "Work Mac");
  ASSERT_TRUE(made) << made.error();
  // Forgetting the key and creating another leaves a store that does hold a key, only not the one
  // whose public text is in the account file. open has to compare the two instead of accepting
  // whatever key it finds.
  ASSERT_EQ(device_key::AccountSigner::forget(store), true);
  ASSERT_TRUE(device_key::AccountSigner::open_or_create(store));
  EXPECT_EQ(ConnectAccount::open(store, account_file).error(), ConnectError(ConnectErrorKind::KeyGone));
}

// The error of a result, none on success.
template <class T>
std::optional<ConnectError> error_of(const ConnectResult<T>& result) {
  // Drops the value type, so that tasks with different results fit the one return type of the case
  // table.
  if (result) return std::nullopt;
  return result.error();
}

// The tasks that make, join, recover or forget an account run beside the session's file
// queries and hold no files lock: each reads a file it could repair and leaves it as it is,
// so that a repair is written only by the session's load.
TEST(AccountTasks, LeaveAFileTheyCouldRepairAsItIs) {
  testing::TempDir home;
  const fs::path file = home / ".local/share/tovrel/connect/account.json";
  testing::FakeSecretService keychain;
  key_file::SecretServiceKeyStore store{std::shared_ptr<platform::SecretService>(&keychain, [](auto*) {})};
  auto signer = device_key::AccountSigner::open_or_create(store);
  ASSERT_TRUE(signer);
  const std::string origin = "http://127.0.0.1:9";  // nothing listens: no task gets that far
  AccountState state = AccountState::for_root(origin, "acc_abcdefgh27", "dev_abcdefgh27", "Work Mac",
                                              (*signer)->key_text(), 1'700'000'000);
  // The store's lists start empty; the entry only has to exist so that the edit below has an
  // "ended" array to append to.
  state.stores.push_back({"t_abcdefgh27", "self", {}, {}});
  // The state is turned into JSON text and parsed again, so that the damage can be added to the
  // document after the typed state has been written out.
  auto document = json::parse_strict(json::fields::to_text<std::string, false, true>(state));
  ASSERT_TRUE(document);
  (*document)["stores"][0]["ended"].push_back("not an account");
  ASSERT_TRUE(write_private(file, document->dump(2)));
  // Compares raw bytes, not parsed values, so that a rewrite with the same meaning but other
  // spacing or key order would be noticed too.
  const auto bytes = [&] {
    std::ifstream in(file, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  };
  const std::string before = bytes();
  const client::ConnectClient client(*sync::relay_http::RelayUrl::parse(origin));
  namespace auth = broker::approvals::owner_auth;
  const auth::Epoch vault{7};
  // Issues a proof for exactly the action a task will check, bound to the same epoch that is
  // passed to the task as its session. The owner gate then lets the call through, and the case
  // reaches the account file.
  const auto proof = [&](const auth::OwnerAction& action) {
    return auth::OwnerProof::issue(action, auth::CheckMethod::Passphrase, vault);
  };
  const ConnectError member(ConnectErrorKind::AlreadyMember);

  // The cases run in order on one shared file, and its bytes are compared after each, so the first
  // task that rewrites it is the one named in the failure.
  struct Case {
    const char* what;
    std::function<std::optional<ConnectError>()> run;
    std::optional<ConnectError> expected;  // none: nothing to do
  } cases[] = {
      {"create", [&] { return error_of(ConnectAccount::create(client, store, file, "Ada", "Work Mac")); }, member},
      {"join", [&] { return error_of(JoinRequest::start_on(client, store, file, "x", "Work Mac", "mac")); }, member},
      {"resume a join",
       [&] {
         auto resumed = JoinRequest::resume(store, file);
         // This check alone would also pass on an error. Together with the expected empty error it
         // pins the outcome to success with no join to resume.
         EXPECT_FALSE(resumed && *resumed);
         return error_of(resumed);
       },
       std::nullopt},
      {"recover",
       [&] {
         return error_of(recover(client, store, file, "acc_abcdefgh27", "", "Work Mac",
                                 proof(auth::act::RecoverAccount{"acc_abcdefgh27"}), vault));
       },
       member},
      {"resume a recovery",
       [&] {
         // Puts an object with no fields where a pending recovery is kept. The task is expected to
         // succeed with nothing to resume, and still not touch the account file.
         EXPECT_TRUE(write_private(file.parent_path() / "pending-recovery.json", "{}"));
         auto resumed = resume_recovery(store, file);
         EXPECT_FALSE(resumed && *resumed);
         return error_of(resumed);
       },
       std::nullopt},
      {"forget an old file",
       [&] { return error_of(forget_old_account_file(store, file, proof(auth::act::ForgetAccount{}), vault)); },
       ConnectError(ConnectErrorKind::InvalidValue)},
  };
  for (const auto& c : cases) {
    // The order matters: the task runs inside this line, and the comparison of the bytes below
    // sees what it left.
    EXPECT_EQ(c.run(), c.expected) << c.what;
    EXPECT_EQ(bytes(), before) << c.what;
  }
}

TEST(SignInRules, TokensAndNamesHaveTheirForms) {
  const std::string account = "acc_abcdefgh27";
  // The accepted form is the fixed prefix, the account id, an underscore and 64 characters.
  const std::string token = "tovrel_act_" + account + "_" + std::string(64, 'a');
  EXPECT_TRUE(valid_token(token, account));
  // Each bad token breaks one thing: the first letter is missing, the id is another account's by
  // one digit, the last of the 64 characters is upper case, or there is one character too many.
  for (const std::string& bad : {token.substr(1), "tovrel_act_acc_abcdefgh26_" + std::string(64, 'a'),
                                 "tovrel_act_" + account + "_" + std::string(63, 'a') + "A", token + "a"})
    EXPECT_FALSE(valid_token(bad, account)) << bad;
  // Only the outer spaces go; the inner space, the apostrophe and the letter outside ASCII stay.
  EXPECT_EQ(clean_name("  Zoë's Mac "), "Zoë's Mac");
  // Refused are a name with nothing in it, a lone dash, 65 characters, and a tab inside the name.
  for (const std::string& bad : {std::string(""), std::string("-"), std::string(65, 'x'), std::string("a\tb")})
    EXPECT_EQ(clean_name(bad).error(), ConnectError(ConnectErrorKind::InvalidValue)) << bad;
}

}  // namespace
}  // namespace tovrel::connect::account

namespace tovrel::connect::account {
namespace {

using tovrel_relay::api::ListOp;

// An account service that answers the account view with a list the test writes.
class ScriptedViewTest : public ::testing::Test {
 protected:
  // The steps depend on each other: the origin needs the service's port, the state needs the
  // signer's key, and the root entry is signed over the origin. The state is also saved, and is at
  // first the only record of the account on disk.
  void SetUp() override {
    origin = "http://127.0.0.1:" + std::to_string(service.port());
    signer = *device_key::AccountSigner::open_or_create(store);
    state = AccountState::for_root(origin, std::string(kAccount), "dev_aaaaaaaaaa", "Work Mac", signer->key_text(), 1);
    ASSERT_TRUE(state.save(account_file));
    // entry() runs before the push, while the list is still empty, so the root gets version 1 and
    // no previous hash.
    entries.push_back(entry(ListOp::root, signer->key_text(), std::nullopt, "Work Mac"));
    devices = json::Json::array({device("dev_aaaaaaaaaa", "Work Mac", signer->key_text())});
  }

  // Starts from the fixture's state, so a test can move that state forward and build a second
  // handle from it. The token is set by hand with a full lifetime on the real clock: a sign-in
  // would fail here, because the server answers any request with the account view.
  ConnectAccount handle() {
    auto account = ConnectAccount::build(client::ConnectClient(*sync::relay_http::RelayUrl::parse(origin)), state,
                                         account_file, signer);
    account.set_token({SecretText("tovrel_act_" + std::string(kAccount) + "_" + std::string(64, 'a')),
                       (*system_clock())() + kTokenLifetime});
    return account;
  }

  // Signs the next entry of the chain and remembers its hash in head. The first call gives version
  // 1 with no predecessor; the second gives version 2 with the hash of version 1. The version
  // comes from entries.size(), so push each entry before making the next, or versions and hashes
  // no longer fit together.
  trust::ListEntry entry(ListOp op, std::string key, std::optional<std::string> link, std::optional<std::string> name) {
    // The operation's number is the index of its word, so the word table must keep the order of
    // the enumeration.
    const std::string_view word = tovrel_relay::api::kListOpWords[static_cast<std::size_t>(op)];
    // A view into head, valid only until head is assigned below; the signature is made before
    // that.
    const std::optional<std::string_view> previous = head.empty() ? std::nullopt : std::optional<std::string_view>(head);
    // key, link and name are signed here and moved into the entry afterwards; the other order
    // would sign emptied strings.
    auto made = signer->sign_list_entry(origin, kAccount, {entries.size() + 1, previous}, word, key, link, name);
    trust::ListEntry e;
    e.version = entries.size() + 1;
    e.op = op;
    e.key = std::move(key);
    e.link_hash = std::move(link);
    e.name = std::move(name);
    // This computer signs the root and the added devices alike, so that one key accounts for the
    // whole chain.
    e.by = signer->key_text();
    e.signature = tovrel_relay::device::encode_b64(made->signature);
    head = made->entry_hash;
    return e;
  }

  static json::Json device(std::string id, std::string name, std::string key) {
    return {{"device_id", id}, {"name", name}, {"platform", "mac"}, {"public_key", key}, {"created_at", 1}};
  }

  // Reads entries and devices at each request, so an edit made after the handle was built still
  // reaches the next view. Content-Length counts the bytes of the finished body, which is why the
  // body is dumped first.
  void answer(testing::Exchange& e) {
    json::Json list = json::Json::array();
    for (const auto& entry : entries) list.push_back(json::fields::to_document(entry));
    const json::Json view{{"account_id", kAccount}, {"name", "Ada"},        {"created_at", 1},
                          {"devices", devices},     {"device_list", list}};
    const std::string body = json::Json{{"ok", true}, {"result", view}}.dump();
    e.answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
  }

  static constexpr std::string_view kAccount = "acc_abcdefgh27";
  testing::LoopbackServer service{[this](testing::Exchange& e) { answer(e); }};
  testing::TempDir home;
  fs::path account_file = home / "connect/account.json";
  testing::FakeSecretService keychain;
  key_file::SecretServiceKeyStore store{std::shared_ptr<platform::SecretService>(&keychain, [](auto*) {})};
  std::string origin;
  std::shared_ptr<const device_key::AccountSigner> signer;
  AccountState state;
  std::vector<trust::ListEntry> entries;
  std::string head;
  json::Json devices;
};

TEST_F(ScriptedViewTest, AVerifiedListMarksItsDevicesAndAdvancesTheState) {
  // Only the public half is needed: the phone's entry is signed by this computer, not by the
  // phone.
  const auto phone = tovrel_relay::device::DeviceKey::generate()->public_key_b64();
  entries.push_back(entry(ListOp::add, phone, std::string(43, 'A'), "Phone"));
  // The device calls itself "phone" while the signed list says "Phone", which lets the test see
  // that listed_name comes from the list.
  devices.push_back(device("dev_bbbbbbbbbb", "phone", phone));
  // A device that claims this computer's key under another id is not believed.
  devices.push_back(device("dev_cccccccccc", "copy", signer->key_text()));
  auto account = handle();
  auto view = account.view();
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(view->verified);
  // A device that the list does not vouch for stays in the view, marked unverified, so that the
  // user can see it.
  ASSERT_EQ(view->devices.size(), 3u);
  EXPECT_TRUE(view->devices[0].verified);
  EXPECT_TRUE(view->devices[1].verified);
  EXPECT_EQ(view->devices[1].listed_name, "Phone");
  EXPECT_FALSE(view->devices[2].verified);
  // The root is version 1 and the added phone version 2; the state takes both the version and the
  // hash of the last entry.
  EXPECT_EQ(account.state().list_version, 2u);
  EXPECT_EQ(account.state().list_head, head);
  EXPECT_EQ(account.state().known, (std::vector<std::string>{signer->key_text(), phone}));
  // SetUp gives the state no name, so this one can only come from the service's answer.
  EXPECT_EQ(account.state().name, "Ada");
  // The new state must be on disk as well as in the handle, or a restart would forget which
  // version was last seen.
  auto saved = AccountState::load(account_file, AccountState::Repair::in_memory);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(**saved, account.state());
}

TEST_F(ScriptedViewTest, ARewrittenOrRolledBackListIsNotBelievedAndChangesNothing) {
  entries.push_back(entry(ListOp::add, tovrel_relay::device::DeviceKey::generate()->public_key_b64(),
                          std::string(43, 'A'), "Phone"));
  {
    auto account = handle();
    auto first = account.view();
    ASSERT_TRUE(first && first->verified);
    // Copied from the handle after an honest view, so that the handles built below judge the
    // edited lists against version 2.
    state = account.state();  // this computer has seen version 2
    ASSERT_EQ(state.list_version, 2u);
  }
  const auto seen = state;
  // The renamed root carries a name other than the one handed to the signer. The shortened list is
  // still a proper chain of one entry, so it can only be caught by comparing its version 1 with
  // the version 2 already seen.
  struct Case {
    const char* what;
    std::function<void(std::vector<trust::ListEntry>&)> edit;
  } cases[] = {
      {"a renamed root", [](auto& e) { e[0].name = "Evil Mac"; }},
      {"a list taken back to its root", [](auto& e) { e.pop_back(); }},
  };
  const auto honest = entries;
  for (const auto& c : cases) {
    // Each case starts from the honest list again, so that its own edit is the only one in it.
    entries = honest;
    c.edit(entries);
    auto account = handle();
    auto view = account.view();
    // A list that is not believed is no error: the call succeeds and the answer is marked
    // unverified.
    ASSERT_TRUE(view) << c.what << ": " << view.error();
    EXPECT_FALSE(view->verified) << c.what;
    // Even this computer's own device loses its mark, because no part of a list that fails is
    // used.
    EXPECT_FALSE(view->devices[0].verified) << c.what;
    EXPECT_FALSE(view->devices[0].listed_name) << c.what;
    EXPECT_FALSE(account.verified()) << c.what;
    // Moving the version or hash here would let one bad answer replace what this computer already
    // knows.
    EXPECT_EQ(account.state().list_version, seen.list_version) << c.what;
    EXPECT_EQ(account.state().list_head, seen.list_head) << c.what;
  }
}

}  // namespace
}  // namespace tovrel::connect::account

namespace tovrel::connect::account {
namespace {

// An account service that answers the sign-in as the test scripts it, on a clock the test
// sets; the handle's waits are recorded instead of slept.
class ScriptedSignInTest : public ::testing::Test {
 protected:
  // Leaves challenge_origin empty and token_expires at 0, so a test fills in what its sign-in
  // needs before calling the handle.
  void SetUp() override {
    origin = "http://127.0.0.1:" + std::to_string(service.port());
    signer = *device_key::AccountSigner::open_or_create(store);
    state = AccountState::for_root(origin, "acc_abcdefgh27", "dev_aaaaaaaaaa", "Work Mac", signer->key_text(), 1);
  }

  // The clock reads now through the fixture at each call, and a wait only appends to waits. Expiry
  // times and the series of retries can thus be compared exactly, with no time spent.
  ConnectAccount handle() {
    auto account = ConnectAccount::build(client::ConnectClient(*sync::relay_http::RelayUrl::parse(origin)), state,
                                         home / "account.json", signer);
    seams::AccountSeams::set_clock(account, std::make_shared<const std::function<std::uint64_t()>>([this] { return now; }));
    seams::AccountSeams::set_sleep(account, std::make_shared<const std::function<void(std::chrono::milliseconds)>>(
        [this](std::chrono::milliseconds wait) { waits.push_back(wait); }));
    return account;
  }

  static std::string reply(int status, const json::Json& body) {
    const std::string text = body.dump();
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Refused") +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  }

  // Takes a request that is not a challenge for the token step. Challenges succeed whatever
  // token_status says, so the counter gives the number of sign-in attempts, including those
  // refused at the second step.
  void answer(testing::Exchange& e) {
    if (e.request.starts_with("POST /v1/account/challenge")) {
      ++challenges;
      e.answer = reply(200, {{"ok", true},
                             {"result", {{"nonce", std::string(43, 'A')}, {"origin", challenge_origin}, {"expires_at", now + 60}}}});
    } else if (token_status != 200) {
      e.answer = reply(token_status, {{"ok", false}, {"error", {{"code", token_code}, {"message", "no"}}}});
    } else {
      e.answer = reply(200, {{"ok", true},
                             {"result",
                              {{"token", "tovrel_act_acc_abcdefgh27_" + std::string(64, 'a')},
                               {"expires_at", token_expires},
                               {"account_id", "acc_abcdefgh27"},
                               {"device_id", "dev_aaaaaaaaaa"}}}});
    }
  }

  testing::LoopbackServer service{[this](testing::Exchange& e) { answer(e); }};
  testing::TempDir home;
  testing::FakeSecretService keychain;
  key_file::SecretServiceKeyStore store{std::shared_ptr<platform::SecretService>(&keychain, [](auto*) {})};
  std::string origin;
  std::string challenge_origin;
  std::shared_ptr<const device_key::AccountSigner> signer;
  AccountState state;
  std::uint64_t now = 1'000'000;
  std::uint64_t token_expires = 0;
  int token_status = 200;
  std::string token_code;
  int challenges = 0;
  std::vector<std::chrono::milliseconds> waits;
};

TEST_F(ScriptedSignInTest, AChallengeCountsOnlyForThisOriginAndATokenAtMostFifteenMinutes) {
  // kept is in seconds from the fixed clock at 1'000'000. An expiry of 1'000'120 keeps its 120
  // seconds, while one two hours ahead is cut to 900. One already past, 999'000, also gives 900
  // instead of a dead token. Slashes at the end of the origin are tolerated; a path is not.
  struct Case {
    std::string challenge_suffix;
    std::uint64_t expires_at;
    std::optional<std::uint64_t> kept;  // none: WrongOrigin
  } cases[] = {
      {"", 1'000'120, 120},       {"/", 1'000'000 + 7200, 900}, {"//", 999'000, 900},
      {"/v1", 1'000'120, std::nullopt},
  };
  for (const auto& c : cases) {
    challenge_origin = origin + c.challenge_suffix;
    token_expires = c.expires_at;
    // A new handle for each case, so that no token from the case before is still held.
    auto account = handle();
    auto signed_in = account.sign_in();
    if (!c.kept) {
      EXPECT_EQ(signed_in.error(), ConnectError(ConnectErrorKind::WrongOrigin)) << c.challenge_suffix;
      continue;
    }
    ASSERT_TRUE(signed_in) << c.challenge_suffix << ": " << signed_in.error();
    EXPECT_EQ(account.token()->expires, now + *c.kept) << c.challenge_suffix;
  }
}

TEST_F(ScriptedSignInTest, ABusyServiceIsAskedThreeTimesWithWaitsOfOneAndThreeSeconds) {
  challenge_origin = origin;
  token_status = 503;
  token_code = "busy";
  auto account = handle();
  // The retries do not change the outcome: once the last try is refused, the caller gets that
  // refusal.
  EXPECT_EQ(account.sign_in().error(), ConnectError(ConnectErrorKind::SignInRefused));
  // Two waits for three tries: 1 second before the second, 3 seconds before the third, and none
  // after the last.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(3)}));
  // Each try begins with a challenge of its own; the one from a refused try is not used again.
  EXPECT_EQ(challenges, 3);
}

TEST_F(ScriptedSignInTest, ARemovedDeviceSignsOutAndNeverAsksAgain) {
  challenge_origin = origin;
  token_status = 403;
  token_code = "device_removed";
  auto account = handle();
  EXPECT_EQ(account.sign_in().error(), ConnectError(ConnectErrorKind::DeviceRemoved));
  EXPECT_TRUE(account.removed());
  // The handle drops its signer on this refusal, so it can no longer sign anything for the
  // account.
  EXPECT_FALSE(account.signer());
  // The second call gives the same error from what the handle remembers; the count below stays at
  // 1, which shows that no request went out.
  EXPECT_EQ(account.sign_in().error(), ConnectError(ConnectErrorKind::DeviceRemoved));
  EXPECT_EQ(challenges, 1);
}

TEST_F(ScriptedSignInTest, ATokenWithinSixtySecondsOfItsEndIsRenewedFirst) {
  challenge_origin = origin;
  token_expires = now + kTokenLifetime;
  // The work itself ignores the token, since only the sign-in before it is of interest.
  const auto call = [](const SecretText&) -> ConnectResult<int> { return 1; };
  // The boundary from both sides: with exactly 60 seconds left the handle signs in first, with 61
  // it uses the token it has.
  for (const auto& [left, signs_in] : {std::pair{std::uint64_t{60}, true}, std::pair{std::uint64_t{61}, false}}) {
    auto account = handle();
    account.set_token({SecretText("tovrel_act_acc_abcdefgh27_" + std::string(64, 'b')), now + left});
    // The counter belongs to the fixture and would otherwise carry the first round's challenge
    // into the second.
    challenges = 0;
    ASSERT_TRUE(account.with_token<int>(call));
    EXPECT_EQ(challenges, signs_in ? 1 : 0) << left;
  }
}

}  // namespace
}  // namespace tovrel::connect::account
