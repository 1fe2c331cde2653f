#!/usr/bin/env bash
# Starts or stops a headless Wine in a prefix of its own, for running the Windows build here.
#
#   windows-wine.sh start PREFIX    a fresh prefix, its wineserver kept running, booted
#   windows-wine.sh stop PREFIX     ends that wineserver and every Wine program of the prefix
#
# The wineserver is started first, detached and with its output to /dev/null: started by the
# first Wine program instead, it inherits that program's pipes and holds a test runner's
# output open until it exits on its own.
set -euo pipefail
action=$1
export WINEPREFIX=$2
export WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
wine=/usr/lib/wine
case $action in
start)
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  "$wine/wineserver64" -f -p </dev/null >/dev/null 2>&1 &
  # Without a display nothing may ask; the Mono and Gecko installers are not wanted.
  WINEDLLOVERRIDES="mscoree,mshtml=" "$wine/wine64" wineboot --init </dev/null >/dev/null 2>&1
  # The desktop process (explorer.exe /desktop) is started by the first program that needs
  # it, keeps that program's error output open, and stays up to 20 s after its last user: a
  # program tested with ShellExecuteExA would hold the runner's pipe that long. A detached
  # program that stays up owns the desktop for the whole session instead.
  setsid "$wine/wine64" notepad.exe </dev/null >/dev/null 2>&1 &
  for _ in $(seq 100); do
    for pid in $(pgrep -x explorer.exe || true); do
      prefix_of=$(tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep '^WINEPREFIX=' || true)
      [ "$prefix_of" = "WINEPREFIX=$WINEPREFIX" ] && exit 0
    done
    sleep 0.2
  done
  echo "the Wine desktop did not start" >&2
  exit 1
  ;;
stop)
  "$wine/wineserver64" -k >/dev/null 2>&1 || true
  ;;
*)
  echo "usage: $0 start|stop PREFIX" >&2
  exit 2
  ;;
esac
