# Holds every project include under src/ against the floors of the source
# tree: a folder may include its own files and any folder on a lower floor,
# and a folder on its own floor only where the table below lists that arrow.
# A folder missing from the table fails the check, so a new folder has to be
# placed before it can be used.
#
#   cmake -DSOURCE_DIR=<checkout> -P scripts/check-layers.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

# Floors, top to bottom. "start-up" is the executable's own files directly
# under src/, "node" the node state beside them, "settings" the logger and the
# settings record, which everything from the framework up uses.
set(_floors
  "start-up"
  "connection"
  "modules/module_set"
  "modules/staging modules/model_import modules/docker modules/apps modules/host modules/led modules/monitor modules/pcie modules/hwctl modules/gpu_reintegration modules/discovery_relay modules/placeholder modules/appcontainer modules/bench modules/registry modules/model_transfer modules/selfupdate"
  "gateway args_map release"
  "modules/cache"
  "modules/bandwidth"
  "modules/engines modules/weights modules/manifest modules/host_paths"
  "modules/docker_api"
  "identity rgb handover"
  "node"
  "framework"
  "gpu"
  "settings"
  "http"
  "tls fs json"
  "base rt")
# Arrows between folders of one floor.
# The app container module runs the worker's own self-update on a node
# without an app container.
# The benchmark pipeline launches its engine through the staging launch and
# takes its PCIe facts from the pcie module.
set(_peer_arrows "modules/appcontainer>modules/selfupdate" "modules/bench>modules/staging" "modules/bench>modules/pcie")
# The executable's own files directly under src/, and the settings files
# there; the others there are node state.
set(_start_up_files main cli daemon health_endpoint node_lock install_manifest node_id embedded_key asio_impl)
set(_settings_files log config command_line build_info)
# Include lines that break the floors and stand until their code moves; any
# other such line fails. The host status report summarises the manifest.
set(_standing_includes
  "framework/host_status.cpp>modules/manifest.h")

set(_floor_index 0)
foreach(_floor IN LISTS _floors)
  string(REPLACE " " ";" _members "${_floor}")
  foreach(_member IN LISTS _members)
    set(_floor_of_${_member} ${_floor_index})
  endforeach()
  math(EXPR _floor_index "${_floor_index} + 1")
endforeach()

# The folder a path under src/ belongs to.
function(_folder_of path out)
  string(REGEX MATCHALL "[^/]+" _parts "${path}")
  list(LENGTH _parts _n)
  list(GET _parts 0 _first)
  if(_n EQUAL 1)
    string(REGEX REPLACE "\\.[^.]*$" "" _stem "${_first}")
    if(_stem IN_LIST _start_up_files)
      set(${out} "start-up" PARENT_SCOPE)
    elseif(_stem IN_LIST _settings_files)
      set(${out} "settings" PARENT_SCOPE)
    else()
      set(${out} "node" PARENT_SCOPE)
    endif()
  elseif(_first STREQUAL "modules")
    list(GET _parts 1 _second)
    string(REGEX REPLACE "\\.[^.]*$" "" _second "${_second}")
    set(${out} "modules/${_second}" PARENT_SCOPE)
  else()
    set(${out} "${_first}" PARENT_SCOPE)
  endif()
endfunction()

get_filename_component(_src_root "${SOURCE_DIR}/src" ABSOLUTE)
file(GLOB_RECURSE _sources RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.cpp")
list(SORT _sources)
set(_failures 0)
set(_arrows "")
set(_standing_seen "")
foreach(_source IN LISTS _sources)
  _folder_of("${_source}" _from)
  if(NOT DEFINED _floor_of_${_from})
    message(SEND_ERROR "src/${_source}: folder ${_from} has no floor in scripts/check-layers.cmake")
    math(EXPR _failures "${_failures} + 1")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/src/${_source}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
  foreach(_line IN LISTS _includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*$" "\\1" _written "${_line}")
    # As the compiler does: the including file's own folder first, then src/.
    # A relative include ("../x.h", or a bare name beside the file) is held
    # to the table like any other.
    get_filename_component(_source_dir "${SOURCE_DIR}/src/${_source}" DIRECTORY)
    set(_resolved "")
    if(EXISTS "${_source_dir}/${_written}")
      get_filename_component(_resolved "${_source_dir}/${_written}" ABSOLUTE)
    elseif(EXISTS "${SOURCE_DIR}/src/${_written}")
      get_filename_component(_resolved "${SOURCE_DIR}/src/${_written}" ABSOLUTE)
    endif()
    # Generated headers and anything else outside src/ are not ours to place.
    if(_resolved STREQUAL "")
      continue()
    endif()
    cmake_path(IS_PREFIX _src_root "${_resolved}" NORMALIZE _inside)
    if(NOT _inside)
      continue()
    endif()
    file(RELATIVE_PATH _target "${_src_root}" "${_resolved}")
    _folder_of("${_target}" _to)
    if(_to STREQUAL _from)
      continue()
    endif()
    if(NOT DEFINED _floor_of_${_to})
      message(SEND_ERROR "src/${_source}: folder ${_to} has no floor in scripts/check-layers.cmake")
      math(EXPR _failures "${_failures} + 1")
      continue()
    endif()
    if(_floor_of_${_to} GREATER _floor_of_${_from})
      continue()
    endif()
    if(_floor_of_${_to} EQUAL _floor_of_${_from} AND "${_from}>${_to}" IN_LIST _peer_arrows)
      continue()
    endif()
    if("${_source}>${_target}" IN_LIST _standing_includes)
      list(APPEND _standing_seen "${_source}>${_target}")
      continue()
    endif()
    message(SEND_ERROR "src/${_source} includes \"${_written}\" (src/${_target}): ${_from} may not include ${_to}")
    math(EXPR _failures "${_failures} + 1")
    list(APPEND _arrows "${_from}>${_to}")
  endforeach()
endforeach()
# A standing line that is gone (or now follows the floors) is struck off the list.
foreach(_standing IN LISTS _standing_includes)
  if(NOT _standing IN_LIST _standing_seen)
    message(SEND_ERROR "standing include ${_standing} no longer breaks the floors: strike it off")
    math(EXPR _failures "${_failures} + 1")
  endif()
endforeach()
list(REMOVE_DUPLICATES _arrows)
list(LENGTH _arrows _arrow_count)
if(_failures GREATER 0)
  message(FATAL_ERROR "layer check: ${_failures} include lines break the floors (${_arrow_count} folder arrows)")
endif()
list(LENGTH _sources _count)
list(LENGTH _standing_includes _standing_count)
message(STATUS "layer check: ${_count} files, every include follows the floors (${_standing_count} standing lines)")
