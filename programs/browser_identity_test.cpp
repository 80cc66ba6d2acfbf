/*
 * Checks how a browser's command line becomes either an identity document or a refusal. The
 * fixture builds a temporary home with two data folders, and its helpers run `instance_identity`
 * as Chrome: `identity` returns the whole result, `reason` just the refusal text. One fixture test
 * compares accepted documents, the other walks a table of refusals, and the last test calls the
 * parsing functions directly, needing neither folder nor process.
 */
#include "programs/browser_identity.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::browser::guard {
namespace {

namespace fs = std::filesystem;

// The expected document names com.google.Chrome, so these tests rely on Chrome being the first
// entry of the list.
const KnownBrowser& chrome() { return known_browsers()[0]; }

class BrowserIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made canonical first, because the document reports canonical paths: a symbolic link in the
    // temporary path would otherwise break the comparisons.
    root_ = fs::canonical(dir_.path());
    // Both folders must exist, since a data folder that cannot be canonicalized is refused.
    fs::create_directories(root_ / "profile");
    fs::create_directories(root_ / ".config" / "google-chrome");
  }
  Checked<std::string> identity(std::vector<std::string> arguments, std::optional<std::string> cwd = std::nullopt) {
    // The first argument counts as the executable, so the tests list switches alone.
    arguments.insert(arguments.begin(), "/opt/google/chrome/chrome");
    return instance_identity(arguments, chrome(), cwd, root_);
  }
  std::string reason(std::vector<std::string> arguments, std::optional<std::string> cwd = std::nullopt) {
    auto got = identity(std::move(arguments), std::move(cwd));
    // On an unexpected success the document is printed, and the empty string returned below fails
    // the caller's comparison as well.
    EXPECT_FALSE(got) << (got ? *got : "");
    return got ? std::string() : got.error().reason;
  }

  tovrel::testing::TempDir dir_;
  fs::path root_;
};

TEST_F(BrowserIdentity, TheDocumentNamesTheInstanceExactly) {
  const std::string profile = (root_ / "profile").string();
  // The upper-case switch must come out in lower case, and the unsafe switches in command-line
  // order: remote-debugging-port stays before load-extension, although the document's keys are
  // sorted.
  const auto got = identity({"--user-data-dir=" + profile, "--remote-debugging-port=9222", "--LOAD-EXTENSION=/x"});
  ASSERT_TRUE(got) << got.error().reason;
  std::string escaped;
  // The comparison is on raw text, so the expected path needs the same "\/" escapes as the
  // document.
  for (const char c : profile) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  EXPECT_EQ(*got, R"({"bundle_id":"com.google.Chrome","debugging":"9222","profile_dir":")" + escaped +
                      R"(","team_id":"EQHXZ8M8AV","unsafe_switches":["remote-debugging-port","load-extension"]})");
  // Without a data folder switch, the browser's own folder; a pipe without a value.
  const auto plain = identity({"--remote-debugging-pipe"});
  ASSERT_TRUE(plain) << plain.error().reason;
  const auto parsed = json::Json::parse(*plain);
  EXPECT_EQ(parsed["debugging"], "pipe");
  EXPECT_EQ(parsed["profile_dir"], (root_ / ".config" / "google-chrome").string());
  // A relative folder is the browser's current folder joined with it.
  const auto relative = identity({"--user-data-dir=profile", "--load-extension=x"}, root_.string());
  ASSERT_TRUE(relative) << relative.error().reason;
  EXPECT_EQ(json::Json::parse(*relative)["profile_dir"], profile);
  // After a lone "--" the data folder switch no longer counts; an unsafe switch still does.
  const auto after = identity({"--", "--user-data-dir=/nowhere", "--load-extension=x"});
  // Success is itself part of the proof: had /nowhere counted as the data folder, the missing
  // folder would have caused a refusal.
  ASSERT_TRUE(after) << after.error().reason;
  EXPECT_EQ(json::Json::parse(*after)["unsafe_switches"], json::Json::array({"load-extension"}));
}

TEST_F(BrowserIdentity, AnInstanceThatCannotBeDescribedExactlyIsRefused) {
  const std::string profile = "--user-data-dir=" + (root_ / "profile").string();
  struct Case {
    std::vector<std::string> arguments;
    std::string reason;
  };
  // Each row breaks one rule. Port 0 leaves the choice to the system, 09222 and +9222 are second
  // spellings of 9222, and 70000 is above 65535, the highest port.
  std::vector<Case> cases = {
      {{"--remote-debugging-port=0"}, "dynamic or invalid debugging port"},
      {{"--remote-debugging-port=09222"}, "dynamic or invalid debugging port"},
      {{"--remote-debugging-port=+9222"}, "dynamic or invalid debugging port"},
      {{"--remote-debugging-port=70000"}, "dynamic or invalid debugging port"},
      {{"--remote-debugging-pipe", "--remote-debugging-port=9222"}, "ambiguous debugging transport"},
      {{"--user-data-dir"}, "identity switch requires an equals value"},
      {{"--user-data-dir="}, "identity switch requires an equals value"},
      {{profile, "--user-data-dir=/other"}, "conflicting identity switches"},
      {{"--USER-DATA-DIR=/x"}, "ambiguous identity switch"},
      {{"---user-data-dir=/x"}, "ambiguous identity switch"},
      {{"--user-data-dir=" + (root_ / "missing").string()}, "profile cannot be canonicalized"},
      {{"--user-data-dir=relative"}, "relative data folder without browser cwd"},
  };
  std::vector<std::string> many{profile};
  // Repeats of one switch name count separately: these 17 are one over `kMaxUnsafeSwitches`, and
  // dropping one below gives exactly the accepted 16.
  for (int i = 0; i < 17; ++i) many.push_back("--load-extension=" + std::to_string(i));
  cases.push_back({many, "too many switches"});
  for (const auto& c : cases) EXPECT_EQ(reason(c.arguments), c.reason) << c.arguments.front();
  // The same folder twice is one folder; sixteen switches are listed.
  many.pop_back();
  many.push_back(profile);
  EXPECT_TRUE(identity(many));
}

TEST(BrowserArguments, TheCommandLineIsReadWithinItsLimits) {
  using namespace std::string_literals;
  // The `s` suffix keeps the embedded NUL bytes; as a plain C string the text would end after
  // /opt/chrome.
  const auto args = parse_process_arguments("/opt/chrome\0--flag\0\0x\0"s);
  ASSERT_TRUE(args);
  // Two NULs in a row mean an empty argument, which keeps its place in the list.
  EXPECT_EQ(*args, (std::vector<std::string>{"/opt/chrome", "--flag", "", "x"}));
  EXPECT_EQ(parse_process_arguments("").error().reason, "malformed arguments");
  EXPECT_EQ(parse_process_arguments("no-end").error().reason, "malformed or long arguments");
  // The byte 0xff cannot occur in UTF-8, so a correctly terminated argument is still refused.
  EXPECT_EQ(parse_process_arguments("a\0\xff\0"s).error().reason, "malformed or long arguments");
  std::string counted;
  // 257 arguments, one more than `kMaxArgumentCount`.
  for (int i = 0; i < 257; ++i) counted += "a"s + '\0';
  EXPECT_EQ(parse_process_arguments(counted).error().reason, "malformed arguments");
  // Surrounding spaces, letter case and the value are all ignored when the name is matched.
  EXPECT_EQ(unsafe_switch(std::vector<std::string>{"chrome", " --Remote-Debugging-Address=1 "}), "remote-debugging-address");
  EXPECT_EQ(unsafe_switch(std::vector<std::string>{"chrome", "load-extension"}), std::nullopt);
  EXPECT_EQ(effective_identity_switches(std::vector<std::string>{"--chrome"}).error().reason,
            "ambiguous executable argument");
}

}  // namespace
}  // namespace tovrel::browser::guard
