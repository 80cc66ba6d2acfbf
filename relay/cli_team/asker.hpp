// Putting a waiting run to the owner: the run text the owner reads, and the dialog asker,
// which shows it in a question dialog with the buttons "Deny" and "Release", or, when it is
// too long for one, whole in a scrolling text dialog. The dialog's texts reach the program
// only through its arguments and that text on its descriptor 3; its environment holds only
// what a desktop dialog needs.
// Thread-safety: an asker is used by one host thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "relay/cli_team/keystore.hpp"
#include "relay/records_api/host_release.hpp"

namespace tovrel_relay::cli::host {

// `Ended`: the run stopped waiting while the owner was asked; the question was withdrawn.
enum class HostAnswer { Release, Deny, NoOne, Expired, Ended };

class Asker {
 public:
  virtual ~Asker() = default;
  // The owner's answer for one run; `entries` are the key entries of its items in order.
  // `ended` may go up from another thread once the run waits no more; the question is then
  // withdrawn within a moment and the answer is `Ended`.
  virtual HostAnswer ask(const api::HostRequestView& request, std::span<const keystore::KeyEntry> entries,
                         std::string_view reason, const std::atomic<bool>& ended) = 0;
};

// A dialog program in the question-dialog style: exit 0 releases, 5 is a time-out, any
// other end denies.
class DialogAsker final : public Asker {
 public:
  // The desktop's question-dialog program: zenity, as PATH finds it.
  static DialogAsker create();
  DialogAsker(std::optional<std::filesystem::path> program, std::uint64_t min_secs)
      : program_(std::move(program)), min_secs_(min_secs) {}

  HostAnswer ask(const api::HostRequestView& request, std::span<const keystore::KeyEntry> entries,
                 std::string_view reason, const std::atomic<bool>& ended) override;

 private:
  std::optional<std::filesystem::path> program_;
  std::uint64_t min_secs_ = 5;  // a run with less time left gets no dialog
};

// The controlling terminal: the run text and a "[y/N]" prompt, answered by one line. A
// reader thread "host-tty" feeds the terminal's lines to the asker for as long as the
// terminal gives input; it is never joined.
class TtyAsker final : public Asker {
 public:
  TtyAsker();
  ~TtyAsker() override;
  TtyAsker(const TtyAsker&) = delete;
  TtyAsker& operator=(const TtyAsker&) = delete;

  HostAnswer ask(const api::HostRequestView& request, std::span<const keystore::KeyEntry> entries,
                 std::string_view reason, const std::atomic<bool>& ended) override;

  struct Lines;  // shared with the reader thread

 private:
  // Tried once: opens "/dev/tty" and starts the reader.
  void open();

  std::shared_ptr<Lines> lines_;
  int tty_ = -1;
  bool opened_ = false;
};

inline constexpr std::uint64_t kDialogMinSecs = 5;
inline constexpr std::size_t kDialogTextMax = 3000;

// The run as the owner reads it; every outside text escaped. `now` in Unix seconds.
std::string render_request(const api::HostRequestView& request, std::span<const keystore::KeyEntry> entries,
                           std::string_view reason, std::uint64_t now);
// Whether a question dialog shows the text whole: at most 3,000 characters. A longer run
// text goes whole to a text dialog that scrolls, never cut.
bool fits_dialog_question(std::string_view text);
// "y" or "yes", in any case, with blanks around.
bool is_yes(std::string_view text);

}  // namespace tovrel_relay::cli::host
