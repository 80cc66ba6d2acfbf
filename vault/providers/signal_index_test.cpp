#include <gtest/gtest.h>

#include "common/codec.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "vault/providers/providers.hpp"

namespace tovrel::vault::providers {
namespace {

using json::Json;

const Catalog& builtin_catalog() {
  const auto& c = builtin();
  if (!c) throw std::runtime_error(c.error().file + ": " + c.error().message);
  return *c;
}

// The texts of every condition of the catalogue's signals, and a value that meets each
// JSON condition: each signal matches at least one of them.
struct Texts {
  std::vector<std::string> values;
  std::vector<std::string> words;
};

void add_named(Texts& out, const NamedFields& named, bool as_jwt) {
  Json payload = Json::object();
  for (const auto& [name, accepted] : named) payload[name] = accepted.front();
  const std::string body = payload.dump();
  if (!as_jwt) {
    out.values.push_back(body);
    return;
  }
  const auto part = [](const std::string& text) { return codec::base64url_encode(codec::as_bytes(text)); };
  out.values.push_back(part(R"({"alg":"HS256"})") + "." + part(body) + ".c2ln");
}

void add_conditions(Texts& out, const Conditions& c) {
  const auto add = [](std::vector<std::string>& to, const std::optional<std::vector<std::string>>& list) {
    if (list) to.insert(to.end(), list->begin(), list->end());
  };
  add(out.values, c.value_starts);
  add(out.values, c.value_contains);
  if (c.value_shape) {
    for (const std::string& start : c.value_shape->starts) {
      out.values.push_back(start + std::string(c.value_shape->min_len, 'a'));
      out.values.push_back(start + std::string(c.value_shape->min_len, 'A'));
      out.values.push_back(start + std::string(c.value_shape->min_len, '1'));
    }
  }
  if (c.jwt_claims) add_named(out, *c.jwt_claims, true);
  if (c.json_fields) add_named(out, *c.json_fields, false);
  add(out.words, c.env_names);
  add(out.words, c.env_name_contains);
  add(out.words, c.hosts);
  add(out.words, c.words);
}

Texts catalogue_texts(const Catalog& c) {
  Texts out;
  for (const Provider& p : c.providers) {
    for (const Signal& s : p.signals) add_conditions(out, s.conditions);
    out.words.push_back(p.variable);
  }
  for (const Signal& s : c.general) add_conditions(out, s.conditions);
  return out;
}

// The item facts in which a text stands in each place the catalogue looks.
std::vector<ItemFacts> facts_around(std::string_view text) {
  std::vector<ItemFacts> out;
  const auto with = [&](auto&& fill) {
    ItemFacts f;
    fill(f);
    out.push_back(std::move(f));
  };
  const std::string t(text);
  with([&](ItemFacts& f) { f.fields.push_back({"token", SecretValue(t), true}); });
  with([&](ItemFacts& f) { f.fields.push_back({"note", SecretValue(t), false}); });
  with([&](ItemFacts& f) { f.fields.push_back({t, SecretValue("value"), true}); });
  with([&](ItemFacts& f) { f.fields.push_back({"host", SecretValue(t), false}); });
  with([&](ItemFacts& f) { f.fields.push_back({"url", SecretValue("https://" + t + "/x"), true}); });
  with([&](ItemFacts& f) { f.variable = t; });
  with([&](ItemFacts& f) { f.variable = "MY_" + t + "_KEY"; });
  with([&](ItemFacts& f) { f.title = "My " + t + " key"; });
  with([&](ItemFacts& f) { f.labels = {t}; });
  with([&](ItemFacts& f) { f.notes = "see https://api." + t + ":443/v1"; });
  with([&](ItemFacts& f) {
    f.title = t;
    f.variable = t + "_TOKEN";
    f.fields.push_back({"token", SecretValue(t + "0123456789abcdef"), true});
    f.fields.push_back({"project", SecretValue(t + " production"), false});
  });
  return out;
}

// The facts borrowed, as a suggester takes them; `fields` holds their fields.
FactsRef borrowed(const ItemFacts& facts, std::vector<FactRef>& fields) {
  fields.clear();
  for (const FactField& f : facts.fields) fields.push_back({f.name, f.value.view(), f.secret});
  FactsRef ref{facts.title, facts.notes, facts.labels, fields, std::nullopt};
  if (facts.variable) ref.variable = *facts.variable;
  return ref;
}

// A catalogue without its index checks every signal; both must suggest the same, for
// every text the catalogue names, its near misses, and every place the text can stand.
// So must one suggester asked about all of them in turn, which reuses its view and
// passes over facts that its index says cannot match.
TEST(SignalIndex, SuggestsExactlyWhatCheckingEverySignalSuggests) {
  const Catalog& indexed = builtin_catalog();
  ASSERT_TRUE(indexed.index.built());
  Catalog unindexed = indexed;
  unindexed.index = SignalIndex();

  const Texts texts = catalogue_texts(indexed);
  std::vector<std::string> all = texts.values;
  all.insert(all.end(), texts.words.begin(), texts.words.end());
  for (const std::string& t : std::vector<std::string>(all)) {
    all.push_back(text::to_upper(t));
    all.push_back("x" + t);
    all.push_back(t.substr(0, t.size() / 2));
    all.push_back(t + " " + t);
  }
  all.insert(all.end(), {"", " ", "k1", "v1", "é", "prod-db.internal", "postgres://u:p@db.neon.tech/app"});

  Suggester suggester(indexed);
  std::vector<FactRef> fields;
  std::size_t matched = 0;
  std::size_t passed_over = 0;
  for (const std::string& t : all) {
    for (const ItemFacts& facts : facts_around(t)) {
      const Suggestion with_index = indexed.suggest(facts);
      const Suggestion checking_all = unindexed.suggest(facts);
      EXPECT_EQ(with_index, checking_all) << "text: " << t;
      EXPECT_EQ(suggester.suggest(borrowed(facts, fields)), checking_all) << "text: " << t;
      matched += with_index.signals.size();
      // Facts the index passes over have no candidates at all.
      if (!indexed.index.may_match(borrowed(facts, fields))) {
        ++passed_over;
        std::vector<std::uint32_t> numbers;
        indexed.index.candidates(FactsView::of(facts), numbers);
        EXPECT_TRUE(numbers.empty()) << "text: " << t;
      }
    }
  }
  EXPECT_GT(passed_over, 0u);
  // Every signal of the catalogue was met somewhere, so each key kind was exercised.
  std::size_t signals = indexed.general.size();
  for (const Provider& p : indexed.providers) signals += p.signals.size();
  EXPECT_GT(matched, signals);
}

// Signals filed under each kind of key are found through it, and ones whose key the facts
// lack are passed over; a signal with no such key is always checked.
TEST(SignalIndex, FindsSignalsThroughEachKindOfKey) {
  const std::string_view kFile = R"({"schema_version":1,"provider_version":1,"id":"acme","kind":"provider",
    "label":"Acme","description":"Acme keys.","known_hosts":["api.acme.test"],"variable":"ACME_TOKEN","signals":[
    {"id":"starts","when":{"value_starts":["acme_"]},"reason":"Starts."},
    {"id":"shape","when":{"value_shape":{"starts":["zz"],"min_len":2,"max_len":4,"chars":"alnum"}},"reason":"Shape."},
    {"id":"name","when":{"env_names":["acme_key"]},"reason":"Name."},
    {"id":"contains","when":{"env_name_contains":["cme"]},"reason":"Contains."},
    {"id":"phrase","when":{"words":["road runner"]},"reason":"Phrase."},
    {"id":"host","when":{"hosts":["acme.test"]},"reason":"Host."},
    {"id":"inside","when":{"value_contains":["-acme-"]},"reason":"Inside."}]})";
  const CatalogFile files[] = {{"acme.json", kFile}};
  auto loaded = Catalog::from_files(files);
  ASSERT_TRUE(loaded) << loaded.error().message;
  Catalog unindexed = *loaded;
  unindexed.index = SignalIndex();

  struct Case {
    const char* name;
    std::string value;
    std::optional<std::string> variable;
    std::string title;
    std::vector<std::string> signals;
  };
  const std::vector<Case> cases = {
      {"a value start", "acme_123", std::nullopt, "", {"acme/starts"}},
      {"a shape", "zzab", std::nullopt, "", {"acme/shape"}},
      {"a shape too long", "zzabcde", std::nullopt, "", {}},
      {"a variable name", "v", "ACME_KEY", "", {"acme/name", "acme/contains"}},
      {"a name that only contains", "v", "MY_ACME", "", {"acme/contains"}},
      {"a phrase", "v", std::nullopt, "Road Runner", {"acme/phrase"}},
      {"a phrase's first word alone", "v", std::nullopt, "Road", {}},
      {"a host", "https://eu.acme.test/x", std::nullopt, "", {"acme/host"}},
      {"text inside", "x-acme-y", std::nullopt, "", {"acme/inside"}},
      {"nothing", "plain", std::nullopt, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ItemFacts facts;
    facts.title = c.title;
    facts.variable = c.variable;
    facts.fields.push_back({"token", SecretValue(c.value), true});
    const Suggestion s = loaded->suggest(facts);
    EXPECT_EQ(s.signals, c.signals);
    EXPECT_EQ(s, unindexed.suggest(facts));
  }
}

}  // namespace
}  // namespace tovrel::vault::providers
