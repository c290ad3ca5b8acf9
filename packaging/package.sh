#!/usr/bin/env bash
# Builds the releases of TS Zembrel:
#   packaging/package.sh [--windows | --linux] [OUTDIR]   (OUTDIR: build/package unless named)
# The Windows release, from the windows and windows32 presets:
# OUTDIR/zembrel-VERSION-windows.zip, which unpacks into one folder,
# zembrel-VERSION/ (x64/ and x86/, each zembrel.ax and zembrel.exe, the
# users' README.txt and LICENSE.txt, and the kit for host developers:
# include/zembrel.h and examples/), and OUTDIR/zembrel-VERSION-setup.exe
# (NSIS), which installs the same files. The Linux package, from the linux
# preset: OUTDIR/zembrel_VERSION_ARCH.deb (the tool, its man page, its bash
# completion, its copyright and changelog) and
# OUTDIR/gstreamer1.0-zembrel_VERSION_ARCH.deb (the GStreamer element, its
# copyright and changelog). Both unless one is named.
# VERSION is the CMake project's. It builds only what the releases ship,
# says each step on standard error and prints the files it made.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"

usage() { sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; }
step() { echo "package.sh: $*" >&2; }
windows=1
linux=1
case ${1:-} in
  -h | --help)
    usage
    exit 0
    ;;
  --windows) linux=0; shift ;;
  --linux) windows=0; shift ;;
  -*)
    echo "package.sh: unknown option '$1'" >&2
    usage >&2
    exit 2
    ;;
esac
if [ $# -gt 1 ]; then
  echo "package.sh: name one output folder at most" >&2
  usage >&2
  exit 2
fi
out=$(mkdir -p "${1:-$zembrel_root/build/package}" && cd "${1:-$zembrel_root/build/package}" && pwd)
cd "$zembrel_root"

if [ "$linux" = 1 ]; then
  need_packages "${native_packages[@]}" "${package_packages[@]}"
  step "building the tool, its man page, completion, the GStreamer plugin and package documents (build/linux)"
  build_preset linux zembrel zembrel_man gstzembrel zembrel_package_docs >/dev/null
  # CPack stages the install in a folder of its own, then writes the
  # package; it installs what is built (the tree skips building "all").
  step "writing the Debian package (cpack)"
  rm -rf "$out/deb-stage"
  (cd build/linux && cpack -G DEB -B "$out/deb-stage" >/dev/null)
  for deb in $(cd "$out/deb-stage" && ls zembrel_*.deb && ls gstreamer1.0-zembrel_*.deb); do
    mv "$out/deb-stage/$deb" "$out/$deb"
    echo "$out/$deb"
  done
  rm -rf "$out/deb-stage"
fi
[ "$windows" = 1 ] || exit 0

need_packages cmake make "${windows_packages[@]}"
step "building zembrel.exe and zembrel.ax for x64 (build/windows)"
build_preset windows zembrel zembrel_ax >/dev/null
step "building zembrel.exe and zembrel.ax for x86 (build/windows32)"
build_preset windows32 zembrel zembrel_ax >/dev/null

# version= and clsid=, written by each tree's configure step.
source build/windows/zembrel-release.env
if ! cmp -s build/windows/zembrel-release.env build/windows32/zembrel-release.env; then
  echo "package.sh: build/windows and build/windows32 disagree on the version; configure both again" >&2
  exit 1
fi

# The zip's one folder, which the installer takes its files from too.
stage=$out/zembrel-$version
zip=$out/zembrel-$version-windows.zip
setup=$out/zembrel-$version-setup.exe
rm -rf "$stage" "$zip" "$setup"
mkdir -p "$stage/x64" "$stage/x86"
# Stripped of the debug information that the build trees keep.
release_windows_modules windows "$stage/x64"
release_windows_modules windows32 "$stage/x86"
# Texts with Windows line ends.
crlf() { sed -e 's/\r$//' -e 's/$/\r/' "$1" >"$2"; }
crlf LICENSE "$stage/LICENSE.txt"
sed -e "s/@VERSION@/$version/g" -e "s/@CLSID@/$clsid/g" packaging/README.txt >"$stage/README.tmp"
crlf "$stage/README.tmp" "$stage/README.txt"
rm "$stage/README.tmp"
# The host developer's kit, as the source tree has it; the installer lists
# the same files.
mkdir -p "$stage/include" "$stage/examples"
crlf include/zembrel.h "$stage/include/zembrel.h"
for file in README.txt file_graph.cpp status_host.cpp status_host.expected; do
  crlf "examples/$file" "$stage/examples/$file"
done

step "packing the zip and the installer"
(cd "$out" && cmake -E tar cf "$zip" --format=zip "zembrel-$version")
makensis -V2 -NOCD "-DVERSION=$version" "-DCLSID=$clsid" "-DSOURCE=$stage" "-DOUTFILE=$setup" \
  packaging/zembrel.nsi >/dev/null
echo "$zip"
echo "$setup"
