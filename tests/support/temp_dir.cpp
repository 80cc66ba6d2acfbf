/*
 * Ties a scratch folder and environment changes to the lifetime of objects: constructors make the
 * change and destructors undo it. The environment belongs to the whole process, so two guards on
 * one variable must end in reverse order.
 */
#include "tests/support/temp_dir.hpp"

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "common/files.hpp"

namespace tovrel::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovrel-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code a failed removal is ignored; a throw from a destructor would end the
  // program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before setenv can invalidate the pointer; a variable that was unset stays nullopt and
  // is unset again later.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string file_contents(const std::filesystem::path& path) {
  return files::read_text_file(path, SIZE_MAX, false).value_or(std::string());
}

}  // namespace tovrel::testing
