#!/usr/bin/env bash
# The libraries the Linux host and client link statically that Debian ships
# only shared, or only with more than the host reads: uriparser, and
# libarchive with ZIP and deflate only (as the Mac build has it, so the
# tests run the same reader the Mac ships). Both are built from the Debian
# sources that scripts/mac-release.sh pins, checked by the same SHA-256.
#
# usage: scripts/linux-libraries.sh --fetch    the pinned sources into the cache
#                                              (apt-get source; needs root when
#                                              apt lacks the deb-src entry)
#        scripts/linux-libraries.sh --prefix   builds them once and prints the
#                                              folder holding lib/ and include/
#
# Sources live in $VORNELLE_MAC_CACHE/sources (default
# ~/.cache/vornelle-mac/sources), shared with the Mac release. The built
# libraries live in ~/.cache/vornelle-linux/<key>, the key made of the pinned
# sums, this recipe and the C compiler, so every build folder and clone on
# the machine shares them; each folder appears whole (built under another
# name, then renamed), and a lock keeps two configures from building at once.
# They are always compiled by the system's cc, whatever CC says: plain C
# archives link alike into GCC's and clang's builds (the sanitizer builds
# included, which never instrumented Debian's archives either), so the
# clang builds of CI share the one set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
recipe=1
cache_home=${XDG_CACHE_HOME:-$HOME/.cache}
sources=${VORNELLE_MAC_CACHE:-$cache_home/vornelle-mac}/sources
libraries=$cache_home/vornelle-linux
wanted=(uriparser_0.9.8+dfsg.orig.tar.xz libarchive_3.6.2.orig.tar.xz
        libarchive_3.6.2-1+deb12u4.debian.tar.xz)
apt_sources=("uriparser=0.9.8+dfsg-2" "libarchive=3.6.2-1+deb12u4")

die() {
  echo "linux-libraries: $*" >&2
  exit 1
}
sha256_of() { sha256sum "$1" | cut -d' ' -f1; }
# The pinned sum of a source file, from mac-release.sh's list: one place pins.
pinned_sum() {
  local line
  line=$(grep -F "\"$1|" "$root/scripts/mac-release.sh") || die "mac-release.sh pins no $1"
  line=${line#*\"}
  line=${line%\"*}
  echo "${line##*|}"
}
present() { [ -f "$sources/$1" ] && [ "$(sha256_of "$sources/$1")" = "$(pinned_sum "$1")" ]; }

fetch() {
  local name missing=0
  for name in "${wanted[@]}"; do present "$name" || missing=1; done
  [ "$missing" -eq 1 ] || return 0
  # The deb-src entry mac-release.sh adds, word for word, so neither script
  # rewrites the other's.
  local list=/etc/apt/sources.list.d/vornelle-mac-release.sources archive entry
  archive=$("$root/scripts/debian-archive.sh") || die "no Debian archive entry found in apt's sources"
  entry=$(printf 'Types: deb-src\nURIs: %s\nSuites: bookworm trixie\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' "$archive")
  if [ ! -f "$list" ] || [ "$(cat "$list")" != "$entry" ]; then
    [ "$(id -u)" -eq 0 ] || die "the pinned sources are missing from $sources; run scripts/install-deps.sh as root"
    printf '%s\n' "$entry" >"$list"
    apt-get update -qq
  fi
  local incoming
  incoming=$(mktemp -d "${TMPDIR:-/tmp}/vornelle-sources-XXXXXX")
  chmod 777 "$incoming"  # apt's download user writes here
  (cd "$incoming" && apt-get source -qq --download-only "${apt_sources[@]}" >/dev/null)
  mkdir -p "$sources"
  for name in "${wanted[@]}"; do
    [ -f "$incoming/$name" ] || die "$name was not fetched"
    local got
    got=$(sha256_of "$incoming/$name")
    [ "$got" = "$(pinned_sum "$name")" ] || die "$name has SHA-256 $got, not the pinned $(pinned_sum "$name")"
    mv -f "$incoming/$name" "$sources/"
  done
  rm -rf "$incoming"
}

unset CC CXX CFLAGS CXXFLAGS  # the system's compiler, as said above
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache)
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

# ZIP with deflate, from Debian's libarchive with Debian's patches (its
# security fixes), and uriparser; both position-independent, since the test
# programs beside the static host are position-independent executables.
build_into() {  # build_into PREFIX WORK
  local prefix=$1 work=$2 patch
  tar -xf "$sources/uriparser_0.9.8+dfsg.orig.tar.xz" -C "$work"
  tar -xf "$sources/libarchive_3.6.2.orig.tar.xz" -C "$work"
  local archive=$work/libarchive-3.6.2
  tar -xf "$sources/libarchive_3.6.2-1+deb12u4.debian.tar.xz" -C "$archive"
  while IFS= read -r patch; do
    case "$patch" in '' | '#'*) continue ;; esac
    patch -d "$archive" -p1 -s <"$archive/debian/patches/$patch" || die "Debian's patch $patch does not apply"
  done <"$archive/debian/patches/series"
  local common=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON
                -DCMAKE_C_COMPILER=cc "${launcher[@]}" "${generator[@]}")
  cmake -S "$work/uriparser-uriparser-0.9.8" -B "$work/uriparser-build" "${common[@]}" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DURIPARSER_SHARED_LIBS=OFF \
    -DURIPARSER_BUILD_DOCS=OFF -DURIPARSER_BUILD_TESTS=OFF -DURIPARSER_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$work/uriparser-build" --target install >/dev/null
  # The Mac build's list (mac-release.sh): every other format's library,
  # encryption, character-set conversion, ACLs and extended attributes off.
  cmake -S "$archive" -B "$work/archive-build" "${common[@]}" \
    -DENABLE_ZLIB=ON -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF -DENABLE_CNG=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_PCREPOSIX=OFF \
    -DENABLE_LIBGCC=OFF -DENABLE_XATTR=OFF -DENABLE_ACL=OFF -DENABLE_ICONV=OFF -DENABLE_TAR=OFF \
    -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF -DENABLE_WERROR=OFF -DPOSIX_REGEX_LIB=NONE \
    >/dev/null
  cmake --build "$work/archive-build" --target archive_static >/dev/null
  cp "$work/archive-build/libarchive/libarchive.a" "$prefix/lib/"
  cp "$archive/libarchive/archive.h" "$archive/libarchive/archive_entry.h" "$prefix/include/"
}

prefix() {
  local name sums=""
  for name in "${wanted[@]}"; do
    present "$name" || die "$sources/$name is missing or not the pinned file; run scripts/install-deps.sh (as root) or scripts/linux-libraries.sh --fetch"
    sums+=" $(pinned_sum "$name")"
  done
  local key
  key="$recipe$sums $(cc --version | head -n 1)"
  local prefix
  prefix=$libraries/$(printf '%s' "$key" | sha256sum | cut -c1-16)
  if [ ! -f "$prefix/.complete" ]; then
    mkdir -p "$libraries"
    exec 9>"$libraries/.lock"
    flock 9
    if [ ! -f "$prefix/.complete" ]; then
      local work
      work=$(mktemp -d "$libraries/.work-XXXXXX")
      rm -rf "$prefix.new"
      mkdir -p "$prefix.new/lib" "$prefix.new/include"
      echo "linux-libraries: building uriparser and libarchive (ZIP, deflate) into $prefix" >&2
      build_into "$prefix.new" "$work"
      touch "$prefix.new/.complete"
      rm -rf "$prefix" "$work"
      mv "$prefix.new" "$prefix"
    fi
    exec 9>&-
  fi
  echo "$prefix"
}

case "${1:-}" in
  --fetch) fetch ;;
  --prefix) prefix ;;
  *) sed -n '9,13p' "$0" | sed 's/^# //' >&2; exit 2 ;;
esac
