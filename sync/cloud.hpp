// What the cloud service knows about a file (downloaded, downloading, failed) and asking it
// for a download. The answers come from the native helper's ubiquity_status command, cached
// per path for under a second so that repeated questions cost one exchange; downloads also
// go through the download starter of the folder module.
// Thread-safety: the probe may be shared by every thread; its cache has its own lock, never
// held during a helper call.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "native/native_helper.hpp"

namespace tovrel::sync::cloud {

struct CloudFileStatus {
  std::string status;  // "current", "downloaded" or "not_downloaded"
  bool downloading = false;
  bool download_error = false;
  friend bool operator==(const CloudFileStatus&, const CloudFileStatus&) = default;
};

class CloudProbe {
 public:
  virtual ~CloudProbe() = default;
  virtual std::optional<CloudFileStatus> status(const std::filesystem::path& path) = 0;
  // True when some download of the file was asked for or runs.
  virtual bool request_download(const std::filesystem::path& path) = 0;
  // The diagnostic form.
  virtual std::string_view name() const = 0;
};

// An answer stays in the cache for less than this.
inline constexpr std::chrono::seconds kAnswerLife{1};
// The helper's bound for one ubiquity_status call.
inline constexpr std::chrono::milliseconds kHelperTimeout{5000};

// The cache of answers and the helper it asks.
struct CloudAnswers {
  std::mutex mutex;
  std::map<std::filesystem::path, std::pair<std::chrono::steady_clock::time_point, std::optional<CloudFileStatus>>>
      answers;
  std::optional<native::NativeHelper> helper;
};

// The system's cloud state through the native helper.
class SystemCloud final : public CloudProbe {
 public:
  // The process's probe: the process-wide cache and the helper located once.
  static std::shared_ptr<SystemCloud> shared();
  // A probe over its own answers (tests give it a scripted helper).
  explicit SystemCloud(std::shared_ptr<CloudAnswers> answers) : answers_(std::move(answers)) {}

  std::optional<CloudFileStatus> status(const std::filesystem::path& path) override;
  bool request_download(const std::filesystem::path& path) override;
  std::string_view name() const override { return "SystemCloud"; }

 private:
  std::shared_ptr<CloudAnswers> answers_;
};

// Whether `path` lies under HOME/Library/Mobile Documents, the area of ubiquitous items.
bool in_icloud_drive(const std::filesystem::path& path);

// The native helper of the process, located on first use, or none.
const std::optional<native::NativeHelper>& process_helper();
// A located helper with the short time-out, or none when its program is not a file.
std::optional<native::NativeHelper> usable_helper(native::NativeHelper helper);

}  // namespace tovrel::sync::cloud
