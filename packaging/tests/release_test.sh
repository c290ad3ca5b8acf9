#!/usr/bin/env bash
# The Windows release under Wine, as users get it:
#  - the zip: its one folder, zembrel-VERSION/, its files and the users'
#    README, the architecture and the four plain exports of each module, the
#    version of each tool, the host developer's include/ and examples/;
#  - the host developer's kit from the unpacked zip alone, x64 and x86, in
#    a fresh prefix with the zip's modules registered: include/zembrel.h
#    compiles as C and as C++; a program of a C and a C++ file
#    (tests/host_kit/) uses the filter through it; the examples build with
#    the line of examples/README.txt and run (File Source, TS Zembrel, File
#    Writer byte for byte the native convert; the status host's report as
#    examples/status_host.expected); and the transcript check builds the
#    documents' C++ from there and finds the pins they name;
#  - the zip's modules side by side in one fresh 64-bit prefix: each
#    registered with the regsvr32 of its architecture lands in its own
#    registry view, the 32-bit and the 64-bit tool each create the filter by
#    its class identifier and convert the bundled sample through the
#    platform's graph (byte for byte the native convert), and unregistering
#    one leaves the other working;
#  - the installer in another fresh prefix: silent install over an earlier
#    version, the files, both registry views, the filter mapper, the
#    installed-programs entry, the kit's include/ and examples/, a graph
#    conversion by each installed tool;
#    then a silent uninstall that leaves nothing behind, and a second one
#    that finds nothing to do; on 32-bit Windows it refuses and changes
#    nothing.
# Usage: packaging/tests/release_test.sh    (exit 0 when every check passes)
set -uo pipefail
source "$(dirname "$0")/../../scripts/lib.sh"
cd "$zembrel_root"

need_packages "${native_packages[@]}" "${windows_packages[@]}" || exit 1
work=$zembrel_root/build/release-test
rm -rf "$work"
mkdir -p "$work"

# --- Building: both Windows trees, the native tool, the release.
build_preset windows zembrel zembrel_ax installed_registration_check >/dev/null &&
  build_preset windows32 zembrel zembrel_ax installed_registration_check >/dev/null &&
  build_preset linux zembrel >/dev/null || exit 1
packaging/package.sh --windows "$work/package" >/dev/null || exit 1
source build/windows/zembrel-release.env  # version=, clsid=, page_clsid=
zip=$work/package/zembrel-$version-windows.zip
setup=$work/package/zembrel-$version-setup.exe
# An earlier release to install over: the same files under another version.
earlier=$work/package/zembrel-0.9.0-setup.exe
makensis -V2 -NOCD -DVERSION=0.9.0 "-DCLSID=$clsid" "-DSOURCE=$work/package/zembrel-$version" \
  "-DOUTFILE=$earlier" packaging/zembrel.nsi >/dev/null || exit 1

sample=$zembrel_root/samples/sample.ts
# The native conversion, and its summary from the second line on (the
# first names the output file).
build/linux/cli/zembrel convert "$sample" "$work/native.m2ts" | tail -n +2 >"$work/native-summary.txt" || exit 1

# --- Checks. Each prints one line; failures are counted per scenario.
source "$zembrel_root/packaging/tests/checks.sh"

# in_prefix PREFIX COMMAND...: runs COMMAND with PREFIX as the Wine prefix.
in_prefix() {
  local prefix=$1
  shift
  env -u DISPLAY WINEPREFIX="$prefix" WINEDEBUG=-all \
    WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d' "$@"
}
# in_graph PREFIX PROGRAM ARGS...: a host program of the kit, which builds its
# graph on the interactive desktop. Without a display Wine's desktop process
# now and then hangs, and the program waiting for it with it (the Windows
# suites run such a test again for the same reason): a run is ended after
# 120 s and made once more with the prefix's processes restarted. Only the
# output of the run that ended is passed on.
in_graph() {
  local prefix=$1 out status attempt
  shift
  out=$(mktemp) || return 1
  for attempt in 1 2; do
    status=0
    in_prefix "$prefix" timeout -k 10 120 wine "$@" >"$out" || status=$?
    [ "$status" -eq 124 ] || [ "$status" -eq 137 ] || break
    echo "  (Wine's desktop process hung: run $attempt of $* ended after 120 s)" >&2
    in_prefix "$prefix" wineserver -k 2>/dev/null
  done
  cat "$out"
  rm -f "$out"
  return "$status"
}
fresh_prefix() {  # fresh_prefix PREFIX [win32]: a new 64-bit prefix, or a 32-bit one
  rm -rf "$1"
  WINEARCH=${2:-win64} in_prefix "$1" wineboot -i >/dev/null 2>&1 && in_prefix "$1" wineserver -w
}
REGSVR64='C:\windows\system32\regsvr32.exe'
REGSVR32='C:\windows\syswow64\regsvr32.exe'
probe() {  # probe PREFIX ARCH EXPECTED: the registration as a host of ARCH (x64, x86) sees it
  local tree=windows
  [ "$2" = x86 ] && tree=windows32
  ZEMBREL_EXPECTED_AX=$3 in_prefix "$1" wine "build/$tree/server/tests/installed_registration_check.exe"
}
# graph_convert PREFIX TOOL NAME: TOOL converts the sample through the
# graph; output and summary (the filter's own report) are the native ones.
graph_convert() {
  in_prefix "$1" wine "$2" convert --directshow "Z:$sample" "Z:$work/$3.m2ts" |
    tr -d '\r' | tail -n +2 | grep -v '^  through ' >"$work/summary-$3.txt" &&
    cmp "$work/native.m2ts" "$work/$3.m2ts" && diff "$work/native-summary.txt" "$work/summary-$3.txt"
}
not_registered() {  # not_registered PREFIX TOOL [TEXT...]: TOOL's graph run reports the missing class (and each TEXT)
  local err text
  err=$(in_prefix "$1" wine "$2" convert --directshow --quiet "Z:$sample" "Z:$work/unused.m2ts" 2>&1)
  [ $? -eq 1 ] && [[ $err == *"TS Zembrel is not registered"* ]] || { echo "$err"; return 1; }
  for text in "${@:3}"; do
    [[ $err == *"$text"* ]] || { echo "$err"; return 1; }
  done
}
reg_key() {  # reg_key PREFIX VIEW KEY: KEY exists in the 32- or 64-bit registry view
  in_prefix "$1" wine reg query "$3" "/reg:$2"
}
no_reg_key() { ! reg_key "$@"; }
reg_names() {  # reg_names PREFIX VIEW KEY FILE: the default value of KEY in that view is FILE
  local out
  out=$(reg_key "$1" "$2" "$3" | tr -d '\r') || return 1
  echo "$out"
  [[ $out == *"(Default)    REG_SZ    $4"* ]]
}
winpath() { echo "Z:${1//\//\\}"; }

# --- The zip.
# It unpacks into one folder, zembrel-VERSION/, which becomes $work/zip.
zip_files() {
  (cd "$work" && rm -rf zip unzip && mkdir unzip && cd unzip && cmake -E tar xf "$zip") || return 1
  local top listed expected
  top=$(cd "$work/unzip" && ls -A | tr '\n' ' ')
  [ "$top" = "zembrel-$version " ] || { echo "zip's top level: $top"; return 1; }
  mv "$work/unzip/zembrel-$version" "$work/zip" && rmdir "$work/unzip" || return 1
  listed=$(cd "$work/zip" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
  expected="LICENSE.txt README.txt examples/README.txt examples/file_graph.cpp examples/status_host.cpp "
  expected+="examples/status_host.expected include/zembrel.h x64/zembrel.ax x64/zembrel.exe x86/zembrel.ax x86/zembrel.exe "
  [ "$listed" = "$expected" ] || { echo "zip holds: $listed"; return 1; }
  grep -q "MIT License" "$work/zip/LICENSE.txt" && users_readme "$work/zip/README.txt" || return 1
  # The kit is the source tree's, with Windows line ends.
  local file
  for file in include/zembrel.h examples/README.txt examples/file_graph.cpp examples/status_host.cpp \
    examples/status_host.expected; do
    [ "$(grep -c $'\r$' "$work/zip/$file")" = "$(wc -l <"$work/zip/$file")" ] &&
      tr -d '\r' <"$work/zip/$file" | cmp - "$file" || { echo "$file: not the tree's with CR LF"; return 1; }
  done
}
# users_readme FILE: the users' README, with Windows line ends: what the
# filter is, how to register it, how to use it in a graph, with the
# version and class identifier filled in; not the developers' README.
users_readme() {
  local text
  text=$(tr -d '\r' <"$1")
  [ "$(grep -c $'\r$' "$1")" = "$(wc -l <"$1")" ] || { echo "$1: not every line ends in CR LF"; return 1; }
  local wanted
  for wanted in "TS Zembrel $version for Windows" "cycle time" 'SysWOW64\regsvr32.exe' \
    "Using the filter in a graph" "$clsid" "MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE" "IZembrelStatus" \
    "zembrel.exe convert --directshow"; do
    grep -qF -- "$wanted" <<<"$text" || { echo "$1 lacks: $wanted"; return 1; }
  done
  if grep -qE -- '@[A-Z]+@|\./test\.sh|cmake --preset' <<<"$text"; then
    echo "$1: a placeholder or a developers' text"
    return 1
  fi
}
module_image() {  # module_image ARCH TOOLPREFIX FORMAT
  local dir=$work/zip/$1 names
  "$2-objdump" -f "$dir/zembrel.ax" | grep -q "file format $3" || return 1
  "$2-objdump" -f "$dir/zembrel.exe" | grep -q "file format $3" || return 1
  names=$("$2-objdump" -p "$dir/zembrel.ax" |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | tail -n +2 | awk 'NF {print $NF}' | tr '\n' ' ')
  [ "$names" = "DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer " ] ||
    { echo "exports: $names"; return 1; }
}
tool_version() {  # tool_version PREFIX ARCH
  [ "$(in_prefix "$1" wine "$work/zip/$2/zembrel.exe" --version | tr -d '\r')" = "zembrel $version" ]
}
plain_convert() {  # plain_convert PREFIX ARCH: the tool's own conversion, no graph: output and summary
  in_prefix "$1" wine "$work/zip/$2/zembrel.exe" convert "Z:$sample" "Z:$work/plain-$2.m2ts" |
    tr -d '\r' | tail -n +2 >"$work/summary-$2.txt" &&
    cmp "$work/native.m2ts" "$work/plain-$2.m2ts" && diff "$work/native-summary.txt" "$work/summary-$2.txt"
}

# --- Side by side: the zip's modules in one prefix.
declare -A bits=([x64]=64 [x86]=32) regsvr=([x64]=$REGSVR64 [x86]=$REGSVR32) ax exe
for arch in x64 x86; do
  ax[$arch]=$(winpath "$work/zip/$arch/zembrel.ax")
  exe[$arch]=$work/zip/$arch/zembrel.exe
done
# register_zip_modules PREFIX: each of the zip's modules registered with
# the regsvr32 of its architecture.
register_zip_modules() {
  local arch
  for arch in x64 x86; do
    check "${bits[$arch]}-bit regsvr32 registers $arch/zembrel.ax" in_prefix "$1" wine "${regsvr[$arch]}" /s "${ax[$arch]}"
  done
}
# unregister_one ARCH OTHER: unregistering ARCH leaves OTHER working.
unregister_one() {
  local a=$1 o=$2
  check "${bits[$a]}-bit regsvr32 /u unregisters $a" in_prefix "$p" wine "${regsvr[$a]}" /u /s "${ax[$a]}"
  check "${bits[$a]}-bit view: nothing registered" probe "$p" "$a" none
  check "${bits[$a]}-bit view: no class key" no_reg_key "$p" "${bits[$a]}" "$key"
  check "${bits[$a]}-bit view: no key of the property page's class" no_reg_key "$p" "${bits[$a]}" "$page_key"
  # The other architecture's module is registered: the message says which regsvr32 and module are missing.
  local sysdir=System32
  if [ "$a" = x86 ]; then sysdir=SysWOW64; fi
  check "${bits[$a]}-bit graph reports its module missing" not_registered "$p" "${exe[$a]}" \
    "for ${bits[$a]}-bit programs such as this ${bits[$a]}-bit zembrel.exe" "only the $o module is registered" \
    "$sysdir\\regsvr32.exe $a\\zembrel.ax"
  check "${bits[$o]}-bit view: still registered" probe "$p" "$o" "${ax[$o]}"
  check "${bits[$o]}-bit graph still converts" graph_convert "$p" "${exe[$o]}" "side-$o-alone"
}
side_by_side() {
  local p=$work/prefix-side-by-side arch
  local key="HKCR\\CLSID\\$clsid\\InprocServer32"
  local page_key="HKCR\\CLSID\\$page_clsid"
  echo "side by side, from the zip:"
  check "fresh 64-bit prefix" fresh_prefix "$p"
  for arch in x64 x86; do
    check "${bits[$arch]}-bit tool: version $version" tool_version "$p" "$arch"
    check "${bits[$arch]}-bit tool converts as the native one, summary and all" plain_convert "$p" "$arch"
  done
  register_zip_modules "$p"
  for arch in x64 x86; do
    check "${bits[$arch]}-bit view: class, threading model, filter mapper, creation name $arch" \
      probe "$p" "$arch" "${ax[$arch]}"
    check "reg /reg:${bits[$arch]}: the class names $arch/zembrel.ax" reg_names "$p" "${bits[$arch]}" "$key" "${ax[$arch]}"
    check "reg /reg:${bits[$arch]}: the property page's class names $arch/zembrel.ax" \
      reg_names "$p" "${bits[$arch]}" "$page_key\\InprocServer32" "${ax[$arch]}"
    check "${bits[$arch]}-bit graph converts the sample" graph_convert "$p" "${exe[$arch]}" "side-$arch"
  done
  unregister_one x86 x64
  check "x86 registered again" in_prefix "$p" wine "$REGSVR32" /s "${ax[x86]}"
  unregister_one x64 x86
  check "x86 unregistered too" in_prefix "$p" wine "$REGSVR32" /u /s "${ax[x86]}"
  check "32-bit view: nothing registered" probe "$p" x86 none
  in_prefix "$p" wineserver -k 2>/dev/null
  [ "$failures" -eq 0 ]
}

# --- The host developer's kit, from the unpacked zip alone: a copy of its
# include/ and examples/ in a folder of its own, and the zip's modules.
kit_compiles() {  # kit_compiles COMPILER LANGUAGE STANDARD: the header alone, warnings as errors
  printf '%s\n' '#include <zembrel.h>' \
    'DWORD Mode(int bConnected, DWORD dwMode) { return bConnected ? dwMode : ZEMBREL_INPUT_UNCONNECTED; }' \
    'int main(void) { return ZEMBREL_STATUS_FIRST_SIZE > 0 && Mode(0, 1) == 0 ? 0 : 1; }' |
    "$1" -x "$2" "-std=$3" -Wall -Wextra -pedantic -Werror -I "$kit/include" -fsyntax-only -
}
kit_status_check() {  # kit_status_check PREFIX ARCH COMPILER_PREFIX: the C and C++ host of tests/host_kit/
  local dir=$kit/status-check-$2 out
  mkdir -p "$dir" || return 1
  "$3-gcc-posix" -std=c99 -Wall -Wextra -pedantic -Werror -I "$kit/include" -c \
    packaging/tests/host_kit/status_check.c -o "$dir/status_check.o" &&
    "$3-g++-posix" -std=c++11 -Wall -Wextra -pedantic -Werror -I "$kit/include" -c \
      packaging/tests/host_kit/status_check_cpp.cpp -o "$dir/status_check_cpp.o" &&
    "$3-g++-posix" "$dir/status_check.o" "$dir/status_check_cpp.o" -o "$dir/status_check.exe" -lole32 -luuid -static ||
    return 1
  out=$(in_prefix "$1" wine "$dir/status_check.exe" 2>&1)
  local status=$?
  echo "$out"
  [ $status -eq 0 ]
}
# kit_examples ARCH COMPILER: every line of examples/README.txt for the
# x64 mingw-w64 compiler, with COMPILER in its place, run in the kit's
# examples/ (a copy per architecture).
kit_examples() {
  local dir=$kit/examples-$1 line built=0
  cp -r "$kit/examples" "$dir" || return 1
  while IFS= read -r line; do
    line=${line//x86_64-w64-mingw32-g++-posix/$2}
    echo "$line"
    (cd "$dir" && eval "$line") || return 1
    built=$((built + 1))
  done < <(tr -d '\r' <"$kit/examples/README.txt" | grep -E '^ +x86_64-w64-mingw32-g\+\+-posix ' | sed 's/^ *//')
  [ "$built" -eq 2 ] && [ -f "$dir/file_graph.exe" ] && [ -f "$dir/status_host.exe" ]
}
kit_file_graph() {  # kit_file_graph PREFIX ARCH: File Source, TS Zembrel, File Writer: the native conversion
  rm -f "$work/kit-graph-$2.m2ts"
  in_graph "$1" "$kit/examples-$2/file_graph.exe" "Z:$sample" "Z:$work/kit-graph-$2.m2ts" &&
    cmp "$work/native.m2ts" "$work/kit-graph-$2.m2ts"
}
kit_status_host() {  # kit_status_host PREFIX ARCH: the report that examples/status_host.expected holds
  in_graph "$1" "$kit/examples-$2/status_host.exe" "Z:$sample" | tr -d '\r' >"$work/kit-status-$2.txt" &&
    tr -d '\r' <"$kit/examples/status_host.expected" | diff - "$work/kit-status-$2.txt"
}
host_kit() {
  local p=$work/prefix-kit arch
  kit=$work/kit
  echo "host developer's kit, from the zip alone:"
  rm -rf "$kit" && mkdir -p "$kit" && cp -r "$work/zip/include" "$work/zip/examples" "$kit/"
  declare -A compilers=([x64]=x86_64-w64-mingw32 [x86]=i686-w64-mingw32)
  for arch in x64 x86; do
    check "$arch: include/zembrel.h compiles as C99 and C11" \
      bash -c "$(declare -f kit_compiles); kit='$kit'; kit_compiles ${compilers[$arch]}-gcc-posix c c99 &&
        kit_compiles ${compilers[$arch]}-gcc-posix c c11"
    check "$arch: include/zembrel.h compiles as C++11 and C++20" \
      bash -c "$(declare -f kit_compiles); kit='$kit'; kit_compiles ${compilers[$arch]}-g++-posix c++ c++11 &&
        kit_compiles ${compilers[$arch]}-g++-posix c++ c++20"
    check "$arch: the examples build with the lines of examples/README.txt" \
      kit_examples "$arch" "${compilers[$arch]}-g++-posix"
  done
  check "fresh 64-bit prefix" fresh_prefix "$p"
  register_zip_modules "$p"
  for arch in x64 x86; do
    check "$arch: a host of a C and a C++ file uses the filter through the header" \
      kit_status_check "$p" "$arch" "${compilers[$arch]}"
    check "$arch: file_graph (File Source, TS Zembrel, File Writer) writes the native conversion" \
      kit_file_graph "$p" "$arch"
    check "$arch: status_host prints examples/status_host.expected" kit_status_host "$p" "$arch"
  done
  printf '#!/bin/sh\nexec env -u DISPLAY WINEPREFIX="%s" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" timeout -k 10 120 wine "$@"\n' \
    "$p" >"$work/kit-wine-run.sh" && chmod +x "$work/kit-wine-run.sh"
  check "the documents' C++ builds from the release, and the pins they name are found" \
    bash cli/tests/transcript_test.sh --release "$zembrel_root" "$work/zip" "$work/kit-wine-run.sh"
  for arch in x64 x86; do
    in_prefix "$p" wine "${regsvr[$arch]}" /u /s "${ax[$arch]}"
  done
  in_prefix "$p" wineserver -k 2>/dev/null
  [ "$failures" -eq 0 ]
}

# --- The installer.
DIR64='C:\Program Files\TS Zembrel'
DIR32='C:\Program Files (x86)\TS Zembrel'
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\TS Zembrel'
# run_silently PREFIX PROGRAM: the setup or the uninstaller with /S, exit
# code 0; waits for every process it started (the uninstaller goes on as
# a copy of itself in the temporary folder).
run_silently() {
  in_prefix "$1" wine "$2" /S && in_prefix "$1" wineserver -w
}
installed_files() {
  local c=$1/drive_c listed
  listed=$(cd "$c" && find "Program Files/TS Zembrel" "Program Files (x86)/TS Zembrel" -type f |
    LC_ALL=C sort | tr '\n' '|')
  local kit="examples/README.txt examples/file_graph.cpp examples/status_host.cpp examples/status_host.expected include/zembrel.h"
  local wanted="Program Files (x86)/TS Zembrel/zembrel.ax|Program Files (x86)/TS Zembrel/zembrel.exe|"
  wanted+="Program Files/TS Zembrel/LICENSE.txt|Program Files/TS Zembrel/README.txt|"
  wanted+="$(printf 'Program Files/TS Zembrel/%s|' $kit)"
  wanted+="Program Files/TS Zembrel/uninstall.exe|Program Files/TS Zembrel/zembrel.ax|Program Files/TS Zembrel/zembrel.exe|"
  [ "$listed" = "$wanted" ] || { echo "installed: $listed"; return 1; }
  users_readme "$c/Program Files/TS Zembrel/README.txt" || return 1
  local file
  for file in $kit; do
    cmp "$work/zip/$file" "$c/Program Files/TS Zembrel/$file" || return 1
  done
  local arch dir
  for arch in x64 x86; do
    dir="Program Files/TS Zembrel"
    [ $arch = x86 ] && dir="Program Files (x86)/TS Zembrel"
    cmp "$work/zip/$arch/zembrel.ax" "$c/$dir/zembrel.ax" && cmp "$work/zip/$arch/zembrel.exe" "$c/$dir/zembrel.exe" ||
      return 1
  done
}
uninstall_entry() {  # the installed-programs entry, in the 64-bit view only
  local out
  out=$(in_prefix "$1" wine reg query "$UNINSTALL_KEY" /reg:64 | tr -d '\r') || return 1
  echo "$out"
  [[ $out == *"DisplayName    REG_SZ    TS Zembrel"* ]] &&
    [[ $out == *"DisplayVersion    REG_SZ    $version"* ]] &&
    [[ $out == *"UninstallString    REG_SZ    \"$DIR64\\uninstall.exe\""* ]] &&
    [[ $out == *"QuietUninstallString    REG_SZ    \"$DIR64\\uninstall.exe\" /S"* ]] &&
    no_reg_key "$1" 32 "$UNINSTALL_KEY"
}
nothing_left() {  # after a restart of Windows (which deletes the uninstaller's temporary copy)
  local p=$1 found
  in_prefix "$p" wineboot -r >/dev/null 2>&1 && in_prefix "$p" wineserver -w
  found=$(find "$p/drive_c" \( -iname '*zembrel*' -o -name '~nsu*' \) -print)
  [ -z "$found" ] || { echo "left: $found"; return 1; }
  found=$(grep -i -n -e zembrel -e "${clsid//[\{\}]/}" -e "${page_clsid//[\{\}]/}" "$p"/*.reg)
  [ -z "$found" ] || { echo "left in the registry: $found"; return 1; }
  probe "$p" x64 none && probe "$p" x86 none
}

installer() {
  local p=$work/prefix-setup
  echo "installer:"
  check "fresh 64-bit prefix" fresh_prefix "$p"
  check "0.9.0 installs silently" run_silently "$p" "$earlier"
  # Releases up to 1.0.0 also installed the developers' README.md and an
  # INSTALL.txt: an install over one of them takes them away.
  printf 'earlier\r\n' | tee "$p/drive_c/Program Files/TS Zembrel/README.md" \
    >"$p/drive_c/Program Files/TS Zembrel/INSTALL.txt"
  check "$version installs silently over it" run_silently "$p" "$setup"
  check "files in both Program Files (include/ and examples/ in the 64-bit one), the same as the zip's" \
    installed_files "$p"
  check "installed-programs entry of $version, 64-bit view only" uninstall_entry "$p"
  check "64-bit view: class, threading model, filter mapper, creation name the x64 file" \
    probe "$p" x64 "$DIR64\\zembrel.ax"
  check "32-bit view: class, threading model, filter mapper, creation name the x86 file" \
    probe "$p" x86 "$DIR32\\zembrel.ax"
  check "installed 64-bit tool converts the sample through the graph" \
    graph_convert "$p" "$DIR64\\zembrel.exe" setup-64
  check "installed 32-bit tool converts the sample through the graph" \
    graph_convert "$p" "$DIR32\\zembrel.exe" setup-32

  cp "$p/drive_c/Program Files/TS Zembrel/uninstall.exe" "$work/uninstall-copy.exe"
  check "uninstalls silently" run_silently "$p" "$DIR64\\uninstall.exe"
  check "nothing left: files, keys, filter mapper, installed-programs entry" nothing_left "$p"
  check "uninstalling again (a copy of the uninstaller) succeeds" \
    run_silently "$p" "$(winpath "$work/uninstall-copy.exe")"
  check "and leaves nothing" nothing_left "$p"

  # A module deleted by hand cannot unregister itself; the uninstaller
  # removes its registration all the same.
  check "installs again" run_silently "$p" "$setup"
  rm -f "$p/drive_c/Program Files (x86)/TS Zembrel/zembrel.ax"
  check "uninstalls with the x86 module gone" run_silently "$p" "$DIR64\\uninstall.exe"
  check "nothing left" nothing_left "$p"
  in_prefix "$p" wineserver -k 2>/dev/null
  [ "$failures" -eq 0 ]
}

# The installer needs 64-bit Windows; on 32-bit Windows it says so and
# leaves the system as it was.
refused() {
  local found
  in_prefix "$1" wine "$setup" /S
  [ $? -eq 1 ] || return 1
  in_prefix "$1" wineserver -w
  found=$(find "$1/drive_c" -iname '*zembrel*' -print; grep -il zembrel "$1"/*.reg)
  [ -z "$found" ] || { echo "left: $found"; return 1; }
}
on_32_bit_windows() {
  local p=$work/prefix-win32
  echo "installer on 32-bit Windows:"
  check "fresh 32-bit prefix" fresh_prefix "$p" win32
  check "setup /S refuses with exit code 1 and installs nothing" refused "$p"
  in_prefix "$p" wineserver -k 2>/dev/null
  [ "$failures" -eq 0 ]
}

zip_contents() {
  echo "zip $(basename "$zip"):"
  check "unpacks into zembrel-$version/: x64/ and x86/ (zembrel.ax, zembrel.exe), the users' README.txt, LICENSE.txt, include/, examples/" zip_files
  check "x64 files are x86-64 images; zembrel.ax exports the four functions undecorated" \
    module_image x64 x86_64-w64-mingw32 pei-x86-64
  check "x86 files are i386 images; zembrel.ax exports the four functions undecorated" \
    module_image x86 i686-w64-mingw32 pei-i386
  [ "$failures" -eq 0 ]
}

zip_contents
zip_ok=$?
[ $zip_ok -eq 0 ] || exit 1
# The prefixes are independent: the scenarios run at once.
side_by_side >"$work/side-by-side.log" 2>&1 &
side_pid=$!
installer >"$work/installer.log" 2>&1 &
setup_pid=$!
on_32_bit_windows >"$work/win32.log" 2>&1 &
win32_pid=$!
host_kit >"$work/kit.log" 2>&1 &
kit_pid=$!
wait $side_pid
side_ok=$?
wait $setup_pid
setup_ok=$?
wait $win32_pid
win32_ok=$?
wait $kit_pid
kit_ok=$?
cat "$work/side-by-side.log" "$work/installer.log" "$work/win32.log" "$work/kit.log"
[ $side_ok -eq 0 ] && [ $setup_ok -eq 0 ] && [ $win32_ok -eq 0 ] && [ $kit_ok -eq 0 ] ||
  { echo "release tests FAILED (the prefixes are kept in $work)"; exit 1; }
# A prefix takes about a gigabyte; kept only when a check failed.
rm -rf "$work"/prefix-*
echo "release tests passed"
