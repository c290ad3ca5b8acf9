#!/usr/bin/env bash
# The console transcripts of the documentation stay true: every ```console
# block of README.md and docs/*.md is run, command by command (the lines
# after "$ "), and what each prints (standard output and standard error, as
# a console shows them) must be the lines that follow it in the block. A
# block right after a line "<!-- not run: REASON -->" is left out (one that
# needs a host program of one's own, say); one right after
# "<!-- run under Wine -->" runs with --wine only, where it is the only kind
# that runs. Every link to a file or heading of the tree must lead to one. A picture that a command draws into docs/ must be
# the one there. Every ```cpp block must be part of a file in examples/,
# which the Windows build compiles (indentation aside).
#
# With --release, RELEASE_DIR is an unpacked Windows release and nothing
# else is looked at but the documents' C++: every block must be part of a
# file in the release's examples/, each such file must build with the
# mingw-w64 x64 line of the release's examples/README.txt against its
# include/ alone, and every pin the documents find with FindPin(L"...")
# must be found so on a real filter (find_pins.cpp, built the same way and
# run by WINE_RUN, a command that runs a Windows program where zembrel.ax
# is registered).
#
# The commands run in a scratch folder laid out as the source tree:
# build/linux/cli/zembrel is TOOL, samples/ a copy of the bundled samples,
# scripts/ the tree's own, docs/ and build/ empty folders for what the
# commands write. With --wine, build/windows is WINDOWS_TREE (a 64-bit
# Windows build tree with its Wine prefix) and build/linux/cli/zembrel runs
# that tree's zembrel.exe, which converts as the native tool does.
#
# With --compare, TOOL is held to REFERENCE, another build of the tool (say
# of the branch a change starts from), for a change that is to keep every
# output as it was: a corpus of streams (the bundled sample; with
# STREAMS_DIR, the FFmpeg and GStreamer streams of make-test-streams.sh;
# streams made from the sample here: damaged, cut mid-packet, ending in a
# partial packet, short, empty, not a stream at all, and the sample
# converted) goes through convert (every timing, files, standard input and
# output, --resync, --program, --strict), unwrap, inspect (text, --json,
# --headers, --plot) and the help texts under both, and each run's standard
# output, standard error, exit code and the files it wrote must be the
# same bytes. With CONVERT_OPTION (--directshow, under Wine), only the
# convert runs, each with it. TOOL and REFERENCE are commands (a script
# that runs a Windows build under Wine will do).
#
# Usage: transcript_test.sh SOURCE_DIR TOOL
#        transcript_test.sh --wine SOURCE_DIR WINDOWS_TREE
#        transcript_test.sh --release SOURCE_DIR RELEASE_DIR WINE_RUN
#        transcript_test.sh --compare SOURCE_DIR TOOL REFERENCE [STREAMS_DIR [CONVERT_OPTION]]
set -uo pipefail
usage="usage: transcript_test.sh [--wine] SOURCE_DIR TOOL|WINDOWS_TREE, or --release SOURCE_DIR RELEASE_DIR WINE_RUN, or --compare SOURCE_DIR TOOL REFERENCE [STREAMS_DIR [CONVERT_OPTION]]"
wine=0
if [ "${1:-}" = --compare ]; then
  source_dir=${2:?$usage}
  tool=${3:?$usage}
  reference=${4:?$usage}
  streams=${5:-}
  option=${6:-}
  # The commands run in a folder of their own.
  [[ $tool != */* ]] || tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")
  [[ $reference != */* ]] || reference=$(cd "$(dirname "$reference")" && pwd)/$(basename "$reference")
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/zembrel-compare-XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  in=$scratch/in
  mkdir -p "$in"
  sample=$source_dir/samples/sample.ts
  cp "$sample" "$in/sample.ts"
  # The sample with packets 10 to 12 without their sync byte, and a byte
  # lost in packet 200: its spacing lost from there.
  cp "$sample" "$in/damaged.ts"
  for packet in 10 11 12; do printf '\0' | dd of="$in/damaged.ts" bs=1 seek=$((packet * 188)) conv=notrunc status=none; done
  { head -c $((200 * 188 + 7)) "$sample"; tail -c +$((200 * 188 + 9)) "$sample"; } >"$in/lost-byte.ts"
  # Cut 100 bytes into its first packet, and 50 bytes into its last.
  tail -c +101 "$sample" | head -c -50 >"$in/cut.ts"
  head -c $((188 * 500 + 61)) "$sample" >"$in/partial.ts"
  head -c $((188 * 3)) "$sample" >"$in/short.ts"
  : >"$in/empty.ts"
  yes 'not a transport stream' | head -c 20000 >"$in/text.ts"
  "$reference" convert -q "$sample" "$in/sample.m2ts" || echo "the reference did not convert the sample"
  transports=(sample damaged lost-byte cut partial short empty text)
  strides=(sample.m2ts)
  if [ -n "$streams" ]; then
    for f in "$streams"/*.ts; do cp "$f" "$in/" && transports+=("$(basename "$f" .ts)"); done
    for f in "$streams"/*.m2ts; do cp "$f" "$in/" && strides+=("$(basename "$f")"); done
  fi
  cases=()
  for t in "${transports[@]}"; do
    x=../in/$t.ts
    cases+=("Z convert $x out.m2ts" "Z convert --timing pcr $x out.m2ts" "Z convert --strict $x out.m2ts"
      "Z convert --resync $x out.m2ts" "Z convert --resync --strict --timing pcr $x out.m2ts"
      "Z convert --strict --max-offset 0.001 $x out.m2ts" "Z convert --program 1 $x out.m2ts"
      "Z convert --program 10 --strict $x out.m2ts" "Z convert --program 20 --timing pcr $x out.m2ts"
      "Z convert --program 99 $x out.m2ts" "Z convert --force $x -" "Z convert $x - >out.m2ts"
      "Z convert - out.m2ts <$x" "cat $x | Z convert --strict - -" "Z convert -q $x out.m2ts"
      "Z convert --timing arrival $x out.m2ts")
    [ -n "$option" ] || cases+=("Z inspect $x" "Z inspect --json $x" "Z inspect --program 20 $x"
      "Z inspect --json --max-offset 0.001 $x" "Z inspect --plot p.svg $x" "cat $x | Z inspect --json -")
  done
  for s in "${strides[@]}"; do
    x=../in/$s
    cases+=("Z convert $x out.m2ts" "Z convert --timing pace $x out.m2ts" "Z convert --strict --timing pcr $x -"
      "Z convert - out.m2ts <$x" "Z convert --force $x out.m2ts")
    [ -n "$option" ] || cases+=("Z inspect $x" "Z inspect --json $x" "Z inspect --headers 5 $x"
      "Z inspect --plot p.svg --program 1 $x" "Z unwrap $x out.ts" "Z unwrap --resync --strict $x -"
      "cat $x | Z unwrap - out.ts")
  done
  [ -n "$option" ] || cases+=("Z --help" "Z convert --help" "Z inspect --help" "Z unwrap --help" "Z help all"
    "Z --version" "Z convert" "Z convert --timing nope ../in/sample.ts out.m2ts")
  # run COMMAND TOOL: the command in an empty folder, with Z the tool (and
  # convert given CONVERT_OPTION); what it wrote into the folder, its
  # streams and exit code, in "$scratch/result".
  run() {
    rm -rf "$scratch/run" "$scratch/result"
    mkdir -p "$scratch/run" "$scratch/result"
    local command=${1//Z convert/Z convert $option}
    command=${command//Z /\"\$tool\" }
    (cd "$scratch/run" && tool=$2 bash -c "$command" >"$scratch/result/stdout" 2>"$scratch/result/stderr"
      echo $? >"$scratch/result/exit-code")
    cp -r "$scratch/run" "$scratch/result/files"
  }
  failures=0
  for c in "${cases[@]}"; do
    run "$c" "$reference"
    mv "$scratch/result" "$scratch/expected"
    run "$c" "$tool"
    if ! out=$(diff -r "$scratch/expected" "$scratch/result"); then
      failures=$((failures + 1))
      echo "FAIL  $c"
      printf '%s\n' "$out" | head -20 | sed 's/^/      /'
    fi
    rm -rf "$scratch/expected"
  done
  echo "${#cases[@]} runs compared with the reference, $failures differ"
  [ "$failures" -eq 0 ]
  exit
elif [ "${1:-}" = --wine ]; then
  wine=1
  shift
elif [ "${1:-}" = --release ]; then
  source_dir=${2:?$usage}
  release=${3:?$usage}
  wine_run=${4:?$usage}
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/zembrel-release-cpp-XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  failures=0
  # The documents' C++ blocks, each as the text of its lines without their
  # indentation; the examples alike, without the release's CR line ends.
  built=()
  while IFS= read -r -d '' block; do
    block=${block%$'\n'}
    found=
    for example in "$release"/examples/*.cpp; do
      [[ $(tr -d '\r' <"$example" | sed 's/^[[:space:]]*//') == *"$block"* ]] && found=$example && break
    done
    if [ -z "$found" ]; then
      failures=$((failures + 1))
      echo "FAIL  a C++ block of the documents is not part of any file in the release's examples/: ${block%%$'\n'*}"
    elif [[ " ${built[*]} " != *" $found "* ]]; then
      built+=("$found")
    fi
  done < <(cd "$source_dir" && awk '
    /^```cpp$/ { inside = 1; next }
    /^```$/ && inside { inside = 0; printf "%c", 0; next }
    inside { sub(/^[[:space:]]+/, ""); print }' README.md docs/*.md)
  # compile NAME.cpp: the documented x64 line, run in a scratch copy of the
  # release's examples/ beside its include/.
  mkdir -p "$scratch/examples"
  cp -r "$release/include" "$scratch/include"
  cp "$release"/examples/*.cpp "$source_dir/cli/tests/find_pins.cpp" "$scratch/examples/"
  compile() {
    local line
    line=$(tr -d '\r' <"$release/examples/README.txt" | grep -m1 "x86_64-w64-mingw32-g++-posix .* file_graph.cpp")
    line=${line//file_graph/${1%.cpp}}
    (cd "$scratch/examples" && eval "${line#"${line%%[![:space:]]*}"}") 2>&1
  }
  for example in "${built[@]}"; do
    if ! out=$(compile "$(basename "$example")"); then
      failures=$((failures + 1))
      echo "FAIL  $(basename "$example") does not build with examples/README.txt's line against the release's include/:"
      printf '%s\n' "$out" | head -20 | sed 's/^/      /'
    fi
  done
  # The pins the documents name for FindPin, found on the filter.
  mapfile -t pins < <(cd "$source_dir" && grep -ohE 'FindPin[A-Za-z]*\([^"]*L"[^"]+"' README.md docs/*.md |
    sed -E 's/.*L"([^"]+)"$/\1/' | sort -u)
  if [ ${#pins[@]} -eq 0 ]; then
    failures=$((failures + 1))
    echo "FAIL  the documents find no pin with FindPin"
  elif ! out=$(compile find_pins.cpp) || ! out=$("$wine_run" "$scratch/examples/find_pins.exe" "${pins[@]}" 2>&1); then
    failures=$((failures + 1))
    echo "FAIL  the pins the documents find with FindPin (${pins[*]}):"
    printf '%s\n' "$out" | tr -d '\r' | head -20 | sed 's/^/      /'
  fi
  echo "${#built[@]} examples built from the release, ${#pins[@]} pin names found (${pins[*]}), $failures failed"
  [ "$failures" -eq 0 ] && [ ${#built[@]} -gt 0 ]
  exit
fi
source_dir=${1:?$usage}
tool=${2:?$usage}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zembrel-transcripts-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/build/linux/cli" "$scratch/docs"
if [ "$wine" = 1 ]; then
  ln -s "$tool" "$scratch/build/windows"
  printf '#!/bin/sh\nexec "%s/wine-run.sh" "%s/cli/zembrel.exe" "$@"\n' "$tool" "$tool" >"$scratch/build/linux/cli/zembrel"
  chmod +x "$scratch/build/linux/cli/zembrel"
else
  ln -s "$tool" "$scratch/build/linux/cli/zembrel"
fi
cp -r "$source_dir/samples" "$scratch/samples"
ln -s "$source_dir/scripts" "$scratch/scripts"

line_buffered=(stdbuf -oL)
[ "$wine" = 0 ] || line_buffered=(env)

failures=0
commands_run=0
# run_block FILE LINE COMMANDS EXPECTED: COMMANDS and EXPECTED are arrays
# (by name) of the block's commands and, for each, the lines it prints.
run_block() {
  local file=$1 line=$2
  local -n block_commands=$3 block_expected=$4
  local i actual
  for i in "${!block_commands[@]}"; do
    # Standard output line-buffered, as on a console, so that its lines and
    # those of standard error come in the order a console shows them (the
    # Windows programs' C library is not the one stdbuf sets).
    actual=$(cd "$scratch" && "${line_buffered[@]}" bash -c "${block_commands[$i]}" 2>&1)
    # A Windows program ends its lines with CR LF, which a console shows as
    # line ends.
    [ "$wine" = 0 ] || actual=${actual//$'\r'/}
    commands_run=$((commands_run + 1))
    # Each expected line was added after a line break.
    local wanted=${block_expected[$i]#$'\n'}
    if [ "$actual" != "$wanted" ]; then
      failures=$((failures + 1))
      echo "FAIL  $file:$line: \$ ${block_commands[$i]}"
      diff -u --label "the document" --label "the run" <(printf '%s\n' "$wanted") \
        <(printf '%s\n' "$actual") | sed 's/^/      /'
    fi
  done
}

# The examples' text, for the cpp blocks: lines compared without their
# indentation, so that a block may show a part from deep inside a function.
examples=$(sed 's/^[[:space:]]*//' "$source_dir"/examples/*.cpp)

cd "$source_dir"
for file in README.md docs/*.md; do
  lineno=0
  in_block=
  skip_next=0
  wine_next=0
  while IFS= read -r text; do
    lineno=$((lineno + 1))
    if [ -z "$in_block" ]; then
      case $text in
        '<!-- not run:'*) skip_next=1 ;;
        '<!-- run under Wine -->') wine_next=1 ;;
        '```console')
          in_block=console
          start=$lineno
          # A block runs in the mode it is marked for, and never when it is
          # marked not to run.
          skip=$skip_next
          [ "$wine_next" = "$wine" ] || skip=1
          skip_next=0
          wine_next=0
          commands=()
          expected=()
          ;;
        '```cpp')
          in_block=cpp
          start=$lineno
          code=
          ;;
        '') ;;
        *)
          skip_next=0
          wine_next=0
          ;;
      esac
      continue
    fi
    if [ "$text" = '```' ]; then
      if [ "$in_block" = console ] && [ "$skip" = 0 ]; then
        run_block "$file" "$start" commands expected
      elif [ "$in_block" = cpp ] && [ "$wine" = 0 ] && [[ $examples != *"$code"* ]]; then
        failures=$((failures + 1))
        echo "FAIL  $file:$start: this C++ block is not part of any file in examples/"
      fi
      in_block=
      continue
    fi
    if [ "$in_block" = cpp ]; then
      code+=${code:+$'\n'}${text#"${text%%[![:space:]]*}"}
    elif [[ $text == '$ '* ]]; then
      commands+=("${text#\$ }")
      expected+=("")
    elif [ ${#commands[@]} -gt 0 ]; then
      last=$((${#commands[@]} - 1))
      expected[$last]+=$'\n'$text
    fi
  done <"$file"
  if [ -n "$in_block" ]; then
    failures=$((failures + 1))
    echo "FAIL  $file:$start: a code block that never ends"
  fi
done

# Every link of the documents to a file of the tree, or to a heading of
# one, leads somewhere: a heading's anchor is its text in lower case, with
# spaces as hyphens and other punctuation dropped.
anchors() {
  sed -n 's/^#\{1,6\} //p' "$1" | tr '[:upper:]' '[:lower:]' | sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g'
}
if [ "$wine" = 0 ]; then
  for file in README.md docs/*.md CONTRIBUTING.md; do
    while IFS= read -r link; do
      target=${link%%#*}
      anchor=
      [[ $link == *#* ]] && anchor=${link#*#}
      if [ -z "$target" ]; then
        path=$file
      else
        path=$(dirname "$file")/$target
      fi
      if [ ! -e "$path" ]; then
        failures=$((failures + 1))
        echo "FAIL  $file: the link to $link leads to no file"
      elif [ -n "$anchor" ] && ! anchors "$path" | grep -qxF -- "$anchor"; then
        failures=$((failures + 1))
        echo "FAIL  $file: the link to $link names no heading of $path"
      fi
    done < <(grep -o '](\([^)]*\))' "$file" | sed 's/^](//; s/)$//' | grep -vE '^(https?:|mailto:)')
  done
fi

# A picture that a transcript draws is the one the documentation shows.
[ "$wine" = 1 ] ||
for picture in "$scratch"/docs/*.svg; do
  [ -e "$picture" ] || continue
  if ! cmp -s "$picture" "$source_dir/docs/${picture##*/}"; then
    failures=$((failures + 1))
    echo "FAIL  docs/${picture##*/} is not the picture that its transcript draws"
  fi
done

echo "$commands_run commands run, $failures failed"
[ "$failures" -eq 0 ] && [ "$commands_run" -gt 0 ]
