#include "vault/providers/catalog.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/json.hpp"

namespace tovrel::vault::providers {
namespace {

using json::Json;

// A small valid provider file; `edit` changes it before it is written.
Json provider_file(std::string_view id) {
  return Json{{"schema_version", 1},
              {"provider_version", 1},
              {"id", id},
              {"kind", "provider"},
              {"label", "Example"},
              {"description", "An example service."},
              {"known_hosts", {"api.example.com"}},
              {"variable", "EXAMPLE_TOKEN"},
              {"signals", Json::array({Json{{"id", "name"}, {"when", {{"words", {"example"}}}}, {"reason", "It says so."}}})}};
}

Json general_file() {
  return Json{{"schema_version", 1},
              {"provider_version", 2},
              {"id", "general"},
              {"kind", "general"},
              {"label", "General"},
              {"description", "General words."},
              {"signals", Json::array({Json{{"id", "prod"},
                                            {"when", {{"words", {"prod"}}}},
                                            {"suggest", {{"environment", "production"}}},
                                            {"reason", "It says production."}}})}};
}

struct Named {
  std::string name;
  std::string text;
};

std::expected<Catalog, ProviderError> load(const std::vector<Named>& files) {
  std::vector<CatalogFile> list;
  for (const auto& f : files) list.push_back({f.name, f.text});
  return Catalog::from_files(list);
}

Named file(std::string name, const Json& j) { return {std::move(name), j.dump()}; }

Json edited(Json j, const std::function<void(Json&)>& edit) {
  edit(j);
  return j;
}

TEST(CatalogLoad, RefusesAnInvalidFileWithItsMessage) {
  struct Case {
    std::string what;
    Json file;
    std::string message;
  };
  const auto signal_with = [](Json when, std::function<void(Json&)> more = nullptr) {
    return [when, more](Json& j) {
      j["signals"][0]["when"] = when;
      if (more) more(j["signals"][0]);
    };
  };
  const std::vector<Case> cases = {
      {"schema", edited(provider_file("example"), [](Json& j) { j["schema_version"] = 2; }),
       "`schema_version` is 2; this version of Tovrel reads version 1 only"},
      {"version", edited(provider_file("example"), [](Json& j) { j["provider_version"] = 0; }),
       "`provider_version` starts at 1"},
      {"blank label", edited(provider_file("example"), [](Json& j) { j["label"] = "  "; }),
       "`label` and `description` must have text"},
      {"known host", edited(provider_file("example"), [](Json& j) { j["known_hosts"] = {"API.example.com"}; }),
       "`known_hosts`: `API.example.com` is not a lowercase host name"},
      {"no hosts", edited(provider_file("example"), [](Json& j) { j.erase("known_hosts"); }),
       "a provider needs `known_hosts`, or `generic: true`"},
      {"no variable", edited(provider_file("example"), [](Json& j) { j.erase("variable"); }),
       "a provider needs a `variable`"},
      {"bad variable", edited(provider_file("example"), [](Json& j) { j["variable"] = "example_token"; }),
       "`variable` `example_token` must be an environment variable name (uppercase letters, digits, `_`) and not "
       "a reserved name"},
      {"title spaces", edited(provider_file("example"), [](Json& j) { j["title"] = " Example"; }),
       "`title` must have text, no spaces at the ends, and at most 128 bytes"},
      {"title long", edited(provider_file("example"), [](Json& j) { j["title"] = std::string(129, 't'); }),
       "`title` must have text, no spaces at the ends, and at most 128 bytes"},
      {"short prefix", edited(provider_file("example"), [](Json& j) { j["prefixes"] = {"x"}; }),
       "`prefixes` has `x`: a prefix has two or more characters and no space"},
      {"spaced prefix", edited(provider_file("example"), [](Json& j) { j["prefixes"] = {"ex ample"}; }),
       "`prefixes` has `ex ample`: a prefix has two or more characters and no space"},
      {"twice", edited(provider_file("example"), [](Json& j) { j["prefixes"] = {"ex_", "ex_"}; }),
       "`prefixes` has `ex_` twice"},
      {"no signals", edited(provider_file("example"), [](Json& j) { j["signals"] = Json::array(); }),
       "`signals` is an empty list"},
      {"signal id", edited(provider_file("example"), [](Json& j) { j["signals"][0]["id"] = "Bad"; }),
       "`signal id` `Bad` must use lowercase letters, digits, `-`, and `_`"},
      {"signal twice", edited(provider_file("example"), [](Json& j) { j["signals"].push_back(j["signals"][0]); }),
       "signal `name` is not unique"},
      {"empty when", edited(provider_file("example"), signal_with(Json::object())),
       "signal `name`: `when` has no condition"},
      {"empty starts", edited(provider_file("example"), signal_with({{"value_starts", Json::array()}})),
       "signal `name`: `value_starts` is an empty list"},
      {"blank contains", edited(provider_file("example"), signal_with({{"value_contains", {" "}}})),
       "signal `name`: `value_contains` has an empty text"},
      {"shape starts",
       edited(provider_file("example"),
              signal_with({{"value_shape", {{"starts", {""}}, {"min_len", 1}, {"max_len", 2}, {"chars", "alnum"}}}})),
       "signal `name`: `value_shape.starts` has an empty text"},
      {"shape lengths",
       edited(provider_file("example"),
              signal_with({{"value_shape", {{"starts", {"ex"}}, {"min_len", 3}, {"max_len", 2}, {"chars", "alnum"}}}})),
       "signal `name`: `value_shape` needs 0 < `max_len` and `min_len` <= `max_len`"},
      {"zero max",
       edited(provider_file("example"),
              signal_with({{"value_shape", {{"starts", {"ex"}}, {"min_len", 0}, {"max_len", 0}, {"chars", "alnum"}}}})),
       "signal `name`: `value_shape` needs 0 < `max_len` and `min_len` <= `max_len`"},
      {"claims", edited(provider_file("example"), signal_with({{"jwt_claims", Json::object()}})),
       "signal `name`: `jwt_claims` is empty"},
      {"fields", edited(provider_file("example"), signal_with({{"json_fields", {{"type", Json::array()}}}})),
       "signal `name`: `json_fields.type` is an empty list"},
      {"upper host", edited(provider_file("example"), signal_with({{"hosts", {"Example.com"}}})),
       "signal `name`: `hosts` has `Example.com`: the detection compares lowercase text, so use lowercase"},
      {"port host", edited(provider_file("example"), signal_with({{"hosts", {"example.com:443"}}})),
       "signal `name`: `hosts`: `example.com:443` is not a lowercase host name"},
      {"env names", edited(provider_file("example"), signal_with({{"env_names", {"EXAMPLE"}}})),
       "signal `name`: `env_names` has `EXAMPLE`: the detection compares lowercase text, so use lowercase"},
      {"suggest", edited(provider_file("example"), signal_with({{"words", {"x"}}}, [](Json& s) {
                           s["suggest"] = {{"risk", "High"}};
                         })),
       "signal `name`: `suggest.risk` has `High`"},
      {"reason", edited(provider_file("example"), [](Json& j) { j["signals"][0]["reason"] = " \n"; }),
       "signal `name`: `reason` is empty"},
      {"unknown top", edited(provider_file("example"), [](Json& j) { j["extra"] = 1; }),
       "unknown field `extra`, expected one of `schema_version`, `provider_version`, `id`, `kind`, `label`, "
       "`description`, `generic`, `known_hosts`, `variable`, `title`, `prefixes`, `real_value`, `signals`"},
      {"unknown condition", edited(provider_file("example"), signal_with({{"words", {"x"}}, {"word", {"y"}}})),
       "unknown field `word`, expected one of `value_starts`, `value_contains`, `value_shape`, `jwt_claims`, "
       "`json_fields`, `env_names`, `env_name_contains`, `hosts`, `words`"},
      {"unknown suggest", edited(provider_file("example"), [](Json& j) { j["signals"][0]["suggest"] = {{"env", "x"}}; }),
       "unknown field `env`, expected one of `environment`, `risk`, `scope`, `reversibility`"},
      {"kind", edited(provider_file("example"), [](Json& j) { j["kind"] = "service"; }),
       "unknown variant `service`, expected `provider` or `general`"},
      {"kind type", edited(provider_file("example"), [](Json& j) { j["kind"] = 1; }),
       "invalid type: integer `1`, expected variant identifier"},
      {"missing", edited(provider_file("example"), [](Json& j) { j.erase("label"); }), "missing field `label`"},
      {"not an object", Json::array(), "invalid type: sequence, expected struct ProviderFile"},
  };
  for (const auto& c : cases) {
    auto loaded = load({file("example.json", c.file)});
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error(), (ProviderError{"example.json", c.message})) << c.what;
  }
}

TEST(CatalogLoad, ChecksNamesAndRepeatsAcrossFiles) {
  auto misnamed = load({file("anthropic.json", provider_file("openai"))});
  ASSERT_FALSE(misnamed);
  EXPECT_EQ(misnamed.error(), (ProviderError{"anthropic.json", "the file name must be `openai.json`"}));

  auto twice = load({file("general.json", general_file()), file("general.json", general_file())});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), (ProviderError{"general.json", "`general` is already loaded"}));

  auto again = load({file("a.json", provider_file("a")), file("a.json", provider_file("a"))});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "`a` is already loaded");

  auto syntax = load({file("a.json", provider_file("a")), {"b.json", "{\"schema_version\": 1,"}});
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().file, "b.json");
}

TEST(CatalogLoad, RefusesAPrefixAnotherProviderHasButNotOneThatStartsIt) {
  const auto with_prefixes = [](std::string_view id, std::vector<std::string> prefixes) {
    Json j = provider_file(id);
    j["prefixes"] = prefixes;
    return file(std::string(id) + ".json", j);
  };
  auto longer_first = load({with_prefixes("anthropic", {"sk-ant-"}), with_prefixes("openai", {"sk-", "sk-proj-"})});
  ASSERT_TRUE(longer_first) << longer_first.error().message;

  auto same = load({with_prefixes("anthropic", {"sk-ant-"}), with_prefixes("other", {"xx_", "sk-ant-"})});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), (ProviderError{"other.json", "`prefixes` has `sk-ant-`, which is a prefix of `anthropic` already"}));
}

TEST(CatalogLoad, GeneralFilesCarryNoProviderAndMustSuggest) {
  auto with_host = load({file("general.json", edited(general_file(), [](Json& j) { j["known_hosts"] = {"a.example"}; }))});
  ASSERT_FALSE(with_host);
  EXPECT_EQ(with_host.error().message,
            "a general file has no provider, so it has no `known_hosts`, `generic`, `variable`, `title`, "
            "`real_value`, or `prefixes`");
  auto silent = load({file("general.json", edited(general_file(), [](Json& j) { j["signals"][0].erase("suggest"); }))});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message, "signal `prod`: a general signal must suggest a field; it names no provider");
  auto empty_suggest =
      load({file("general.json", edited(general_file(), [](Json& j) { j["signals"][0]["suggest"] = Json::object(); }))});
  ASSERT_FALSE(empty_suggest);
}

TEST(CatalogLoad, KeepsTitlesUpTo128BytesAndDefaultsToTheLabel) {
  auto long_title = load({file("a.json", edited(provider_file("a"), [](Json& j) { j["title"] = std::string(128, 't'); }))});
  ASSERT_TRUE(long_title) << long_title.error().message;
  EXPECT_EQ(long_title->providers[0].title, std::string(128, 't'));

  auto defaulted = load({file("a.json", provider_file("a"))});
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->providers[0].title, "Example API key");
}

TEST(CatalogLoad, SortsProvidersAndClassifiesSignalsByEvidence) {
  Json b = provider_file("b");
  b["signals"] = Json::array({
      Json{{"id", "value"}, {"when", {{"value_starts", {"bb_"}}, {"words", {"b"}}}}, {"reason", " Value. "}},
      Json{{"id", "host"}, {"when", {{"hosts", {"b.example"}}, {"env_names", {"b"}}}}, {"reason", "Host."}},
      Json{{"id", "variable"}, {"when", {{"env_name_contains", {"b"}}}}, {"reason", "Variable."}},
      Json{{"id", "words"}, {"when", {{"words", {"b"}}}}, {"reason", "Words."}},
  });
  auto loaded = load({file("b.json", b), file("a.json", provider_file("a")), file("general.json", general_file())});
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->providers.size(), 2u);
  EXPECT_EQ(loaded->providers[0].id, "a");
  const auto& signals = loaded->providers[1].signals;
  ASSERT_EQ(signals.size(), 4u);
  EXPECT_EQ(signals[0].evidence, Evidence::Value);
  EXPECT_EQ(signals[0].reason, "Value.");
  EXPECT_EQ(signals[1].evidence, Evidence::Host);
  EXPECT_EQ(signals[2].evidence, Evidence::VariableName);
  EXPECT_EQ(signals[3].evidence, Evidence::Words);
  ASSERT_EQ(loaded->general.size(), 1u);
  EXPECT_EQ(loaded->general[0].suggest.environment, agents::Environment::Production);
}

}  // namespace
}  // namespace tovrel::vault::providers
