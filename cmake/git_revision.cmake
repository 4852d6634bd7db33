# Writes OUTPUT, a header with the abbreviated commit of the checkout at SOURCE_DIR, or an empty
# one when SOURCE_DIR is not the top of a git checkout (a source tarball, perhaps unpacked inside
# some other repository) or GIT is empty.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DGIT=/usr/bin/git -P git_revision.cmake
# Runs on every build, not once at configure time, so that an incremental build after a commit
# names the new commit; the file is rewritten only when the revision changed, so an unchanged
# one rebuilds nothing.
set(revision "")
if(GIT)
  execute_process(
    COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE top
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE status)
  if(status EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
    if(top STREQUAL source)
      execute_process(
        COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short HEAD
        OUTPUT_VARIABLE revision
        OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET)
    endif()
  endif()
endif()

set(text "// Generated at build time by cmake/git_revision.cmake.
#pragma once

namespace ladderline::version::generated {

inline constexpr const char* kGitRevision = \"${revision}\";

}  // namespace ladderline::version::generated
")
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "${text}" @ONLY)
