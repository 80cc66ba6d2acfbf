/*
 * Converts an owner's choice between its typed form, the flat answer body sent as JSON and the
 * single line that goes into the answer string, and writes the settle record. An incoming body
 * passes AnswerBody::parse for its shape, then Choice::from_body for the fields its kind needs,
 * then valid_for against the question at hand; none of these stands in for the next. Outgoing,
 * make fills a body from a choice and to_plaintext writes it. Kind names come from a table indexed
 * by the variant's position, so table and variant must change together.
 */
#include "questions/choice.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "questions/approval_records/texts.hpp"
#include "questions/bounded_json.hpp"
#include "questions/envelope.hpp"

namespace tovrel::questions::envelope {

namespace {

using broker::approvals::AnswerKind;
using json::Json;
using json::OrderedJson;
using Tag = AnswerKind::Tag;

// Joins several lambdas into one visitor by bringing their call operators into one overload set. A
// lambda for an exact type wins over one taking `const auto&`, which therefore serves as the rest
// case.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Lets Overload{...} work out its template arguments from the lambdas, whose types cannot be
// written down.
template <class... F>
Overload(F...) -> Overload<F...>;

// Wire names in the order of ChoiceVariant's alternatives.
constexpr std::array<std::string_view, std::variant_size_v<ChoiceVariant>> kKinds{
    "approve",     "approve_as_development", "approve_as_production", "deny_with_comment",
    "approve_once", "approve_in_project",    "allow_production",      "correct_environment",
    "deny",        "never_for_agent",        "always_ask_for_agent",  "disconnect"};

// The first line of each answer string. It names the format and its version, so text that starts
// with another label cannot equal an answer string.
constexpr std::string_view kAnswerLabel = "tovrel-question-answer-v1";

// Holds when normalising would change nothing. A comment in any other form is refused rather than
// quietly rewritten, so the text shown, encoded and sent stays the same.
bool in_refusal_form(const std::string& comment) { return broker::approvals::refusal_comment(comment) == comment; }

// Non-empty and without control characters: a field that can stand on a line of its own.
bool line_field(std::string_view text) { return !text.empty() && !text::has_control(text); }

// Kinds that carry an action are equal only with the same action, so an offer of in_project:read
// does not cover in_project:deploy.
bool offers(const QuestionInfo& question, AnswerKind kind) {
  return std::find(question.valid_answers.begin(), question.valid_answers.end(), kind) != question.valid_answers.end();
}

// A question without a project matches no key, not even an empty one.
bool project_matches(const QuestionInfo& question, ActionKind action, const std::string& key) {
  return question.action == action && question.project && question.project->key == key;
}

std::size_t unconfirmed_items(const QuestionInfo& question) {
  return static_cast<std::size_t>(
      std::count_if(question.items.begin(), question.items.end(), [](const auto& item) { return item.unconfirmed; }));
}

// Exact spelling only, the reverse of environment_text; other text gives nothing rather than a
// default.
std::optional<RemoteEnvironment> parse_environment(std::string_view text) {
  if (text == "development") return RemoteEnvironment::Development;
  if (text == "production") return RemoteEnvironment::Production;
  return std::nullopt;
}

// Compact JSON into a wiped buffer; none when the writer fails or the text passes `limit`.
std::optional<SecretBytes> plaintext(const OrderedJson& record, std::size_t limit) {
  std::string text;
  try {
    text = record.dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  std::optional<SecretBytes> out;
  if (text.size() <= limit) out.emplace(std::string_view(text));
  // Runs whether or not the text fitted the limit, and only after `out` has been built from it, as
  // the string's own memory would otherwise keep the plaintext.
  wipe(text.data(), text.size());
  return out;
}

OrderedJson text_or_null(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

std::string_view environment_text(RemoteEnvironment environment) {
  return environment == RemoteEnvironment::Production ? "production" : "development";
}

// ---- choices ----

std::string_view Choice::kind() const { return kKinds[value.index()]; }

// 1 only for a correction to production; a correction to development and the other choices give 0.
std::uint8_t Choice::flag() const {
  const auto* correct = get<choice::CorrectEnvironment>();
  return correct && correct->environment == RemoteEnvironment::Production ? 1 : 0;
}

// Builds the one-line form of the choice. A correction of item 12 to production gives
// "correct_environment:production:12"; a choice without fields gives its kind alone.
std::optional<std::string> Choice::line() const {
  std::optional<std::string> out = std::visit(
      Overload{
          [](const choice::DenyWithComment& c) -> std::optional<std::string> {
            if (!in_refusal_form(c.comment)) return std::nullopt;
            // The comment is encoded because base64url has neither colons nor line breaks, so no
            // comment can end the line or look like another field.
            return "deny_with_comment:" + codec::base64url_encode(codec::as_bytes(c.comment));
          },
          [this](const choice::ApproveInProject& c) -> std::optional<std::string> {
            // The project key is written as it is and stands last, so a colon inside it cannot
            // shift the fields before it.
            return fmt::format("{}:{}:{}", kind(), vault::action_kind_text(c.action), c.project_key);
          },
          [this](const choice::AllowProduction& c) -> std::optional<std::string> {
            return fmt::format("{}:{}:{}", kind(), vault::action_kind_text(c.action), c.project_key);
          },
          [](const choice::CorrectEnvironment& c) -> std::optional<std::string> {
            return fmt::format("correct_environment:{}:{}", environment_text(c.environment), c.item_id);
          },
          [this](const auto&) -> std::optional<std::string> { return std::string(kind()); },
      },
      value);
  // The key is the one free text put in unencoded. A line break in it would add a line to the
  // answer string, so such a choice has no line at all.
  if (out && text::has_control(*out)) return std::nullopt;
  return out;
}

// Takes a body only if it has exactly the fields of its kind. A surplus field is refused, not
// ignored, so nothing the sender stated is dropped unseen.
std::optional<Choice> Choice::from_body(const AnswerBody& body) {
  // True only when both fields are absent, so a lone action or a lone key is refused for kinds
  // that have no project.
  const bool no_project = !body.action && !body.project_key;
  const bool no_item = !body.item_id && !body.environment;
  if (body.kind == "deny_with_comment") {
    if (!body.comment || !in_refusal_form(*body.comment) || !no_project || !no_item) return std::nullopt;
    return Choice(choice::DenyWithComment{*body.comment});
  }
  // From here on the kind is not deny_with_comment, and no other kind may bring a comment.
  if (body.comment) return std::nullopt;
  if (body.kind == "approve_in_project" || body.kind == "allow_production") {
    if (!no_item || !body.action || !body.project_key) return std::nullopt;
    const auto action = vault::parse_action_kind(*body.action);
    if (!action) return std::nullopt;
    // The key is taken unchanged; whether it is the question's project is for valid_for to decide.
    if (body.kind == "approve_in_project") return Choice(choice::ApproveInProject{*action, *body.project_key});
    return Choice(choice::AllowProduction{*action, *body.project_key});
  }
  if (body.kind == "correct_environment") {
    if (!no_project || !body.item_id || !body.environment) return std::nullopt;
    // Only the canonical decimal form is taken, so an item has one spelling in a body.
    const auto item = parse_decimal(*body.item_id);
    const auto environment = parse_environment(*body.environment);
    if (!item || !environment) return std::nullopt;
    return Choice(choice::CorrectEnvironment{*environment, *item});
  }
  // The kinds left carry nothing but their name.
  if (!no_project || !no_item) return std::nullopt;
  if (body.kind == "approve") return Choice(choice::Approve{});
  if (body.kind == "approve_as_development") return Choice(choice::ApproveAsDevelopment{});
  if (body.kind == "approve_as_production") return Choice(choice::ApproveAsProduction{});
  if (body.kind == "approve_once") return Choice(choice::ApproveOnce{});
  if (body.kind == "deny") return Choice(choice::Deny{});
  if (body.kind == "never_for_agent") return Choice(choice::NeverForAgent{});
  if (body.kind == "always_ask_for_agent") return Choice(choice::AlwaysAskForAgent{});
  if (body.kind == "disconnect") return Choice(choice::Disconnect{});
  return std::nullopt;
}

// Follows two separate rules. Approve, its two environment forms and deny_with_comment depend on
// how many items are unconfirmed, the others on the question's valid_answers. A plain deny passes
// for each question, so the owner can refuse whatever was offered.
bool Choice::valid_for(const QuestionInfo& question) const {
  const auto plain = [&] {
    const auto allowed = allowed_answer_kinds(question);
    // The line is asked for as well because a choice can be built without from_body; a comment
    // that is not in refusal form fails here.
    return std::find(allowed.begin(), allowed.end(), kind()) != allowed.end() && line().has_value();
  };
  return std::visit(
      Overload{
          [&](const choice::Approve&) { return plain(); },
          [&](const choice::ApproveAsDevelopment&) { return plain(); },
          [&](const choice::ApproveAsProduction&) { return plain(); },
          [&](const choice::DenyWithComment&) { return plain(); },
          [&](const choice::ApproveOnce&) { return offers(question, AnswerKind{Tag::Once}); },
          [&](const choice::ApproveInProject& c) {
            return offers(question, AnswerKind::in_project(c.action)) &&
                   project_matches(question, c.action, c.project_key);
          },
          [&](const choice::AllowProduction& c) {
            return offers(question, AnswerKind::production(c.action)) &&
                   project_matches(question, c.action, c.project_key);
          },
          [&](const choice::CorrectEnvironment& c) {
            // An offer to correct is not enough: the named item must belong to this question and
            // still be unconfirmed.
            return offers(question, AnswerKind{Tag::CorrectEnvironment}) &&
                   std::any_of(question.items.begin(), question.items.end(),
                               [&](const auto& item) { return item.id == c.item_id && item.unconfirmed; });
          },
          [](const choice::Deny&) { return true; },
          [&](const choice::NeverForAgent&) { return offers(question, AnswerKind{Tag::NeverForAgent}); },
          [&](const choice::AlwaysAskForAgent&) { return offers(question, AnswerKind{Tag::AlwaysAskForAgent}); },
          [&](const choice::Disconnect&) { return offers(question, AnswerKind{Tag::Disconnect}); },
      },
      value);
}

// With no unconfirmed item the result is the two denials and "approve"; with one, the denials and
// the two environment forms; with two or more, all five. The views point at string literals and so
// stay valid after the question is gone.
std::vector<std::string_view> allowed_answer_kinds(const QuestionInfo& question) {
  std::vector<std::string_view> kinds{"deny", "deny_with_comment"};
  const std::size_t unconfirmed = unconfirmed_items(question);
  if (unconfirmed > 0) {
    kinds.emplace_back("approve_as_development");
    kinds.emplace_back("approve_as_production");
  }
  // With one unconfirmed item a plain approval would skip classifying it.
  if (unconfirmed != 1) kinds.emplace_back("approve");
  return kinds;
}

// Joins seven parts with line breaks and puts none at the end: label, device, team, qid, choice
// line, digest and time.
std::optional<std::string> answer_string(std::string_view device, std::string_view team_id, std::string_view qid,
                                         const Choice& choice, std::string_view digest, std::uint64_t time) {
  const auto line = choice.line();
  // With no control character in any part, the text has exactly six line breaks and splits back in
  // one way only. An empty part is refused too.
  if (!line || !line_field(device) || !line_field(team_id) || !line_field(qid) || !line_field(digest)) {
    return std::nullopt;
  }
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}", kAnswerLabel, device, team_id, qid, *line, digest, time);
}

// ---- answer bodies ----

AnswerBody AnswerBody::make(std::string qid, std::string by, const Choice& choice, std::string digest,
                            std::uint64_t time, std::span<const std::uint8_t> signature) {
  // Nothing is tested here: a choice whose comment is out of form still gives a body, which
  // from_body then refuses. `v` keeps its default.
  AnswerBody body;
  body.qid = std::move(qid);
  body.by = std::move(by);
  body.kind = std::string(choice.kind());
  body.digest = std::move(digest);
  body.time = time;
  body.signature = codec::base64url_encode(signature);
  // Sets just the fields the choice carries and leaves the others empty, as from_body demands.
  std::visit(Overload{
                 [&](const choice::DenyWithComment& c) { body.comment = c.comment; },
                 [&](const choice::ApproveInProject& c) {
                   body.action = std::string(vault::action_kind_text(c.action));
                   body.project_key = c.project_key;
                 },
                 [&](const choice::AllowProduction& c) {
                   body.action = std::string(vault::action_kind_text(c.action));
                   body.project_key = c.project_key;
                 },
                 [&](const choice::CorrectEnvironment& c) {
                   body.item_id = std::to_string(c.item_id);
                   body.environment = std::string(environment_text(c.environment));
                 },
                 [](const auto&) {},
             },
             choice.value);
  return body;
}

std::optional<SecretBytes> AnswerBody::to_plaintext() const {
  OrderedJson record = OrderedJson::object();
  record["v"] = v;
  record["qid"] = qid;
  record["by"] = by;
  record["kind"] = kind;
  // An absent field is left out of the record, not written as null.
  const auto optional = [&](const char* key, const std::optional<std::string>& value) {
    if (value) record[key] = *value;
  };
  optional("comment", comment);
  optional("action", action);
  optional("project_key", project_key);
  optional("item_id", item_id);
  optional("environment", environment);
  record["digest"] = digest;
  record["time"] = time;
  record["signature"] = signature;
  return plaintext(record, kMaxAnswerBody);
}

// Checks shape and version only. The kind, the fields that go with it and the signature remain
// plain text that the caller still has to examine.
std::optional<AnswerBody> AnswerBody::parse(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::string_view, 12> kKeys{
      "v",       "qid",         "by",          "kind",   "comment", "action",
      "project_key", "item_id", "environment", "digest", "time",    "signature"};
  const auto parsed = parse_bounded(bytes, kMaxAnswerBody);
  if (!parsed) return std::nullopt;
  json::RecordReader r(*parsed, "answer", kKeys);
  AnswerBody body;
  body.v = r.u32("v");
  body.qid = r.text("qid");
  body.by = r.text("by");
  body.kind = r.text("kind");
  body.comment = r.optional_text("comment");
  body.action = r.optional_text("action");
  body.project_key = r.optional_text("project_key");
  body.item_id = r.optional_text("item_id");
  body.environment = r.optional_text("environment");
  body.digest = r.text("digest");
  body.time = r.u64("time");
  body.signature = r.text("signature");
  // An answer has one version, so any other number is refused here, unlike a card, whose reader
  // leaves the version to its caller.
  if (!r.ok() || body.v != 1) return std::nullopt;
  return body;
}

// ---- settle bodies ----

std::optional<SecretBytes> SettleBody::to_plaintext() const {
  // The four texts about who answered are always present, as null when unknown, so a reader finds
  // the same keys in each record.
  OrderedJson record = OrderedJson::object();
  record["v"] = v;
  record["qid"] = qid;
  record["outcome"] = outcome;
  record["answered_by"] = text_or_null(answered_by);
  record["device_name"] = text_or_null(device_name);
  record["device_kind"] = text_or_null(device_kind);
  record["kind"] = text_or_null(kind);
  record["at"] = at;
  // The one key that is left out when it has no value.
  if (replaced_by) record["replaced_by"] = *replaced_by;
  return plaintext(record, kMaxSettleBody);
}

}  // namespace tovrel::questions::envelope
