// The broker socket server over a real Unix socket with a real vault behind it.
#include "broker/server/server.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <functional>
#include <thread>

#include "broker/packs/rule_set.hpp"
#include "broker/testing/server_fixture.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/owner_line.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::broker::server {
namespace {

using namespace std::chrono_literals;
using testing::LineClient;
namespace wire = agent::wire;
namespace fs = std::filesystem;

// These reply lines are written out in full, so a change in wording, member order or spacing fails
// a test. They hold no line end, because the tests compare them with what read_line returns.
constexpr std::string_view kNotJson = R"({"ok":false,"error":{"code":"bad_request","message":"The request is not valid wire version 0 JSON."}})";
constexpr std::string_view kTooLong = R"({"ok":false,"error":{"code":"bad_request","message":"The request line is too long or incomplete."}})";
constexpr std::string_view kBusy = R"({"ok":false,"error":{"code":"busy","message":"The broker has too many connections."}})";

// Uses lstat so that a symbolic link is judged by itself and not by its target. The mask drops the
// file type bits: a socket whose st_mode is 0140600 gives 0600. If lstat fails, the failure is
// recorded and the zeroed struct gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Waits until the broker counts `n` connections (the count changes on its threads).
void await_connections(const BrokerHandle& handle, std::size_t n) {
  // The wait lasts at least two seconds (2000 sleeps of 1 ms) before it gives up. ASSERT_EQ leaves
  // only this helper, so a calling test goes on after a failure here.
  for (int i = 0; i < 2000 && handle.connections() != n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(handle.connections(), n);
}

// The ids of this process's threads that carry the connection threads' name.
std::set<std::string> connection_threads() {
  std::set<std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // Linux keeps at most 15 bytes of a thread name, and this one has exactly 15. A thread that
    // ends between the listing and the read gives no line and is left out.
    if (std::getline(comm, name) && name == "tovrel-broker-c") out.insert(task.path().filename().string());
  }
  return out;
}

// One vault serves the whole suite, while the tests start their own brokers on it. Items and
// grants that a test adds are therefore still there for the tests that run after it.
class BrokerServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vault_ = std::make_unique<testing::BrokerVault>(); }
  static void TearDownTestSuite() { vault_.reset(); }
  testing::BrokerVault& vault() { return *vault_; }
  // A valid request that needs no item and no owner. The tests use its `ok` answer as proof that a
  // connection is served all the way through to the vault.
  wire::WireRequest listing_request() {
    return testing::request_of(vault().token(), wire::Action(wire::ListAccess{}));
  }
  static inline std::unique_ptr<testing::BrokerVault> vault_;
};

TEST_F(BrokerServer, StartMakesAPrivateFolderAndSocketAndStopRemovesIt) {
  auto handle = testing::start_broker(vault());
  const fs::path socket = handle->socket_path();
  EXPECT_EQ(mode_of(socket.parent_path()), 0700u);
  EXPECT_EQ(mode_of(socket), 0600u);
  EXPECT_FALSE(handle->model_url().has_value());
  EXPECT_FALSE(handle->update_busy());
  handle->stop();
  // The second call shows that stopping a stopped broker does no harm.
  handle->stop();
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // something that still exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
  EXPECT_THROW(LineClient{socket}, std::runtime_error);
}

TEST_F(BrokerServer, TheLocalPacksAreActiveForTheFirstDecisionAfterTheStart) {
  ::tovrel::testing::TempDir packs_dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the broker starts and looks for packs.
  std::ofstream(packs_dir / "mine.json")
      << R"({"schema_version": 1, "pack_version": 2, "tool": "early", "description": "Mine.", "programs": ["mytool"],)"
         R"( "rules": [{"id": "r1", "flag": "data_loss", "when": {"subcommand": ["nuke"]}}]})";
  ::tovrel::testing::ScopedEnv env("TOVREL_PACKS_DIR", packs_dir.path().string());
  auto handle = start(vault().slot(), vault().home() / "run" / "packs-broker.sock");
  ASSERT_TRUE(handle) << handle.error().message;
  // The packs compile on a worker; a decision asking for them now waits for that set.
  const auto rules = packs::active();
  ASSERT_FALSE(rules->failure) << *rules->failure;
  // The local pack is expected at the end of the list, after the built-in ones.
  EXPECT_EQ(rules->packs.back().tool, "early");
  (*handle)->stop();
  // The active rule set belongs to the process and not to the broker, so stopping the broker does
  // not undo it. Without this step later tests would run with the temporary pack. A folder that
  // does not exist counts as success here.
  ASSERT_TRUE(packs::activate_local_dir(packs_dir / "missing"));  // the built-in set again
}

TEST_F(BrokerServer, SocketPathsThatAreNotSafeAreRefused) {
  tovrel::testing::TempDir dir;
  struct Case {
    std::string name;
    // Run only when its case comes up, so that the files are made just before the start that must
    // refuse them.
    std::function<fs::path()> make;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"group bits", [&] { fs::create_directory(dir / "shared"); ::chmod((dir / "shared").c_str(), 0750);
         return dir / "shared" / "broker.sock"; }, "permission_denied", "the socket directory must have mode 0700"},
      {"symbolic link", [&] { fs::create_directory(dir / "real"); ::chmod((dir / "real").c_str(), 0700);
         // The folder behind the link has mode 0700, so the link itself is the only thing left to
         // refuse.
         fs::create_directory_symlink(dir / "real", dir / "link"); return dir / "link" / "broker.sock"; },
       "invalid_input", "the socket directory is not a real directory"},
      {"regular file", [&] { fs::create_directory(dir / "file"); ::chmod((dir / "file").c_str(), 0700);
         // The folder passes the mode check here, which lets the start get as far as looking at
         // what is at the socket path.
         std::ofstream(dir / "file" / "broker.sock") << "keep"; return dir / "file" / "broker.sock"; },
       "already_exists", "a file that is not a socket is at the socket path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.make();
    auto started = start_with(vault().slot(), path, BrokerOptions::with_tls(nullptr));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().code, c.code);
    EXPECT_EQ(started.error().message, c.message);
  }
  // The refused start must not have removed the file to make room for its own socket.
  EXPECT_TRUE(fs::is_regular_file(dir / "file" / "broker.sock"));
}

TEST_F(BrokerServer, AStaleSocketIsReplacedAndALiveOneIsLeftAlone) {
  auto first = testing::start_broker(vault());
  auto second = start_with(vault().slot(), first->socket_path(), BrokerOptions::with_tls(nullptr));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "another Tovrel broker uses this socket");
  // A refused second start that had already unlinked the path would leave the first broker running
  // but out of reach. A new connection through the same path rules that out.
  LineClient still(first->socket_path());
  EXPECT_TRUE(still.exchange(listing_request()).ok);

  // A socket file left behind by a broker that is gone.
  const fs::path stale = vault().home() / "stale" / "broker.sock";
  ASSERT_TRUE(prepare_directory(stale).has_value());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zeroed and its last byte is held back from the copy, so the path stays
  // terminated.
  std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
  // bind creates the socket file, and closing the descriptor does not remove it. As nothing ever
  // listened, a connect to it is refused, which is how a stale socket differs from the live one
  // above.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  auto replaced = start_with(vault().slot(), stale, BrokerOptions::with_tls(nullptr));
  EXPECT_TRUE(replaced.has_value());
}

TEST_F(BrokerServer, TheSeventeenthConnectionIsRefusedUntilOneCloses) {
  auto handle = testing::start_broker(vault());
  std::vector<std::unique_ptr<LineClient>> clients;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    clients.push_back(std::make_unique<LineClient>(handle->socket_path()));
  }
  // A connect can succeed before the broker has counted it. Without this wait the extra client
  // could arrive while a slot still looks free.
  await_connections(*handle, kMaxConnections);
  EXPECT_TRUE(handle->update_busy());
  LineClient extra(handle->socket_path());
  // The extra client sends nothing: the refusal comes unasked, and then the connection is closed.
  // The clients that hold the slots must still be served after it.
  EXPECT_EQ(extra.read_line(), std::string(kBusy));
  EXPECT_EQ(extra.read_line(), std::nullopt);
  for (auto& client : clients) EXPECT_TRUE(client->exchange(listing_request()).ok);

  clients.pop_back();
  // Destroying the client closes its socket, but the slot is free only once the broker notices.
  // Connecting earlier could meet the busy answer again.
  await_connections(*handle, kMaxConnections - 1);
  LineClient again(handle->socket_path());
  EXPECT_TRUE(again.exchange(listing_request()).ok);
}

TEST_F(BrokerServer, LinesAreBoundedAndBadOnesAnswered) {
  auto handle = testing::start_broker(vault());
  SecretText request = wire::write_request(listing_request());
  std::string exact(request.view());
  // Pads with spaces, which JSON allows after a value, up to kMaxLine - 1 bytes; the newline then
  // makes it kMaxLine. The limit thus includes the line end, and the longest permitted line is
  // still a well-formed request.
  exact.append(kMaxLine - 1 - exact.size(), ' ');
  exact.push_back('\n');
  ASSERT_EQ(exact.size(), kMaxLine);

  LineClient client(handle->socket_path());
  client.send_raw("not json\n");
  // Bad JSON costs only an answer: the same connection goes on to take the next line. A line that
  // is too long ends the connection, as the closing reads of this client show.
  EXPECT_EQ(client.read_line(), std::string(kNotJson));
  client.send_raw(exact);
  auto answer = client.read_line();
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(*answer, std::string(kTooLong));
  EXPECT_TRUE(wire::read_response(*answer).has_value());

  std::string over = exact;
  // One more space makes the line kMaxLine + 1 bytes, the smallest size that must be refused.
  over.insert(over.begin(), ' ');
  client.send_raw(over);
  EXPECT_EQ(client.read_line(), std::string(kTooLong));
  EXPECT_EQ(client.read_line(), std::nullopt);

  LineClient cut(handle->socket_path());
  // The JSON is complete but has no newline. Once the client ends its writing no line end can
  // follow, so the broker must answer that the line is incomplete and not run the request.
  cut.send_raw(std::string(request.view()));
  cut.close_write();
  EXPECT_EQ(cut.read_line(), std::string(kTooLong));
}

TEST_F(BrokerServer, AConnectionServesSixtyFourRequestsThenCloses) {
  auto handle = testing::start_broker(vault());
  LineClient client(handle->socket_path());
  std::string lines;
  // `<=` makes one line more than the limit. All of them go out in one write, so the last is
  // already waiting when the connection closes and must get no answer. Requests that fail to parse
  // count towards the limit too.
  for (std::size_t i = 0; i <= kRequestsPerConnection; ++i) lines += "[]\n";
  client.send_raw(lines);
  for (std::size_t i = 0; i < kRequestsPerConnection; ++i) ASSERT_EQ(client.read_line(), std::string(kNotJson)) << i;
  EXPECT_EQ(client.read_line(), std::nullopt);
}

TEST_F(BrokerServer, AConnectionThreadTakesTheNextConnectionOnceItsOwnCloses) {
  // Threads of that name that were there before this broker are taken out later, so only its own
  // are compared.
  const std::set<std::string> before = connection_threads();
  auto handle = testing::start_broker(vault());
  const auto one_connection = [&] {
    LineClient client(handle->socket_path());
    client.send_raw("[]\n");
    EXPECT_EQ(client.read_line(), std::string(kNotJson));
  };
  const auto ours = [&] {
    std::set<std::string> out;
    for (const std::string& id : connection_threads()) {
      if (!before.contains(id)) out.insert(id);
    }
    return out;
  };
  one_connection();
  await_connections(*handle, 0);
  std::this_thread::sleep_for(50ms);  // the thread goes back to waiting after its count drops
  const std::set<std::string> first = ours();
  EXPECT_EQ(first.size(), 1u);
  for (int i = 0; i < 3; ++i) {
    one_connection();
    await_connections(*handle, 0);
  }
  std::this_thread::sleep_for(50ms);
  // Compares the ids and not just their number: a broker that ended its thread and started a new
  // one for each connection would also show one thread, but with another id.
  EXPECT_EQ(ours(), first);
  handle->stop();
}

// A connector call of the fixture's agent that asks the owner; its destination counts what reaches it.
class WaitingCall {
 public:
  explicit WaitingCall(testing::BrokerVault& vault) {
    // The broker's threads use the same vault, so the lock is held while the item, its destination
    // and its grant are put in place.
    std::lock_guard lock(vault.slot()->mutex);
    vault::Vault& v = *vault.slot()->vault;
    vault::ItemDraft draft;
    draft.title = "Reporting token";
    draft.kind = vault::CredentialKind::ApiKey;
    draft.fields.push_back(vault::Field{"token", vault::SecretValue(std::string_view("rpt-0123456789")), true});
    const auto item = v.add(std::move(draft))->id;
    // `destination` is declared further down, but members are initialised before the constructor
    // body runs, so its port is already known here.
    EXPECT_TRUE(v.set_destination(item, "reporting-api-v0", "http://127.0.0.1:" + std::to_string(destination.port())));
    EXPECT_TRUE(v.set_grant(static_cast<std::int64_t>(vault.agent_id()), item, "get_report_job_status", true));
    wire::Call call;
    call.item_id = static_cast<std::uint64_t>(item);
    call.operation = "get_report_job_status";
    call.params = {{"job_id", "j9"}};
    line = std::string(wire::write_request(testing::request_of(vault.token(), wire::Action(std::move(call)))).view()) + "\n";
  }
  // The owner's approval of `run`, as the window gives it once the owner check passed.
  static std::expected<void, approvals::ApproveError> approve(approvals::ApprovalQueue& queue,
                                                              const approvals::PendingRun& run) {
    // The proof carries the run, the present time and a digest made from that same run. The caller
    // may pass a saved copy, which is how an approval can arrive after the run has left the queue.
    approvals::ApprovalProof proof;
    proof.action = approvals::actions::ApproveRun{run};
    proof.issued_at = approvals::Clock::now();
    proof.request_digest = testing::request_digest_of(run);
    proof.channel = 0;
    return queue.approve(std::move(proof));
  }

  tovrel::testing::LoopbackServer destination{[](tovrel::testing::Exchange& exchange) {
    // Content-Length has to match the two bytes of `{}`, or the caller would wait for more or cut
    // the body short.
    exchange.answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  }};
  std::string line;
};

// An agent killed while its call waits for the owner closes its socket: the run is withdrawn
// at once rather than asking the owner until it times out, and an approval that comes later
// opens nothing and says why. One that only ended its writing still gets its answer.
TEST_F(BrokerServer, AnAgentThatHangsUpWhileItsCallWaitsWithdrawsIt) {
  auto handle = testing::start_broker(vault());
  auto& queue = *handle->approvals();
  WaitingCall call(vault());
  std::optional<approvals::PendingRun> asked;
  {
    LineClient client(handle->socket_path());
    client.send_raw(call.line);
    ASSERT_TRUE(tovrel::testing::eventually([&] { return queue.pending().size() == 1; }, 10s));
    // A copy is kept, because the run leaves the queue once the client goes out of scope and
    // closes its socket, and the late approval still needs it.
    asked = queue.pending().front();
  }
  EXPECT_TRUE(tovrel::testing::eventually([&] { return queue.pending().empty(); }, 10s))
      << "the owner is still asked about a call nobody waits for";
  const auto late = WaitingCall::approve(queue, *asked);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), approvals::ApproveError::RunWithdrawn);
  EXPECT_EQ(approvals::message(late.error()),
            "The run was withdrawn: its agent stopped waiting before your answer. Nothing was approved or opened.");
  EXPECT_FALSE(queue.deny(asked->id));
  // The queue remembers why a run is gone, so a late denial and a late approval can both be
  // explained after it has left the pending list.
  EXPECT_EQ(queue.why_not_waiting(asked->id), approvals::ApproveError::RunWithdrawn);

  LineClient half(handle->socket_path());
  half.send_raw(call.line);
  half.close_write();
  ASSERT_TRUE(tovrel::testing::eventually([&] { return queue.pending().size() == 1; }, 10s));
  std::this_thread::sleep_for(300ms);  // several of the waiter's looks at its caller
  ASSERT_EQ(queue.pending().size(), 1u) << "a caller that only ended its writing lost its run";
  // The destination has served both calls' address since the start, so an empty list covers the
  // withdrawn call and also shows that the second sends nothing before its approval.
  EXPECT_TRUE(call.destination.requests().empty()) << "a withdrawn call reached its destination";
  ASSERT_TRUE(WaitingCall::approve(queue, queue.pending().front()).has_value());
  const auto answer = half.read_line();
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find(R"("ok":true)"), std::string::npos) << *answer;
  // Exactly one request: the approved call went out once, and the withdrawn one did not follow it.
  EXPECT_EQ(call.destination.requests().size(), 1u);
  handle->stop();
}

TEST_F(BrokerServer, StopEndsOwnerWaitsAndIdleConnections) {
  auto handle = testing::start_broker(vault());
  LineClient idle(handle->socket_path());
  // Makes sure the broker has taken the connection before it is told to stop; otherwise the test
  // might only see a connection that was never served.
  await_connections(*handle, 1);
  handle->stop();
  // Read at once, without await_connections: stop must not return while a connection is still
  // counted.
  EXPECT_EQ(handle->connections(), 0u);
  EXPECT_EQ(idle.read_line(), std::nullopt);
}

// A byte now and then keeps every read inside its time-out; only the deadline of the whole
// line frees the slot, so slow clients cannot keep every other one busy.
TEST_F(BrokerServer, ClientsThatTrickleBytesLoseTheirSlotsAtTheLineDeadline) {
  auto options = BrokerOptions::with_tls(nullptr);
  // Shortened so that the test is quick. With a byte about every 100 ms, a client gets roughly six
  // bytes out before its line runs out of time.
  options.line_deadline = 600ms;
  auto handle = start_with(vault().slot(), vault().home() / "run" / "trickle.sock", std::move(options));
  ASSERT_TRUE(handle) << handle.error().message;
  std::vector<std::unique_ptr<LineClient>> slow;
  for (std::size_t i = 0; i < kMaxConnections; ++i) slow.push_back(std::make_unique<LineClient>((*handle)->socket_path()));
  await_connections(**handle, kMaxConnections);
  const auto started = std::chrono::steady_clock::now();
  // The ten seconds are only a limit for a broker that never lets go. They are far above the 600
  // ms deadline, so a slow machine does not fail the test.
  while ((*handle)->connections() != 0 && std::chrono::steady_clock::now() - started < 10s) {
    for (auto& client : slow) client->send_raw("{");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ((*handle)->connections(), 0u) << "trickling clients kept their slots";
  for (auto& client : slow) EXPECT_EQ(client->read_line(), std::nullopt);  // closed without an answer
  LineClient next((*handle)->socket_path());
  EXPECT_TRUE(next.exchange(listing_request()).ok);
}

// Item and request ids are the vault's signed 64-bit row ids: a larger one does not read,
// rather than reaching a step that blames another member of the request.
TEST_F(BrokerServer, IdsAboveTheSigned64BitRangeAreNotValidWireRequests) {
  auto handle = testing::start_broker(vault());
  const auto line_of = [&](wire::Action action) {
    return std::string(wire::write_request(testing::request_of(vault().token(), std::move(action))).view());
  };
  wire::RequestAccess access;
  // The requests below all carry the id 5 as a mark that `with_id` can find and replace in the
  // written line.
  access.item_id = 5;
  access.reason = "deploy the site";
  access.cwd = "/tmp";
  wire::Call call;
  call.item_id = 5;
  call.operation = "get";
  wire::Run run;
  run.items = {5};
  run.command = {"true"};
  run.cwd = "/tmp";
  run.purpose = "check";
  wire::DescribeCredential describe;
  describe.item_id = 5;
  describe.name = "n";
  const std::string requests[] = {line_of(access), line_of(call), line_of(run), line_of(describe),
                                  line_of(wire::AccessRequestStatus{5})};
  const auto with_id = [](std::string line, std::string_view id) {
    for (const std::string_view from : {std::string_view("\"item_id\":5"), std::string_view("\"items\":[5]"),
                                        std::string_view("\"request_id\":5")}) {
      // Looks for the member name together with its value, so a 5 elsewhere in the line, such as
      // in the token, is not touched. For example, `"items":[5]` becomes
      // `"items":[9223372036854775808]`.
      if (const auto at = line.find(from); at != std::string::npos) {
        std::string to(from);
        to.replace(to.find('5'), 1, id);
        return line.replace(at, from.size(), to);
      }
    }
    // Reached when the written form of a request no longer matches any pattern. It fails the test,
    // since an unchanged line would check nothing.
    ADD_FAILURE() << "no id in " << line;
    return line;
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request.substr(0, 60));
    // 9223372036854775808 is 2^63, the first value past the signed range. 18446744073709551615 is
    // 2^64 - 1: it still fits an unsigned 64-bit integer, but converted to a signed one it would
    // become -1.
    for (const std::string_view id : {"9223372036854775808", "18446744073709551615"}) {
      LineClient client((*handle).socket_path());
      client.send_raw(with_id(request, id) + "\n");
      EXPECT_EQ(client.read_line(), std::string(kNotJson)) << id;
    }
    // The largest id reads, and is answered about the item it names.
    LineClient client((*handle).socket_path());
    client.send_raw(with_id(request, "9223372036854775807") + "\n");
    const auto answer = client.read_line();
    ASSERT_TRUE(answer);
    // Only shows that 2^63 - 1, the upper end of the range, got past the reading step. What the
    // answer says about the id is left open.
    EXPECT_NE(*answer, std::string(kNotJson));
  }
}

// The folder and socket modes keep other users out; these check the defences behind them.
TEST_F(BrokerServer, APeerOfAnotherUserIsClosedWithoutAnAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  auto handle = testing::start_broker(vault());
  const fs::path socket = handle->socket_path();
  // Only so that the other user can reach the socket at all; the modes come back afterwards.
  std::vector<std::pair<fs::path, mode_t>> opened;
  for (fs::path folder = socket.parent_path(); folder != folder.root_path(); folder = folder.parent_path()) {
    struct stat info {};
    // Folders that others can already pass through are left as they are. The rest gain only what
    // is needed, so 0700 becomes 0711, and their old mode is saved first.
    if (::stat(folder.c_str(), &info) != 0 || (info.st_mode & 0001) != 0) continue;
    opened.emplace_back(folder, info.st_mode & 07777);
    ::chmod(folder.c_str(), (info.st_mode & 07777) | 0711);
  }
  struct Restore {
    std::vector<std::pair<fs::path, mode_t>>& folders;
    // Runs on every way out of the test, also when an ASSERT returns early. The child leaves
    // through _exit, which runs no destructors, so it cannot put the modes back while the parent
    // still needs them open.
    ~Restore() {
      for (const auto& [folder, mode] : folders) ::chmod(folder.c_str(), mode);
    }
  } restore{opened};
  ::chmod(socket.c_str(), 0666);
  // Everything the child needs is made before the fork: it only makes system calls.
  const std::string line = std::string(wire::write_request(listing_request()).view()) + "\n";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  // Only the calling thread lives on in the child. A lock that a broker thread held at that
  // moment, such as the allocator's, would stay locked there for good, so the child must not
  // allocate.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);  // the broker may have closed it already
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    ::_exit(n <= 0 ? 0 : 4);  // closed, or reset with the unread line: no answer either way
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The exit codes tell the failures apart: 2 means the user could not be changed, 3 that the
  // connect failed, and 4 that a byte came back.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's connection was answered or refused at connect";
  // Shows that the refusal was about the peer: the test's own user is still served through the
  // same socket.
  LineClient ours(socket);
  EXPECT_TRUE(ours.exchange(listing_request()).ok);
}

TEST_F(BrokerServer, ASocketFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
  tovrel::testing::TempDir dir;
  const fs::path folder = dir / "theirs";
  fs::create_directory(folder);
  // The mode is the one the broker asks for, so the owner is the only reason left to refuse the
  // folder.
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  // The test runs as root, which could write to the folder anyway. The refusal therefore has to
  // come from the broker's own check and not from a failing system call.
  auto started = start_with(vault().slot(), folder / "broker.sock", BrokerOptions::with_tls(nullptr));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().code, "permission_denied");
  EXPECT_EQ(started.error().message, "the socket directory must belong to the user running Tovrel");
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "broker.sock")));
}

}  // namespace
}  // namespace tovrel::broker::server
