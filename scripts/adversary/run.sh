#!/bin/bash
# Attacks the built programs of a release tree as an outsider, a team member and another
# local user would, and prints one line per attack: what was tried, what came back, and
# whether the programs held. Builds nothing.
#
#   scripts/adversary/run.sh BUILD_TREE [ATTACK...]
#
# It needs root: it runs in network and mount namespaces of its own, whose loopback carries
# the node's tailnet address and a stand-in public upstream, with stand-in `tailscale`,
# `systemctl`, `loginctl` and `zenity` programs, and attacks as uid 65534 where another
# local user is the attacker. Exit status 1 when any attack was not held.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
if [[ $# -lt 1 ]]; then
  echo "usage: $0 BUILD_TREE [ATTACK...]" >&2
  exit 2
fi
tree="$(cd "$1" && pwd)"
shift
app="$tree/Tovrel.app/Contents/MacOS"
[[ -x "$app/tovrel" ]] || { echo "no $app/tovrel" >&2; exit 2; }

if [[ "${ADVERSARY_INNER:-}" != 1 ]]; then
  [[ $(id -u) == 0 ]] || { echo "run as root (namespaces, a second user)" >&2; exit 2; }
  exec env ADVERSARY_INNER=1 unshare --net --mount --propagation private "$0" "$tree" "$@"
fi

export TAILNET=100.64.0.7 UPSTREAM_ADDR=1.2.3.4 PORT=8444
ip link set lo up
ip addr add "$TAILNET/32" dev lo
ip addr add "$UPSTREAM_ADDR/32" dev lo
# Tailnet peers to attack from: every address of 100.65.0.0/16 is this machine's.
ip addr add 100.65.0.1/16 dev lo

work="$(mktemp -d /tmp/adversary.XXXXXX)"
chmod 755 "$work"
export WORK="$work" TOVREL="$app/tovrel"
cleanup() {
  [[ -n "${serve_pid:-}" ]] && kill "$serve_pid" 2>/dev/null || true
  [[ -n "${upstream_pid:-}" ]] && kill "$upstream_pid" 2>/dev/null || true
  [[ -s "$work/serve.pid" ]] && kill "$(cat "$work/serve.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  [[ -n "${ADVERSARY_KEEP:-}" ]] || rm -rf "$work"
}
trap cleanup EXIT

# Names the proxy resolves: a public upstream, and a name that points inside.
cp /etc/hosts "$work/hosts"
printf '%s api.up.example\n127.0.0.1 api.inside.example\n%s api.tailnet.example\n' "$UPSTREAM_ADDR" "$TAILNET" >> "$work/hosts"
mount --bind "$work/hosts" /etc/hosts

bin="$work/bin"
mkdir -p "$bin"
stand_in() { printf '#!/bin/sh\n%s\n' "$2" > "$bin/$1"; chmod 755 "$bin/$1"; }
stand_in tailscale "case \"\$*\" in
  'status --json') echo '{\"BackendState\":\"Running\",\"Self\":{\"DNSName\":\"node.example.ts.net.\",\"TailscaleIPs\":[\"$TAILNET\"]}}' ;;
  *) exit 3 ;;
esac"
stand_in systemctl 'echo unknown; exit 1'
stand_in loginctl 'echo yes'
# The owner's host asks in a dialog; the stand-in releases every run.
stand_in zenity 'exit 0'
export PATH="$bin:$PATH"
unset TOVREL_RELAY_URL TOVREL_RELAY_PIN TOVREL_TEAM TOVREL_TEAM_TOKEN TOVREL_TOKEN HTTPS_PROXY NO_PROXY XDG_CONFIG_HOME XDG_DATA_HOME
export TOVREL_TEAM_KEY_STORE=file

# A certificate authority of our own for the stand-in upstream, given to the node's proxy.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=adversary-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=api.up.example \
  -keyout "$work/up.key" -out "$work/up.csr" 2>/dev/null
printf 'subjectAltName=DNS:api.up.example,DNS:api.inside.example,DNS:api.tailnet.example\n' > "$work/up.ext"
openssl x509 -req -in "$work/up.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/up.ext" -out "$work/up.pem" 2>/dev/null
python3 "$here/upstream.py" "$work" &
upstream_pid=$!

export HOME="$work/operator" NODE="$work/operator/node"
mkdir -p "$HOME"
chmod 755 "$work/operator"
"$TOVREL" up --no-service --no-push --no-pair --port "$PORT" --upstream-roots "$work/ca.pem" --data-dir "$NODE" \
  > "$work/up.out" 2>&1 || { cat "$work/up.out" >&2; exit 1; }
start_serve() {
  "$TOVREL" serve --data-dir "$NODE" >> "$work/serve.log" 2>&1 &
  serve_pid=$!
  for _ in $(seq 600); do [[ -s "$NODE/state.json" ]] && return 0; sleep 0.1; done
  echo "the node did not start" >&2; cat "$work/serve.log" >&2; exit 1
}
rm -f "$NODE/state.json"
start_serve
export SERVE_PID="$serve_pid"
python3 "$here/setup_teams.py" > "$work/setup.log" 2>&1 || { cat "$work/setup.log" >&2; exit 1; }

# The README's road for a stock client first: the node's own certificate, then curl.
openssl x509 -inform DER -in "$NODE/front/cert.der" -out "$work/node.pem"
echo "ROAD | curl --cacert node.pem https://$TAILNET:$PORT/healthz | $(curl -sS --cacert "$work/node.pem" \
  "https://$TAILNET:$PORT/healthz" 2>&1 | tr -d '\n')"

attacks=("$@")
if [[ ${#attacks[@]} == 0 ]]; then
  attacks=(smuggling sizes json_depth teams roles invites ssrf run_session audit_secrets echoes files \
           front_slots loopback_user address_flood companion kill_writes)
fi
status=0
for attack in "${attacks[@]}"; do
  python3 "$here/$attack.py" || status=1
done
exit $status
