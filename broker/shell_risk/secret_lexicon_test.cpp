#include "broker/shell_risk/secret_lexicon.hpp"

#include <gtest/gtest.h>

#include "broker/shell_risk/test_rules.hpp"

namespace tovrel::broker::shell_risk {
namespace {

using testing::Strings;
using testing::Viewed;

// The three parts as the segment checks run them.
void check_secret_lexicon(const packs::Command& view, bool lexicon_exempt, Strings& flags) {
  check_reveal_words(view, flags);
  if (!lexicon_exempt) check_command_lexicon(view, flags);
  check_credential_stores(view, flags);
}

bool reveals(Strings argv, bool exempt = false) {
  Viewed v(std::move(argv), Strings{"API_TOKEN"});
  Strings flags;
  check_secret_lexicon(v.view, exempt, flags);
  EXPECT_LE(flags.size(), 3u);
  return !flags.empty();
}

TEST(SecretLexicon, FlagsCommandsThatRevealOrStoreSecrets) {
  struct Case {
    Strings argv;
    bool flagged;
  };
  const std::vector<Case> cases = {
      // The command lexicon.
      {{"vault", "kv", "get", "secret/app"}, true},
      {{"op", "item", "get", "x", "--reveal"}, true},
      {{"tool", "secrets", "list", "--names-only"}, false},
      {{"tool", "env", "pull"}, true},
      {{"tool", "config", "get", "--format=dotenv"}, true},
      {{"tool", "config", "get", "-o", "env"}, true},
      {{"gh", "auth", "token"}, true},
      {{"tool", "api-keys", "create"}, true},
      {{"tool", "tokens", "rotate"}, true},
      {{"tool", "secrets", "set", "NAME"}, false},
      {{"tool", "variables", "list"}, true},
      {{"tool", "variables", "--delete", "list"}, false},
      {{"tool", "status"}, false},
      {{"git", "log", "--oneline"}, false},
      // Credential stores.
      {{"git", "config", "credential.helper", "store"}, true},
      {{"tool", "secrets", "set", "NAME", "$API_TOKEN"}, true},
      {{"tool", "login", "--token", "$API_TOKEN"}, true},
      {{"tool", "login", "--token-stdin"}, false},
      {{"git", "remote", "add", "origin", "https://x:$API_TOKEN@git.example/r"}, true},
      {{"git", "remote", "-v"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(reveals(c.argv), c.flagged) << ::testing::PrintToString(c.argv);
}

TEST(SecretLexicon, RevealWordsMustShareOneArgument) {
  struct Case {
    Strings argv;
    bool flagged;
  };
  const std::vector<Case> cases = {
      {{"tool", "secrets", "show-all"}, false},
      {{"tool", "print-secrets"}, true},
      {{"tool", "--dump-env"}, true},
      {{"tool", "secrets"}, false},
  };
  for (const auto& c : cases) {
    Viewed v(c.argv);
    Strings flags;
    check_reveal_words(v.view, flags);
    EXPECT_EQ(!flags.empty(), c.flagged) << ::testing::PrintToString(c.argv);
  }
}

TEST(SecretLexicon, ExemptionSkipsOnlyTheCommandLexicon) {
  EXPECT_FALSE(reveals({"vault", "kv", "get", "secret/app"}, true));
  EXPECT_TRUE(reveals({"tool", "print-secrets"}, true));
  EXPECT_TRUE(reveals({"tool", "secrets", "set", "NAME", "$API_TOKEN"}, true));
}

TEST(SecretLexicon, EachPartFlagsAtMostOnce) {
  Viewed v({"tool", "print-secrets", "show-env", "--reveal", "--show-secrets"});
  Strings flags;
  check_secret_lexicon(v.view, false, flags);
  EXPECT_EQ(flags, (Strings{"secret_output", "secret_output"}));
}

}  // namespace
}  // namespace tovrel::broker::shell_risk
