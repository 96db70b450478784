#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Run as root (CI and fresh machines); as another user it only reports what is missing.
set -euo pipefail

build_pkgs=(cmake g++ make ccache pkg-config nlohmann-json3-dev libre2-dev liburiparser-dev
            libmbedtls-dev libarchive-dev zlib1g-dev libbz2-dev liblzma-dev nettle-dev libacl1-dev
            libzstd-dev liblz4-dev libgtest-dev libgmock-dev libbenchmark-dev strace)
# curl fetches yt-dlp's releases, as /usr/bin/curl does on a Mac.
tool_pkgs=(yt-dlp ffmpeg python3 curl)
# The fault tests: an exFAT volume without hard links (on a loop device,
# through FUSE) and system calls slowed down with strace.
# The release tests: a signing key (gnupg) and a certificate (openssl) made
# at test time.
test_pkgs=(exfatprogs exfat-fuse strace gnupg openssl)
extra_pkgs=()
for arg in "$@"; do
  case "$arg" in
    --browser) extra_pkgs+=(chromium nodejs openssl) ;;
    --clang) extra_pkgs+=(clang-14 clang-format-14 libc++-14-dev libc++abi-14-dev libclang-rt-14-dev ninja-build) ;;
    # scripts/mac-release.sh's own list, so that CI installs everything at once.
    --mac) extra_pkgs+=(ninja-build llvm-14 python3 perl xz-utils bzip2 patch zip unzip dpkg-dev ca-certificates
                        googletest python3-yaml) ;;
    --zip) extra_pkgs+=(zip unzip) ;;
    # scripts/fetch-test-tools.sh: Deno from npm (NodeSource's nodejs brings its own npm).
    --test-tools) command -v npm >/dev/null || extra_pkgs+=(npm) ;;
    *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
  esac
done

wanted=("${build_pkgs[@]}" "${tool_pkgs[@]}" "${test_pkgs[@]}" "${extra_pkgs[@]}")
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing Debian packages: ${missing[*]}" >&2
    echo "install-deps: run as root, or: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The pinned sources of the libraries the Linux build makes itself
# (scripts/linux-libraries.sh), fetched here, before any build starts, so
# that no two steps run apt at once.
"$(dirname "$0")/linux-libraries.sh" --fetch
