# The manual page of fwpkg: help2man over `fwpkg --help` and `--version`, with each command's
# own --help as a section of its own. Called with FWPKG, HELP2MAN, OUT and WORK.
file(MAKE_DIRECTORY ${WORK})
string(CONCAT include "[DESCRIPTION]\nfwpkg builds, inspects, checks, verifies, signs and unpacks the firmware packages\n"
       "(Program.bin) of the network video recorder, with the recorder's own package and layout code.\n\n"
       "[COMMANDS]\n")
execute_process(COMMAND ${FWPKG} --help OUTPUT_VARIABLE usage RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FWPKG} --help failed (${rc})")
endif()
# The commands are the words after "fwpkg " at the start of the usage lines.
string(REGEX MATCHALL "\n  fwpkg [a-z]+" words "${usage}")
set(commands "")
foreach(word IN LISTS words)
  string(REGEX REPLACE "\n  fwpkg " "" word "${word}")
  list(APPEND commands ${word})
endforeach()
list(REMOVE_DUPLICATES commands)
foreach(cmd IN LISTS commands)
  execute_process(COMMAND ${FWPKG} ${cmd} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${FWPKG} ${cmd} --help failed (${rc})")
  endif()
  # roff: a backslash is written \e, a line starting with . or ' is protected by \&.
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" text "\n${text}")
  string(APPEND include ".SS ${cmd}\n.nf\n${text}\n.fi\n")
endforeach()
string(APPEND include "\n[SEE ALSO]\nThe package format, the signature block and a worked example:\n.I /usr/share/doc/fwpkg/README.md\n")
file(WRITE ${WORK}/fwpkg.h2m "${include}")
execute_process(COMMAND ${HELP2MAN} --no-info --section 1 --name "firmware package tool of the network video recorder"
                        --include ${WORK}/fwpkg.h2m --output ${WORK}/fwpkg.1 ${FWPKG}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed (${rc})")
endif()
execute_process(COMMAND gzip -n -9 -c ${WORK}/fwpkg.1 OUTPUT_FILE ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed (${rc})")
endif()
