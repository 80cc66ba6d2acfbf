/*
 * Checks masking on plain strings first, then whole runs and captures with real child processes.
 * The masking tests pass text and a list of secrets straight to the mask functions and compare the
 * result. The run tests build a shell script with a small helper, adjust the inputs for the case
 * at hand and look at output, exit code, flags and the processes or files left behind. They need a
 * POSIX shell and tools such as base64, od and setsid on the default path.
 */
#include "broker/exec/exec.hpp"

#include <signal.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "tests/support/temp_dir.hpp"

namespace tovrel::broker::exec {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

SecretEnv secret(std::string name, std::string_view value) { return SecretEnv{std::move(name), SecretText(value)}; }

// Builds the list by moving each temporary in, which a braced list could not do because it copies
// its elements. The argument order is kept, and the masking uses it to settle ties.
template <class... S>
std::vector<SecretEnv> secrets_of(S&&... s) {
  std::vector<SecretEnv> out;
  (out.push_back(std::forward<S>(s)), ...);
  return out;
}

// The pointers borrow from `secrets`, which only has to live until the call returns.
std::string mask_with(std::string_view text, const std::vector<SecretEnv>& secrets, bool truncated = false) {
  std::vector<const SecretEnv*> list;
  for (const auto& s : secrets) list.push_back(&s);
  return mask_all(text, list, truncated);
}

// The limit of 60 seconds only keeps a hanging script from blocking the tests; a test about time
// sets its own.
RunInputs sh(std::string script, std::vector<SecretEnv> secrets = {}) {
  RunInputs in;
  in.command = {"/bin/sh", "-c", std::move(script)};
  in.cwd = "/";
  in.secrets = std::move(secrets);
  in.time_limit = std::chrono::seconds(60);
  return in;
}

// Signal 0 delivers nothing and only asks whether the process can be signalled. A zombie still
// counts as alive, so a process must be reaped as well as killed to pass as gone.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits up to 200 times 10 ms, two seconds, for the file to appear. A missing or empty file gives
// 0, which callers must reject, because kill() takes pid 0 as the caller's own group.
pid_t read_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 200 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(MaskAll, ReplacesEverySpellingOfEachSecret) {
  // SHORT is the beginning of LONG and is listed before it, so the cases show that length is
  // decided before order.
  const auto secrets = secrets_of(secret("SHORT", "abcd1234"), secret("LONG", "abcd1234efgh"),
                                  secret("QUOTED", "pa\"ss/w0rd"));
  struct Case {
    std::string text;
    bool truncated;
    std::string expected;
  };
  // The tail "abcd12" could begin either SHORT or LONG. In truncated text the earlier one, SHORT,
  // names the mask; in complete text the same tail is no secret and stays.
  const Case cases[] = {
      {"abcd1234efgh and abcd1234efgh", false, "[tovrel:LONG] and [tovrel:LONG]"},
      {"x abcd1234 y", false, "x [tovrel:SHORT] y"},
      {R"({"v":"pa\"ss\/w0rd"})", false, R"({"v":"[tovrel:QUOTED]"})"},
      {"q=pa%22ss%2Fw0rd&", false, "q=[tovrel:QUOTED]&"},
      {"pa&quot;ss&#47;w0rd", false, "[tovrel:QUOTED]"},
      {"pa\\u0022ss/w0rd", false, "[tovrel:QUOTED]"},
      {"end abcd12", true, "end [tovrel:SHORT]"},
      {"end abcd12", false, "end abcd12"},
      {"no secrets here", false, "no secrets here"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_with(c.text, secrets, c.truncated), c.expected) << c.text;
}

TEST(MaskAll, ReplacesTheEncodedFormsOfEachSecret) {
  constexpr std::string_view kValue = "s3cr3t??" "?>~val-1";
  const auto secrets = secrets_of(secret("KEY", kValue));
  const auto b64 = [](std::string_view text) { return codec::base64_encode(codec::as_bytes(text)); };
  const auto url = [](std::string_view text) { return codec::base64url_encode(codec::as_bytes(text)); };
  std::string upper = codec::hex_encode(codec::as_bytes(kValue));
  // The cast matters because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string json_escaped = b64(kValue);
  // JSON may write a slash as "\/". The search finds one because the three question marks at
  // offset 6 encode to "Pz8/"; another value might have no slash, and replace would then throw.
  json_escaped.replace(json_escaped.find('/'), 1, "\\/");
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The URL-safe encoder adds no padding, so the padded case appends it by hand.
  const Case cases[] = {
      {"base64", "v=" + b64(kValue) + ";", "v=[tovrel:KEY];"},
      {"base64 without padding", "v=" + b64(kValue).substr(0, 22) + ";", "v=[tovrel:KEY];"},
      {"base64url", "v=" + url(kValue) + "==;", "v=[tovrel:KEY];"},
      {"base64url without padding", "v=" + url(kValue) + ";", "v=[tovrel:KEY];"},
      {"hex", "v=" + codec::hex_encode(codec::as_bytes(kValue)) + ";", "v=[tovrel:KEY];"},
      {"HEX", "v=" + upper + ";", "v=[tovrel:KEY];"},
      {"base64 in a JSON string", "{\"v\":\"" + json_escaped + "\"}", "{\"v\":\"[tovrel:KEY]\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_with(c.text, secrets), c.expected) << c.name << ": " << c.text;

  // Inside a longer encoding, at each offset, no stretch that the value alone decides is left.
  for (const std::string prefix : {"", "x", "xy", "Bearer "}) {
    // The prefixes have 0, 1, 2 and 7 bytes, which puts the value at each of the three positions
    // within a Base64 group. Its first and last characters may then also depend on neighbouring
    // bytes.
    const std::string encoded = b64(prefix + std::string(kValue) + " and more");
    const std::string masked = mask_with(encoded, secrets);
    EXPECT_NE(masked.find("[tovrel:KEY]"), std::string::npos) << prefix << ": " << masked;
    for (std::size_t offset = 0; offset < 3; ++offset) {
      // Twelve bytes encode to 16 characters without padding, all decided by the value alone.
      // After a one-byte prefix, for example, offset 2 is the one that lines up with a group.
      EXPECT_EQ(masked.find(b64(kValue.substr(offset, 12))), std::string::npos) << prefix << ": " << masked;
    }
  }
}

// An empty value would match at every position if it were searched for.
TEST(MaskAll, AnEmptySecretIsNeverMasked) {
  EXPECT_EQ(mask_with("plain", secrets_of(secret("EMPTY", ""))), "plain");
}

TEST(MaskOutput, ReplacesInvalidUtf8AndStillMasks) {
  const auto secrets = secrets_of(secret("TOKEN", "s3cr3t-value"));
  // FF can never occur in UTF-8, and E2 82 is a three-byte character missing its last byte; each
  // is expected to become a single U+FFFD. The literal is split after FF because the hex escape
  // would otherwise take in the "b".
  const std::string raw = "a\xFF" "b s3cr3t-value \xE2\x82";
  std::vector<const SecretEnv*> list{&secrets[0]};
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
  EXPECT_EQ(mask_output(bytes, list, false), "a\xEF\xBF\xBD" "b [tovrel:TOKEN] \xEF\xBF\xBD");
}

TEST(RunCommand, MasksSecretsInBothStreamsAndEchoedForms) {
  // The script prints the value raw, then with a backslash before its quote as JSON would have it,
  // then raw on standard error. The exit code 3 shows that the child's own status comes through.
  auto out = run_with_codes_spawn(sh(R"sh(printf '%s|' "$API_TOKEN";
    printf 'json:"%s"\n' "$(printf '%s' "$API_TOKEN" | sed 's/"/\\"/g')"; printf '%s' "$API_TOKEN" >&2; exit 3)sh",
                                     secrets_of(secret("API_TOKEN", "tok\"en-1234"))));
  ASSERT_TRUE(out.has_value()) << out.error().text;
  EXPECT_EQ(out->standard_output, "[tovrel:API_TOKEN]|json:\"[tovrel:API_TOKEN]\"\n");
  EXPECT_EQ(out->standard_error, "[tovrel:API_TOKEN]");
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_FALSE(out->truncated);
  EXPECT_FALSE(out->timed_out);
}

TEST(RunCommand, MasksTheSecretWhatEverTheChildEncodesItIn) {
  // The lines are standard Base64, unpadded URL-safe Base64 and hex. Line wrapping and the spaces
  // of od are removed, since each encoding has to arrive as one unbroken stretch.
  auto out = run_with_codes_spawn(sh(R"sh(printf '%s' "$API_TOKEN" | base64 -w0; echo;
    printf '%s' "$API_TOKEN" | base64 -w0 | tr '+/' '-_' | tr -d '='; echo;
    printf '%s' "$API_TOKEN" | od -An -tx1 | tr -d ' \n'; echo)sh",
                                     secrets_of(secret("API_TOKEN", "s3cr3t??" "?>~val-1"))));
  ASSERT_TRUE(out.has_value()) << out.error().text;
  EXPECT_EQ(out->standard_output, "[tovrel:API_TOKEN]\n[tovrel:API_TOKEN]\n[tovrel:API_TOKEN]\n");
}

TEST(RunCommand, ChildGetsOnlyPassThroughVariablesDefaultPathSecretsAndNetwork) {
  // Set in the test's own process, from which the child's environment is drawn. This name is not
  // on the pass-through list, while HOME is.
  testing::ScopedEnv leak("TOVREL_TEST_LEAK", "must-not-pass");
  testing::ScopedEnv home("HOME", "/tmp/home-of-test");
  auto in = sh("env | sort", secrets_of(secret("MY_SECRET", "value-9876")));
  in.network.env.emplace_back("HTTPS_PROXY", SecretText("http://127.0.0.1:9"));
  auto out = run_with_codes_spawn(std::move(in));
  ASSERT_TRUE(out.has_value()) << out.error().text;
  EXPECT_THAT(out->standard_output, HasSubstr("PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"));
  EXPECT_THAT(out->standard_output, HasSubstr("HOME=/tmp/home-of-test\n"));
  EXPECT_THAT(out->standard_output, HasSubstr("MY_SECRET=[tovrel:MY_SECRET]\n"));
  EXPECT_THAT(out->standard_output, HasSubstr("HTTPS_PROXY=http://127.0.0.1:9\n"));
  EXPECT_THAT(out->standard_output, Not(HasSubstr("TOVREL_TEST_LEAK")));
}

TEST(RunCommand, SecretsOfOneToThreeBytesRefuseTheRun) {
  struct Case {
    std::string value;
    bool as_mask;
    bool refused;
  };
  // Four bytes is the shortest accepted length and an empty value is allowed. The one-byte case
  // goes in as a mask, so both lists are shown to be checked.
  const Case cases[] = {{"abc", false, true}, {"a", true, true}, {"abcd", false, false}, {"", false, false}};
  testing::TempDir dir;
  for (const auto& c : cases) {
    const auto marker = dir / "started";
    // An accepted case creates the marker, so it is removed before each case to keep one from
    // answering for the next.
    std::filesystem::remove(marker);
    auto in = sh("touch " + marker.string());
    (c.as_mask ? in.masks : in.secrets).push_back(secret("S", c.value));
    auto out = run_with_codes_spawn(std::move(in));
    EXPECT_EQ(!out.has_value(), c.refused) << c.value;
    EXPECT_EQ(std::filesystem::exists(marker), !c.refused) << c.value;
    if (c.refused) {
      EXPECT_EQ(out.error().kind, StartErrorKind::InvalidInput);
      EXPECT_EQ(out.error().text, kShortSecretRefusal);
    }
  }
}

TEST(RunCommand, OutputIsCutAt64KiBAndACutSecretIsStillMasked) {
  // 65,530 filler bytes, then the secret: only its first 6 bytes fit.
  auto out = run_with_codes_spawn(
      sh(R"(head -c 65530 /dev/zero | tr '\0' x; printf '%s' "$K"; head -c 40000 /dev/zero)", secrets_of(secret("K", "secret-at-the-cut"))));
  ASSERT_TRUE(out.has_value()) << out.error().text;
  EXPECT_TRUE(out->truncated);
  // Of the 17-byte secret only "secret" fits in the 65,536 bytes kept, and that cut tail must be
  // masked too. The 40,000 bytes after it show that the child can finish writing although nothing
  // more is stored.
  EXPECT_EQ(out->standard_output, std::string(65530, 'x') + "[tovrel:K]");
}

TEST(RunCommand, DescendantsAreEndedWithTheRunAlsoAfterSetsid) {
  testing::TempDir dir;
  const auto background = dir / "background.pid";
  const auto detached = dir / "detached.pid";
  const auto nested = dir / "nested.pid";
  // Starts one process in the run's group, one in a session of its own, and one that leaves the
  // group from a shell that does not wait for it. Their output goes to /dev/null so they do not
  // hold the run's pipes open. "exec" keeps the pid that was written, and the escaped "$$" is left
  // for the innermost shell to expand. The last loop keeps the script running until both detached
  // pids are on disk.
  const std::string script =
      "sleep 300 >/dev/null 2>&1 & echo $! > " + background.string() + "\n" +
      "setsid sh -c 'echo $$ > " + detached.string() + "; exec sleep 300' >/dev/null 2>&1 &\n" +
      // A grandchild that leaves the group after its parent is gone.
      "sh -c \"setsid sh -c 'echo \\$\\$ > " + nested.string() + "; exec sleep 300' >/dev/null 2>&1 &\" &\n" +
      "while [ ! -s " + detached.string() + " ] || [ ! -s " + nested.string() + " ]; do sleep 0.01; done\n";
  auto out = run_with_codes_spawn(sh(script));
  ASSERT_TRUE(out.has_value()) << out.error().text;
  EXPECT_EQ(out->exit_code, 0);
  for (const auto& file : {background, detached, nested}) {
    const pid_t pid = read_pid(file);
    ASSERT_GT(pid, 0) << file;
    // Checked without any delay, so the processes must be gone by the time the run returns.
    EXPECT_FALSE(process_alive(pid)) << file;
  }
}

TEST(RunCommand, TimeLimitStopsTheChild) {
  // With "exec" the sleep takes the place of the shell and is itself the child that the limit has
  // to stop.
  auto in = sh("echo started; exec sleep 300");
  in.time_limit = std::chrono::milliseconds(200);
  auto out = run_with_codes_spawn(std::move(in));
  ASSERT_TRUE(out.has_value()) << out.error().text;
  EXPECT_TRUE(out->timed_out);
  // A child ended by the run has no exit code of its own, yet what it printed before the limit is
  // still returned.
  EXPECT_FALSE(out->exit_code.has_value());
  EXPECT_EQ(out->standard_output, "started\n");
}

TEST(RunCommand, CodeNearTheEndOfItsPeriodIsTheNextOneAndIsMasked) {
  std::uint64_t asked = 0;
  auto in = sh(R"(printf '%s' "$CODE"; printf '%s' "$CODE" >&2)");
  // With a one-second period fewer than six seconds are always left.
  in.codes.push_back(CodeEnv{"CODE", 1, [&](std::uint64_t t) {
                               asked = t;
                               return std::optional<SecretText>(SecretText("987654"));
                             }});
  // Taken before the run. With period 1 one second is always left, so the code is asked for the
  // run's time plus one, which is later than this even within the same second.
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto out = run_with_codes_spawn(std::move(in));
  ASSERT_TRUE(out.has_value()) << out.error().text;
  EXPECT_GT(asked, before);
  // The code is in neither `secrets` nor `masks`; it is masked because the start step keeps what
  // it computed.
  EXPECT_EQ(out->standard_output, "[tovrel:CODE]");
  EXPECT_EQ(out->standard_error, "[tovrel:CODE]");
}

TEST(RunCommand, StartRefusals) {
  {
    auto in = sh("true");
    in.command = {};
    auto out = run_with_codes_spawn(std::move(in));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().text, "empty command");
  }
  {
    auto in = sh("true");
    in.command = {"-x"};
    // The leading dash is refused only on the profile route, so the profile has to be set for this
    // case.
    in.network.sandbox_profile = "(version 1)";
    auto out = run_with_codes_spawn(std::move(in));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, StartErrorKind::InvalidInput);
    EXPECT_EQ(out.error().text, "program name starts with -");
  }
  {
    auto in = sh("true");
    in.network.linux_net = [](const ConfineInput&) -> Result<std::vector<std::string>> {
      return fail("unsupported", "The network confinement is not available.");
    };
    auto out = run_with_codes_spawn(std::move(in));
    ASSERT_FALSE(out.has_value());
    // The refusal text must come through unchanged, as this is how a caller tells a refused
    // confinement from other start errors.
    EXPECT_EQ(sandbox_refusal(out.error()), "The network confinement is not available.");
  }
  {
    auto in = sh("true");
    // Passes all checks and fails only at the start itself, so it carries a kind but no
    // confinement text.
    in.command = {"tovrel-no-such-program"};
    auto out = run_with_codes_spawn(std::move(in));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, StartErrorKind::NotFound);
    EXPECT_FALSE(sandbox_refusal(out.error()).has_value());
  }
}

TEST(RunCommand, ProgramIsFoundInTheRunsPath) {
  testing::TempDir dir;
  const auto tool = dir / "my-tool";
  {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(tool) << "#!/bin/sh\necho from-my-tool\n";
  }
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  auto in = sh("");
  in.command = {"my-tool"};
  // The bare program name can only be found through this value, as the directory is in no default
  // path.
  in.path = dir.path().string() + ":/usr/bin:/bin";
  auto out = run_with_codes_spawn(std::move(in));
  ASSERT_TRUE(out.has_value()) << out.error().text;
  EXPECT_EQ(out->standard_output, "from-my-tool\n");
}

TEST(Capture, GivesUnmaskedStdoutAndExitCodeAndDropsStderr) {
  testing::TempDir dir;
  auto out = capture({"/bin/sh", "-c", "pwd; echo err >&2; exit 7"}, dir.path(), std::nullopt, std::chrono::seconds(60));
  ASSERT_TRUE(out.has_value()) << out.error().text;
  // The path is made canonical because the temporary directory may lie behind a symbolic link,
  // while pwd prints the resolved path.
  EXPECT_EQ(std::string(out->standard_output.begin(), out->standard_output.end()),
            std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(out->exit_code, 7);
  EXPECT_FALSE(out->truncated);
  EXPECT_FALSE(out->timed_out);
}

}  // namespace
}  // namespace tovrel::broker::exec
