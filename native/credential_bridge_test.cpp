/*
 * Checks the bridge code at three depths: the pure functions that judge IDs, codes and provenance,
 * the reader run over a pipe, and a whole PlatformHost driving a shell script in the bridge's
 * place. In the last, a request line goes from the script through poll to the handler as a ticket,
 * and the ticket's answer travels back to the script, which saves it for comparison. The expected
 * texts are exact, so a changed message, field or field order shows up here. Lines must be stored
 * before the host starts its child, because the script prints them once at its start.
 */
#include "native/credential_bridge.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "tests/support/temp_dir.hpp"

namespace tovrel::desktop::passkey_socket {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One ID in upper case and one in lower case, which also differ in the last digit (E against f),
// so they stay two requests even when case is ignored.
const std::string kRid1 = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string kRid2 = "0f8fad5b-d9cb-469f-a165-70867728950f";

// Gives one fixed verdict for whatever path it is asked about: nullopt accepts the program, a text
// refuses it. This lets a test choose the identity check's result without a signed program.
class Identity : public platform::ProgramIdentity {
 public:
  explicit Identity(std::optional<std::string> refusal) : refusal_(std::move(refusal)) {}
  std::optional<std::string> verify(const fs::path&) const override { return refusal_; }
  bool peer_runs(int, const fs::path&) const override { return false; }

 private:
  std::optional<std::string> refusal_;
};

// The provenance that is accepted when `extension` is also the expected path. The refusal tests
// start from it and change a single field, so that each message can be tied to one cause.
json::Json peer(const fs::path& extension) {
  return {{"check", "code_signature"}, {"path", extension.string()}, {"pid", 42u}, {"signing_identifier", "com.ostrun.tovrel.autofill"},
          {"source", "macos_autofill_extension"}, {"team", "K2W9P4Z7RD"}};
}

// One complete request with its newline, ready to be joined to others. The line ends with the
// closing brace of the outer object, which a reader case below cuts off to add one more field.
std::string request_line(const std::string& rid, const json::Json& from) {
  json::Json line = {{"type", "request"}, {"v", 1}, {"rid", rid}, {"owner_check", true}, {"peer", from},
                     {"payload", {{"op", "autofill_identities"}}}};
  return line.dump() + "\n";
}

TEST(BridgeLines, RequestIdsCodesAndProvenance) {
  EXPECT_TRUE(is_request_id(kRid1));
  EXPECT_TRUE(is_request_id(kRid2));
  // Still 36 characters, but the first dash stands one place too late; the next line is one digit
  // short. Position and length are thus tested apart.
  EXPECT_FALSE(is_request_id("0F8FAD5BD-9CB-469F-A165-70867728950E"));
  EXPECT_FALSE(is_request_id("0F8FAD5B-D9CB-469F-A165-70867728950"));
  EXPECT_EQ(mapped_code("no_code"), "not_found");
  EXPECT_EQ(mapped_code("none_open"), "no_vault");
  EXPECT_EQ(mapped_code("vault_locked"), "locked");
  EXPECT_EQ(mapped_code("busy"), "busy");
  // A lone 0xFF byte is not UTF-8, so the value cannot be written as JSON, and the result is a
  // bare newline instead of an exception.
  EXPECT_EQ(json_line(json::Json("bad \xff")).view(), "\n");
  EXPECT_EQ(json_line(json::Json{{"type", "shutdown"}}).view(), "{\"type\":\"shutdown\"}\n");

  tovrel::testing::TempDir dir;
  const auto extension = dir.path() / "Tovrel.app/Contents/PlugIns/TovrelAutoFill.appex";
  fs::create_directories(extension);
  // The link leads to the very same directory, yet its path must be refused below: reaching the
  // extension is not enough, the path itself has to match.
  fs::create_directory_symlink(extension, dir.path() / "link.appex");
  EXPECT_FALSE(provenance_refusal(peer(extension), extension));
  auto trailing = peer(extension);
  trailing["path"] = extension.string() + "//";
  EXPECT_FALSE(provenance_refusal(trailing, extension));
  // Changes one field of a good provenance, or removes it when the value is null, and gives the
  // refusal. An accepted provenance gives "", which equals none of the messages expected below.
  const auto with = [&](const char* name, json::Json value) {
    auto p = peer(extension);
    if (value.is_null()) p.erase(name); else p[name] = std::move(value);
    return provenance_refusal(p, extension).value_or("");
  };
  EXPECT_EQ(provenance_refusal(json::Json("x"), extension), "the request has no provenance");
  EXPECT_EQ(with("check", nullptr), "the provenance has other fields");
  EXPECT_EQ(with("pid", 0), "the provenance is not an extension process");
  // 4294967296 is 2^32, the first number that no longer fits in 32 bits; together with 0 above it
  // tests both ends of the range.
  EXPECT_EQ(with("pid", 4294967296), "the provenance is not an extension process");
  EXPECT_EQ(with("check", "development_override"), "the bridge did not check the signature of the extension");
  EXPECT_EQ(with("team", "OTHERTEAM1"), "the extension is not the signed extension of this Tovrel.app");
  EXPECT_EQ(with("path", (dir.path() / "link.appex").string()),
            "the extension is not the signed extension of this Tovrel.app");
  // An empty expected path must match nothing, so an app that does not know its extension refuses
  // even an otherwise good peer.
  EXPECT_EQ(provenance_refusal(peer(extension), fs::path()), "the extension is not the signed extension of this Tovrel.app");
}

// Runs the reader over `bytes` written into a pipe; gives its events and what it answered.
struct ReadResult {
  std::vector<PlatformEvent> events;
  std::vector<std::string> answers;
};
// Runs the reader on the calling thread until it ends, then collects what it left in the two
// channels. The bytes come from a second thread because a pipe holds a limited amount: writing the
// 139 KB cases first, with nobody reading, would block forever.
ReadResult read_all(const std::string& bytes, const fs::path& extension) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&, fd = fds[1]] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // A write may take fewer bytes than offered, so the loop moves on by what went through. An
      // error leaves the loop but still closes the descriptor, so the join below returns.
      const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  auto [events, event_receiver] = channel<PlatformEvent>();
  auto [out, out_receiver] = channel<Out>();
  auto live = std::make_shared<LiveTable>();
  // The UniqueFd now owns the read end, so only the write end is closed by hand. The call returns
  // after the reader has ended, which is why try_receive is enough afterwards.
  read_bridge(files::UniqueFd(fds[0]), extension, std::move(events), std::move(out), live, nullptr);
  writer.join();
  ReadResult result;
  while (auto e = event_receiver.try_receive()) result.events.push_back(std::move(*e));
  while (auto o = out_receiver.try_receive()) {
    if (auto* line = std::get_if<OutLine>(&*o)) result.answers.emplace_back(line->bytes.view());
  }
  // However the reader ended, no request may stay behind in the live table.
  EXPECT_TRUE(live->entries.empty());
  return result;
}

// Looks at the last event alone. A reader that sends anything after its stop message, or no stop
// message, gives "" and fails the comparison.
std::string stopped(const ReadResult& result) {
  if (result.events.empty()) return "";
  auto* s = std::get_if<StoppedEvent>(&result.events.back());
  return s ? s->message : "";
}

TEST(BridgeReader, EndsOnEveryFaultAndCancelsWhatIsInFlight) {
  tovrel::testing::TempDir dir;
  const auto extension = dir.path() / "TovrelAutoFill.appex";
  fs::create_directories(extension);
  const auto good = request_line(kRid1, peer(extension));
  // 17 different requests, one more than kMaxLiveRequests. The number is padded to twelve digits,
  // so 5 becomes 000000000005 and the ID stays well formed. Nothing answers them, so they all
  // count as live.
  std::string many;
  for (int i = 0; i < 17; ++i) many += request_line(fmt::format("0F8FAD5B-D9CB-469F-A165-{:012}", i), peer(extension));
  // Builds a valid ready line of exactly `total` bytes with its newline; the 3 stands for the
  // closing quote, brace and newline. A total of kMaxBridgeLine + 1 therefore has the largest
  // allowed content, and + 2 is one byte too many.
  const auto sized = [&](std::size_t total) {
    const std::string head = R"({"type":"ready","v":1,"socket":")";
    return head + std::string(total - head.size() - 3, 's') + "\"}\n";
  };
  // Each input is paired with the message that must end the reader. Version 1.0 is refused
  // although it equals 1 as a number, and so is an unexpected extra field. From the code
  // "Bad-Code!" only "adode" reaches the message, as capitals and signs are dropped. Input that
  // breaks off inside a line gets the same message as a line that is too long.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "the credential bridge ended."},
      {good + good, "the credential bridge sent one request ID twice."},
      {many, "the credential bridge sent too many requests."},
      {R"({"type":"ready","v":2,"socket":"/s"})" "\n", "the credential bridge sent a line that is not valid."},
      {R"({"type":"ready","v":1.0,"socket":"/s"})" "\n", "the credential bridge sent a line that is not valid."},
      {good.substr(0, good.size() - 2) + R"(,"op":"x"})" "\n", "the credential bridge sent a line that is not valid."},
      {R"({"type":"error","v":1,"code":"Bad-Code!","message":null})" "\n", "the credential bridge stopped (adode)."},
      {sized(kMaxBridgeLine + 2), "the credential bridge sent a line that is too long."},
      {sized(kMaxBridgeLine + 1), "the credential bridge ended."},
      {good.substr(0, 20), "the credential bridge sent a line that is too long."},
  };
  for (const auto& [bytes, message] : cases) {
    const auto result = read_all(bytes, extension);
    EXPECT_EQ(stopped(result), message) << bytes.substr(0, 80);
    for (const auto& event : result.events) {
      if (auto* r = std::get_if<RequestEvent>(&event)) {
        // The event shares its flag with the live table, so a request already handed on learns
        // that the bridge is gone.
        EXPECT_TRUE(r->cancelled->load());
      }
    }
  }

  // A refused provenance answers that request alone; the next line is read normally.
  auto unchecked = peer(extension);
  unchecked["check"] = "development_override";
  const auto result = read_all(request_line(kRid2, unchecked) + good, extension);
  ASSERT_EQ(result.answers.size(), 1u);
  EXPECT_EQ(result.answers[0],
            R"({"result":{"error":{"code":"caller_not_allowed","message":"Tovrel refused the request: the bridge did not check the signature of the extension."},"ok":false},"rid":")" +
                kRid2 + R"(","type":"response"})" "\n");
  // The good request and the final stop message. The refused request came first but gave an answer
  // instead of an event.
  ASSERT_EQ(result.events.size(), 2u);
  const auto& request = std::get<RequestEvent>(result.events[0]);
  EXPECT_EQ(request.rid, kRid1);
  EXPECT_EQ(request.op, "autofill_identities");
  // "op" was the payload's only field and is handed over separately, so an empty object remains.
  EXPECT_EQ(request.payload, json::Json::object());
}

// A bridge program that prints the lines given to it, then keeps what the app writes.
class HostTest : public ::testing::Test {
 protected:
  // Lays out a small app directory: the running program and the bridge side by side in MacOS, the
  // extension under PlugIns. The script finds its files through $0, prints the ".lines" file, then
  // copies its input to ".in" until that input closes. It needs the execute permission set below
  // to be started at all.
  HostTest() {
    const auto contents = dir_.path() / "Tovrel.app/Contents";
    fs::create_directories(contents / "MacOS");
    extension_ = contents / "PlugIns/TovrelAutoFill.appex";
    fs::create_directories(extension_);
    bridge_ = contents / "MacOS/tovrel-credential-bridge";
    std::ofstream(bridge_) << "#!/bin/sh\ncat \"$0.lines\"\ncat > \"$0.in\"\n";
    fs::permissions(bridge_, fs::perms::owner_all);
    setting_ = {contents / "MacOS/tovrel", std::make_shared<Identity>(std::nullopt)};
    std::ofstream(contents / "MacOS/tovrel") << "";
  }

  void lines(const std::string& text) { std::ofstream(bridge_.string() + ".lines") << text; }
  // Gives "" while the script has not yet created the file, so it can be polled from the start.
  std::string written() const {
    std::ifstream in(bridge_.string() + ".in");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Tries up to 200 times with 20 ms between, about four seconds, then once more. Child process
  // and threads work at their own pace, so a fixed wait would be either slow or unreliable.
  template <class F>
  bool eventually(F done) {
    for (int i = 0; i < 200; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  tovrel::testing::TempDir dir_;
  fs::path extension_;
  fs::path bridge_;
  BridgeSetting setting_;
};

TEST_F(HostTest, RequestsBecomeTicketsThatAnswerOnce) {
  const std::string rid3 = "0F8FAD5B-D9CB-469F-A165-708677289503";
  lines(R"({"type":"ready","v":1,"socket":"/run/cp.sock"})" "\n" + request_line(kRid1, peer(extension_)) +
        request_line(kRid2, peer(extension_)) + request_line(rid3, peer(extension_)) +
        R"({"type":"cancel","v":1,"rid":")" + rid3 + R"(","reason":"peer_closed"})" "\n");
  PlatformHost host(setting_);
  ASSERT_EQ(host.path, bridge_);
  const vault::Epoch epoch{1};
  std::vector<PlatformTicket> tickets;
  const auto handle = [&](const std::string& op, json::Json, PlatformTicket ticket) {
    EXPECT_EQ(op, "autofill_identities");
    tickets.push_back(std::move(ticket));
  };
  // The cancel line does not come as an event; the reader marks the request through its flag.
  // Waiting for the third ticket to stop being live therefore proves that the line was processed.
  ASSERT_TRUE(eventually([&] {
    host.poll(epoch, nullptr, handle);
    return tickets.size() == 3 && !tickets[2].is_live();
  }));
  EXPECT_EQ(host.socket, "/run/cp.sock") << host.error.value_or("");
  EXPECT_TRUE(host.update_busy());

  EXPECT_TRUE(std::move(tickets[0]).ok(json::OrderedJson{{"identities", json::OrderedJson::array()}}));
  EXPECT_TRUE(std::move(tickets[1]).fail("vault_locked", "The vault is locked. Unlock it first."));
  // A cancelled ticket refuses the value and reports false, but its request still gets an answer:
  // the "cancelled" error expected below.
  EXPECT_FALSE(std::move(tickets[2]).ok(json::OrderedJson{{"identities", json::OrderedJson::array()}}));
  EXPECT_FALSE(host.update_busy());

  // Locking the vault stops the bridge at the next poll.
  host.poll(std::nullopt, nullptr, handle);
  EXPECT_FALSE(host.running());
  // The shutdown line is the last one written, so once it has arrived the answers before it are
  // there too.
  ASSERT_TRUE(eventually([&] { return written().find("shutdown") != std::string::npos; }));
  // Exactly one line for each request, in the order in which the tickets were used, then the
  // shutdown. The session code vault_locked has become the extension's code, locked.
  EXPECT_EQ(written(),
            R"({"result":{"ok":true,"result":{"identities":[]}},"rid":")" + kRid1 + R"(","type":"response"})" "\n"
            R"({"result":{"error":{"code":"locked","message":"The vault is locked. Unlock it first."},"ok":false},"rid":")" +
                kRid2 + R"(","type":"response"})" "\n"
            R"({"result":{"error":{"code":"cancelled","message":"The owner check closed before it passed. Nothing was signed."},"ok":false},"rid":")" +
                rid3 + R"(","type":"response"})" "\n"
            R"({"type":"shutdown"})" "\n");
}

TEST_F(HostTest, AStartIsRefusedBeforeItRunsAndRetriedTenSecondsLater) {
  setting_.identity = std::make_shared<Identity>("another team");
  PlatformHost host(setting_);
  const auto now = PlatformHost::Clock::now();
  const auto handle = [](const std::string&, json::Json, PlatformTicket) {};
  // The time is passed in, so the retry time can be compared exactly with now + 10s.
  host.poll(vault::Epoch{1}, nullptr, handle, now);
  EXPECT_EQ(host.error, "the credential bridge does not have the Tovrel signature.");
  EXPECT_EQ(host.retry_at, now + 10s);
  // The script creates this file when it runs, so none may exist after a refused start.
  EXPECT_FALSE(fs::exists(bridge_.string() + ".in"));

  auto moved = dir_.path() / "tovrel-credential-bridge";
  fs::copy_file(bridge_, moved);
  // The copy has the right name and content but lies outside MacOS. The identity still refuses
  // everything here, so getting the message about the place shows that the place is checked first.
  auto started = start_bridge(moved, vault::Epoch{1}, nullptr, setting_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "the credential bridge is not the one in this Tovrel.app.");
  started = start_bridge(dir_.path() / "none", vault::Epoch{1}, nullptr, setting_);
  ASSERT_FALSE(started);
  // Only the beginning is compared, because the rest of the message is not fixed here.
  EXPECT_EQ(started.error().rfind("the credential bridge is missing: ", 0), 0u);
}

}  // namespace
}  // namespace tovrel::desktop::passkey_socket
