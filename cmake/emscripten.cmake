# Cross build to WebAssembly with Debian's emscripten (scripts/setup web installs it; make web).
# Emscripten's own CMake platform file does the work; around it, what Debian's packaging and
# node 20 need.
set(LUMISCOPE_EMSCRIPTEN_ROOT "/usr/share/emscripten" CACHE PATH "Where emscripten is installed")

# emcc runs acorn (a node package), which Debian installs in /usr/share/nodejs, outside node's own
# search path: every compile and link is started with NODE_PATH pointing there (configure's checks
# take it from the environment set here).
set(ENV{NODE_PATH} "/usr/share/nodejs")
set(CMAKE_C_COMPILER_LAUNCHER env NODE_PATH=/usr/share/nodejs)
set(CMAKE_CXX_COMPILER_LAUNCHER env NODE_PATH=/usr/share/nodejs)
set(CMAKE_C_LINKER_LAUNCHER env NODE_PATH=/usr/share/nodejs)
set(CMAKE_CXX_LINKER_LAUNCHER env NODE_PATH=/usr/share/nodejs)

# Programs built here run under node, without the --experimental-wasm-threads flag that emcmake
# would add (node 20 refuses it: threads are on by default).
find_program(LUMISCOPE_NODE NAMES node nodejs REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${LUMISCOPE_NODE}" CACHE FILEPATH "Runs the built programs")

include("${LUMISCOPE_EMSCRIPTEN_ROOT}/cmake/Modules/Platform/Emscripten.cmake")
