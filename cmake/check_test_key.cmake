# Fails unless the test signing key's text is in the test variant and not in
# the product executable. Run by CTest: cmake -DKEY= -DVARIANT= -DPRODUCT= -P
# Base64 holds "+", a regex quantifier: match it literally.
string(REPLACE "+" "[+]" _pattern "${KEY}")
file(STRINGS "${VARIANT}" _in_variant REGEX "${_pattern}" LIMIT_COUNT 1)
if(NOT _in_variant)
  message(FATAL_ERROR "the test key is missing from ${VARIANT}")
endif()
file(STRINGS "${PRODUCT}" _in_product REGEX "${_pattern}" LIMIT_COUNT 1)
if(_in_product)
  message(FATAL_ERROR "the test key is embedded in the product ${PRODUCT}")
endif()
