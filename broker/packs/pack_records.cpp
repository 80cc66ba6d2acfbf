/*
 * Destroys and compares matchers by walking their "not" chain in a loop, so that stack use does
 * not grow with its length. Equality compares the other conditions link by link, and the test for
 * an empty matcher rests on that equality. A small helper builds the failure record of a pack.
 */
#include "broker/packs/pack_records.hpp"

namespace tovrel::broker::packs {

Matcher::~Matcher() {
  // Unlink a long "not" chain one step at a time instead of recursing through it. Each
  // moved-from link is emptied, so the matcher freed next finds no chain of its own.
  std::optional<Box<Matcher>> next = std::move(not_);
  // Needed because a moved-from optional still has a value, here an empty box.
  not_.reset();
  // The empty() test covers a matcher that was itself moved from.
  while (next && !next->empty()) {
    std::optional<Box<Matcher>> after = std::move((*next)->not_);
    (*next)->not_.reset();
    // Frees the old link, whose own chain is already detached.
    next = std::move(after);
  }
}

bool Matcher::is_empty() const { return *this == Matcher{}; }

namespace {

// Leaves out `not_`, which operator== follows itself; `any_of` still recurses.
bool same_conditions(const Matcher& a, const Matcher& b) {
  return a.program == b.program && a.raw_program == b.raw_program && a.package_runner == b.package_runner &&
         a.package == b.package && a.program_word_contains == b.program_word_contains &&
         a.subcommand == b.subcommand && a.action == b.action && a.script == b.script &&
         a.arg_count == b.arg_count && a.only_options == b.only_options && a.any_arg == b.any_arg &&
         a.any_arg_starts == b.any_arg_starts && a.any_arg_contains == b.any_arg_contains &&
         a.args_start == b.args_start && a.args_contain == b.args_contain &&
         a.command_contains == b.command_contains && a.command_contains_exact == b.command_contains_exact &&
         a.word_contains == b.word_contains && a.segment_contains == b.segment_contains &&
         a.segment_word_ends == b.segment_word_ends && a.option_value == b.option_value &&
         a.short_option_letter == b.short_option_letter && a.option_letter == b.option_letter &&
         a.operands == b.operands && a.push_target == b.push_target && a.url_hosts_in == b.url_hosts_in &&
         a.known_host_read == b.known_host_read && a.refs_secret == b.refs_secret &&
         a.arg_refs_secret == b.arg_refs_secret && a.secret_file_arg == b.secret_file_arg &&
         a.secret_file_arg_as_written == b.secret_file_arg_as_written && a.system_path_arg == b.system_path_arg &&
         a.inline_code_leaks == b.inline_code_leaks && a.sql == b.sql && a.names_only == b.names_only &&
         a.env == b.env && a.bound_secret == b.bound_secret && a.option_min == b.option_min &&
         a.any_of == b.any_of;
}

}  // namespace

bool operator==(const Matcher& a, const Matcher& b) {
  const Matcher* x = &a;
  const Matcher* y = &b;
  while (true) {
    if (!same_conditions(*x, *y)) return false;
    // Presence has to agree first, since both sides are dereferenced below.
    if (x->not_.has_value() != y->not_.has_value()) return false;
    if (!x->not_) return true;
    x = &**x->not_;
    y = &**y->not_;
  }
}

// The arguments run message then file, the reverse of the struct's members.
PackFailure pack_failure(std::string_view message, std::string_view file) {
  return PackFailure{std::string(file), std::string(message)};
}

}  // namespace tovrel::broker::packs
