// The statically linked script libraries work in a Windows program: a Lua
// state with lfs opened and socket.core preloaded runs a script using both.
#include <lua.hpp>

#include <gtest/gtest.h>

extern "C" {
int luaopen_lfs(lua_State* L);
int luaopen_socket_core(lua_State* L);
int luaopen_mime_core(lua_State* L);
}

namespace {

void Preload(lua_State* L, const char* name, lua_CFunction open) {
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "preload");
  lua_pushcfunction(L, open);
  lua_setfield(L, -2, name);
  lua_pop(L, 2);
}

TEST(LuaLibraries, ScriptUsesLfsAndPreloadedSocket) {
  lua_State* L = luaL_newstate();
  ASSERT_NE(L, nullptr);
  luaL_openlibs(L);
  lua_pushcfunction(L, luaopen_lfs);
  lua_call(L, 0, 0);
  Preload(L, "socket.core", luaopen_socket_core);
  Preload(L, "mime.core", luaopen_mime_core);

  const char* script =
      "local s = require('socket.core'); local m = require('mime.core');"
      "result = type(lfs.currentdir()) .. ' ' .. type(s.gettime()) .. ' ' .. m.b64('Kv')";
  int rc = luaL_dostring(L, script);
  ASSERT_EQ(rc, 0) << lua_tostring(L, -1);
  lua_getglobal(L, "result");
  EXPECT_STREQ(lua_tostring(L, -1), "string number S3Y=");
  lua_close(L);
}

}  // namespace
