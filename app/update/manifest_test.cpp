/*
 * Checks the manifest parser, version ordering, the UTC time form and the build label on fixed
 * texts. Most manifest tests start from the valid document of good(), change a few keys through
 * with() and compare the answer of sentence_of(), which is "ok" or the sentence shown to the
 * owner. Comparing whole sentences pins both the wording and which of several faults is reported
 * first, so a changed sentence or check order has to be changed here too.
 */
#include "app/update/manifest.hpp"

#include <gtest/gtest.h>

#include "app/update/build_settings.hpp"
#include "app/update/version.hpp"
#include "common/json.hpp"

namespace tovrel::desktop::update::manifest {
namespace {

// Starts with "54e004d", the build in good(), since the parser wants the build to be a prefix of
// the commit.
constexpr std::string_view kCommit = "54e004d0123456789abcdef0123456789abcdef0";
// 64 bytes are 21 groups of three and one byte over: 21 times 4 characters, then 2 more and the
// padding that good() appends.
const std::string kSignature(88 - 2, 'A');  // 64 zero bytes in base64 is 86 "A" and "=="

json::OrderedJson good() {
  return {{"version", "1.4.0"},
          {"build", "54e004d"},
          {"commit", kCommit},
          {"date", "2026-11-12T11:37:11Z"},
          {"file", "Tovrel-1.4.0.tar.gz"},
          {"size", 1234},
          {"sha256", std::string(64, 'a')},
          {"signature", kSignature + "=="},
          {"notarized", true},
          {"minimum_macos", "12"},
          {"arch", std::string(build::architecture())}};
}

std::string sentence_of(const std::string& text, std::string_view system = "12") {
  auto m = Manifest::parse(text, system);
  return m ? std::string("ok") : m.error().sentence();
}

// Assigning by key replaces a value that is there and adds one that is not, which is how "notes"
// becomes an unknown key.
std::string with(std::initializer_list<std::pair<const char*, json::OrderedJson>> changes) {
  auto doc = good();
  for (const auto& [k, v] : changes) doc[k] = v;
  return doc.dump();
}

TEST(Manifest, AGoodDocumentKeepsItsFields) {
  // The newline after "12" shows that a system version read straight from a file is accepted.
  auto m = Manifest::parse(good().dump(), "12\n");
  ASSERT_TRUE(m) << m.error().sentence();
  EXPECT_EQ(m->version, "1.4.0");
  EXPECT_EQ(m->size, 1234u);
  // 20769 days of 86400 seconds make 1794441600, and 11:37:11 adds 41831.
  EXPECT_EQ(m->published_at, 1794483431);
  EXPECT_EQ(m->minimum_macos, "12");
}

TEST(Manifest, SizeLimitIsCheckedBeforeParsing) {
  std::string doc = good().dump();
  // Cutting the closing brace leaves size - 1 characters; the new key adds 10 and the ending 2.
  // With limit - size - 11 fill characters the sum is exactly the limit.
  const std::string padded = doc.substr(0, doc.size() - 1) + ",\"notes\":\"" +
                             std::string(kMaxManifestBytes - doc.size() - 11, 'x') + "\"}";
  ASSERT_EQ(padded.size(), kMaxManifestBytes);
  EXPECT_EQ(sentence_of(padded), "ok");
  // A trailing space is legal JSON, so nothing but the size limit can refuse this text.
  EXPECT_EQ(sentence_of(padded + " "), "The update information is too large.");
}

TEST(Manifest, ShapeFaultsAreMalformed) {
  // A missing key, a wrong type and broken JSON share one sentence that names no key; keys are
  // named only once the whole shape is right.
  auto missing = good();
  missing.erase("arch");
  const std::string cases[] = {
      missing.dump(),
      with({{"size", -1}}),
      with({{"size", 1.5}}),
      with({{"notarized", "true"}}),
      R"({"version":"1.4.0","version":"1.4.1"})",
      good().dump() + " x",
      "not json",
  };
  for (const auto& c : cases) EXPECT_EQ(sentence_of(c), "The update information is not in the expected format.") << c;
}

TEST(Manifest, ChecksRunInOrderAndTheFirstFailureNamesItsKey) {
  const std::string v = "The update information has an invalid \"";
  // Cases with two faults fix the order: a bad version hides a bad commit, a missing notarization
  // hides a wrong architecture, and that hides a bad minimum. The architecture uses Debian's
  // names, so "x86_64" is refused where "amd64" would be Debian's word.
  struct Case {
    std::string doc;
    std::string sentence;
  } cases[] = {
      {with({{"notes", "anything"}}), "ok"},
      {with({{"version", "1.4"}, {"commit", "XYZ"}}), v + "version\"."},
      {with({{"notarized", false}, {"arch", "x86_64"}}), "The published build is not notarized by Apple."},
      {with({{"arch", "x86_64"}, {"minimum_macos", "bad"}}), v + "arch\"."},
      {with({{"build", std::string(kCommit)}}), "ok"},
      {with({{"build", "54e004"}}), v + "build\"."},
      {with({{"build", "54e004e"}}), v + "build\"."},
      {with({{"build", "54E004D"}}), v + "build\"."},
      {with({{"file", "Tovrel.tar.gz"}}), "ok"},
      {with({{"file", "Tovrel-1.4.tar.gz"}}), v + "file\"."},
      {with({{"file", "tovrel.tar.gz"}}), v + "file\"."},
      {with({{"version", "1.4.0+abc"}, {"file", "Tovrel-1.4.0+abc.tar.gz"}}), "ok"},
      {with({{"size", 0}}), v + "size\"."},
      {with({{"size", 1073741824}}), "ok"},
      {with({{"size", 1073741825}}), v + "size\"."},
      {with({{"sha256", std::string(64, 'A')}}), v + "sha256\"."},
      {with({{"signature", "AAAA"}}), v + "signature\"."},
      {with({{"date", "2026-02-29T00:00:00Z"}}), v + "date\"."},
      {with({{"minimum_macos", "12.10000"}}), v + "minimum_macos\"."},
      {with({{"minimum_macos", "13"}}), "The new version of Tovrel needs Debian 13 or later."},
  };
  for (const auto& c : cases) EXPECT_EQ(sentence_of(c.doc), c.sentence) << c.doc;
}

TEST(Manifest, SystemVersionComparison) {
  // A missing part does not make a version lower or higher here: "11" is met by "11.0".
  EXPECT_EQ(sentence_of(with({{"minimum_macos", "11"}}), "11.0"), "ok");
  EXPECT_EQ(sentence_of(with({{"minimum_macos", "15.1"}}), "15.0.1"),
            "The new version of Tovrel needs Debian 15.1 or later.");
  EXPECT_EQ(sentence_of(good().dump(), ""), "Tovrel cannot read the Debian version of this computer.");
}

TEST(Version, ParsesOnlyWellFormedVersions) {
  // "0a" may start with a zero because it is not a number, while "01" further down may not.
  for (const char* ok : {"1.2.3", "1.2.3+build.5", "1.2.3-rc.1", "1.2.3-0a", "0.0.0"})
    EXPECT_TRUE(version::Version::parse(ok)) << ok;
  // The last text is 2 to the power of 64, one more than an unsigned 64-bit number holds, and must
  // fail instead of wrapping to 0.
  for (std::string bad : {"01.2.3", "1.2", "1.2.3.4", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3+a..b", "",
                          "18446744073709551616.0.0"})
    EXPECT_FALSE(version::Version::parse(bad)) << bad;
  // "1.2.3-" has 6 characters, so 59 more make 65, which is refused, and 58 make 64, which is
  // accepted.
  EXPECT_FALSE(version::Version::parse("1.2.3-" + std::string(59, 'a')));
  EXPECT_TRUE(version::Version::parse("1.2.3-" + std::string(58, 'a')));
}

TEST(Version, PrecedenceFollowsSemanticVersioning) {
  // Neighbours differ by one rule each: fewer identifiers come first, 3 sorts before 20 as a
  // number, numbers sort before words, words sort by letters, a pre-release sorts before its
  // release, and 2.1.1 before 2.10.0.
  const char* ascending[] = {"2.1.0-pre", "2.1.0-pre.3", "2.1.0-pre.20", "2.1.0-pre.x", "2.1.0-rc", "2.1.0", "2.1.1",
                             "2.10.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(*version::Version::parse(ascending[i]), *version::Version::parse(ascending[i + 1]))
        << ascending[i] << " < " << ascending[i + 1];
  }
  EXPECT_EQ(*version::Version::parse("1.2.3+build.5"), *version::Version::parse("1.2.3"));
}

TEST(Version, NewnessComparesVersionsOnly) {
  auto m = *Manifest::parse(good().dump(), "12");
  EXPECT_TRUE(is_newer(m, BuildIdentity::from("1.3.9", "", "")));
  EXPECT_FALSE(is_newer(m, BuildIdentity::from("1.4.0", "", "")));
  // Another commit and date under the same version do not make the manifest newer.
  EXPECT_FALSE(is_newer(m, BuildIdentity::from("1.4.0", std::string(40, 'f'), "2026-01-01T00:00:00Z")));
  EXPECT_FALSE(is_newer(m, BuildIdentity::from("not a version", "", "")));
  m.version = "1.4.0+other";
  EXPECT_FALSE(is_newer(m, BuildIdentity::from("1.4.0", "", "")));
}

TEST(Utc, ParsesTheExactFormOnly) {
  EXPECT_EQ(parse_utc("1970-01-01T00:00:00Z"), 0);
  // -1 is a real time, one second before 1970, so callers must test whether the optional holds a
  // value and not the number.
  EXPECT_EQ(parse_utc("1969-12-31T23:59:59Z"), -1);
  EXPECT_TRUE(parse_utc("2024-02-29T00:00:00Z"));
  for (const char* bad : {"2026-02-29T00:00:00Z", "2026-01-01T24:00:00Z", "2026-01-01T00:00:60Z",
                          "2026-01-01t00:00:00Z", "2026-01-01T00:00:00z", "2026-01-01T00:00:00.5Z",
                          "2026-01-01 00:00:00Z", "2026-13-01T00:00:00Z"})
    EXPECT_FALSE(parse_utc(bad)) << bad;
}

TEST(BuildIdentity, LabelShowsTheShortCommitAndDay) {
  EXPECT_EQ(BuildIdentity::from("0.5.20", kCommit, "2026-11-12T11:37:11Z").label(), "0.5.20 (build 54e004d, 2026-11-12)");
  EXPECT_EQ(BuildIdentity::from("0.5.20", kCommit.substr(0, 39), "2026-11-12T11:37:11Z").label(),
            "0.5.20 (development build)");
  EXPECT_EQ(BuildIdentity::from("0.5.20", kCommit, "yesterday").label(), "0.5.20 (development build)");
  // This time parses, so the commit is kept, but its value of -1 leaves the day empty.
  EXPECT_EQ(BuildIdentity::from("0.5.20", kCommit, "1969-12-31T23:59:59Z").label(), "0.5.20 (build 54e004d, )");
  // Tied to the version the program is built with, so this text changes with each new version.
  EXPECT_EQ(BuildIdentity::current().version, "0.5.20");
}

}  // namespace
}  // namespace tovrel::desktop::update::manifest
