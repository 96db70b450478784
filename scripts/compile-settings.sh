# Sourced by the build scripts: how the test and check builds compile.
#
# Where ccache is installed, every compile goes through it, into its cache
# (~/.cache/ccache), keyed as ccache keys it. Paths under the tree are hashed
# relative to it, and a compiler is known by its content, so a fresh clone,
# wherever it lies, reuses what an earlier build on this machine compiled.
# Sets compiler_launcher to the CMake settings (empty without ccache).
#
# The test builds keep line tables only (-g1): a backtrace or a sanitizer's
# report still names file and line, and the compiles take a third less time
# than with full debug information. They also compile their sources in
# batches (CMake's unity build), which reads the headers once a batch rather
# than once a file and halves the time again; the libc++ check still
# compiles every file alone, so a missing include shows there. The sanitizer
# builds also optimise less (-O1, as the sanitizers' own documentation
# advises). Sets test_flags and sanitizer_flags to the CMake settings of a
# RelWithDebInfo build, and unity_build to the batching alone.
compiler_launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  export CCACHE_NOHASHDIR=1
  # Zig's compilers are one-line scripts written into each build folder.
  export CCACHE_COMPILERCHECK=content
  compiler_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
unity_build=(-DCMAKE_UNITY_BUILD=ON)
test_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
            -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "${unity_build[@]}")
sanitizer_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
                 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" "${unity_build[@]}")
