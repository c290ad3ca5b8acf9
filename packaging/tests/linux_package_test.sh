#!/usr/bin/env bash
# The Linux install and package, as users get them:
#  - 'cmake --install' under a prefix: the tool, its compressed man page
#    (which man shows) and its bash completion, and the installed tool
#    converts the bundled sample to its digest;
#  - the Debian package of packaging/package.sh: its name, its control
#    fields (the dependencies that the tool's libraries need, each one
#    satisfied here; the project's address as Maintainer), its files (the
#    machine-readable copyright, the changelog of this version); lintian
#    finds no error or warning in it (when lintian is installed); unpacked
#    into a scratch root, the tool runs from there; installed into and
#    removed from a scratch dpkg database, it leaves no file behind, and
#    man shows its page from there;
#  - the GStreamer element: 'cmake --install' puts the plugin in GStreamer's
#    folder of plugins under the prefix, where gst-inspect-1.0 finds it and
#    it converts the sample to its digest; the package gstreamer1.0-zembrel
#    holds it, its copyright and changelog, in GStreamer's folder, depends on
#    GStreamer, passes lintian, and installed into the scratch root it loads
#    and converts the same.
# Usage: packaging/tests/linux_package_test.sh    (exit 0 when every check passes)
set -uo pipefail
source "$(dirname "$0")/../../scripts/lib.sh"
cd "$zembrel_root"

need_packages "${native_packages[@]}" "${package_packages[@]}" gstreamer1.0-tools || exit 1
work=$zembrel_root/build/linux-package-test
rm -rf "$work"
mkdir -p "$work"

build_preset linux zembrel zembrel_man gstzembrel zembrel_package_docs >/dev/null || exit 1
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
check "cmake --install puts the tool, its compressed man page and its completion under the prefix" \
  bash -c "cmake --install build/linux --prefix '$prefix' >/dev/null &&
    [ -x '$prefix/bin/zembrel' ] && gzip -t '$prefix/share/man/man1/zembrel.1.gz' &&
    [ -f '$prefix/share/bash-completion/completions/zembrel' ]"
check "the installed tool says its version" bash -c "[ \"\$('$prefix/bin/zembrel' --version)\" = 'zembrel $version' ]"
check "the installed tool converts the sample to its digest" converts_sample "$prefix/bin/zembrel"
# man_shows MANPATH: 'man zembrel' finds the page there and shows its synopsis.
man_shows() { MANWIDTH=80 man -M "$1" zembrel 2>&1 | grep -q '^ *zembrel convert \[--quiet\]'; }
check "man zembrel shows the installed man page" man_shows "$prefix/share/man"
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
check "it holds the tool, the man page, the completion, the copyright and the changelog, and nothing else" \
  bash -c "[ \"\$(dpkg-deb -c '$deb' | awk '\$1 !~ /^d/ { print \$NF }' | sort | tr '\\n' ' ')\" = \
'./usr/bin/zembrel ./usr/share/bash-completion/completions/zembrel ./usr/share/doc/zembrel/changelog.gz \
./usr/share/doc/zembrel/copyright ./usr/share/man/man1/zembrel.1.gz ' ]"
maintainer=$(field Maintainer 2>/dev/null)
check "its Maintainer is the project's address ($maintainer)" \
  bash -c "grep -Eq '^TS Zembrel developers <[a-z]+@[a-z0-9.-]+\\.[a-z]+>\$' <<<'$maintainer' && ! grep -Eq 'localhost|example' <<<'$maintainer'"
docs=$work/docs
mkdir -p "$docs"
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$docs" ./usr/share/doc/zembrel ./usr/share/man/man1/zembrel.1.gz
check "its copyright file is machine-readable, with the project's licence" \
  bash -c "head -n 1 '$docs/usr/share/doc/zembrel/copyright' | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' &&
    grep -q '^License: Expat\$' '$docs/usr/share/doc/zembrel/copyright' &&
    grep -qF \"\$(sed -n 's/^Permission/Permission/p' LICENSE)\" '$docs/usr/share/doc/zembrel/copyright'"
check "its changelog is compressed and its latest entry is this version" \
  bash -c "zcat '$docs/usr/share/doc/zembrel/changelog.gz' >'$work/changelog' &&
    [ \"\$(dpkg-parsechangelog -l '$work/changelog' -S Version)\" = '$version' ]"
check "its man page is compressed at the highest level" \
  bash -c "[ \"\$(gzip -dc '$docs/usr/share/man/man1/zembrel.1.gz' | gzip -9n | cmp - '$docs/usr/share/man/man1/zembrel.1.gz' && echo same)\" = same ]"
# lintian, as a distribution runs it: no error and no warning (the info
# tags left are explained in docs/linux-package.md).
if command -v lintian >/dev/null; then
  check "lintian finds no error or warning" \
    bash -c "lintian --fail-on error,warning '$deb' 2>&1 | grep -v 'running with root privileges' >'$work/lintian.log';
      ! grep -E '^[EW]: ' '$work/lintian.log' && lintian --fail-on error,warning '$deb' >/dev/null 2>&1"
else
  echo "  (lintian is not installed: its check is left out)"
fi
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
check "man zembrel shows the page dpkg installed" man_shows "$admin/usr/share/man"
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
check "it holds the plugin in GStreamer's folder, /usr/$plugins, its copyright and changelog, and nothing else" \
  bash -c "[ \"\$(dpkg-deb -c '$gst_deb' | awk '\$1 !~ /^d/ { print \$NF }' | sort | tr '\\n' ' ')\" = \
'./usr/$plugins/libgstzembrel.so ./usr/share/doc/gstreamer1.0-zembrel/changelog.gz \
./usr/share/doc/gstreamer1.0-zembrel/copyright ' ]"
if command -v lintian >/dev/null; then
  check "lintian finds no error or warning in it" \
    bash -c "lintian --fail-on error,warning '$gst_deb' 2>&1 | grep -v 'running with root privileges' >'$work/lintian-gst.log';
      ! grep -E '^[EW]: ' '$work/lintian-gst.log' && lintian --fail-on error,warning '$gst_deb' >/dev/null 2>&1"
fi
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
