// The system's open and save panels for a file path. The panel runs outside the GUI
// thread and is polled: starting never waits, and a missing or failing panel program ends
// as a cancelled panel. Linux uses zenity, started with an argument vector (no shell).
//
// Thread-safety: `start` may be called from any thread; a `PanelRun` belongs to one owner
// and its `poll` and destructor run on that owner's thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::platform {

struct PanelFilter {
  std::string name;                     // "1Password export"
  std::vector<std::string> extensions;  // without dot: "1pux", "csv"
};

struct PanelRequest {
  bool save = false;  // a save panel; otherwise an open panel for one file
  std::string title;
  std::optional<PanelFilter> filter;
  std::optional<std::filesystem::path> directory;  // where the panel starts
  std::optional<std::string> file_name;            // the proposed name of a save panel
};

// One panel on screen. Dropping it closes the panel.
class PanelRun {
 public:
  virtual ~PanelRun() = default;
  // None while the panel is open; then the chosen path, or an empty path when cancelled.
  virtual std::optional<std::optional<std::filesystem::path>> poll() = 0;
};

class FilePanels {
 public:
  virtual ~FilePanels() = default;
  // Opens a panel; `wake` is called from another thread once the panel has ended.
  virtual std::unique_ptr<PanelRun> start(const PanelRequest& request, std::function<void()> wake) = 0;
};

// The arguments zenity gets for a request (without the program name).
std::vector<std::string> zenity_arguments(const PanelRequest& request);

// This system's panels: zenity found on PATH.
std::shared_ptr<FilePanels> system_file_panels();

// A test double: records each request and answers as the test says.
class FakeFilePanels final : public FilePanels {
 public:
  struct Shared {
    std::vector<PanelRequest> requests;
    // The answer of the open panel; none keeps it open.
    std::optional<std::optional<std::filesystem::path>> answer;
    int closed = 0;  // panels dropped
  };
  std::unique_ptr<PanelRun> start(const PanelRequest& request, std::function<void()> wake) override;
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tovrel::platform
