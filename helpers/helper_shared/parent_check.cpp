#include "helpers/helper_shared/parent_check.hpp"

#include <unistd.h>

#include <memory>
#include <mutex>

#include "helpers/process_identity.hpp"

namespace tovrel::helpers {

namespace {

std::unexpected<HelperError> not_allowed(std::string message) {
  return refuse(ErrorCode::caller_not_allowed, std::move(message));
}

}  // namespace

std::optional<std::string> helper_containing_app(const std::string& executable) {
  auto real = installed_real_path(executable);
  if (!real) return std::nullopt;
  for (std::string_view ending : kHelperPathsInApp) {
    if (!real->ends_with(ending)) continue;
    std::string rest = real->substr(0, real->size() - ending.size());
    if (rest.ends_with(".app")) return rest;
  }
  return std::nullopt;
}

namespace {

HelperResult<void> check_parent(pid_t parent, const ProcessTokenFiles& parent_files) {
  const ExeResult own = process_executable(::getpid());
  if (own.error != 0) return not_allowed("The helper cannot check its own signature.");
  if (own.path.empty()) return not_allowed("The helper cannot read its own signature.");
  // A helper that could be rewritten by someone else proves nothing about its caller.
  if (installed_program_fault(own.path))
    return not_allowed("The helper has no team signature, so it cannot check its caller.");

  auto app = helper_containing_app(own.path);
  if (!app) return not_allowed("The helper is not inside Tovrel.app.");

  auto token = parent_files.read();
  if (!token) return not_allowed("The helper cannot identify its parent process.");

  const ExeResult code = app_process_executable(parent);
  if (code.error != 0)
    return not_allowed("The helper cannot get the code of its parent process (" + std::to_string(code.error) + ").");

  auto shape = program_shape(kAppIdentifier);
  const bool named_as_app = code.path.ends_with("/Contents/MacOS/" + std::string(shape->executable_name));
  if (!named_as_app || installed_program_fault(code.path) || token->effective_uid != ::geteuid())
    return not_allowed("The parent process is not the signed Tovrel app (1).");

  // The very file of this app tree, by device and inode, not a file of the same name elsewhere.
  if (!runs_installed(code, *app + "/Contents/MacOS/" + std::string(shape->executable_name)))
    return not_allowed("The parent process is not the Tovrel app that contains this helper.");

  // A parent that exited and whose pid was reused meanwhile has another start time.
  if (::getppid() != parent) return not_allowed("The parent process changed during the check.");
  auto again = parent_files.read();
  if (!again || *again != *token) return not_allowed("The parent process changed during the check.");
  return {};
}

}  // namespace

HelperResult<void> require_tovrel_parent() {
  const pid_t parent = ::getppid();
  if (parent < 2) return not_allowed("launchd started the helper. Only Tovrel.app can start it.");
  // The parent's /proc files stay open from one passed check to the next; every check still
  // reads them afresh, before and after. A pid that is still our parent's names the same
  // process: a parent that ends leaves its children to another before its pid can be reused.
  // After a refusal they are opened again.
  static std::mutex mutex;
  static pid_t kept_for = 0;
  static std::unique_ptr<ProcessTokenFiles> kept;
  std::lock_guard lock(mutex);
  if (!kept || kept_for != parent) {
    kept = std::make_unique<ProcessTokenFiles>(parent);
    kept_for = parent;
  }
  auto checked = check_parent(parent, *kept);
  if (!checked) kept.reset();
  return checked;
}

}  // namespace tovrel::helpers
