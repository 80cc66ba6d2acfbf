// The digests of a waiting run that the iPhone shows and signs and that question cards
// carry. Both are SHA-256 over length-prefixed fields (64-bit big-endian lengths and
// counts, optional values behind a 0x00/0x01 byte), so no two different runs can encode
// alike. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "questions/approval_records/records.hpp"

namespace tovrel::companion::digest {

using broker::approvals::AnswerKind;
using broker::approvals::PendingRun;

inline constexpr std::string_view kRunLabel = "tovrel-companion-run-v1";
inline constexpr std::string_view kQuestionLabel = "tovrel-question-v2";

using Digest = std::array<std::uint8_t, 32>;

// Over the run's id, agent, command, folder, environment names, texts and remember offer.
Digest run_digest(const PendingRun& run);
std::string run_digest_hex(const PendingRun& run);

// Over the run as above and its question: ids, project, action, items and valid answers.
Digest question_digest_v2(const PendingRun& run);
std::string question_digest_v2_hex(const PendingRun& run);

// "once", "in_project:<action>", "production:<action>", "never_for_agent", ...
std::string answer_kind_text(const AnswerKind& kind);
// Exactly those texts; case and spaces count.
std::optional<AnswerKind> parse_answer_kind(std::string_view text);

}  // namespace tovrel::companion::digest
