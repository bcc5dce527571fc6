# The six plug-ins' help files, toolbox/larch_*.m, from one template,
# plugin.m.in. Every paragraph they share is written once, there; what
# differs is set below, once per class and once per kind of Lambda.
#
#   cmake -P toolbox/help/generate.cmake
#       rewrites the six files in toolbox/ (commit them: Octave, larch_build
#       and MATLAB read them from there)
#   cmake -DCHECK_DIR=DIR -P toolbox/help/generate.cmake
#       writes them to DIR and fails unless each equals its file in toolbox/
cmake_minimum_required(VERSION 3.16)
get_filename_component(toolbox "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(plugins larch_bin larch_u8 larch_u16 larch_bin_map larch_u8_map larch_u16_map)

# A class's words and its example's image and Lambda.
string(CONCAT logical_range
  "%   over all logical images (a constant F is returned unchanged). Where\n"
  "%   several images attain the minimum, U is the pointwise smallest of them.")
string(CONCAT integer_range
  "%   over all integer images whose values lie between min(F(:)) and\n"
  "%   max(F(:)). Where several images attain the minimum, U is the\n"
  "%   pointwise smallest of them.")
set(bin_class logical)
set(bin_bits 1-bit)
set(bin_image "%     f = rand(64) > 0.5;  f(17:48, 17:48) = rand(32) > 0.1;")
set(bin_lambda 0.5)
set(u8_class uint8)
set(u8_bits 8-bit)
set(u8_image "%     f = uint8(100 + 40 * randn(64));\n%     f(17:48, 17:48) = f(17:48, 17:48) + 60;")
set(u8_lambda 0.05)
set(u16_class uint16)
set(u16_bits 16-bit)
set(u16_image "%     f = uint16(30000 + 9000 * randn(64));\n%     f(17:48, 17:48) = f(17:48, 17:48) + 12000;")
set(u16_lambda 0.0002)

if(CHECK_DIR)
  set(out "${CHECK_DIR}")
  file(MAKE_DIRECTORY "${out}")
else()
  set(out "${toolbox}")
endif()

set(differ "")
foreach(NAME IN LISTS plugins)
  string(TOUPPER ${NAME} UPPER)
  string(REGEX MATCH "^larch_([a-z0-9]+)" class_part ${NAME})
  set(class ${CMAKE_MATCH_1})
  set(CLASS ${${class}_class})
  set(BITS ${${class}_bits})
  if(class STREQUAL "bin")
    set(RANGE "${logical_range}")
  else()
    set(RANGE "${integer_range}")
  endif()

  if(NAME MATCHES "_map$")
    set(TITLE_LAMBDA "a per-pixel Lambda")
    set(LAMBDA_TERM "LAMBDA(p)")
    string(CONCAT LAMBDA_ARGUMENT
      "%     LAMBDA  double array of the size of F (the same number of dimensions\n"
      "%             and the same extents), full, one weight per pixel, every\n"
      "%             value finite and >= 0. 0 leaves a pixel free; larger values\n"
      "%             hold U(p) closer to F(p).")
    string(CONCAT EXAMPLE "${${class}_image}\n"
      "%     lambda = ${${class}_lambda} * ones(size(f));  lambda(1:8, :) = 0;  % top rows free\n"
      "%     u = ${NAME}(f, lambda, nbhd);")
    set(VOLUME_LAMBDA lambdaMap)
    set(TOLERANCE_LAMBDA "Lambda value")
    string(CONCAT ERRORS_END
      "%   (so U = ... raises an error and leaves U undefined); so does a\n"
      "%   negative value in LAMBDA (\"Found negative Lambda value\") or a NaN or\n"
      "%   infinite one (\"Found non-finite Lambda value\").")
  else()
    set(TITLE_LAMBDA "one Lambda")
    set(LAMBDA_TERM "LAMBDA")
    string(CONCAT LAMBDA_ARGUMENT
      "%     LAMBDA  double, finite and > 0 (its first element is used): the\n"
      "%             weight of the fidelity term. Larger values keep U closer to\n"
      "%             F, smaller values smooth more.")
    string(CONCAT EXAMPLE "${${class}_image}\n"
      "%     u = ${NAME}(f, ${${class}_lambda}, nbhd);")
    set(VOLUME_LAMBDA lambda)
    set(TOLERANCE_LAMBDA "the Lambda")
    set(ERRORS_END "%   (so U = ... raises an error and leaves U undefined).")
  endif()

  set(others ${plugins})
  list(REMOVE_ITEM others ${NAME})
  string(TOUPPER "${others}" others)
  string(REPLACE ";" ", " SEE_ALSO "${others}")

  configure_file("${CMAKE_CURRENT_LIST_DIR}/plugin.m.in" "${out}/${NAME}.m" @ONLY)
  if(CHECK_DIR)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${out}/${NAME}.m" "${toolbox}/${NAME}.m"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      list(APPEND differ "toolbox/${NAME}.m")
    endif()
  endif()
endforeach()

if(differ)
  string(REPLACE ";" ", " differ "${differ}")
  message(FATAL_ERROR "${differ}: not what toolbox/help/plugin.m.in gives; edit the template (or "
                      "generate.cmake) and run `cmake -P toolbox/help/generate.cmake`, not the files")
endif()
