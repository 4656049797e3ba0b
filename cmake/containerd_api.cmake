# containerd's gRPC API, generated at build time from the .proto files of
# Debian's containerd Go source package. Nothing generated is committed.
#
# The files use `import weak`, which protoc's C++ generator refuses, so they
# are copied into the build tree with it rewritten to a plain import.

find_package(Protobuf REQUIRED)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
find_program(CORVANE_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

set(CORVANE_GOCODE_DIR /usr/share/gocode/src CACHE PATH "Root of the Debian Go source packages")
set(_proto_root ${CMAKE_BINARY_DIR}/containerd-proto)
set(_proto_out ${CMAKE_BINARY_DIR}/containerd-api)
file(MAKE_DIRECTORY ${_proto_out})

# import path -> file in the Go source tree
set(_proto_files
  "gogoproto/gogo.proto=github.com/gogo/protobuf/gogoproto/gogo.proto"
  "github.com/containerd/containerd/api/types/descriptor.proto=github.com/containerd/containerd/api/types/descriptor.proto"
  "github.com/containerd/containerd/api/services/images/v1/images.proto=github.com/containerd/containerd/api/services/images/v1/images.proto")

set(_generated)
foreach(_entry IN LISTS _proto_files)
  string(REPLACE "=" ";" _pair "${_entry}")
  list(GET _pair 0 _import)
  list(GET _pair 1 _source)
  set(_from ${CORVANE_GOCODE_DIR}/${_source})
  if(NOT EXISTS ${_from})
    message(FATAL_ERROR "${_from} is missing: install golang-github-containerd-containerd-dev (scripts/install-deps)")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_from})
  file(READ ${_from} _text)
  string(REPLACE "import weak " "import " _text "${_text}")
  # Written only when changed, so a re-configure rebuilds nothing.
  file(CONFIGURE OUTPUT ${_proto_root}/${_import} CONTENT "${_text}" @ONLY)

  string(REGEX REPLACE "\\.proto$" "" _stem ${_import})
  set(_outputs ${_proto_out}/${_stem}.pb.cc ${_proto_out}/${_stem}.pb.h)
  set(_grpc_args)
  if(_import MATCHES "/services/")
    list(APPEND _outputs ${_proto_out}/${_stem}.grpc.pb.cc ${_proto_out}/${_stem}.grpc.pb.h)
    set(_grpc_args --grpc_out=${_proto_out} --plugin=protoc-gen-grpc=${CORVANE_GRPC_CPP_PLUGIN})
  endif()
  add_custom_command(
    OUTPUT ${_outputs}
    COMMAND protobuf::protoc --cpp_out=${_proto_out} ${_grpc_args}
            -I ${_proto_root} -I ${Protobuf_INCLUDE_DIRS} ${_proto_root}/${_import}
    DEPENDS ${_proto_root}/${_import} protobuf::protoc
    COMMENT "Generating C++ for ${_import}")
  list(APPEND _generated ${_outputs})
endforeach()

list(FILTER _generated INCLUDE REGEX "\\.cc$")
add_library(corvane_containerd_api STATIC ${_generated})
target_include_directories(corvane_containerd_api SYSTEM PUBLIC ${_proto_out})
# Generated code is not ours to keep warning-free.
target_compile_options(corvane_containerd_api PRIVATE -w)
target_link_libraries(corvane_containerd_api PUBLIC protobuf::libprotobuf PkgConfig::GRPCPP)
