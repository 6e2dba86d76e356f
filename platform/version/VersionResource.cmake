# ostra_version_resource(<name> ID <number>
#     [FILE_VERSION a.b.c.d] [PRODUCT_VERSION a.b.c.d] [FILE_TYPE app|dll]
#     [TRANSLATION <language> <code page>]
#     [TABLE <8 hex digits> STRINGS <key> <value> [<key> <value>...]])
# Makes the object library <name>: linked into an image, it carries the version block as that
# image's resource <number> of type RT_VERSION.
function(ostra_version_resource name)
  cmake_parse_arguments(V "" "ID;FILE_VERSION;PRODUCT_VERSION;FILE_TYPE;TABLE"
    "TRANSLATION;STRINGS" ${ARGN})
  set(args ${V_ID})
  if(V_FILE_VERSION)
    list(APPEND args --file-version ${V_FILE_VERSION})
  endif()
  if(V_PRODUCT_VERSION)
    list(APPEND args --product-version ${V_PRODUCT_VERSION})
  endif()
  if(V_FILE_TYPE)
    list(APPEND args --file-type ${V_FILE_TYPE})
  endif()
  if(V_TRANSLATION)
    list(APPEND args --translation ${V_TRANSLATION})
  endif()
  list(LENGTH V_STRINGS count)
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE 0 ${last} 2)
      math(EXPR j "${i} + 1")
      list(GET V_STRINGS ${i} key)
      list(GET V_STRINGS ${j} value)
      list(APPEND args --string ${V_TABLE} ${key} ${value})
    endforeach()
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND mkversionres ${out} ${args}
    DEPENDS mkversionres
    COMMENT "Version resource ${V_ID} for ${name}"
    VERBATIM)
  add_library(${name} OBJECT ${out})
  target_link_libraries(${name} PUBLIC platform_version)
endfunction()
