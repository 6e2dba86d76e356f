# Fails unless every message marked with N_ in SOURCE_DIR's C++ files has a translation in each
# catalogue of SOURCE_DIR/po. Run as cmake -P by the test signin_catalogue.
file(GLOB sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.h)
set(pot ${WORK_DIR}/ostra-signin.pot)
execute_process(COMMAND ${XGETTEXT} --language=C++ --keyword=N_ --from-code=UTF-8 --omit-header
                        -o ${pot} ${sources}
  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "xgettext failed")
endif()
file(STRINGS ${pot} ids REGEX "^msgid ")
list(LENGTH ids count)
if(count LESS 10)
  message(FATAL_ERROR "xgettext found only ${count} messages in ${SOURCE_DIR}")
endif()
foreach(language en de)
  execute_process(COMMAND ${MSGCMP} ${SOURCE_DIR}/po/${language}.po ${pot}
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "po/${language}.po lacks messages of the sources (above)")
  endif()
endforeach()
message(STATUS "${count} messages, each in po/en.po and po/de.po")
