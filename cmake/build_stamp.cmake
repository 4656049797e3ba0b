# Writes OUTPUT with the commit, the dirty flag and the build time. The file is
# left alone while the commit and the dirty flag stay the same, so builds of an
# unchanged tree recompile nothing; the build time is then the time of the
# first build of that state.
set(commit "0000000000000000000000000000000000000000")
set(dirty "true")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    string(LENGTH "${head}" len)
    if(len EQUAL 40)
      set(commit "${head}")
      execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                      OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
      if(rc EQUAL 0 AND changes STREQUAL "")
        set(dirty "false")
      endif()
    endif()
  endif()
endif()

set(key "// state ${commit} ${dirty}")
if(EXISTS ${OUTPUT})
  file(STRINGS ${OUTPUT} first LIMIT_COUNT 1)
  if(first STREQUAL key)
    return()
  endif()
endif()

string(TIMESTAMP stamp "%Y%m%d%H%M%S" UTC)
string(TIMESTAMP built_at "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE ${OUTPUT}.tmp "${key}
#pragma once
#define CORVANE_BUILD_COMMIT \"${commit}\"
#define CORVANE_BUILD_DIRTY ${dirty}
#define CORVANE_BUILD_STAMP \"${stamp}\"
#define CORVANE_BUILT_AT \"${built_at}\"
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
