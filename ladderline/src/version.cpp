/*
 * Builds the version text from the generated number and git revision; an empty revision drops the
 * "(git ...)" part, leaving the program name and the number.
 */
#include "ladderline/version.hpp"

#include <fmt/format.h>

#include "git_revision.hpp"
#include "project_version.hpp"

namespace ladderline::version {

std::string_view number() {
  return generated::kNumber;
}

std::string_view git_revision() {
  return generated::kGitRevision;
}

std::string describe(std::string_view program) {
  const auto revision = git_revision();
  if (revision.empty()) return fmt::format("{} {}", program, number());
  return fmt::format("{} {} (git {})", program, number(), revision);
}

}  // namespace ladderline::version
