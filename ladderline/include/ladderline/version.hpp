// The version of this build: the CMake project version and, when the program was built from a
// git checkout, the commit it was built from.
#pragma once

#include <string>
#include <string_view>

namespace ladderline::version {

// "0.1.0".
[[nodiscard]] std::string_view number();

// The abbreviated commit ("9657d2e"); empty when the sources were not a git checkout.
[[nodiscard]] std::string_view git_revision();

// "PROGRAM 0.1.0 (git 9657d2e)", or "PROGRAM 0.1.0" without a revision; no newline.
[[nodiscard]] std::string describe(std::string_view program);

}  // namespace ladderline::version
