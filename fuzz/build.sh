#!/bin/sh
# Builds the JSON parser fuzz target with clang-14 and libFuzzer into
# build-fuzz/json_parse_fuzz. Run it as: build-fuzz/json_parse_fuzz -max_total_time=60
set -eu
# libstdc++ 12's <expected> needs features clang-14 lacks; compat/ stands in.
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-fuzz}
mkdir -p "$out"
clang++-14 -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/fuzz/compat" -I"$root/src" \
  "$root/fuzz/json_parse_fuzz.cpp" "$root"/src/json/error.cpp "$root"/src/json/parse.cpp "$root"/src/json/write.cpp \
  -lboost_json -lfmt \
  -o "$out/json_parse_fuzz"
