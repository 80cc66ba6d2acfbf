/*
 * Holds the per-team limits: their defaults by kind, their allowed ranges, and their conversion to
 * and from JSON. Most functions loop over a field index that kLimitNames turns into a key and
 * TeamLimits::at into a member, so those two lists must keep the same order. For storage,
 * stored_json drops certain values that equal a default and from_stored puts them back. A change
 * goes through apply, which merges an update into existing limits and validates the result; the
 * JSON readers check form but not range.
 */
#include "relay/directory/team_limits.hpp"

#include <fmt/format.h>

namespace tovrel_relay::server::directory {
namespace {

using tovrel::json::Json;

// These two are positions in kLimitNames and must move with it if the list is reordered.
constexpr std::size_t kFeedBytes = 16;
constexpr std::size_t kFeedActions = 17;
// The question keys that are left out of the stored text at their operator defaults.
constexpr std::array<std::size_t, 7> kQuestionFields = {9, 10, 11, 12, 13, 14, 15};

std::unexpected<tovrel::Error> invalid(std::string message) {
  return tovrel::fail("invalid_request", std::move(message));
}

struct Bound {
  std::size_t field;
  std::uint64_t low;
  std::uint64_t high;
};

}  // namespace

// The position of a name is its field index everywhere in this code, including the array form read
// by from_json. Inserting a name in the middle shifts the fixed indexes in validate and
// kQuestionFields and changes the meaning of such arrays, so a new limit belongs at the end.
const std::array<std::string_view, kLimitCount> kLimitNames = {
    "members",          "items",           "agents",         "runs_per_hour",         "pending_runs",
    "agent_requests",   "sync_bytes",      "sync_pushes_per_hour", "sync_transfers",  "open_questions",
    "questions_per_hour", "question_bytes", "member_open_questions", "member_questions_per_hour",
    "device_open_questions", "device_questions_per_hour", "feed_bytes", "feed_actions_per_hour"};

// The enum value is used as the index into the word list, so both must keep the same order. A
// value outside the list makes at() throw.
std::string_view kind_name(TeamKind kind) { return api::kTeamKindWords.at(static_cast<std::size_t>(kind)); }

// The reverse of kind_name: the position of the matching word becomes the enum value. The match is
// exact, and an unknown word gives nullopt.
std::optional<TeamKind> kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < api::kTeamKindWords.size(); ++i) {
    if (api::kTeamKindWords[i] == name) return static_cast<TeamKind>(i);
  }
  return std::nullopt;
}

// Operator teams keep the member initializers; the other kinds start from those and override some.
// Whatever is not set here, such as feed_actions_per_hour, is therefore the same for all kinds.
TeamLimits TeamLimits::defaults(TeamKind kind) {
  TeamLimits limits;
  if (kind == TeamKind::operator_) return limits;
  limits.members = 1;
  limits.items = 0;
  limits.agents = 0;
  limits.feed_bytes = 1048576;
  if (kind == TeamKind::connect) {
    limits.sync_bytes = 0;
    limits.sync_pushes_per_hour = 30;
    limits.question_bytes = 2097152;
  } else {
    limits.sync_pushes_per_hour = 120;
    limits.question_bytes = 1048576;
  }
  return limits;
}

// Returns a reference, so callers can write through it as well as read. The index is not checked
// and must be below kLimitCount. The pointers follow the order of kLimitNames.
std::uint64_t& TeamLimits::at(std::size_t index) {
  std::uint64_t* fields[kLimitCount] = {&members,
                                        &items,
                                        &agents,
                                        &runs_per_hour,
                                        &pending_runs,
                                        &agent_requests,
                                        &sync_bytes,
                                        &sync_pushes_per_hour,
                                        &sync_transfers,
                                        &open_questions,
                                        &questions_per_hour,
                                        &question_bytes,
                                        &member_open_questions,
                                        &member_questions_per_hour,
                                        &device_open_questions,
                                        &device_questions_per_hour,
                                        &feed_bytes,
                                        &feed_actions_per_hour};
  return *fields[index];
}

// Reuses the table of the other overload. The cast does not lead to a write, since that overload
// only picks a member and the value is copied out here.
std::uint64_t TeamLimits::at(std::size_t index) const { return const_cast<TeamLimits*>(this)->at(index); }

error::RelayStatus TeamLimits::validate(const TeamLimits& limits) {
  // Steps in their order; the first broken bound wins.
  static constexpr std::array<std::size_t, 8> kPerHour = {0, 3, 4, 7, 10, 13, 15, 17};
  for (std::size_t f : kPerHour) {
    if (limits.at(f) < 1 || limits.at(f) > 1000000) return invalid(fmt::format("{} must be 1 to 1000000.", kLimitNames[f]));
  }
  for (std::size_t f : {std::size_t{1}, std::size_t{2}}) {
    if (limits.at(f) > 1000000) return invalid(fmt::format("{} must be 0 to 1000000.", kLimitNames[f]));
  }
  if (limits.agent_requests < 1 || limits.agent_requests > 224) return invalid("agent_requests must be 1 to 224.");
  // Zero means no sync and is allowed; otherwise the value must lie between 1 MiB and 64 MiB. So
  // 524288 is refused although 0 passes.
  if (limits.sync_bytes != 0 && (limits.sync_bytes < 1048576 || limits.sync_bytes > 67108864)) {
    return invalid("sync_bytes must be 0 (no vault sync) or 1048576 to 67108864.");
  }
  if (limits.sync_transfers < 1 || limits.sync_transfers > 8) return invalid("sync_transfers must be 1 to 8.");
  for (std::size_t f : {std::size_t{9}, std::size_t{12}, std::size_t{14}}) {
    if (limits.at(f) < 1 || limits.at(f) > 1000) return invalid(fmt::format("{} must be 1 to 1000.", kLimitNames[f]));
  }
  if (limits.question_bytes < 1048576 || limits.question_bytes > 268435456) {
    return invalid("question_bytes must be 1048576 to 268435456.");
  }
  if (limits.feed_bytes < 1048576 || limits.feed_bytes > 67108864) return invalid("feed_bytes must be 1048576 to 67108864.");
  return {};
}

Json TeamLimits::to_json() const {
  Json object = Json::object();  // a sorted map: keys come out in alphabetical order
  for (std::size_t f = 0; f < kLimitCount; ++f) object[std::string(kLimitNames[f])] = at(f);
  return object;
}

tovrel::Result<TeamLimits> TeamLimits::from_json(const Json& value) {
  TeamLimits limits;
  // An array is read by position: [5, 7] sets members to 5 and items to 7, and the rest keep their
  // defaults. More than 18 elements is an error.
  if (value.is_array()) {
    if (value.size() > kLimitCount) {
      return tovrel::fail("invalid_request", tovrel::json::data_file::invalid_length(value.size(), "struct TeamLimits with 18 elements"));
    }
    for (std::size_t f = 0; f < value.size(); ++f) {
      auto n = tovrel::json::data_file::u64(value[f]);
      if (!n) return tovrel::fail("invalid_request", n.error());
      limits.at(f) = *n;
    }
    return limits;
  }
  if (!value.is_object()) {
    return tovrel::fail("invalid_request", tovrel::json::data_file::invalid_type(value, "struct TeamLimits"));
  }
  auto reader = tovrel::json::RecordReader::data_file(value, "struct TeamLimits",
                                                      std::span<const std::string_view>(kLimitNames));
  // Passes each field's current default along, so an absent key leaves it as it is. Problems with
  // the values come out of finish().
  for (std::size_t f = 0; f < kLimitCount; ++f) {
    reader.defaulted_with<std::uint64_t>(kLimitNames[f], limits.at(f), tovrel::json::data_file::u64);
  }
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return limits;
}

// Returns nullopt when the text is not a valid JSON object or a field cannot be read. Ranges are
// not checked, so a stored members of 0 comes through. A null text acts as an empty object.
std::optional<TeamLimits> TeamLimits::from_stored(const std::optional<std::string>& text, TeamKind kind) {
  Json object = Json::object();
  if (text) {
    auto parsed = tovrel::json::parse_strict(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    object = std::move(*parsed);
  }
  // Texts written before the feed limits existed take the kind's feed defaults.
  const TeamLimits kind_defaults = defaults(kind);
  // Only the feed limits are filled in by kind. Any other absent key takes the operator default in
  // from_json, even for a connect team, and stored_json must leave keys out by the same rule.
  for (std::size_t f : {kFeedBytes, kFeedActions}) {
    if (!object.contains(kLimitNames[f])) object[std::string(kLimitNames[f])] = kind_defaults.at(f);
  }
  auto limits = from_json(object);
  if (!limits) return std::nullopt;
  return *limits;
}

error::RelayResult<std::string> TeamLimits::stored_json(const TeamLimits& limits, TeamKind kind) {
  Json object = limits.to_json();
  const TeamLimits operator_defaults;
  // Compares with the operator defaults whatever the kind, because that is what from_stored
  // assumes for an absent question key. Using the kind's defaults here would change a team's
  // limits on the next read.
  for (std::size_t f : kQuestionFields) {
    if (limits.at(f) == operator_defaults.at(f)) object.erase(std::string(kLimitNames[f]));
  }
  const TeamLimits kind_defaults = defaults(kind);
  for (std::size_t f : {kFeedBytes, kFeedActions}) {
    // The feed limits compare with the kind's own defaults, matching how from_stored fills them. A
    // connect team with feed_bytes of 1048576 thus stores no feed_bytes key.
    if (limits.at(f) == kind_defaults.at(f)) object.erase(std::string(kLimitNames[f]));
  }
  // dump reports failure by throwing, and callers expect an error result.
  try {
    return object.dump();
  } catch (const Json::exception&) {
    return tovrel::fail("relay_error", "The limits cannot be written.");
  }
}

// Every field must match, but two have alternatives: sync_bytes may be 0 or the given preset, and
// sync_pushes_per_hour may be 30 or 600. The two are tested independently, so any of the four
// pairs passes. One changed limit makes the result false.
bool TeamLimits::is_connect_preset(const TeamLimits& l, std::uint64_t preset_sync_bytes) {
  return l.members == 1 && l.items == 0 && l.agents == 0 && l.runs_per_hour == 1000 && l.pending_runs == 50 &&
         l.agent_requests == 56 && l.sync_transfers == 2 && l.open_questions == 20 && l.questions_per_hour == 300 &&
         l.question_bytes == 2097152 && l.member_open_questions == 15 && l.member_questions_per_hour == 225 &&
         l.device_open_questions == 10 && l.device_questions_per_hour == 150 && l.feed_bytes == 1048576 &&
         l.feed_actions_per_hour == 60 && (l.sync_bytes == 0 || l.sync_bytes == preset_sync_bytes) &&
         (l.sync_pushes_per_hour == 30 || l.sync_pushes_per_hour == 600);
}

tovrel::json::OrderedJson TeamLimitsUpdate::to_json() const {
  tovrel::json::OrderedJson object = tovrel::json::OrderedJson::object();
  for (std::size_t f = 0; f < kLimitCount; ++f) {
    // Only fields that are set are written, so an absent key means unchanged and an explicit 0 is
    // kept.
    if (fields[f]) object[std::string(kLimitNames[f])] = *fields[f];
  }
  return object;
}

// Unlike TeamLimits::from_json, this takes no array form. An absent key leaves its field empty,
// with no default filled in.
tovrel::Result<TeamLimitsUpdate> TeamLimitsUpdate::from_json(const Json& value) {
  if (!value.is_object()) {
    return tovrel::fail("invalid_request", tovrel::json::data_file::invalid_type(value, "struct TeamLimitsUpdate"));
  }
  TeamLimitsUpdate update;
  auto reader = tovrel::json::RecordReader::data_file(value, "struct TeamLimitsUpdate",
                                                      std::span<const std::string_view>(kLimitNames));
  for (std::size_t f = 0; f < kLimitCount; ++f) {
    update.fields[f] = reader.optional_with<std::uint64_t>(kLimitNames[f], tovrel::json::data_file::u64);
  }
  if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
  return update;
}

error::RelayResult<TeamLimits> apply(const TeamLimits& limits, const TeamLimitsUpdate& update) {
  TeamLimits next = limits;
  for (std::size_t f = 0; f < kLimitCount; ++f) {
    if (update.fields[f]) next.at(f) = *update.fields[f];
  }
  // Checks the merged limits and not just the update, so a limit already out of range also blocks
  // an unrelated change. The caller's limits are not modified, since the work is done on a copy.
  if (auto ok = TeamLimits::validate(next); !ok) return std::unexpected(ok.error());
  return next;
}

}  // namespace tovrel_relay::server::directory
