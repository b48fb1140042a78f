# 32-bit x86 Linux programs from the host g++ (Debian g++-multilib), run under
# qemu-i386-static: the portable core with a 4-byte size_t and x87 doubles, as
# the 32-bit Windows release runs it.
set(CMAKE_SYSTEM_NAME Linux)
# i686, as the win32 release: code that picks its floating-point unit by processor
# compiles here as it does for the release.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -static-libstdc++ -static-libgcc")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
find_program(KOVENET_QEMU_I386 qemu-i386-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KOVENET_QEMU_I386})
