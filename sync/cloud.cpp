/*
 * Finds out whether a file in iCloud Drive is downloaded and asks for its download, both through
 * the native helper. A status question passes the path check, then the cache, and only then
 * reaches the helper, with the lock released during that call. A download request drops the cached
 * answer first, so the next question sees the new state. The helper and the shared probe are each
 * set up once per process.
 */
#include "sync/cloud.hpp"

#include <system_error>

#include "common/paths.hpp"
#include "sync/folder.hpp"

namespace tovrel::sync::cloud {
namespace {

std::string_view status_text(native::UbiquityStatus::Status status) {
  switch (status) {
    case native::UbiquityStatus::Status::Current:
      return "current";
    case native::UbiquityStatus::Status::Downloaded:
      return "downloaded";
    case native::UbiquityStatus::Status::NotDownloaded:
      return "not_downloaded";
    case native::UbiquityStatus::Status::Unknown:
      break;
  }
  return {};
}

// Compares whole path components, so a sibling such as "Mobile Documents2" does not match.
bool begins_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

}  // namespace

bool in_icloud_drive(const std::filesystem::path& path) {
  auto home = paths::home_dir();
  if (!home) return false;
  // Normalizing works on the text alone: "Mobile Documents/../x" is rejected, but a symbolic link
  // into the area is not followed.
  return begins_with(path.lexically_normal(), (*home / "Library" / "Mobile Documents").lexically_normal());
}

std::optional<native::NativeHelper> usable_helper(native::NativeHelper helper) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(helper.helper, ec)) return std::nullopt;
  helper.quick_timeout = kHelperTimeout;
  return helper;
}

const std::optional<native::NativeHelper>& process_helper() {
  // Built once and never destroyed, so the reference stays valid during process exit. A missing
  // helper is remembered as well and not looked for again.
  static const auto* helper = [] {
    auto located = native::NativeHelper::locate();
    return new std::optional<native::NativeHelper>(located ? usable_helper(std::move(*located)) : std::nullopt);
  }();
  return *helper;
}

std::shared_ptr<SystemCloud> SystemCloud::shared() {
  static const auto* probe = [] {
    auto answers = std::make_shared<CloudAnswers>();
    answers->helper = process_helper();
    return new std::shared_ptr<SystemCloud>(std::make_shared<SystemCloud>(std::move(answers)));
  }();
  return *probe;
}

std::optional<CloudFileStatus> SystemCloud::status(const std::filesystem::path& path) {
  if (!in_icloud_drive(path)) return std::nullopt;
  const auto asked = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(answers_->mutex);
    // Clears expired answers for all paths, so whatever the lookup finds is fresh and the map does
    // not keep old paths.
    std::erase_if(answers_->answers, [&](const auto& entry) { return asked - entry.second.first >= kAnswerLife; });
    if (auto it = answers_->answers.find(path); it != answers_->answers.end()) return it->second.second;
  }
  std::optional<CloudFileStatus> result;
  if (answers_->helper) {
    auto answer = answers_->helper->ubiquity_status(path.string(), false);
    if (answer && answer->ubiquitous && !status_text(answer->status).empty()) {
      result = CloudFileStatus{std::string(status_text(answer->status)), answer->downloading, answer->download_error};
    }
  }
  std::lock_guard lock(answers_->mutex);
  // An empty result is stored too. Its age counts from before the helper call, so an answer that
  // took a second or more is already expired.
  answers_->answers.insert_or_assign(path, std::pair(asked, result));
  return result;
}

bool SystemCloud::request_download(const std::filesystem::path& path) {
  {
    std::lock_guard lock(answers_->mutex);
    answers_->answers.erase(path);
  }
  bool requested = false;
  if (in_icloud_drive(path) && answers_->helper) {
    auto answer = answers_->helper->ubiquity_status(path.string(), true);
    requested = answer && answer->download_requested;
  }
  // Runs whatever the helper said; placed inside the `||`, it would be skipped after a successful
  // request.
  const bool started = folder::start_download(path);
  return requested || started;
}

}  // namespace tovrel::sync::cloud
