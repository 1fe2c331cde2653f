#!/usr/bin/env bash
# Follows the README's maintainer road on a clean clone of this repository's committed state:
# every sh block of that section runs as written, in order, in one shell, once the first
# block's values are replaced by local ones (a loopback server, a local upload folder, keys and
# new game files made here). Two blocks act on the machine itself and are done here instead:
# the nginx set-up (a private nginx runs the README's own server block) and, without
# --windows, the Windows build (the native updater then stands in as the release's
# qv_upd.exe). Exits 0 when the road reached a game folder that matches the release.
#
#   maintainer-road.sh PORT [--windows [DEPS]] [--keep]
#
#   PORT       loopback port of the server (the updater is built for 127.0.0.1:PORT)
#   --windows  run the Windows build too; DEPS, an earlier build's library folder
#              (WINDOWS_BUILD/deps), is copied first so that they are not built again
#   --keep     keep the work folder
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
port=${1:?usage: maintainer-road.sh PORT [--windows [DEPS]] [--keep]}
shift
windows=0 deps= keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --windows) windows=1
               if [ $# -gt 1 ] && [ "${2#--}" = "$2" ]; then deps=$2; shift; fi ;;
    --keep) keep=1 ;;
    *) echo "maintainer-road.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-road.XXXXXX")
server_pid=
finish() {
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ $keep = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap finish EXIT
say() { printf '\n=== %s\n' "$*"; }

say "A clean clone of $root in $work/clone"
git clone -q "$root" "$work/clone"
if [ -n "$deps" ]; then
  mkdir -p "$work/clone/build-win"
  cp -a "$deps" "$work/clone/build-win/deps"
fi

# The maintainer's new files: a game executable, three packages and an installer that, as an
# installer must, leaves the released quorvalin.exe byte for byte in the current folder.
new=$work/new
mkdir -p "$new/data"
printf '#!/bin/sh\necho "Quorvalin v1.3 build 101"\n' >"$new/quorvalin.exe"
for i in $(seq 1 3000); do echo "hud $i"; done >"$new/data/pak4.pak"
for i in $(seq 1 30000); do echo "map e1m$((i % 9 + 1)) entity $i"; done >"$new/data/pak6.pak"
head -c 400000 /dev/urandom >"$new/data/pak5.pak"
{
  printf '#!/bin/sh\n'
  printf "base64 -d >quorvalin.exe.new <<'DATA'\n%s\nDATA\n" "$(base64 "$new/quorvalin.exe")"
  printf 'chmod +x quorvalin.exe.new && mv quorvalin.exe.new quorvalin.exe\n'
} >"$new/quorvalin_setup.exe"
mkdir -p "$work/www"

# The road's blocks, from the README of the clone, as a script with the substitutions above.
# Each replaced block must still say what this script expects of it, or the road has changed
# under it and the run fails.
python3 - "$work/clone/README.md" "$work" "$port" "$windows" >"$work/road.sh" <<'EOF'
import re, sys
readme, work, port, windows = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1"
text = open(readme).read()
section = text.split("\n## The maintainer's road\n", 1)[1]
section = re.split(r"\n##+ ", section, 1)[0]
blocks = re.findall(r"```(\w+)\n(.*?)```", section, re.S)

def expect(condition, what):
    if not condition:
        sys.exit("maintainer-road: the README's road changed: %s" % what)

out = ["set -euo pipefail", "cd %s/clone" % work, "exec </dev/null 3<%s/passwords" % work]
nginx_block = None
renewal_seen = False
for number, (language, body) in enumerate(blocks):
    if language == "nginx":
        expect("listen 80;" in body and "root /srv/quorvalin;" in body,
               "the nginx block listens on 80 with root /srv/quorvalin")
        nginx_block = (body.replace("listen 80;", "listen 127.0.0.1:%s;" % port)
                       .replace("root /srv/quorvalin;", "root %s/www;" % work))
        with open("%s/server-block.conf" % work, "w") as handle:
            handle.write(nginx_block)
        continue
    expect(language == "sh", "a block in %s" % language)
    if number == 0:
        for name in ("QV_HOST", "QV_UPLOAD", "QV_KEYS", "QV_NEW"):
            expect(re.search(r"^%s=" % name, body, re.M), "the first block sets %s" % name)
        body = ("QV_HOST=127.0.0.1:%s\nQV_UPLOAD=%s/www/QV13/\nQV_KEYS=%s/keys\nQV_NEW=%s/new\n"
                % (port, work, work, work))
    elif "make windows" in body and not windows:
        body = ("# (the Windows build is not run: the native updater stands in for it)\n"
                "mkdir -p build-win && cp build/qv_upd build-win/qv_upd.exe\n")
    elif "nginx -t" in body:
        expect(nginx_block is not None, "the nginx set-up follows its server block")
        body = "# (a private nginx runs the server block instead)\nstart_nginx\n"
    # minisign, qv_publish and read ask for the password on the terminal; here they read it
    # from descriptor 3, one line each.
    body = re.sub(r"^(minisign -[GS] .*)$", r"\1 <&3", body, flags=re.M)
    body = body.replace('-secret "$QV_KEYS/minisign.key"',
                        '-secret "$QV_KEYS/minisign.key" -password-fd 3')
    body = re.sub(r"^(read -rsp \"[^\"]*\" \w+)", r"\1 <&3", body, flags=re.M)
    if "build/qv_publish -release" in body and "-check" not in body:
        expect('-secret "$QV_KEYS/minisign.key"' in body, "publishing signs the manifest")
    if "qv_publish -renew" in body:
        expect("read -rsp" in body and "3<$QV_KEYS/password" in body,
               "the renewal reads its password from a file")
        renewal_seen = True
    out.append("echo '--- step %d'" % number)
    out.append(body.rstrip("\n"))
expect(renewal_seen, "a block renews the manifest as a scheduled job")
print("\n".join(out))
EOF
printf 'road password\n%.0s' 1 2 3 4 5 6 7 8 9 10 >"$work/passwords"

start_nginx() {
  rm -f "$work/nginx.ready"
  python3 - "$root/tests/e2e" "$port" "$work" <<'EOF' &
import signal, sys
sys.path.insert(0, sys.argv[1])
from nginx import NginxServer
work = sys.argv[3]
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))  # NginxServer stops nginx on the way out
with open(work + "/server-block.conf") as handle:
    block = handle.read()
NginxServer(int(sys.argv[2]), work + "/www", server_block=block).start()
open(work + "/nginx.ready", "w").close()
while True:
    signal.pause()
EOF
  server_pid=$!
  for _ in $(seq 1 100); do
    [ -f "$work/nginx.ready" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "maintainer-road: nginx did not start on 127.0.0.1:$port" >&2
  return 1
}

say "The README's road, step by step"
source "$work/road.sh" 2>&1

say "Where the road ended"
cd "$work/clone"
failed=0
for f in qv_upd.exe quorvalin.exe data/pak4.pak data/pak6.pak data/pak5.pak; do
  cmp -s "release/$f" "stale/$f" || { echo "stale/$f is not the release's" >&2; failed=1; }
done
current=$(cd stale && ../build/qv_upd -auto | grep -c "No updates available." || true)
[ "$current" = 5 ] || { echo "a further run finds $current of 5 files current" >&2; failed=1; }
# The served manifest is the publisher's, as minisign itself sees it, and was renewed once.
minisign -Vm "$work/www/QV13/release.manifest" -p "$work/keys/minisign.pub" >/dev/null ||
  { echo "the served release manifest does not verify" >&2; failed=1; }
grep -qx "release 2" "$work/www/QV13/release.manifest" ||
  { echo "the served release manifest is not the renewed release 2" >&2; failed=1; }
grep -q '^release 2 [0-9a-f]\{64\}$' stale/.qv_upd_state ||
  { echo "the updater recorded no release 2 in stale/.qv_upd_state" >&2; failed=1; }
if [ $failed = 1 ]; then echo "The maintainer's road FAILED." >&2; exit 1; fi
echo "The maintainer's road passed: the stale game folder is the release, byte for byte."
