# Sourced by the build scripts: where ccache is installed, every compile goes
# through it, into its cache (~/.cache/ccache), keyed as ccache keys it.
# Paths under the tree are hashed relative to it, and a compiler is known by
# its content, so a fresh clone, wherever it lies, reuses what an earlier
# build on this machine compiled. Sets compiler_launcher to the CMake
# settings (empty without ccache).
compiler_launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  export CCACHE_NOHASHDIR=1
  # Zig's compilers are one-line scripts written into each build folder.
  export CCACHE_COMPILERCHECK=content
  compiler_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
