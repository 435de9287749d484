# Common compile settings for everything we write (pw_flags), plus the one compiled copy of
# Asio (pw_asio) that every object including Asio headers needs at link time: pw_options.
add_library(pw_flags INTERFACE)
target_include_directories(pw_flags INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_compile_definitions(pw_flags INTERFACE ASIO_SEPARATE_COMPILATION ASIO_NO_DEPRECATED
                                              ASIO_NO_TS_EXECUTORS)
target_compile_options(pw_flags INTERFACE -Wall -Wextra -Werror)
target_link_libraries(pw_flags INTERFACE Threads::Threads)
if(PW_SANITIZE)
  target_compile_options(pw_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                            -fno-sanitize-recover=undefined)
  target_link_options(pw_flags INTERFACE -fsanitize=address,undefined)
endif()
if(NOT PW_SANITIZE AND NOT PW_FUZZ)
  # The usual hardening of a Debian build (what dpkg-buildflags hands a package): stack
  # protector, checked libc calls where the compiler knows buffer sizes (needs optimisation,
  # so not in Debug builds), and a read-only relocation table resolved at start-up.
  target_compile_options(pw_flags INTERFACE -fstack-protector-strong -fstack-clash-protection
                                            $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  target_link_options(pw_flags INTERFACE LINKER:-z,relro LINKER:-z,now)
endif()
if(PW_FUZZ)
  # clang 14 cannot emit UBSan checks in coroutine frames ("cannot represent a difference
  # across sections"), so the fuzz preset runs ASan only.
  target_compile_options(pw_flags INTERFACE -fsanitize=fuzzer-no-link,address
                                            -fno-omit-frame-pointer)
  target_link_options(pw_flags INTERFACE -fsanitize=address)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Asio 1.22 only detects coroutines on clang through the coroutines TS; clang 14 with
  # libstdc++ supports the standard ones.
  target_compile_definitions(pw_flags INTERFACE ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 warns spuriously on coroutine frames and nlohmann/json internals.
  target_compile_options(pw_flags INTERFACE -Wno-maybe-uninitialized -Wno-dangling-pointer)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 at -O2 mistakes Asio's coroutine frame allocator for a mismatched new/delete pair
  # (a false positive in any target that awaits Asio coroutines); set once for every target.
  target_compile_options(pw_flags INTERFACE -Wno-mismatched-new-delete)
endif()

add_library(pw_asio STATIC ${CMAKE_SOURCE_DIR}/src/base/asio_impl.cpp)
target_link_libraries(pw_asio PUBLIC pw_flags)

add_library(pw_options INTERFACE)
target_link_libraries(pw_options INTERFACE pw_flags pw_asio)

# Precompiled header shared by all of our targets.
add_library(pw_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(pw_pch PUBLIC pw_options)
target_precompile_headers(pw_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.hpp)

# pw_library(<name> SOURCES ... DEPS ...): static library pw_<name> of one src/ folder.
function(pw_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(pw_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(pw_${name} PUBLIC pw_options ${ARG_DEPS})
  target_precompile_headers(pw_${name} REUSE_FROM pw_pch)
endfunction()

# pw_executable(<name> SOURCES ... DEPS ...)
function(pw_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE pw_options ${ARG_DEPS})
  target_precompile_headers(${name} REUSE_FROM pw_pch)
endfunction()
