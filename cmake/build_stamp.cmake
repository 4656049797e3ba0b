# Writes OUTPUT with the commit, the dirty flag and the build time. For a clean
# tree the file is left alone while the commit stays the same, so rebuilding an
# unchanged tree recompiles nothing; the build time is then the time of the
# first build of that commit.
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
      execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain
                      OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
      if(rc EQUAL 0 AND changes STREQUAL "")
        set(dirty "false")
      endif()
    endif()
  endif()
endif()

set(key "// state ${commit} ${dirty}")
# A dirty tree changes between builds without the commit changing, so its
# stamp is renewed every time.
if(dirty STREQUAL "false" AND EXISTS ${OUTPUT})
  file(STRINGS ${OUTPUT} first LIMIT_COUNT 1)
  if(first STREQUAL key)
    return()
  endif()
endif()

# One reading of the clock for both forms, so they always name the same second.
string(TIMESTAMP stamp "%Y%m%d%H%M%S" UTC)
string(SUBSTRING "${stamp}" 0 4 y)
string(SUBSTRING "${stamp}" 4 2 mo)
string(SUBSTRING "${stamp}" 6 2 d)
string(SUBSTRING "${stamp}" 8 2 h)
string(SUBSTRING "${stamp}" 10 2 mi)
string(SUBSTRING "${stamp}" 12 2 s)
set(built_at "${y}-${mo}-${d}T${h}:${mi}:${s}Z")
file(WRITE ${OUTPUT}.tmp "${key}
#pragma once
#define CORVANE_BUILD_COMMIT \"${commit}\"
#define CORVANE_BUILD_DIRTY ${dirty}
#define CORVANE_BUILD_STAMP \"${stamp}\"
#define CORVANE_BUILT_AT \"${built_at}\"
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
