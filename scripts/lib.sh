# Shared by run.sh, test.sh and bench scripts: installs Debian packages that
# are missing, and builds a CMake preset.

zembrel_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
zembrel_jobs=${ZEMBREL_JOBS:-$(nproc 2>/dev/null || echo 2)}

# need_packages PKG...: installs those of PKG that are not installed, with
# one line on standard error that names them and the log that gets the
# package manager's output (build/packages.log); when the install fails,
# the log's last lines follow. A package of another architecture
# (wine32:i386) first adds that architecture to dpkg, once, so that apt-get
# can find it.
need_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local log=$zembrel_root/build/packages.log
  mkdir -p "$zembrel_root/build"
  local count="${#missing[@]} missing packages"
  [ ${#missing[@]} -ne 1 ] || count="a missing package"
  echo "Installing $count (${missing[*]}); the package manager's output is in ${log#"$PWD"/}" >&2
  install_packages "${missing[@]}" >>"$log" 2>&1 </dev/null && return 0
  echo "Installing the packages failed; the end of ${log#"$PWD"/}:" >&2
  tail -n 15 "$log" | sed 's/^/  | /' >&2
  return 1
}

# install_packages PKG...: apt-get installs PKG, adding the architecture
# of any PKG:ARCH to dpkg first (need_packages takes its output).
install_packages() {
  local sudo=() pkg arch
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  for pkg in "$@"; do
    case $pkg in
      *:*)
        arch=${pkg##*:}
        if [ "$arch" != "$(dpkg --print-architecture)" ] &&
           ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
          "${sudo[@]}" dpkg --add-architecture "$arch" || return 1
        fi
        ;;
    esac
  done
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q &&
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@"
}

# build_preset NAME [TARGET...]: configures and builds one preset, quietly.
build_preset() {
  local preset=$1
  shift
  local targets=()
  local t
  for t in "$@"; do targets+=(--target "$t"); done
  cmake --preset "$preset" -S "$zembrel_root" >/dev/null &&
    cmake --build --preset "$preset" -j "$zembrel_jobs" "${targets[@]}"
}

# release_windows_modules BUILD DEST: zembrel.exe and zembrel.ax of the
# build tree BUILD (windows: x64, windows32: x86) into the folder DEST as
# the release ships them, stripped of the debug information that the
# trees keep (packaging/package.sh; bench/bench.sh times these).
release_windows_modules() {
  local build=$1 dest=$2 strip=x86_64-w64-mingw32-strip
  [ "$build" = windows32 ] && strip=i686-w64-mingw32-strip
  mkdir -p "$dest" &&
    "$strip" -o "$dest/zembrel.exe" "$zembrel_root/build/$build/cli/zembrel.exe" &&
    "$strip" -o "$dest/zembrel.ax" "$zembrel_root/build/$build/server/zembrel.ax"
}

native_packages=(cmake make g++ googletest libgtest-dev libbenchmark-dev)
# The GStreamer element (gst/) builds against GStreamer 1.22's headers and
# its check library.
native_packages+=(pkg-config libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev)
# ffmpeg muxes the streams of the timing tests at test time
# (scripts/make-test-streams.sh), in every tree that runs the cli tests.
# gstreamer makes the other muxer's 27 MHz m2ts stream.
test_packages=(ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-bad)
# udpsrc and udpsink for the element's live pipeline test.
test_packages+=(gstreamer1.0-plugins-good)
# Both Windows architectures: the mingw-w64 compilers, 64- and 32-bit Wine
# (a prefix made after both are installed runs both kinds of program), and
# NSIS for the installer, and a virtual X server (xvfb-run) for the tests
# that open the filter's property page.
windows_packages=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 wine32:i386 nsis xvfb xauth)
# clang with its sanitizer and libFuzzer runtimes, and llvm-symbolizer for
# readable reports: the asan, tsan and fuzz presets.
sanitizer_packages=(clang libclang-rt-14-dev llvm)
# The Linux package: dpkg-shlibdeps finds its dependencies; man shows the
# built man page in the package test, and lintian checks the package as a
# distribution does.
package_packages=(dpkg-dev man-db lintian)
