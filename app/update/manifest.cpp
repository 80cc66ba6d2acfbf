/*
 * Turns the published update information into a checked Manifest or the first failure found, and
 * describes the running build. Manifest::parse limits the size, lets read_raw check the JSON
 * shape, then tests the values one by one and fills the Manifest once all have passed.
 * BuildIdentity::from uses the same commit and time checks for the build's own values, but falls
 * back to a development build where the manifest would be refused. is_newer brings the two
 * together by their versions alone.
 */
#include "app/update/manifest.hpp"

#include <array>

#include "app/update/build_settings.hpp"
#include "app/update/version.hpp"
#include "common/civil_date.hpp"
#include "common/codec.hpp"
#include "common/json.hpp"
#include "vault/agent_records/agents.hpp"

namespace tovrel::desktop::update::manifest {

namespace {

inline constexpr std::size_t kSignatureBytes = 64;

// True for an empty text, so callers check the length themselves.
bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Holds values whose JSON types are right but whose contents are still unchecked; they move to a
// Manifest only after the last check in parse.
struct Raw {
  std::string version, build, commit, date, file, sha256, minimum_macos, arch, signature;
  std::uint64_t size = 0;
  bool notarized = false;
};

// Every key is required and must have its JSON type; unknown keys are ignored.
std::optional<Raw> read_raw(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Raw raw;
  // Pairs each key with the field that receives it. The order has no effect on the result, since a
  // missing key and a wrong type both end as the same Malformed error.
  const std::pair<const char*, std::string*> texts[] = {
      {"version", &raw.version}, {"build", &raw.build},           {"commit", &raw.commit},
      {"date", &raw.date},       {"file", &raw.file},             {"sha256", &raw.sha256},
      {"arch", &raw.arch},       {"minimum_macos", &raw.minimum_macos}, {"signature", &raw.signature}};
  for (const auto& [key, out] : texts) {
    const auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  const auto size = doc->find("size");
  // Refuses -1 and 1.5 here, before the conversion to an unsigned integer could wrap or cut them.
  if (size == doc->end() || !size->is_number_unsigned()) return std::nullopt;
  raw.size = size->get<std::uint64_t>();
  const auto notarized = doc->find("notarized");
  if (notarized == doc->end() || !notarized->is_boolean()) return std::nullopt;
  raw.notarized = notarized->get<bool>();
  return raw;
}

std::unexpected<ManifestError> invalid(std::string key) { return std::unexpected(ManifestError{Invalid{std::move(key)}}); }

// 2024 and 2000 are leap years; 1900 is not, because it divides by 100 but not by 400.
bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::string ManifestError::sentence() const {
  struct Visitor {
    std::string operator()(const TooLarge&) const { return "The update information is too large."; }
    std::string operator()(const Malformed&) const { return "The update information is not in the expected format."; }
    std::string operator()(const Invalid& i) const { return "The update information has an invalid \"" + i.key + "\"."; }
    std::string operator()(const NotNotarized&) const { return "The published build is not notarized by Apple."; }
    std::string operator()(const MacosUnknown&) const {
      return "Tovrel cannot read the Debian version of this computer.";
    }
    std::string operator()(const NeedsMacos& n) const {
      return "The new version of Tovrel needs Debian " + n.minimum + " or later.";
    }
  };
  // std::visit needs an overload for each alternative, so a new error kind without a sentence does
  // not compile.
  return std::visit(Visitor{}, kind);
}

bool is_commit(std::string_view text) { return text.size() == 40 && is_lower_hex(text); }

Expected<Manifest, ManifestError> Manifest::parse(std::span<const std::uint8_t> bytes,
                                                  std::string_view system_version) {
  // Views the same bytes as text without copying them; the length goes along, so no terminating
  // zero is needed.
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), system_version);
}

Expected<Manifest, ManifestError> Manifest::parse(std::string_view text, std::string_view system_version) {
  // Comes before the JSON parser so that an oversized text costs no parsing; exactly
  // kMaxManifestBytes is still accepted.
  if (text.size() > kMaxManifestBytes) return std::unexpected(ManifestError{TooLarge{}});
  auto raw = read_raw(text);
  if (!raw) return std::unexpected(ManifestError{Malformed{}});
  if (!version::Version::parse(raw->version)) return invalid("version");
  if (!is_commit(raw->commit)) return invalid("commit");
  // The build must be the first 7 to 40 digits of the commit, whose length of 40 is already
  // settled. For a commit starting "54e004d0", "54e004d" passes, "54e004" is too short and
  // "54e004e" differs in its last digit.
  if (raw->build.size() < 7 || raw->build.size() > 40 || !is_lower_hex(raw->build) ||
      raw->commit.compare(0, raw->build.size(), raw->build) != 0)
    return invalid("build");
  const auto published = parse_utc(raw->date);
  if (!published) return invalid("date");
  // Just these two whole names pass. The second is built from the version checked above, so
  // version "1.4.0" allows "Tovrel-1.4.0.tar.gz" but not "Tovrel-1.4.tar.gz".
  if (raw->file != "Tovrel.tar.gz" && raw->file != "Tovrel-" + raw->version + ".tar.gz") return invalid("file");
  if (raw->size < 1 || raw->size > kMaxArchiveBytes) return invalid("size");
  if (raw->sha256.size() != 64 || !is_lower_hex(raw->sha256)) return invalid("sha256");
  // Only the encoding and the length are tested here; whether the signature fits the archive
  // cannot be known before the download.
  const auto signature = codec::base64_decode(raw->signature);
  if (!signature || signature->size() != kSignatureBytes) return invalid("signature");
  if (!raw->notarized) return std::unexpected(ManifestError{NotNotarized{}});
  if (raw->arch != build::architecture()) return invalid("arch");
  const auto minimum = version::parse_macos(raw->minimum_macos);
  if (!minimum) return invalid("minimum_macos");
  // The manifest's own minimum is checked first, so a bad manifest is reported as such even on a
  // system whose version cannot be read.
  const auto here = version::parse_macos(system_version);
  if (!here) return std::unexpected(ManifestError{MacosUnknown{}});
  // An equal version is enough. A minimum of "15.1" refuses "15.0.1", because the second part, 0
  // against 1, decides.
  if (*minimum > *here) return std::unexpected(ManifestError{NeedsMacos{raw->minimum_macos}});
  Manifest m;
  m.version = std::move(raw->version);
  m.build = std::move(raw->build);
  m.commit = std::move(raw->commit);
  m.date = std::move(raw->date);
  m.file = std::move(raw->file);
  m.sha256 = std::move(raw->sha256);
  m.minimum_macos = std::move(raw->minimum_macos);
  m.signature = std::move(raw->signature);
  m.published_at = *published;
  m.size = raw->size;
  return m;
}

bool is_newer(const Manifest& manifest, const BuildIdentity& build) {
  const auto theirs = version::Version::parse(manifest.version);
  const auto ours = version::Version::parse(build.version);
  return theirs && ours && *theirs > *ours;
}

std::optional<std::int64_t> parse_utc(std::string_view t) {
  if (t.size() != 20) return std::nullopt;
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  // A "d" in the shape stands for one digit and any other character for itself. Both texts have 20
  // characters, so the index stays inside each.
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !(t[i] >= '0' && t[i] <= '9') : t[i] != shape[i]) return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  static constexpr std::array<int, 12> lengths = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Must come before the table lookup: month "00" would index lengths at -1.
  if (month < 1 || month > 12) return std::nullopt;
  const int month_days = lengths[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
  // Fields made of digits cannot be negative, so the time needs upper bounds alone. A leap second,
  // written as 60, is refused.
  if (day < 1 || day > month_days || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // Days before 1970 count negative: 1969-12-31T23:59:59Z is day -1, so -86400 + 86399 gives -1.
  return civil::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

BuildIdentity BuildIdentity::from(std::string_view version, std::string_view commit, std::string_view time) {
  BuildIdentity id;
  id.version = std::string(version);
  const auto at = parse_utc(time);
  // Commit and date are set together or not at all, so a good commit with an unreadable time still
  // gives a development build.
  if (at && is_commit(commit)) {
    id.commit = std::string(commit);
    id.date = *at;
  }
  return id;
}

BuildIdentity BuildIdentity::current() { return from(TOVREL_VERSION, build::commit(), build::time()); }

std::string BuildIdentity::label() const {
  if (!commit) return version + " (development build)";
  std::string day;
  // A negative date would wrap in the cast to unsigned, so the day then stays empty.
  if (date >= 0) {
    const std::string full = vault::agents::format_utc(static_cast<std::uint64_t>(date));
    day = full.substr(0, full.find(' '));
  }
  return version + " (build " + commit->substr(0, 7) + ", " + day + ")";
}

}  // namespace tovrel::desktop::update::manifest
