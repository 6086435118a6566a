# Shell functions that scripts/win32-test and scripts/demo share: the
# Win32 programs' build with mingw-w64, one fresh Wine prefix with one
# wineserver, and orva-pc started paced with its bridge. Source it from the
# repository root after setting `root` (the repository) and `orva_pc` (the
# orva-pc binary), and call win32_cleanup on exit (an EXIT trap): it stops
# what these functions started and removes the prefix.

# win32_build: the Win32 programs, their tests and CAPI2032.DLL in build/win32.
win32_build() {
  cmake -S "$root/tests/win32" -B "$root/build/win32" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/tests/win32/mingw-w64.cmake" >/dev/null
  cmake --build "$root/build/win32"
}

orva_pid=""
log_pid=""
server_pid=""
xvfb_pid=""
win32_work=""

win32_cleanup() {
  if [ -n "$orva_pid" ]; then kill "$orva_pid" 2>/dev/null || true; wait "$orva_pid" 2>/dev/null || true; fi
  if [ -n "$server_pid" ]; then
    timeout 10 wineserver -k 2>/dev/null || true
    # The server has been seen to outlive -k, which would leave the run
    # waiting for it: it gets ten seconds, then it is killed.
    local i
    for i in $(seq 100); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  # The server directory Wine named after the prefix's device and inode.
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    rm -rf "/tmp/.wine-$(id -u)/server-$(stat -c %D "$WINEPREFIX")-$(printf %x "$(stat -c %i "$WINEPREFIX")")"
  fi
  if [ -n "$win32_work" ]; then rm -rf "$win32_work"; fi
}

# win32_prefix: a temporary directory (win32_work) holding a fresh 64-bit
# prefix, its wineserver (kept running, so that each program starts in a
# fraction of a second) and the settings of tests/win32/prefix.reg (the
# native CAPI2032, the font replacements) and the fonts the dialogs draw
# in. With win32_display=1 an Xvfb display comes first (before Wine's first
# call) and Wine's virtual desktop on it (tests/win32/desktop.reg); without
# it no program may open a window.
win32_prefix() {
  win32_work=$(mktemp -d "${TMPDIR:-/tmp}/orva-wine.XXXXXX")
  export WINEPREFIX=$win32_work/prefix WINEARCH=win64 WINEDEBUG=-all TZ=UTC
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  unset DISPLAY
  if [ "${win32_display:-0}" = 1 ]; then
    # Xvfb writes its display number to the FIFO once it takes clients.
    local number=""
    mkfifo "$win32_work/display"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$win32_work/display" \
      >"$win32_work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    read -r -t 30 number <"$win32_work/display" || true
    if [ -z "$number" ]; then
      echo "Xvfb did not start:" >&2
      cat "$win32_work/xvfb.log" >&2
      return 1
    fi
    export DISPLAY=:$number
  fi
  mkdir -p "$WINEPREFIX"
  wineserver -f -p &
  server_pid=$!
  # Wine's background processes keep the first call's output: a file, not a pipe.
  wine wineboot -i >"$win32_work/wineboot.log" 2>&1
  wine reg import "$root/tests/win32/prefix.reg" >>"$win32_work/wineboot.log" 2>&1
  if [ "${win32_display:-0}" = 1 ]; then
    wine reg import "$root/tests/win32/desktop.reg" >>"$win32_work/wineboot.log" 2>&1
  fi
  # Captions, dialogs and the title buttons draw with these.
  cp /usr/share/wine/fonts/tahoma.ttf /usr/share/wine/fonts/tahomabd.ttf \
    /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
  if [ "${win32_display:-0}" = 1 ]; then
    # Wine closes its virtual desktop (its explorer ends) a second after the
    # last program on it ended, and the next program starts it anew: a
    # window that comes up while that new desktop starts may be destroyed
    # with the old one or lose the focus to the new one. A program that
    # waits for the whole session (wineserver -k ends it) keeps one desktop.
    wine "$root/build/win32/monitor_probe.exe" idle 4294967295 >/dev/null 2>&1 &
  fi
}

# win32_flavour MACHINE-FILE: every program started after it reports the
# version of Windows the machine file names (4.10 for Windows 98, 5.0 for
# Windows 2000), through Wine's version setting.
win32_flavour() {
  local version=win2k
  if grep -q '"windows": *"98"' "$1"; then version=win98; fi
  wine reg add 'HKCU\Software\Wine' /v Version /d "$version" /f >>"$win32_work/wineboot.log" 2>&1
}

# win32_screenshot FILE: the whole Xvfb screen as a PNG.
win32_screenshot() {
  import -window root "$1"
}

# win32_tool_step RESULT STEP: waits (90 s at most) until a tool's
# self-test wrote "ok STEP" to its result file (written by a Win32 program:
# CR LF line ends); fails at once on a failed step.
win32_tool_step() {
  local i
  # The file is there only once the tool has written its first step.
  for i in $(seq 900); do
    if [ -f "$1" ]; then
      tr -d '\r' <"$1" | grep -qxF "ok $2" && return 0
      grep -q "^FAILED" "$1" && break
    fi
    sleep 0.1
  done
  echo "the tool's self-test did not pass \"$2\":" >&2
  if [ -f "$1" ]; then tr -d '\r' <"$1" >&2; fi
  return 1
}

# win32_tool_shots FILE DIR: the screenshots a tool that the status
# monitor opened asks for (tools/selftest_io.h): the monitor's environment
# names FILE in ORVA_TOOL_SHOTS (as Wine sees it); each "shot NAME" the
# tool writes there becomes DIR/NAME.png and the line joins FILE.taken,
# and removing FILE lets the tool go on. It runs in the background beside
# the tool until it is killed.
win32_tool_shots() {
  local line
  while :; do
    if [ -f "$1" ] && IFS= read -r line <"$1"; then
      line=${line%$'\r'}
      win32_screenshot "$2/${line#shot }.png"
      echo "$line" >>"$1.taken"
      rm -f "$1"
    fi
    sleep 0.1
  done
}

# machine_start DIR MACHINE-FILE [ORVA-PC OPTIONS...]: the machine, paced,
# with its bridge, and the programs started after it see its version of
# Windows; its run directory DIR/run (registry, event log, taps, the
# bridge file and any administrator's secret); sets orva_pid and port. It
# reads its standard input from the file machine_input names (/dev/null by
# default: a FIFO for --tapi-commands). Its
# output goes to DIR/orva-pc.log, and each line also to the standard output
# when machine_echo is 1.
machine_start() {
  local dir=$1 machine=$2 line
  shift 2
  mkdir -p "$dir"
  win32_flavour "$machine"
  rm -f "$dir/orva-pc.out" "$dir/orva-pc.log"
  mkfifo "$dir/orva-pc.out"
  "$orva_pc" --machine "$machine" --run-dir "$dir/run" --fresh --paced "$@" \
    <"${machine_input:-/dev/null}" >"$dir/orva-pc.out" 2>&1 &
  orva_pid=$!
  exec 3<"$dir/orva-pc.out"
  port=""
  while IFS= read -r -t 60 -u 3 line; do
    echo "$line" >>"$dir/orva-pc.log"
    if [ "${machine_echo:-0}" = 1 ]; then echo "$line"; fi
    case $line in
      *"bridge: 127.0.0.1 port "*) port=${line#*port }; port=${port%%,*}; break ;;
    esac
  done
  if [ -z "$port" ]; then
    echo "orva-pc did not open its bridge:" >&2
    cat "$dir/orva-pc.log" >&2
    return 1
  fi
  cat <&3 >>"$dir/orva-pc.log" &
  log_pid=$!
  exec 3<&-
}

# machine_stop: SIGTERM to the machine, which stops, prints its summary and
# exits; returns its exit status once the summary is in DIR/orva-pc.log.
machine_stop() {
  local status=0
  kill -TERM "$orva_pid"
  wait "$orva_pid" || status=$?
  orva_pid=""
  wait "$log_pid" 2>/dev/null || true
  return "$status"
}
