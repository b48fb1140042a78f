# Static builds of Lua 5.1, LuaSocket and LuaFileSystem from the sources
# scripts/setup unpacked, for the Windows builds and the native32 build (the
# system's packages are 64-bit only); they keep their own warning settings.
set(KOVENET_THIRD_PARTY ${KOVENET_CACHE}/third_party)
set(_lua ${KOVENET_THIRD_PARTY}/lua-5.1.5)
set(_socket ${KOVENET_THIRD_PARTY}/luasocket-3.1.0/src)
set(_lfs ${KOVENET_THIRD_PARTY}/lua-filesystem-1.8.0/src)
foreach(dir ${_lua} ${_socket} ${_lfs})
  if(NOT EXISTS ${dir})
    message(FATAL_ERROR "${dir} is missing: run scripts/setup")
  endif()
endforeach()

file(GLOB _lua_sources ${_lua}/src/*.c)
list(FILTER _lua_sources EXCLUDE REGEX "/(lua|luac|print)\\.c$")
add_library(lua51 STATIC ${_lua_sources})
# gnu99, not c99: strict ISO mode defines __STRICT_ANSI__, which turns off
# Lua's Windows configuration.
set_target_properties(lua51 PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
target_include_directories(lua51 SYSTEM PUBLIC ${_lua}/src ${_lua}/etc)

# socket.core and mime.core in one library: both use compat.c, which must be
# linked once.
if(WIN32)
  set(_socket_platform ${_socket}/wsocket.c)
else()
  set(_socket_platform ${_socket}/usocket.c)
  # Linux: the POSIX calls (tmpfile names, popen), without dlopen of C modules.
  target_compile_definitions(lua51 PRIVATE LUA_USE_POSIX)
  target_link_libraries(lua51 PUBLIC m)
  # Lua's own double-to-integer casts are range-checked by UBSan's float-cast-overflow,
  # which Lua's code leaves to the hardware by design.
  target_compile_options(lua51 PRIVATE -fno-sanitize=float-cast-overflow)
endif()
add_library(luasocket STATIC
  ${_socket}/luasocket.c ${_socket}/timeout.c ${_socket}/buffer.c ${_socket}/io.c
  ${_socket}/auxiliar.c ${_socket}/compat.c ${_socket}/options.c ${_socket}/inet.c
  ${_socket_platform} ${_socket}/except.c ${_socket}/select.c ${_socket}/tcp.c
  ${_socket}/udp.c ${_socket}/mime.c)
set_target_properties(luasocket PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
target_compile_definitions(luasocket PUBLIC LUASOCKET_API=)
# Private: its io.h would shadow the C runtime's <io.h> in our programs.
target_include_directories(luasocket PRIVATE ${_socket})
if(WIN32)
  target_compile_definitions(luasocket PRIVATE _WIN32_WINNT=0x0601)
  target_link_libraries(luasocket PUBLIC lua51 ws2_32)
else()
  target_link_libraries(luasocket PUBLIC lua51)
endif()

add_library(lfs STATIC ${_lfs}/lfs.c)
set_target_properties(lfs PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
target_include_directories(lfs PRIVATE ${_lfs})
target_link_libraries(lfs PUBLIC lua51)
