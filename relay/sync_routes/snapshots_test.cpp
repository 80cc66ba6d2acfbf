/*
 * Exercises the push headers, the push itself, the transfer limit and the sweep, without a
 * network. Header parsing is tested on its own through tables of cases. The fixture gives device 1
 * a real key and calls push() directly with a signed head and an in-memory body, so the head
 * checks run for real. Results are judged by the answer, the names left in the sync folder and the
 * rows in the store.
 */
#include "relay/sync_routes/snapshots.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "relay/device/keys.hpp"
#include "relay/hub/hub_test_support.hpp"

namespace tovrel_relay::server::sync {
namespace {

namespace fs = std::filesystem;
using hub::testing::column;
using hub::testing::exec;
using tovrel::codec::as_bytes;
using tovrel::codec::base64url_encode;

plainhttp::Headers headers_of(std::initializer_list<std::pair<std::string_view, std::string>> pairs) {
  plainhttp::Headers out;
  for (const auto& [name, value] : pairs) out.push_back(*plainhttp::Header::from_bytes(name, value));
  return out;
}

// Builds the text of a version 1 head whose hash and size are those of the snapshot. The 64 zeros
// are the previous hash that check_head demands when there is no head yet.
std::string head_for(const ids::TeamId& team, std::uint64_t device, std::string_view snapshot) {
  return fmt::format("tovrel-relay-sync-head-v1\n0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 1 {} {}\n{} {}/{} 5",
                     tovrel::codec::hex_encode(tovrel::crypto::sha256(as_bytes(snapshot))), snapshot.size(),
                     std::string(64, '0'), team.str(), device);
}

TEST(SyncPushHeaders, AreJudgedInOrderBeforeTheBody) {
  const auto team = *ids::TeamId::parse("t_abcdefghij");
  const std::string head = base64url_encode(as_bytes(head_for(team, 1, "x")));
  // States a size of exactly 64 MiB, 67108864, so the head itself parses and the case that uses it
  // fails only on its Content-Length of 67108865, one byte more.
  const std::string large = base64url_encode(as_bytes(
      "tovrel-relay-sync-head-v1\n0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0 1 " + std::string(64, 'a') + " 67108864\n" +
      std::string(64, '0') + " t_abcdefghij/1 5"));
  struct Case {
    const char* what;
    plainhttp::Headers headers;
    std::string message;
  };
  // Each failing case passes the checks before the one it names, which pins their order. The
  // length past 64 bits has 20 digits, so it gets through the digit limit and fails on overflow.
  // The good upload also shows blanks trimmed inside and outside the quotes and 007 read as 7.
  const Case cases[] = {
      {"a chunked upload", headers_of({{"Transfer-Encoding", "chunked"}, {"Content-Length", "1"}}),
       "Send the snapshot with Content-Length, not Transfer-Encoding."},
      {"no length", headers_of({{"If-Match", "\"0\""}}), "Content-Length is required."},
      {"a signed length", headers_of({{"Content-Length", "+1"}}), "Content-Length is required."},
      {"a length past 64 bits", headers_of({{"Content-Length", "18446744073709551616"}}), "Content-Length is required."},
      {"no If-Match", headers_of({{"Content-Length", "1"}}), "If-Match is required: the version in quotes, such as \"0\"."},
      {"an unquoted If-Match", headers_of({{"Content-Length", "1"}, {"If-Match", "0"}}),
       "If-Match is required: the version in quotes, such as \"0\"."},
      {"no signature", headers_of({{"Content-Length", "1"}, {"If-Match", "\"0\""}, {"X-Tovrel-Sync-Head", head}}),
       "X-Tovrel-Sync-Head and X-Tovrel-Sync-Signature are required."},
      {"a head outside the grammar",
       headers_of({{"Content-Length", "1"}, {"If-Match", "\"0\""}, {"X-Tovrel-Sync-Head", "AAAA"},
                   {"X-Tovrel-Sync-Signature", "AA"}}),
       "The sync head does not follow the grammar."},
      {"a body past 64 MiB",
       headers_of({{"Content-Length", "67108865"}, {"If-Match", "\"0\""}, {"X-Tovrel-Sync-Head", large},
                   {"X-Tovrel-Sync-Signature", "AA"}}),
       "The snapshot is larger than 64 MiB."},
      {"a good upload",
       headers_of({{"Content-Length", " 1 "}, {"If-Match", " \" 007 \" "}, {"X-Tovrel-Sync-Head", head},
                   {"X-Tovrel-Sync-Signature", "AA"}}),
       ""},
  };
  for (const auto& c : cases) {
    auto request = PushRequest::from_headers(c.headers);
    // An empty message stands for success.
    EXPECT_EQ(request ? std::string() : request.error().message, c.message) << c.what;
    if (request) {
      EXPECT_EQ(request->if_match, 7u) << c.what;
    }
  }
}

// A team's owner device with a real key, pushing through the sync service itself.
class Snapshots : public hub::testing::OpenTeam {
 protected:
  void SetUp() override {
    OpenTeam::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so this one has to stop
    // by itself.
    if (HasFatalFailure()) return;
    // Without this key in the store, the signature check would refuse every head the fixture
    // signs.
    ASSERT_TRUE(exec(*team_->store(), "UPDATE device SET public_key = x'" +
                                          tovrel::codec::hex_encode(key_.public_key()) + "' WHERE id = 1"));
  }

  Caller owner() {
    return Caller{1, 1, api::Role::owner, [](Connection&, bool, std::uint64_t) -> error::RelayStatus { return {}; }};
  }

  // The head and the declared length describe snapshot while the reader delivers body, so a test
  // can make them disagree. If-Match is fixed at 0, so a push can succeed only while the team has
  // no head.
  SyncResult<api::SyncHeadView> push_bytes(std::string_view snapshot, std::string_view body) {
    const std::string text = head_for(made_.id, 1, snapshot);
    // The signature covers the plain text, not its base64url form.
    auto head = sync_head::SignedHead::from_headers(base64url_encode(as_bytes(text)),
                                                    base64url_encode(*key_.sign(as_bytes(text))));
    EXPECT_TRUE(head);
    PushRequest request{0, snapshot.size(), *head};
    plainhttp::MemoryReader reader(body);
    // Gives back the same device, so the second credential check in push() passes.
    const Reauthenticate again = [&](std::uint64_t) -> error::RelayResult<Caller> { return owner(); };
    return push(*team_, owner(), request, reader, again, now_unix());
  }

  std::vector<std::string> files() {
    std::vector<std::string> names;
    // Lets a folder not yet created count as empty, as after a push refused before it made one.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(config().sync_dir(made_.id), ec)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted for comparison.
    std::sort(names.begin(), names.end());
    return names;
  }

  device::DeviceKey key_ = *device::DeviceKey::generate();
};

// The head promises 12 bytes; the bodies bring 5 and 22. The correct push afterwards still uses
// If-Match 0, which shows that the refused ones did not advance the version.
TEST_F(Snapshots, ABodyOfAnotherLengthLeavesNoFileAndNoHead) {
  for (const auto& body : {std::string("short"), std::string("the snapshot, and more")}) {
    auto pushed = push_bytes("the snapshot", body);
    ASSERT_FALSE(pushed) << body;
    EXPECT_EQ(pushed.error().error.message, "The body does not have Content-Length bytes.");
  }
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(column(*team_->store(), "SELECT count(*) FROM sync_head"), (std::vector<std::string>{"0"}));
  auto pushed = push_bytes("the snapshot", "the snapshot");
  ASSERT_TRUE(pushed) << pushed.error().error.message;
  EXPECT_EQ(files(), (std::vector<std::string>{"1.bin"}));
  const auto mode = fs::status(config().sync_dir(made_.id)).permissions() & fs::perms::all;
  EXPECT_EQ(mode, fs::perms::owner_all);
}

// Five bytes against a limit of four: the refusal comes before the temporary file is created.
TEST_F(Snapshots, ASnapshotOverTheTeamLimitIsRefusedBeforeItsBody) {
  auto limits = team_->limits();
  limits.sync_bytes = 4;
  team_->set_limits(limits);
  auto pushed = push_bytes("12345", "12345");
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().error.code, "payload_too_large");
  EXPECT_EQ(pushed.error().error.message, "The snapshot is larger than the team's limit of 4 bytes.");
  EXPECT_TRUE(files().empty());
}

TEST_F(Snapshots, WithoutAFreeTransferAPushIsBusy) {
  auto limits = team_->limits();
  limits.sync_transfers = 1;
  team_->set_limits(limits);
  // Stays in scope to the end of the test, so the team's only transfer is in use while the push
  // asks for one.
  auto held = TransferSlot::take(*team_);
  ASSERT_TRUE(held);
  auto pushed = push_bytes("x", "x");
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().error.code, "busy");
}

TEST_F(Snapshots, MaintenanceRemovesUploadsLeftOverAnHourAgo) {
  const fs::path folder = config().sync_dir(made_.id);
  fs::create_directories(folder);
  const std::uint64_t now = now_unix();
  // One second past the hour is removed and a minute-old upload stays. The old 2.bin stays too,
  // because the sweep looks only at names ending in .tmp.
  for (const auto& [name, age] : {std::pair{"3.0011223344556677.tmp", 3601u}, {"4.8899aabbccddeeff.tmp", 60u},
                                  {"2.bin", 99999u}}) {
    std::ofstream(folder / name) << name;
    const timespec times[2] = {{static_cast<time_t>(now - age), 0}, {static_cast<time_t>(now - age), 0}};
    // Set after the stream has closed, since writing would bring the time back to the present.
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), times, 0), 0);
  }
  ASSERT_TRUE(maintenance(*team_, now));
  EXPECT_EQ(files(), (std::vector<std::string>{"2.bin", "4.8899aabbccddeeff.tmp"}));
}

// The lone quote checks the size guard, the 20-digit number the overflow test, and W/ that a weak
// tag is not accepted.
TEST(SyncIfMatch, ReadsAQuotedVersion) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"\"3\"", 3}, {" \"03\" ", 3}, {"\" 3 \"", 3}, {"3", std::nullopt}, {"\"\"", std::nullopt},
      {"\"", std::nullopt}, {"\"-1\"", std::nullopt}, {"\"+1\"", std::nullopt},
      {"\"18446744073709551616\"", std::nullopt}, {"W/\"3\"", std::nullopt},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(parse_if_match(text), version) << text;
}

}  // namespace
}  // namespace tovrel_relay::server::sync
