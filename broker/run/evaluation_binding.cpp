/*
 * Decides whether a remembered evaluation permission can be tied to a command, and computes the
 * SHA-256 digest that ties it. command_binding resolves both folders and the program, sorts the
 * program by name, location and leading bytes, and ends in a Binding with the digest, Unbound, or
 * Refused with a reason. The digest covers the arguments, folders, search path and executable
 * path, plus path and content of a script file that is run. Files are read anew on each call, so
 * an edited script gives another digest. Nothing is executed here.
 */
#include "broker/run/evaluation_binding.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string_view>

#include "common/codec.hpp"
#include "common/files.hpp"
#include "common/crypto.hpp"

namespace tovrel::broker::evaluation_binding {

namespace {

namespace fs = std::filesystem;

enum class Interpreter { Shell, Python, Node };

constexpr std::array<std::string_view, 6> kNormalDirs = {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/local", "/opt/homebrew"};
constexpr std::array<std::string_view, 4> kSystemDirs = {"/bin", "/sbin", "/usr/bin", "/usr/sbin"};
constexpr std::array<std::string_view, 34> kProjectRunners = {
    "go",   "uv",   "npm",  "npx",  "bun",  "mvn",   "php",   "zsh",   "env",   "ash",    "ksh",    "csh",
    "pnpm", "yarn", "deno", "make", "just", "task",  "rake",  "ruby",  "perl",  "fish",   "tcsh",   "gmake",
    "cmake", "ninja", "cargo", "rustc", "gradle", "dotnet", "poetry", "pipenv", "gradlew", "composer"};
constexpr std::array<std::string_view, 36> kNativeTools = {
    "wc",   "tr",   "cp",   "mv",    "rm",    "ls",    "gh",     "az",     "cat",    "cut",     "tee",     "git",
    "aws",  "echo", "true", "head",  "tail",  "sort",  "uniq",   "glab",   "curl",   "wget",    "helm",    "tofu",
    "false", "mkdir", "rmdir", "touch", "chmod", "chown", "printf", "gcloud", "docker", "podman", "kubectl", "terraform"};
constexpr std::array<std::string_view, 7> kScriptExtensions = {"sh", "bash", "zsh", "py", "js", "mjs", "cjs"};

// Internal failure of a helper step; command_binding turns its message into the public Refused.
struct Refusal {
  std::string message;
};

template <class T>
using Step = std::variant<T, Refusal>;

bool contains(std::span<const std::string_view> table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

// Accepts versioned names such as python3.12, where only digits may follow the dot. Names outside
// these forms, such as python2 or python3.12-dbg, give none and are caught by project_runner.
std::optional<Interpreter> interpreter(std::string_view name) {
  if (name == "sh" || name == "bash" || name == "dash") return Interpreter::Shell;
  if (name == "python" || name == "python3" || name == "pypy" || name == "pypy3") return Interpreter::Python;
  if (name.starts_with("python3.") && name.size() > 8 &&
      std::all_of(name.begin() + 8, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Interpreter::Python;
  }
  if (name == "node" || name == "nodejs") return Interpreter::Node;
  return std::nullopt;
}

// Programs whose effect depends on project files or on sources that are not hashed here. A name
// that begins with python but is not a recognised interpreter, such as python2.7, counts as one
// too.
bool project_runner(std::string_view name) {
  if (contains(kProjectRunners, name)) return true;
  return name.size() > 5 && name.starts_with("python") && !interpreter(name);
}

bool known_native_tool(std::string_view name) { return contains(kNativeTools, name); }

bool script_extension(const fs::path& path) {
  const auto ext = path.extension().string();
  return !ext.empty() && contains(kScriptExtensions, std::string_view(ext).substr(1));
}

bool inside(const fs::path& path, const fs::path& dir) { return files::path_within(path, dir); }

bool normal_program_location(const fs::path& path) {
  return std::any_of(kNormalDirs.begin(), kNormalDirs.end(), [&](std::string_view d) { return inside(path, fs::path(d)); });
}

// Compares the parent folder for equality, so /usr/bin/curl passes, while a program in a subfolder
// of /usr/bin or in /usr/local/bin does not.
bool trusted_system_location(const fs::path& path) {
  const auto parent = path.parent_path().string();
  return contains(kSystemDirs, parent);
}

// Compares the first four bytes with known executable headers. False means a readable file of
// another format, such as a script; a file that cannot be read or has fewer than four bytes is a
// Refusal instead, so callers must check for that first.
Step<bool> native_executable(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Refusal{"The executable cannot be read."};
  std::array<unsigned char, 4> magic{};
  if (!in.read(reinterpret_cast<char*>(magic.data()), magic.size())) return Refusal{"The executable format cannot be identified."};
  static constexpr std::array<std::array<unsigned char, 4>, 11> kNative = {{
      {0x7F, 0x45, 0x4C, 0x46},
      {0xCA, 0xFE, 0xBA, 0xBE}, {0xCA, 0xFE, 0xBA, 0xBF}, {0xBE, 0xBA, 0xFE, 0xCA}, {0xBF, 0xBA, 0xFE, 0xCA},
      {0xFE, 0xED, 0xFA, 0xCE}, {0xFE, 0xED, 0xFA, 0xCF}, {0xCE, 0xFA, 0xED, 0xFE}, {0xCF, 0xFA, 0xED, 0xFE},
  }};
  return std::find(kNative.begin(), kNative.end(), magic) != kNative.end();
}

// Resolving symlinks first makes the same folder give the same digest however it was reached, and
// lets later containment checks compare real paths.
Step<fs::path> canonical_directory(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return Refusal{"The evaluation directory cannot be resolved."};
  if (!fs::is_directory(canonical, ec)) return Refusal{"The evaluation directory is not a directory."};
  return canonical;
}

bool executable_file(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Hashes a sequence of fields, each preceded by its length as 8 bytes, lowest byte first. Without
// the lengths, the arguments "ab", "c" and "a", "bc" would give the same digest. Changing the
// order or form of the fields changes the digest for the same command.
class Digest {
 public:
  void field(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 8> length{};
    std::uint64_t n = bytes.size();
    for (auto& b : length) {
      b = static_cast<std::uint8_t>(n & 0xFF);
      n >>= 8;
    }
    sha_.update(length);
    sha_.update(bytes);
  }
  void field(std::string_view text) { field(crypto::view(text)); }
  void count(std::uint64_t n) {
    std::array<std::uint8_t, 8> value{};
    for (auto& b : value) {
      b = static_cast<std::uint8_t>(n & 0xFF);
      n >>= 8;
    }
    field(value);
  }
  std::string finish() { return "sha256:" + codec::hex_encode(sha_.finish()); }

 private:
  crypto::Sha256 sha_;
};

// A program name with a slash skips the search path and is only joined to the working directory;
// whether it exists is left to the caller's canonical call. Otherwise the first entry that holds
// an executable regular file wins.
Step<fs::path> find_executable(const std::string& program, const fs::path& cwd, const std::optional<std::string>& search_path) {
  if (program.find('/') != std::string::npos) {
    const fs::path given(program);
    return given.is_absolute() ? given : cwd / given;
  }
  const std::string_view path = search_path ? std::string_view(*search_path) : kDefaultSearchPath;
  std::vector<std::string_view> entries;
  // Splits at each colon and keeps empty parts: "/bin:" gives "/bin" and an empty entry, which is
  // then refused.
  std::size_t start = 0;
  for (;;) {
    const auto colon = path.find(':', start);
    entries.push_back(path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // An empty or relative entry makes the lookup depend on the folder the run starts in.
  for (const auto entry : entries) {
    if (entry.empty() || entry.front() != '/') return Refusal{"A relative PATH entry cannot have a remembered evaluation permission."};
  }
  for (const auto entry : entries) {
    const auto candidate = fs::path(entry) / program;
    if (executable_file(candidate)) return candidate;
  }
  return Refusal{"The command cannot be resolved in PATH."};
}

// Adds the script's real path and its whole content to the digest, so both an edit and a move
// change it. Returns nothing on success, else the reason for the refusal.
std::optional<std::string> bind_script(Digest& digest, const fs::path& script, const fs::path& project) {
  std::error_code ec;
  const auto canonical = fs::canonical(script, ec);
  if (ec) return "The project script cannot be resolved.";
  // Tested on the resolved path, so a link inside the project that points elsewhere is refused.
  if (!inside(canonical, project)) return "The script is outside the project, possibly through a symlink.";
  struct stat st{};
  if (::stat(canonical.c_str(), &st) != 0) return "The project script cannot be inspected.";
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxScriptBytes) {
    return "The project script must be a regular file of at most 1 MiB.";
  }
  if ((st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH)) == 0) return "The project script is unreadable.";
  std::ifstream in(canonical, std::ios::binary);
  if (!in) return "The project script cannot be read.";
  // The extra byte shows a file that grew past the limit after the size was taken: a full buffer
  // is 1 MiB + 1 and is refused below.
  std::vector<std::uint8_t> content(kMaxScriptBytes + 1);
  in.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(content.size()));
  // Reaching the end of the file sets the eof and fail bits but not bad, so a short read is normal
  // here.
  if (in.bad()) return "The project script cannot be read.";
  content.resize(static_cast<std::size_t>(in.gcount()));
  if (content.size() > kMaxScriptBytes) return "The project script exceeds 1 MiB.";
  digest.field(std::string_view(canonical.native()));
  digest.field(content);
  return std::nullopt;
}

// Takes the arguments after the program name. Inline source needs no further hashing, a script
// path goes to bind_script, and other options are refused: "bash run.sh" and "bash -- run.sh" bind
// the file, "python3 -m tool" does not. The option -c counts as inline source for shells and
// Python but not for Node.
std::optional<std::string> bind_interpreter(Digest& digest, Interpreter kind, std::span<const std::string> args,
                                            const fs::path& cwd, const fs::path& project) {
  if (args.empty()) return "An interactive interpreter cannot be bound.";
  const auto& first = args.front();
  const bool inline_source = (first == "-c" && kind != Interpreter::Node) ||
                             (kind == Interpreter::Node && (first == "-e" || first == "--eval"));
  if (inline_source) {
    // The source is one of the hashed arguments already.
    if (args.size() < 2) return "The inline source is missing.";
    return std::nullopt;
  }
  if (first == "--") {
    if (args.size() < 2) return "The script path is missing.";
    // Joining with cwd leaves an absolute script path as it is.
    return bind_script(digest, cwd / args[1], project);
  }
  if (first.empty() || first.starts_with("-")) return "Interpreter options, modules, and stdin sources cannot be bound.";
  return bind_script(digest, cwd / first, project);
}

// Walks the name by its lead bytes: 110xxxxx starts a sequence of two bytes, 1110xxxx of three,
// 11110xxx of four. Each following byte must have the form 10xxxxxx, and a sequence cut off by the
// end of the name is rejected.
bool valid_utf8_name(const std::string& name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > name.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(name[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

CommandBinding command_binding(std::span<const std::string> argv, const fs::path& cwd_in, const fs::path& project_in,
                               bool kind_certain, const std::optional<std::string>& search_path) {
  if (argv.empty() || argv.front().empty()) return Refused{"An empty command cannot have a remembered evaluation permission."};
  const auto cwd_step = canonical_directory(cwd_in);
  if (const auto* r = std::get_if<Refusal>(&cwd_step)) return Refused{r->message};
  const auto& cwd = std::get<fs::path>(cwd_step);
  const auto project_step = canonical_directory(project_in);
  if (const auto* r = std::get_if<Refusal>(&project_step)) return Refused{r->message};
  const auto& project = std::get<fs::path>(project_step);

  const auto& program = argv.front();
  const auto found = find_executable(program, cwd, search_path);
  if (const auto* r = std::get_if<Refusal>(&found)) return Refused{r->message};
  std::error_code ec;
  const auto executable = fs::canonical(std::get<fs::path>(found), ec);
  if (ec) return Refused{"The executable cannot be resolved."};
  struct stat st{};
  if (::stat(executable.c_str(), &st) != 0) return Refused{"The executable cannot be inspected."};
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return Refused{"The command is not a regular executable file."};
  }
  // Applies only to a program given with a slash. If the path as written lies in the project but
  // its resolved target does not, as with ./tools/x linked to a file elsewhere, the command is
  // refused.
  if (program.find('/') != std::string::npos) {
    const auto lexical = (cwd / program).lexically_normal();
    if (inside(lexical, project) && !inside(executable, project)) {
      return Refused{"A project executable escapes the project through its path or a symlink."};
    }
  }
  const std::string first_name = fs::path(program).filename().string();
  const std::string resolved_name = executable.filename().string();
  if (!valid_utf8_name(first_name)) return Refused{"The executable name cannot be bound."};
  if (!valid_utf8_name(resolved_name)) return Refused{"The resolved executable name cannot be bound."};
  // Both the typed and the resolved name are tested, so a link with a harmless name that leads to
  // a project runner is caught.
  if (project_runner(first_name) || project_runner(resolved_name)) return Refused{"A project runner needs a fresh evaluation permission."};

  auto kind = interpreter(first_name);
  if (!kind) kind = interpreter(resolved_name);
  const bool in_project = inside(executable, project);

  Digest digest;
  // The argument count comes before the arguments, so the fields that follow cannot be taken for
  // further arguments. The marker PATH=set or PATH=default keeps a given search path apart from
  // the default one, even when their texts are equal.
  const auto common_fields = [&] {
    digest.field(kBindingLabel);
    digest.count(argv.size());
    for (const auto& a : argv) digest.field(a);
    digest.field(std::string_view(cwd.native()));
    digest.field(std::string_view(project.native()));
    digest.field(search_path ? "PATH=set" : "PATH=default");
    digest.field(search_path ? std::string_view(*search_path) : kDefaultSearchPath);
    digest.field(std::string_view(executable.native()));
  };

  if (!in_project) {
    // A program that is no interpreter must be a listed tool under both names; a listed name that
    // links to an unlisted program is refused.
    if (!kind && !(known_native_tool(first_name) && known_native_tool(resolved_name))) {
      return Refused{"Unknown native command semantics need a fresh evaluation permission."};
    }
    // A listed tool that is native, sits directly in a system folder, is reached under its own
    // name and has a certain action kind needs no digest and gives Unbound. If any of these fails,
    // the command goes on to the stricter checks and a digest.
    if (kind_certain && first_name == resolved_name && !kind && trusted_system_location(executable)) {
      const auto native = native_executable(executable);
      if (const auto* r = std::get_if<Refusal>(&native)) return Refused{r->message};
      if (std::get<bool>(native)) return Unbound{};
    }
    common_fields();
    if (!normal_program_location(executable)) {
      return Refused{"An executable outside the project or a normal program directory cannot be bound."};
    }
    if (script_extension(executable)) return Refused{"An external script cannot have a remembered evaluation permission."};
    const auto native = native_executable(executable);
    if (const auto* r = std::get_if<Refusal>(&native)) return Refused{r->message};
    if (!std::get<bool>(native)) return Refused{"An external script cannot have a remembered evaluation permission."};
    if (kind) {
      // The interpreter itself is native and outside the project at this point; what it will run
      // is bound by its first arguments.
      if (auto refused = bind_interpreter(digest, *kind, argv.subspan(1), cwd, project)) return Refused{*refused};
    }
    return Binding{digest.finish()};
  }

  const auto native = native_executable(executable);
  if (const auto* r = std::get_if<Refusal>(&native)) return Refused{r->message};
  // Inside the project only a script started directly can be bound, because its content is then
  // hashed as the executable itself.
  if (kind || std::get<bool>(native)) {
    return Refused{"A project-local native program or interpreter needs a fresh evaluation permission."};
  }
  common_fields();
  if (auto refused = bind_script(digest, executable, project)) return Refused{*refused};
  return Binding{digest.finish()};
}

// Uses the same lookup as command_binding, so both resolve a name to the same file, but drops the
// reason when that fails. Unlike there, a path with a slash is not checked for being a regular
// executable file.
std::optional<fs::path> resolved_program(const std::string& program, const fs::path& cwd,
                                         const std::optional<std::string>& search_path) {
  if (program.empty()) return std::nullopt;
  const auto found = find_executable(program, cwd, search_path);
  if (std::holds_alternative<Refusal>(found)) return std::nullopt;
  std::error_code ec;
  auto canonical = fs::canonical(std::get<fs::path>(found), ec);
  if (ec) return std::nullopt;
  return canonical;
}

// Keeps three outcomes apart: a Binding gives its digest text, Unbound an empty string, and
// Refused no value at all. Callers must test for a value before looking at whether the text is
// empty.
std::optional<std::string> stored_form(const CommandBinding& binding) {
  if (const auto* b = std::get_if<Binding>(&binding)) return b->text;
  if (std::holds_alternative<Unbound>(binding)) return std::string();
  return std::nullopt;
}

}  // namespace tovrel::broker::evaluation_binding
