#!/usr/bin/env bash
# The Linux install and package, as users get them:
#  - 'cmake --install' under a prefix: the tool, its man page (which man
#    shows) and its bash completion, and the installed tool converts the
#    bundled sample to its digest;
#  - the Debian package of packaging/package.sh: its name, its control
#    fields (the dependencies that the tool's libraries need, each one
#    satisfied here), its files; unpacked into a scratch root, the tool runs
#    from there; installed into and removed from a scratch dpkg database, it
#    leaves no file behind;
#  - the GStreamer element: 'cmake --install' puts the plugin in GStreamer's
#    folder of plugins under the prefix, where gst-inspect-1.0 finds it and
#    it converts the sample to its digest; the package gstreamer1.0-zembrel
#    holds it alone, in GStreamer's folder, depends on GStreamer, and
#    installed into the scratch root it loads and converts the same.
# Usage: packaging/tests/linux_package_test.sh    (exit 0 when every check passes)
set -uo pipefail
source "$(dirname "$0")/../../scripts/lib.sh"
cd "$zembrel_root"

need_packages "${native_packages[@]}" "${package_packages[@]}" gstreamer1.0-tools || exit 1
work=$zembrel_root/build/linux-package-test
rm -rf "$work"
mkdir -p "$work"

build_preset linux zembrel zembrel_man gstzembrel >/dev/null || exit 1
version=$(sed -n 's/^project(zembrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
digest=$(cut -d' ' -f1 samples/sample.m2ts.sha256)

source "$zembrel_root/packaging/tests/checks.sh"
# converts_sample TOOL: TOOL converts the bundled sample to its digest.
converts_sample() {
  rm -f "$work/out.m2ts"
  "$1" convert --quiet samples/sample.ts "$work/out.m2ts" &&
    [ "$(sha256sum "$work/out.m2ts" | cut -d' ' -f1)" = "$digest" ]
}

echo "cmake --install under a prefix"
prefix=$work/prefix
check "cmake --install puts the tool, its man page and its completion under the prefix" \
  bash -c "cmake --install build/linux --prefix '$prefix' >/dev/null &&
    [ -x '$prefix/bin/zembrel' ] && [ -f '$prefix/share/man/man1/zembrel.1' ] &&
    [ -f '$prefix/share/bash-completion/completions/zembrel' ]"
check "the installed tool says its version" bash -c "[ \"\$('$prefix/bin/zembrel' --version)\" = 'zembrel $version' ]"
check "the installed tool converts the sample to its digest" converts_sample "$prefix/bin/zembrel"
check "man shows the installed man page" \
  bash -c "MANWIDTH=80 man -l '$prefix/share/man/man1/zembrel.1' 2>&1 | grep -q '^ *zembrel convert \\[--quiet\\]'"
# The commands, as the usage lines of --help name them.
commands=$("$prefix/bin/zembrel" --help | sed -n '/^Usage:/,/^Commands:/s/^  zembrel \([a-z][a-z]*\) .*/\1/p' | tr '\n' ' ')
check "the completion offers the commands (${commands}--help --version) and a command's options" bash -c "
  source '$prefix/share/bash-completion/completions/zembrel'
  COMP_WORDS=(zembrel '') COMP_CWORD=1; _zembrel; [ \"\${COMPREPLY[*]}\" = '${commands}--help --version' ] &&
  COMP_WORDS=(zembrel inspect --j) COMP_CWORD=2; _zembrel; [ \"\${COMPREPLY[*]}\" = '--json' ]"

echo "the Debian package"
deb=$work/package/zembrel_${version}_$arch.deb
gst_deb=$work/package/gstreamer1.0-zembrel_${version}_$arch.deb
check "packaging/package.sh --linux makes zembrel_${version}_$arch.deb and gstreamer1.0-zembrel_${version}_$arch.deb" \
  bash -c "[ \"\$(packaging/package.sh --linux '$work/package')\" = '$deb
$gst_deb' ] && [ -f '$deb' ] && [ -f '$gst_deb' ]"
field() { dpkg-deb -f "$deb" "$1"; }
check "its control fields name the package, version and architecture" \
  bash -c "[ \"\$(dpkg-deb -f '$deb' Package Version Architecture)\" = 'Package: zembrel
Version: $version
Architecture: $arch' ]"
depends=$(field Depends 2>/dev/null)
# The C++ runtime is linked into the tool; the C runtime is the system's.
check "it depends on the C runtime (Depends: $depends)" \
  bash -c "grep -q 'libc6 (>= ' <<<'$depends'"
# Each dependency is one this system satisfies, at the version asked.
satisfied() {
  local dep name op wanted installed
  IFS=',' read -ra deps <<<"$depends"
  for dep in "${deps[@]}"; do
    read -r name op wanted <<<"$(sed -E 's/[()]//g' <<<"$dep")"
    installed=$(dpkg-query -W -f='${Version}' "$name" 2>/dev/null) || { echo "$name is not installed"; return 1; }
    [ -z "$op" ] || dpkg --compare-versions "$installed" "$op" "$wanted" || { echo "$name $installed, not $op $wanted"; return 1; }
  done
}
check "this system satisfies every dependency" satisfied
check "it holds the tool, the man page and the completion, and nothing else" \
  bash -c "[ \"\$(dpkg-deb -c '$deb' | awk '\$1 !~ /^d/ { print \$NF }' | sort | tr '\\n' ' ')\" = \
'./usr/bin/zembrel ./usr/share/bash-completion/completions/zembrel ./usr/share/man/man1/zembrel.1 ' ]"
root=$work/root
check "unpacked into a scratch root, the tool converts the sample to its digest" \
  bash -c "dpkg-deb -x '$deb' '$root' && $(declare -f converts_sample); work='$work' digest='$digest' converts_sample '$root/usr/bin/zembrel'"

# dpkg with a database of its own: the system's packages are not in it,
# so the dependencies are taken as they are (checked above).
admin=$work/dpkg-root
mkdir -p "$admin/var/lib/dpkg/updates" "$admin/var/lib/dpkg/info"
touch "$admin/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$admin" --force-depends --force-not-root --force-script-chrootless "$@"; }
check "dpkg installs it into the scratch root" \
  bash -c "$(declare -f dpkg_root); admin='$admin'; dpkg_root -i '$deb' >/dev/null 2>&1 &&
    dpkg-query --admindir='$admin/var/lib/dpkg' -W -f='\${Status}' zembrel | grep -q 'install ok installed' &&
    [ -x '$admin/usr/bin/zembrel' ]"
check "the tool dpkg installed converts the sample" converts_sample "$admin/usr/bin/zembrel"
check "dpkg removes it and leaves no file of it" \
  bash -c "$(declare -f dpkg_root); admin='$admin'; dpkg_root -r zembrel >/dev/null 2>&1 &&
    [ -z \"\$(find '$admin/usr' -type f 2>/dev/null)\" ]"

echo "the GStreamer element: cmake --install and gstreamer1.0-zembrel"
# GStreamer's own folder of plugins, under its prefix (/usr).
plugins=$(pkg-config --variable=pluginsdir gstreamer-1.0)
plugins=${plugins#$(pkg-config --variable=prefix gstreamer-1.0)/}
# loads_plugin DIR: gst-inspect-1.0 finds zembrelstride in DIR, and
# filesrc ! zembrelstride ! filesink converts the sample to its digest.
loads_plugin() {
  local inspected
  export GST_PLUGIN_PATH=$1 GST_REGISTRY=$work/registry.bin
  inspected=$(gst-inspect-1.0 zembrelstride) &&
    grep -q '^  Long-name *TS Zembrel stride stream' <<<"$inspected" &&
    grep -q "^  Filename *$1/libgstzembrel.so" <<<"$inspected" &&
    gst-launch-1.0 -q filesrc location=samples/sample.ts ! zembrelstride ! filesink location="$work/gst-out.m2ts" &&
    [ "$(sha256sum "$work/gst-out.m2ts" | cut -d' ' -f1)" = "$digest" ]
}
check "cmake --install puts the plugin in $plugins under the prefix, and it loads from there" \
  loads_plugin "$prefix/$plugins"
check "the GStreamer package's control fields name it, its version and architecture" \
  bash -c "[ \"\$(dpkg-deb -f '$gst_deb' Package Version Architecture)\" = 'Package: gstreamer1.0-zembrel
Version: $version
Architecture: $arch' ]"
depends=$(dpkg-deb -f "$gst_deb" Depends 2>/dev/null)
check "it depends on GStreamer (Depends: $depends)" bash -c "grep -q 'libgstreamer1.0-0 (>= ' <<<'$depends'"
check "this system satisfies every dependency of it" satisfied
check "it holds the plugin in GStreamer's folder, /usr/$plugins, and nothing else" \
  bash -c "[ \"\$(dpkg-deb -c '$gst_deb' | awk '\$1 !~ /^d/ { print \$NF }')\" = './usr/$plugins/libgstzembrel.so' ]"
check "dpkg installs it into the scratch root beside the tool's package" \
  bash -c "$(declare -f dpkg_root); admin='$admin'; dpkg_root -i '$gst_deb' >/dev/null 2>&1 &&
    dpkg-query --admindir='$admin/var/lib/dpkg' -W -f='\${Status}' gstreamer1.0-zembrel | grep -q 'install ok installed'"
check "the installed plugin loads in gst-inspect-1.0 and converts the sample" loads_plugin "$admin/usr/$plugins"
check "dpkg removes it and leaves no file of it" \
  bash -c "$(declare -f dpkg_root); admin='$admin'; dpkg_root -r gstreamer1.0-zembrel >/dev/null 2>&1 &&
    [ -z \"\$(find '$admin/usr' -type f 2>/dev/null)\" ]"

if [ "$failures" -ne 0 ]; then
  echo "linux_package_test: $failures check(s) failed"
  exit 1
fi
echo "linux_package_test: every check passed"
