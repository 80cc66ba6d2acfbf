/*
 * Hashes a waiting run into two digests by feeding its fields, in a fixed order, to a SHA-256
 * writer. Each digest starts with its own label and both then share run_fields; the question
 * digest goes on with the question's fields. Order, number widths and prefixes are the format
 * itself, so changing one of them changes the digests.
 */
#include "questions/approval_records/digest.hpp"

#include "common/codec.hpp"
#include "common/crypto.hpp"

namespace tovrel::companion::digest {
namespace {

// The length-prefixed writer both digests are made with.
class Writer {
 public:
  void u8(std::uint8_t value) { hash_.update(std::span(&value, 1)); }
  void flag(bool value) { u8(value ? 1 : 0); }
  void u32(std::uint32_t value) { big_endian(value, 4); }
  void u64(std::uint64_t value) { big_endian(value, 8); }
  void lp(std::string_view text) {
    // With the length first, "gi" and "tpush" cannot hash like "git" and "push".
    u64(text.size());
    hash_.update(tovrel::crypto::view(text));
  }
  void texts(const std::vector<std::string>& list) {
    u64(list.size());
    for (const std::string& text : list) lp(text);
  }
  Digest finish() { return hash_.finish(); }

 private:
  void big_endian(std::uint64_t value, int bytes) {
    std::array<std::uint8_t, 8> out{};
    // Highest byte first: for 4 bytes the shifts are 24, 16, 8 and 0, and the rest of out is not
    // hashed.
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
    hash_.update(std::span(out.data(), static_cast<std::size_t>(bytes)));
  }

  tovrel::crypto::Sha256 hash_;
};

// The fields of the run that both digests cover, after their labels.
void run_fields(Writer& w, const PendingRun& run) {
  // A field added here changes both digests at once.
  w.u64(run.id);
  w.lp(run.agent);
  w.texts(run.command);
  w.lp(run.cwd);
  w.texts(run.env_names);
  for (const std::string* text : {&run.purpose, &run.risk, &run.user_request, &run.request_source, &run.agent_request}) {
    w.lp(*text);
  }
  w.flag(run.remember.has_value());
  if (run.remember) {
    w.lp(run.remember->pattern);
    w.u32(run.remember->approvals);
    w.u32(run.remember->needed);
  }
}

}  // namespace

Digest run_digest(const PendingRun& run) {
  Writer w;
  w.lp(kRunLabel);
  run_fields(w, run);
  return w.finish();
}

std::string run_digest_hex(const PendingRun& run) { return codec::hex_encode(run_digest(run)); }

Digest question_digest_v2(const PendingRun& run) {
  const auto& q = run.question;
  Writer w;
  w.lp(kQuestionLabel);
  run_fields(w, run);
  w.u64(q.id);
  w.u64(q.item_ids.size());
  for (const std::uint64_t id : q.item_ids) w.u64(id);
  w.flag(q.project.has_value());
  // The root is left out, so the same project under another folder gives the same digest.
  if (q.project) {
    w.lp(q.project->key);
    w.lp(q.project->label);
  }
  w.lp(vault::action_kind_text(q.action));
  w.flag(q.production);
  w.lp(q.why);
  w.u64(q.items.size());
  for (const auto& item : q.items) {
    w.u64(item.id);
    w.lp(item.name);
    w.flag(item.production);
    w.flag(item.unconfirmed);
    w.flag(item.always_ask);
  }
  w.u64(q.valid_answers.size());
  // Hashed as text, so renaming an answer kind changes the digest of questions that offer it.
  for (const AnswerKind& kind : q.valid_answers) w.lp(answer_kind_text(kind));
  return w.finish();
}

std::string question_digest_v2_hex(const PendingRun& run) { return codec::hex_encode(question_digest_v2(run)); }

std::string answer_kind_text(const AnswerKind& kind) { return kind.text(); }

std::optional<AnswerKind> parse_answer_kind(std::string_view text) { return AnswerKind::parse(text); }

}  // namespace tovrel::companion::digest
