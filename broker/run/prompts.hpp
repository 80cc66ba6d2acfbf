// The user prompt store: the prompts that the agent host's prompt hook submits, kept in
// memory for a few hours so that each run is judged against what the user asked, and
// checked against the host's own transcript file before they count as verified.
//
// Thread-safety: one store per broker, shared by the connection threads; its mutex is held
// only while entries are chosen or changed, never while a transcript is read. `submit`
// takes the vault slot and the store's lock one after the other, never both.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/wire.hpp"
#include "broker/decide/decide.hpp"
#include "common/json.hpp"
#include "vault/vault.hpp"

namespace tovrel::broker::prompts {

inline constexpr std::size_t kMaxEntries = 256;
inline constexpr std::chrono::seconds kEntryLifetime{14400};
inline constexpr std::uint64_t kMaxTranscriptRead = 16 * 1024 * 1024;
inline constexpr int kTranscriptAttempts = 3;
inline constexpr auto kTranscriptRetry = std::chrono::milliseconds(200);
inline constexpr std::size_t kNoteRequestBytes = 240;
inline constexpr std::size_t kNoteAgentRequestBytes = 120;

using Clock = std::chrono::steady_clock;

struct Entry {
  std::string host;
  std::filesystem::path cwd;
  std::string prompt;
  std::optional<std::string> host_session;
  std::optional<std::filesystem::path> transcript_path;
  std::optional<std::string> source;
  Clock::time_point received;
  std::uint64_t agent_id = 0;
  vault::Epoch vault_epoch{};
  bool truncated = false;
};

struct Resolved {
  std::string request;
  std::string text;
  std::vector<std::string> flags;
  std::optional<std::string> agent_request;
  std::optional<std::string> turn;

  // The note for the run's activity record.
  std::string log_note() const;
};

class PromptStore {
 public:
  explicit PromptStore(std::vector<std::filesystem::path> transcript_roots)
      : roots_(std::move(transcript_roots)) {}
  PromptStore(const PromptStore&) = delete;
  PromptStore& operator=(const PromptStore&) = delete;

  // Stores a checked entry, replacing the same agent's entry of the same host session (or,
  // without sessions, of the same folder) and dropping aged and surplus entries.
  void store(Entry entry);
  // The user request a run is judged by. Never fails.
  Resolved resolve(std::uint64_t agent_id, const vault::Epoch& epoch, const std::optional<std::string>& host_session,
                   const std::filesystem::path& cwd, const std::optional<std::string>& agent_request) const;

  std::size_t size() const;

 private:
  // The reason the entry does not verify, or nothing when it does.
  std::optional<std::string> verify(const Entry& entry) const;

  std::vector<std::filesystem::path> roots_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// ~/.claude/projects, ~/.codex/sessions, $CLAUDE_CONFIG_DIR/projects, $CODEX_HOME/sessions.
std::vector<std::filesystem::path> default_transcript_roots();

// The "text" strings of the "text" blocks joined by line feeds, or nothing.
std::optional<std::string> block_text(const json::Json& blocks);

// The newest user prompt in transcript lines (the host formats both tried), or nothing.
std::optional<std::string> newest_user_prompt(std::string_view transcript, bool drop_first_line);

// The submit_user_request handler.
agent::wire::WireResponse submit(const decide::BrokerContext& context, std::string_view token,
                                 const std::optional<std::string>& host_session,
                                 const agent::wire::SubmitUserRequest& request);

}  // namespace tovrel::broker::prompts
