#!/usr/bin/env bash
# make demo: builds the updater against a loopback server (refusing any server without a
# signed release manifest), publishes a small release with qv_publish and its signed manifest,
# serves it with nginx, renews the manifest as a scheduled job would, and updates a sample
# game folder, then checks it again.
#
# Arguments go to qv_upd (e.g. -auto, -debug). Without a terminal the run is unattended.
# Environment: DEMO_PORT (loopback port, default 47672), DEMO_BUILD (build folder, default
# build-demo). With -auto the demo checks its own result and exits 1 when it is wrong.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
port=${DEMO_PORT:-47672}
build=${DEMO_BUILD:-build-demo}
mkdir -p "$build"
build=$(cd "$build" && pwd)
demo=$build/demo

updater_args=("$@")
unattended=0
for arg in "$@"; do
  case "${arg,,}" in -auto* | -silent*) unattended=1 ;; esac
done
if [ $unattended = 0 ] && ! [ -t 0 ]; then
  echo "(no terminal to answer the prompts: running unattended with -auto)"
  updater_args+=(-auto)
  unattended=1
fi

say() { printf '\n=== %s\n' "$*"; }

say "Installing what is missing"
bash scripts/install-deps.sh

say "Building qv_upd and qv_publish in $build (server 127.0.0.1:$port)"
keydir=$build/demokey
key=$(bash scripts/make-test-key.sh "$keydir")
if ! { cmake -S . -B "$build" -DQV_UPDATE_HOST="127.0.0.1:$port" -DQV_PUBLISHER_KEY="$key" \
         -DQV_REQUIRE_MANIFEST=ON -DQV_BUILD_TESTS=OFF &&
       cmake --build "$build" -j2 --target qv_upd qv_publish; } >"$build/demo-build.log" 2>&1
then
  tail -n 40 "$build/demo-build.log"
  echo "demo: the build failed; the whole log is $build/demo-build.log" >&2
  exit 1
fi

# The game executable before and after the update; the installer carries the new one.
old_game=$'#!/bin/sh\necho "Quorvalin v1.3 (demo build 1)"\n'
new_game=$'#!/bin/sh\necho "Quorvalin v1.3 (demo build 2: the updated game)"\n'

say "Making the demo release in $demo/release"
rm -rf "$demo/release" "$demo/game"
mkdir -p "$demo/release/data" "$demo/server"
release=$demo/release
cp "$build/qv_upd" "$release/qv_upd.exe"
printf '%s' "$new_game" >"$release/quorvalin.exe"
for i in $(seq 1 2000); do echo "hud.widescreen.$i = 1"; done >"$release/data/pak4.pak"
for i in $(seq 1 40000); do echo "map e1m$((i % 9 + 1)) entity $i: fixed"; done \
  >"$release/data/pak6.pak"
head -c $((3 * 1024 * 1024)) /dev/urandom >"$release/data/pak5.pak"
{
  printf '#!/bin/sh\n'
  printf '# Demo installer: writes the new quorvalin.exe into the current folder.\n'
  printf 'echo "quorvalin_setup.exe: installing Quorvalin v1.3 (demo build 2) into $(pwd)'
  printf '${1:+, options: $*}"\n'
  printf "cat >quorvalin.exe.new <<'GAME'\n%sGAME\n" "$new_game"
  printf 'chmod +x quorvalin.exe.new && mv quorvalin.exe.new quorvalin.exe\n'
  printf 'echo "quorvalin_setup.exe: quorvalin.exe replaced"\n'
} >"$release/quorvalin_setup.exe"
# minisign's default trusted comment names the file, which the updater insists on.
minisign -S -s "$keydir/minisign.key" -m "$release/quorvalin_setup.exe" >/dev/null </dev/null

say "Publishing it with qv_publish into $demo/server/QV13, with its signed release manifest"
# The updater in the game folder is current, so -browser stands in for its installer. The demo
# key has no password (minisign -G -W); a real one is asked for on the terminal.
"$build/qv_publish" -release "$release" -out "$demo/server/QV13" -key "$keydir/minisign.pub" \
  -installer quorvalin.exe=quorvalin_setup.exe -browser -secret "$keydir/minisign.key"

say "Serving $demo/server with nginx on 127.0.0.1:$port"
server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
    printf "\n(nginx stopped)\n"
  fi
}
trap stop_server EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
ready=$build/demo-server.ready
rm -f "$ready"
# The tests' nginx runner, held by a small Python process: ending that process ends nginx.
python3 - "$source_dir/tests/e2e" "$port" "$demo/server" "$ready" <<'EOF' &
import signal, sys
sys.path.insert(0, sys.argv[1])
from nginx import NginxServer
def leave(*_):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)  # one stop at a time
    sys.exit(0)  # NginxServer stops nginx on the way out
signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C reaches us as the script's SIGTERM
signal.signal(signal.SIGTERM, leave)
# 1 MiB/s per connection: the 3 MiB package then takes a few seconds, long enough to watch
# the progress line being rewritten.
server = NginxServer(int(sys.argv[2]), sys.argv[3], rate=1024 * 1024).start()
open(sys.argv[4], "w").close()
while True:
    signal.pause()
EOF
server_pid=$!
for _ in $(seq 1 100); do
  [ -f "$ready" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    server_pid=
    echo "demo: nginx did not start on 127.0.0.1:$port (is the port taken? DEMO_PORT=...)" >&2
    exit 1
  fi
  sleep 0.1
done
[ -f "$ready" ] || { echo "demo: nginx did not start" >&2; exit 1; }

say "Renewing the manifest as a scheduled job would, while it is served"
# The served folder is the published one here; a real job uploads the two files afterwards.
renew="$build/qv_publish -renew -out $demo/server/QV13 -secret $keydir/minisign.key -expires 30"
echo "  crontab line: 17 4 * * 1 $renew"
$renew
minisign -Vm "$demo/server/QV13/release.manifest" -p "$keydir/minisign.pub" | sed 's/^/  minisign: /'

say "Making the sample game folder $demo/game"
game=$demo/game
mkdir -p "$game/data"
cp "$build/qv_upd" "$game/qv_upd.exe"                      # current
printf '%s' "$old_game" >"$game/quorvalin.exe"              # outdated
chmod +x "$game/quorvalin.exe"
cp "$release/data/pak4.pak" "$game/data/pak4.pak"           # current
echo "map e1m1: the old, broken version" >"$game/data/pak6.pak"  # outdated
echo "  qv_upd.exe, data/pak4.pak: current; quorvalin.exe, data/pak6.pak: outdated;"
echo "  data/pak5.pak: missing"
echo "  the game says: $(cd "$game" && ./quorvalin.exe)"

run_updater() {
  local log=$1
  set +e
  (cd "$game" && ./qv_upd.exe "${updater_args[@]}") | tee "$log"
  local status=${PIPESTATUS[0]}
  set -e
  return "$status"
}

say "Running qv_upd${updater_args[*]:+ ${updater_args[*]}} in the game folder"
if [ $unattended = 0 ]; then echo "(answer the prompts with y or n)"; fi
run_updater "$build/demo-run1.log" || { echo "demo: qv_upd failed" >&2; exit 1; }

say "Running it again: nothing should be left to do"
run_updater "$build/demo-run2.log" || { echo "demo: qv_upd failed" >&2; exit 1; }
current=$(grep -c "No updates available." "$build/demo-run2.log" || true)
echo "  the game now says: $(cd "$game" && ./quorvalin.exe)"

stop_server

say "Folders"
echo "  release:        $release"
echo "  served folder:  $demo/server/QV13   (http://127.0.0.1:$port/QV13/ while it ran)"
echo "  game folder:    $game"
echo "  publisher key:  $keydir/minisign.pub (secret half minisign.key, no password)"
echo "  updater output: $build/demo-run1.log, $build/demo-run2.log"

if [ "$current" = 5 ]; then
  echo "Second run: \"No updates available.\" for all 5 files."
else
  echo "Second run: \"No updates available.\" for $current of 5 files (the others were declined)."
fi
if [ $unattended = 1 ]; then
  failed=0
  for f in qv_upd.exe quorvalin.exe data/pak4.pak data/pak6.pak data/pak5.pak; do
    cmp -s "$release/$f" "$game/$f" || { echo "demo: $f differs from the release" >&2; failed=1; }
  done
  leftovers=$(cd "$game" && find . -type f ! -name qv_upd.exe ! -name quorvalin.exe \
    ! -path ./data/pak4.pak ! -path ./data/pak6.pak ! -path ./data/pak5.pak \
    ! -path ./.qv_upd_state ! -path ./qv_upd.log ! -path ./.qv_upd_digests)
  [ -z "$leftovers" ] || { echo "demo: files left behind: $leftovers" >&2; failed=1; }
  [ "$current" = 5 ] || failed=1
  # The updater verified the renewed manifest and recorded its release (each demo run
  # publishes into the same served folder, so the number grows from run to run).
  served=$(sed -n 's/^release //p' "$demo/server/QV13/release.manifest")
  grep -q "^release $served [0-9a-f]\{64\}\$" "$game/.qv_upd_state" ||
    { echo "demo: the updater recorded no release $served in .qv_upd_state" >&2; failed=1; }
  if [ $failed = 1 ]; then echo "Demo FAILED." >&2; exit 1; fi
  echo "Demo passed: the game folder matches the release byte for byte."
fi
