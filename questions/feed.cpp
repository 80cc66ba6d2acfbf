/*
 * Turns a Feed into compact JSON and back, and cuts one down to a byte budget. Writing runs from
 * Feed::to_plaintext down through the write_ functions; reading runs from Feed::parse through the
 * read_ functions and ends in Feed::within_limits, which applies the rules common to both versions
 * before those of one version. The two sides name their keys separately, so a key added to one has
 * to be added to the other. fit measures by writing the whole feed out, and changes the caller's
 * feed as it goes. The label and digest functions at the end do not touch a Feed.
 */
#include "questions/feed.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/json_writer.hpp"
#include "common/text.hpp"
#include "questions/bounded_json.hpp"
#include "vault/access/access_request_card.hpp"
#include "vault/records_usage/overview.hpp"

namespace tovrel::questions::feed {

namespace {

using json::Json;
using json::RecordReader;

// Opens the labels of feeds and actions alike, so a change here changes both, and sealer and
// opener have to agree on it.
constexpr std::string_view kFeedLabel = "tovrel-feed-v1";
// This and the lists below are closed sets: one word outside them makes within_limits refuse the
// whole feed. actions_ok takes each action kind once, so a fifth kind needs a higher
// kMaxActionKinds too.
constexpr std::array<std::string_view, 4> kActionKinds{"read", "change", "deploy", "delete"};
constexpr std::array<std::string_view, 4> kHosts{"claude", "codex", "t3", "other"};
constexpr std::array<std::string_view, 3> kExceptionKinds{"only", "always_ask", "never"};
constexpr std::array<std::string_view, 4> kOutcomes{"allowed", "denied", "refused", "timed_out"};
constexpr std::array<std::string_view, 5> kDeciders{"rule", "owner", "answer", "bouncer", "pattern"};
constexpr std::array<std::string_view, 3> kRemoteAccess{"on", "off", "problem"};

// Compares the whole text and its case, so "Read" is not an action kind. None of the sets above
// holds an empty text, so an empty field fails as well.
template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

// ---- writing ----

using Writer = json::SecretWriter;

void write_texts(Writer& out, const std::vector<std::string>& texts) {
  out.raw("[");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.raw(",");
    out.string(texts[i]);
  }
  out.raw("]");
}

template <class T, class Write>
void write_list(Writer& out, const std::vector<T>& list, Write write) {
  out.raw("[");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.raw(",");
    write(out, list[i]);
  }
  out.raw("]");
}

// The numbers carry no keys, so their order is the format: what the callers pass has to match the
// indexes in read_agent_day and read_day.
void write_counts(Writer& out, std::initializer_list<std::uint64_t> counts) {
  out.raw("[");
  bool first = true;
  for (const auto count : counts) {
    if (!first) out.raw(",");
    first = false;
    out.number(count);
  }
  out.raw("]");
}

// Writes the key even when there is no value, unlike the optional fields that write_agent and
// to_plaintext leave out. nullable_text reads it back.
void text_or_null(json::Object& o, std::string_view name, const std::optional<std::string>& value) {
  auto& out = o.key(name);
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

void write_exception(Writer& out, const FeedException& e) {
  json::Object o(out);
  text_or_null(o, "item", e.item);
  o.text("item_title", e.item_title).text("kind", e.kind).u64("created_at", e.created_at);
}

void write_use(Writer& out, const FeedUse& u) {
  json::Object o(out);
  o.u64("at", u.at);
  text_or_null(o, "item", u.item);
  o.text("item_title", u.item_title)
      .text("action", u.action)
      .text("project", u.project)
      .text("command", u.command)
      .text("outcome", u.outcome)
      .text("decided_by", u.decided_by)
      .text("answered_on", u.answered_on);
}

void write_action(Writer& out, const FeedActionUse& a) {
  json::Object o(out);
  o.text("action", a.action).u64("allowed", a.allowed).u64("not_allowed", a.not_allowed);
  write_texts(o.key("projects"), a.projects);
}

// Absence has two forms here: connected_at and empty days are left out, while last_use_at is
// written as null. read_agent expects the same split.
void write_agent(Writer& out, const FeedAgent& a) {
  json::Object o(out);
  o.text("id", a.id).text("name", a.name).text("host", a.host).text("where", a.where);
  if (a.connected_at) o.u64("connected_at", *a.connected_at);
  o.boolean("revoked", a.revoked).u64("token_expires_at", a.token_expires_at);
  auto& last = o.key("last_use_at");
  if (a.last_use_at) {
    last.number(*a.last_use_at);
  } else {
    last.null();
  }
  o.u64("uses_this_week", a.uses_this_week);
  if (!a.days.empty()) {
    write_list(o.key("days"), a.days,
               [](Writer& w, const FeedAgentDay& d) { write_counts(w, {d.runs, d.asked, d.denied}); });
  }
  write_texts(o.key("projects"), a.projects);
  o.text("note", a.note).boolean("restricted", a.restricted);
  write_list(o.key("actions"), a.actions, write_action);
  write_list(o.key("exceptions"), a.exceptions, write_exception);
  write_list(o.key("recent"), a.recent, write_use);
}

// ---- reading ----

std::optional<std::vector<std::uint64_t>> counts_of(const Json& value, std::size_t size) {
  // Demands the exact length, so the callers may index the result unchecked: [4,1] is two counts
  // for read_day, but read_agent_day asks for three and refuses it.
  if (!value.is_array() || value.size() != size) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (const auto& element : value) {
    if (!element.is_number_unsigned()) return std::nullopt;
    out.push_back(element.get<std::uint64_t>());
  }
  return out;
}

// A list of records read one by one; a fault is noted in `m`.
template <class T>
std::vector<T> read_list(RecordReader& m, std::string_view name, bool required,
                         const std::function<std::optional<T>(const Json&)>& read) {
  std::vector<T> out;
  // A list that is not required may be missing; it then reads as empty, just as an explicit []
  // does.
  const Json* list = required ? m.required(name) : m.present(name);
  if (list == nullptr) return out;
  if (!list->is_array()) {
    m.note(fmt::format("{}.{} must be an array", m.record(), name));
    return out;
  }
  for (const auto& element : *list) {
    auto one = read(element);
    // One bad entry gives up the whole list. The note makes the caller's ok() fail, so the empty
    // result is not mistaken for a real empty list.
    if (!one) {
      m.note(fmt::format("{}.{} holds an unreadable entry", m.record(), name));
      return {};
    }
    out.push_back(std::move(*one));
  }
  return out;
}

bool read_bool(RecordReader& m, std::string_view name) { return m.required_with<bool>(name, RecordReader::read_bool); }

// A key that must be present and may hold null.
std::optional<std::string> nullable_text(RecordReader& m, std::string_view name) {
  if (m.is_null(name)) return std::nullopt;
  return m.text(name);
}

// Reading goes on after a fault, and ok() decides once at the end, so no half-read record gets
// out. The other record readers work the same way.
std::optional<FeedException> read_exception(const Json& value) {
  RecordReader m(value, "exception", {"item", "item_title", "kind", "created_at"});
  FeedException e;
  e.item = nullable_text(m, "item");
  e.item_title = m.text("item_title");
  e.kind = m.text("kind");
  e.created_at = m.u64("created_at");
  if (!m.ok()) return std::nullopt;
  return e;
}

// Takes action, outcome and decided_by as plain text; whether they are known words is left to
// use_ok.
std::optional<FeedUse> read_use(const Json& value) {
  RecordReader m(value, "use",
                 {"at", "item", "item_title", "action", "project", "command", "outcome", "decided_by", "answered_on"});
  FeedUse u;
  u.at = m.u64("at");
  u.item = nullable_text(m, "item");
  u.item_title = m.text("item_title");
  u.action = m.text("action");
  u.project = m.text("project");
  u.command = m.text("command");
  u.outcome = m.text("outcome");
  u.decided_by = m.text("decided_by");
  u.answered_on = m.text("answered_on");
  if (!m.ok()) return std::nullopt;
  return u;
}

std::optional<FeedActionUse> read_action(const Json& value) {
  RecordReader m(value, "action", {"action", "allowed", "not_allowed", "projects"});
  FeedActionUse a;
  a.action = m.text("action");
  a.allowed = m.u64("allowed");
  a.not_allowed = m.u64("not_allowed");
  a.projects = m.texts("projects");
  if (!m.ok()) return std::nullopt;
  return a;
}

// Positional: [5,2,1] becomes runs 5, asked 2, denied 1.
std::optional<FeedAgentDay> read_agent_day(const Json& value) {
  const auto counts = counts_of(value, 3);
  if (!counts) return std::nullopt;
  return FeedAgentDay{(*counts)[0], (*counts)[1], (*counts)[2]};
}

std::optional<FeedDay> read_day(const Json& value) {
  const auto counts = counts_of(value, 2);
  if (!counts) return std::nullopt;
  return FeedDay{(*counts)[0], (*counts)[1]};
}

std::optional<FeedAgent> read_agent(const Json& value) {
  RecordReader m(value, "agent",
                 {"id", "name", "host", "where", "connected_at", "revoked", "token_expires_at", "last_use_at",
                  "uses_this_week", "days", "projects", "note", "restricted", "actions", "exceptions", "recent"});
  FeedAgent a;
  a.id = m.text("id");
  a.name = m.text("name");
  a.host = m.text("host");
  a.where = m.text("where");
  a.connected_at = m.optional_u64("connected_at");
  a.revoked = read_bool(m, "revoked");
  a.token_expires_at = m.u64("token_expires_at");
  // Null leaves the field empty, which stale later takes as never used.
  if (!m.is_null("last_use_at")) a.last_use_at = m.u64("last_use_at");
  a.uses_this_week = m.u64("uses_this_week");
  // Not required here because a version 1 feed has no days; v2_fields_ok demands all seven
  // afterwards.
  a.days = read_list<FeedAgentDay>(m, "days", false, read_agent_day);
  a.projects = m.texts("projects");
  a.note = m.text("note");
  a.restricted = read_bool(m, "restricted");
  a.actions = read_list<FeedActionUse>(m, "actions", true, read_action);
  a.exceptions = read_list<FeedException>(m, "exceptions", true, read_exception);
  a.recent = read_list<FeedUse>(m, "recent", true, read_use);
  if (!m.ok()) return std::nullopt;
  return a;
}

std::optional<Feed> read_feed(const Json& value) {
  RecordReader m(value, "feed", {"v", "mac", "seq", "generated_at", "truncated", "remote_access", "week", "agents"});
  Feed feed;
  feed.v = m.u32("v");
  if (const Json* mac = m.object("mac")) {
    RecordReader r(*mac, "mac", {"device", "name"});
    feed.mac = FeedMac{r.text("device"), r.text("name")};
    // The nested reader keeps its own faults, so they are handed on as a note in m. Without it
    // m.ok() would not reflect a bad mac; the week below does the same.
    if (!r.ok()) m.note("feed.mac is not a Mac");
  }
  feed.seq = m.u64("seq");
  feed.generated_at = m.u64("generated_at");
  feed.truncated = read_bool(m, "truncated");
  // Optional while reading, since the version is not judged yet: v1_fields_ok wants it absent and
  // v2_fields_ok wants it present.
  feed.remote_access = m.optional_text("remote_access");
  if (const Json* week = m.object("week")) {
    RecordReader w(*week, "week", {"by_you", "automatic", "days", "answer_p50_secs"});
    feed.week.by_you = w.u64("by_you");
    feed.week.automatic = w.u64("automatic");
    feed.week.days = read_list<FeedDay>(w, "days", false, read_day);
    feed.week.answer_p50_secs = w.optional_u64("answer_p50_secs");
    if (!w.ok()) m.note("feed.week is not a week");
  }
  feed.agents = read_list<FeedAgent>(m, "agents", true, read_agent);
  if (!m.ok()) return std::nullopt;
  return feed;
}

// ---- limits ----

bool name_ok(std::string_view text) {
  // Sizes are counted in bytes, not characters: 64 bytes hold only 32 letters of two bytes each.
  return !text.empty() && text.size() <= kMaxNameBytes && !text::has_control(text);
}

// An empty list passes, but an empty project name in it does not.
bool projects_ok(const std::vector<std::string>& projects) {
  return projects.size() <= kMaxProjects && std::all_of(projects.begin(), projects.end(), [](const auto& p) {
           return !p.empty() && p.size() <= kMaxProjectBytes && !text::has_control(p);
         });
}

// An absent item passes; one that is present has to be a valid uuid.
bool item_ok(const std::optional<std::string>& item) { return !item || vault::overview::valid_item_uuid(*item); }

bool exception_ok(const FeedException& e) {
  return item_ok(e.item) && e.item_title.size() <= kMaxTitleBytes && one_of(e.kind, kExceptionKinds);
}

// Title, project, command and answered_on may be empty and are only bounded in length; the three
// word fields may not.
bool use_ok(const FeedUse& u) {
  return item_ok(u.item) && u.item_title.size() <= kMaxTitleBytes && one_of(u.action, kActionKinds) &&
         u.project.size() <= kMaxProjectBytes && u.command.size() <= kMaxCommandBytes &&
         one_of(u.outcome, kOutcomes) && one_of(u.decided_by, kDeciders) &&
         u.answered_on.size() <= kMaxAnsweredOnBytes;
}

bool actions_ok(const std::vector<FeedActionUse>& actions) {
  if (actions.size() > kMaxActionKinds) return false;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (!one_of(actions[i].action, kActionKinds) || !projects_ok(actions[i].projects)) return false;
    // Looks only at earlier entries, which finds every pair once: read, change, read fails at i =
    // 2, j = 0. With at most four entries that is six comparisons.
    for (std::size_t j = 0; j < i; ++j) {
      if (actions[j].action == actions[i].action) return false;
    }
  }
  return true;
}

// The rules that hold in both versions.
bool agent_ok(const FeedAgent& a) {
  // where, connected_at and days are not looked at here, because their rules differ between
  // v1_fields_ok and v2_fields_ok.
  return envelope::parse_decimal(a.id).has_value() && name_ok(a.name) && one_of(a.host, kHosts) &&
         a.uses_this_week <= kMaxCount && projects_ok(a.projects) && a.note.size() <= kMaxNoteBytes &&
         actions_ok(a.actions) && a.exceptions.size() <= kMaxExceptions &&
         std::all_of(a.exceptions.begin(), a.exceptions.end(), exception_ok) && a.recent.size() <= kMaxRecent &&
         std::all_of(a.recent.begin(), a.recent.end(), use_ok);
}

// Version 2 fields in a version 1 feed are refused, not ignored. where is no exception to the key
// list: it has to be there and say "mac".
bool v1_fields_ok(const Feed& f) {
  return !f.remote_access && f.week.days.empty() && !f.week.answer_p50_secs &&
         std::all_of(f.agents.begin(), f.agents.end(),
                     [](const FeedAgent& a) { return a.where == "mac" && !a.connected_at && a.days.empty(); });
}

// ---- measuring ----

std::size_t measured(const Feed& feed) {
  // Writes the whole feed to learn its exact length, escapes and commas included, so each check in
  // fit costs one full write.
  SecretBytes text = feed.to_plaintext();
  return text.size();  // the text is wiped when it is dropped
}

// An agent with exceptions is never stale, however long unused; one without them that was never
// used is stale at once. Whether it is revoked plays no part.
bool stale(const FeedAgent& agent, std::uint64_t now) {
  if (!agent.exceptions.empty()) return false;
  if (!agent.last_use_at) return true;
  // The sum stops at the largest value instead of wrapping to a small one, which would make a
  // far-future last use look stale. A last use at 1000 gives 7777000: the agent is kept at that
  // second and stale from 7777001.
  const std::uint64_t until =
      *agent.last_use_at > UINT64_MAX - kStaleSeconds ? UINT64_MAX : *agent.last_use_at + kStaleSeconds;
  return until < now;
}

void drop_stale(Feed& feed, std::uint64_t now) {
  std::erase_if(feed.agents, [now](const FeedAgent& a) { return stale(a, now); });
}

// Removes the revoked agent nearest the end; false when none is revoked.
bool drop_last_revoked(Feed& feed) {
  for (auto it = feed.agents.rbegin(); it != feed.agents.rend(); ++it) {
    if (it->revoked) {
      // A reverse iterator's base() points one element behind the one it names, hence the step
      // before it. In A, B, C with B revoked, it.base() is C and std::next(it).base() is B. The
      // iterators are invalid after the erase, so the function returns at once.
      feed.agents.erase(std::next(it).base());
      return true;
    }
  }
  return false;
}

// Most significant byte first, whatever the machine's own order: 258 enters the hash as six zero
// bytes, then 1 and 2.
void u64_be(crypto::Sha256& hash, std::uint64_t value) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  hash.update(out);
}

// The decoded bytes of a field, or its text where it is not base64url.
void digest_field(crypto::Sha256& hash, std::string_view text) {
  // bytes is only a view into decoded or text, so decoded has to stay alive until the hash has
  // taken it.
  const auto decoded = codec::base64url_decode_strict(text);
  const auto bytes = decoded ? std::span<const std::uint8_t>(*decoded) : codec::as_bytes(text);
  // The length goes in first so that bytes cannot move between neighbouring fields unnoticed: "ab"
  // with "c" and "a" with "bc" would otherwise hash alike.
  u64_be(hash, bytes.size());
  hash.update(bytes);
}

}  // namespace

SecretBytes Feed::to_plaintext() const {
  Writer out(4096);
  {
    // Each json::Object lives in a block of its own, so an inner one is finished before the next
    // key is written, and the outer one before take() hands out the text.
    json::Object o(out);
    o.u64("v", v);
    {
      json::Object m(o.key("mac"));
      m.text("device", mac.device).text("name", mac.name);
    }
    o.u64("seq", seq).u64("generated_at", generated_at).boolean("truncated", truncated);
    if (remote_access) o.text("remote_access", *remote_access);
    {
      json::Object w(o.key("week"));
      w.u64("by_you", week.by_you).u64("automatic", week.automatic);
      if (!week.days.empty()) {
        write_list(w.key("days"), week.days,
                   [](Writer& days, const FeedDay& d) { write_counts(days, {d.runs, d.asked}); });
      }
      if (week.answer_p50_secs) w.u64("answer_p50_secs", *week.answer_p50_secs);
    }
    write_list(o.key("agents"), agents, write_agent);
  }
  return out.take();
}

std::optional<Feed> Feed::parse(std::span<const std::uint8_t> bytes) {
  auto parsed = parse_bounded(bytes, kMaxFeed);
  if (!parsed) return std::nullopt;
  auto feed = read_feed(*parsed);
  // Wiped before the result is judged, so that the refusing path below does it too.
  json::wipe_strings(*parsed);
  if (!feed || (feed->v != 1 && feed->v != 2) || !feed->within_limits()) return std::nullopt;
  return feed;
}

bool Feed::within_limits() const {
  if (agents.size() > kMaxAgents || !std::all_of(agents.begin(), agents.end(), agent_ok)) return false;
  if (!vault::access_request::uuid(mac.device) || !name_ok(mac.name)) return false;
  // seq starts at 1, so a Feed with its default seq of 0 is not within limits.
  if (seq < 1 || seq > kMaxSeq || week.by_you > kMaxCount || week.automatic > kMaxCount) return false;
  if (v == 1) return v1_fields_ok(*this);
  if (v == 2) return v2_fields_ok();
  return false;
}

bool Feed::v2_fields_ok() const {
  if (!remote_access || !one_of(*remote_access, kRemoteAccess)) return false;
  if (week.days.size() != kDays) return false;
  for (const auto& d : week.days) {
    // asked cannot exceed runs: [5,5] passes and [5,6] does not.
    if (d.runs > kMaxCount || d.asked > d.runs) return false;
  }
  if (week.answer_p50_secs && *week.answer_p50_secs > kMaxCount) return false;
  for (const auto& a : agents) {
    // connected_at belongs to remote agents only, and even there it may be absent.
    if (!(a.where == "remote" || (a.where == "mac" && !a.connected_at))) return false;
    if (a.days.size() != kDays) return false;
    for (const auto& d : a.days) {
      // asked and denied are each held against runs, not their sum, so [3,3,3] passes.
      if (d.runs > kMaxCount || d.asked > d.runs || d.denied > d.runs) return false;
    }
  }
  return true;
}

// Cuts in steps, checking the size again between them and stopping as soon as the feed fits.
// Agents near the end of the list go first, so the caller's order decides who stays longest. The
// feed stays cut even when the result is none.
std::optional<SecretBytes> fit(Feed& feed, std::size_t limit, std::uint64_t now) {
  const std::size_t at_start = feed.agents.size();
  // Such an agent is removed whole, not given a shorter exception list; left in, it would make
  // agent_ok refuse the feed.
  std::erase_if(feed.agents, [](const FeedAgent& a) { return a.exceptions.size() > kMaxExceptions; });
  // Takes stale agents first, then revoked ones from the end, then whichever is last. Of 70 agents
  // with 3 stale and 2 revoked, 67 are left, then 65, and one more is popped to reach 64.
  if (feed.agents.size() > kMaxAgents) {
    drop_stale(feed, now);
    while (feed.agents.size() > kMaxAgents) {
      if (!drop_last_revoked(feed)) feed.agents.pop_back();
    }
  }
  if (feed.agents.size() != at_start) feed.truncated = true;

  if (measured(feed) > limit) {
    // Set before the later measurements, so that they count the flag as it will be written.
    feed.truncated = true;
    drop_stale(feed, now);
  }
  // Shortens the recent uses of all agents evenly, keeping the front of each list: 20 entries
  // become 10, then 5, then none, and no further than needed.
  for (const std::size_t keep : {std::size_t{10}, std::size_t{5}, std::size_t{0}}) {
    if (measured(feed) <= limit) break;
    for (auto& agent : feed.agents) {
      if (agent.recent.size() > keep) agent.recent.resize(keep);
    }
  }
  // Whole agents go only now, revoked ones before the rest. Every round removes one agent, so both
  // loops end.
  while (measured(feed) > limit && drop_last_revoked(feed)) {
  }
  while (measured(feed) > limit && !feed.agents.empty()) feed.agents.pop_back();

  SecretBytes text = feed.to_plaintext();
  // Reached with no agents left, when the feed's own fields alone exceed the limit.
  if (text.size() > limit) return std::nullopt;  // wiped as it is dropped
  return text;
}

// Sealer and opener have to build the same parts in the same order, numbers in decimal. The second
// part, "feed" here and "action" below, keeps the two kinds of label apart.
std::string feed_aad(std::string_view team_id, std::uint64_t device_id, std::uint64_t seq, std::string_view key_id) {
  const std::string device = std::to_string(device_id);
  const std::string number = std::to_string(seq);
  return envelope::join_label({kFeedLabel, "feed", team_id, device, number, key_id});
}

// Sender and receiver are separate places in the label, so an action from 3 to 7 has another label
// than one from 7 to 3.
std::string action_aad(std::string_view team_id, std::string_view action_id, std::string_view key_id,
                       std::uint64_t from_device_id, std::uint64_t to_device_id) {
  const std::string from = std::to_string(from_device_id);
  const std::string to = std::to_string(to_device_id);
  return envelope::join_label({kFeedLabel, "action", team_id, action_id, key_id, from, to});
}

std::array<std::uint8_t, 32> envelope_digest(const envelope::Sealed& sealed) {
  crypto::Sha256 hash;
  digest_field(hash, sealed.nonce);
  digest_field(hash, sealed.ciphertext);
  // Needs no length of its own: it comes last, and the fields before it are already delimited.
  hash.update(crypto::view(sealed.key_id));
  return hash.finish();
}

}  // namespace tovrel::questions::feed
