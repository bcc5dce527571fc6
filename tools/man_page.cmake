# Writes the manual page larch.1 from the program's own help, so that the two
# never disagree: run with -DLARCH=<the program> -DOUT=<larch.1> -DVERSION=<v>.
execute_process(COMMAND "${LARCH}" --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "larch --help failed: ${status}")
endif()
# roff: a backslash is \e, a plain - may be set as a hyphen (options must
# stay minus signs to be copied), a line starting with . or ' would be a
# request.
string(REPLACE "\\" "\\e" help "${help}")
string(REPLACE "-" "\\-" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
file(WRITE "${OUT}"
  ".TH LARCH 1 \"\" \"larch ${VERSION}\" \"User Commands\"\n"
  ".SH NAME\n"
  "larch \\- exact total-variation (TV_L2) denoising of image files\n"
  ".SH DESCRIPTION\n"
  ".nf\n"
  "${help}"
  ".fi\n")
