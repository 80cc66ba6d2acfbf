// The agents place's view models, rebuilt every frame from the bouncer snapshot and, for an
// agent of this vault, from its facts read once per change stamp: the list of environments
// with their agents, one agent's page, and the one action a frame's controls ask for.
// GUI thread only; `read_facts` runs inside the owner session's vault lock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/ui/agent_onboarding/host_texts.hpp"
#include "desktop/ui/agents_page/remote_access.hpp"
#include "desktop/ui/bouncer_pages/bouncer.hpp"
#include "desktop/ui/bouncer_pages/remote_feeds.hpp"
#include "desktop/ui/kit/theme.hpp"
#include "vault/agent_records/agents.hpp"

namespace tovrel::vault {
class Vault;
}

namespace tovrel::desktop::ui {
class AppHost;
}

namespace tovrel::desktop::ui::agents_page {

// A token expiry counts only up to the end of the year 9999 less one second.
inline constexpr std::uint64_t kLastExpiry = 253402300798;

struct AgentRow {
  std::string name;
  std::string projects;
  std::string status;
  std::string runs_today;
  std::string asks;
  std::optional<bouncer::AgentRef> agent_ref;
  bool is_cloud = false;
  bool asks_often = false;
  kit::Tone tone = kit::Tone::Neutral;

  static AgentRow of(const bouncer::AgentLine& line, std::uint64_t now, std::int64_t offset);
};

struct SectionEmpty {
  enum class Kind : std::uint8_t { ThisMacEmpty, OtherMacEmpty, NoReport, ProjectEmpty };
  Kind kind = Kind::ThisMacEmpty;
  std::string name;  // OtherMacEmpty: the environment; ProjectEmpty: the project
  bool filtered = false;
  friend bool operator==(const SectionEmpty&, const SectionEmpty&) = default;
};

struct EnvSection {
  std::string title;
  std::string detail;
  std::vector<AgentRow> rows;
  std::vector<AgentRow> revoked;
  std::optional<std::string> hint;
  bouncer::DeviceScope scope;
  std::optional<SectionEmpty> empty;
  bool this_mac = false;
  bool dimmed = false;
};

struct AgentsView {
  std::vector<EnvSection> sections;
  std::optional<AccessView> access;  // this computer's remote-access blocks; none without a node
  std::optional<SectionEmpty> empty;
  std::size_t agent_count = 0;

  static AgentsView of(const bouncer::BouncerData& data, const bouncer::ActivityScope& scope, std::uint64_t now,
                       std::int64_t offset, std::optional<AccessView> access = std::nullopt);
};

struct RunLine {
  bouncer::LogOutcome outcome;
  std::string title;
  std::string detail;
  std::uint64_t time = 0;
  bool monospace = false;

  static RunLine of(const bouncer::LogEvent& event);
};

enum class SeeRule : std::uint8_t { Visible, Never, AlwaysAsk };

struct SeeRow {
  std::string name;
  std::uint64_t item_id = 0;
  SeeRule rule = SeeRule::Visible;
};

struct CanSee {
  std::vector<SeeRow> rows;
  bool all = false;  // no visibility list: it sees every credential's name
};

struct LocalFacts {
  std::optional<std::uint64_t> token_expires;
  std::string name;
  CanSee can_see;
  std::optional<std::string> note;
  std::int64_t agent_id = 0;
  std::uint64_t created_at = 0;
  bool is_cloud = false;
  bool revoked = false;
  bool via_oauth = false;
  bool unconfirmed = false;  // its first connect waits for the owner's check
};

struct PageTile {
  std::string label;
  std::string value;
  std::optional<std::string> note;
};

struct AgentPage {
  std::string name;
  std::string where_name;
  std::string subtitle;
  std::vector<std::string> facts;
  std::vector<PageTile> tiles;
  std::vector<RunLine> runs;
  std::string note;
  bouncer::AgentRef agent_ref;
  std::optional<CanSee> can_see;
  bool is_cloud = false;
  bool revoked = false;
  bool token_expired = false;
};

// One agent's page from the snapshot, its facts and the other computers' feeds (where the note of
// another computer's agent comes from); none when neither the snapshot nor the facts know the agent.
std::optional<AgentPage> build_page(const bouncer::BouncerData& data, const bouncer::AgentRef& ref,
                                    const std::optional<LocalFacts>& facts, std::span<const remote_feeds::RemoteMac> macs,
                                    std::uint64_t now, std::int64_t offset);

// The header detail of an environment: report age and remote-access words.
std::string env_detail(const bouncer::Environment& env, std::optional<bouncer::RemoteAccessWord> word,
                       std::uint64_t now, std::int64_t offset);

struct Open {
  bouncer::AgentRef agent;
};
struct Back {};
struct ConnectAgent {};
// Switch remote access on (after an owner check) or off.
struct RemoteAccess {
  bool on = false;
};
struct ConnectRoute {
  bool on = false;
};
struct CopyAddress {
  std::string address;
};
struct Fix {
  ProblemFix fix;
};
struct ToggleDisconnected {
  bouncer::DeviceScope scope;
};
struct ShowAllEnvironments {};
struct ShowAllProjects {};
struct Choose {
  std::int64_t agent = 0;
};
struct Remove {
  std::int64_t agent = 0;
  std::uint64_t item = 0;
  SeeRule rule = SeeRule::Visible;
};
struct Disconnect {
  std::int64_t agent = 0;
};
struct ShowInLogs {
  bouncer::DeviceScope scope;
  std::string agent_name;
};
struct EditNote {
  std::int64_t agent = 0;
};
struct Reconnect {
  std::int64_t agent = 0;
};
using Action = std::variant<Open, Back, ConnectAgent, RemoteAccess, ConnectRoute, CopyAddress, Fix, ToggleDisconnected,
                            ShowAllEnvironments, ShowAllProjects, Choose, Remove, Disconnect, ShowInLogs, EditNote,
                            Reconnect>;

}  // namespace tovrel::desktop::ui::agents_page

namespace tovrel::desktop::ui::agents {

// One agent's facts in one locked pass over the vault.
agents_page::LocalFacts read_facts(vault::Vault& vault, const vault::agents::AgentSummary& agent);
// The agent's name, or "this agent".
std::string agent_name(AppHost& app, std::int64_t agent);

}  // namespace tovrel::desktop::ui::agents
