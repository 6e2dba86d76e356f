# The sign-in service's Accept-Language choice and message-catalogue reader on arbitrary bytes;
# their sources compiled in, for the coverage instrumentation.
add_executable(fuzz_signin_text ${CMAKE_CURRENT_LIST_DIR}/SigninFuzz.cpp
  ${CMAKE_SOURCE_DIR}/signin/Language.cpp ${CMAKE_SOURCE_DIR}/signin/Catalogue.cpp)
target_compile_options(fuzz_signin_text PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
target_link_options(fuzz_signin_text PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_signin_text PRIVATE platform_text)
