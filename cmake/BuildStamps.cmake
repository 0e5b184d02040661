# Fills FANOUT2_LEVEL_NAME and FANOUT2_BUILD_TIME (and FANOUT2_BUILD_DAY)
# from the repository: the level is the current branch (or "unknown" outside
# a checkout), the date is the date of the last commit (or the configure
# time). A new commit or a branch switch re-runs the configuration, so the
# stamps never lag behind the checkout.
find_package(Git QUIET)
set(FANOUT2_LEVEL_NAME "unknown")
string(TIMESTAMP FANOUT2_BUILD_TIME "%Y-%m-%d_%H:%M:%S")
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _branch
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND NOT _branch STREQUAL "")
    # The name goes into a C string literal: keep quotes and backslashes out.
    string(REGEX REPLACE "[\"\\\\]" "_" FANOUT2_LEVEL_NAME "${_branch}")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cd --date=format:%Y-%m-%d_%H:%M:%S
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _date
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND NOT _date STREQUAL "")
    set(FANOUT2_BUILD_TIME "${_date}")
  endif()
  # HEAD changes on a branch switch, logs/HEAD on every commit (git keeps
  # both for each working tree).
  foreach(_file HEAD logs/HEAD)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path ${_file}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _path
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
    if(_rc EQUAL 0 AND NOT _path STREQUAL "")
      get_filename_component(_path "${_path}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
      if(EXISTS "${_path}")
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_path}")
      endif()
    endif()
  endforeach()
endif()
string(SUBSTRING "${FANOUT2_BUILD_TIME}" 0 10 _day)
string(REPLACE "-" "" FANOUT2_BUILD_DAY "${_day}")
