#!/usr/bin/env bash
# The decision road in a guest with the BPF LSM: a write the kernel refuses,
# the broker decides by rule (auto-allow), pre-authorises, and `run`
# re-issues; and a write refused for want of an approver. Printed against
# one loopback HTTP round trip to the broker (GET /v0/health) measured in the
# same guest, as ratios with their targets. Two round trips are measured: on
# a connection kept open, as `run`'s verdict waits make it (one client handle
# reused for every wait), which is the target's baseline, and on a fresh
# connection per request, printed beside it (the baseline of earlier figures).
# Usage: scripts/vmtest bench/decision_road.sh [path/to/quorvance]   (a release build is best)
set -euo pipefail
bin=$(realpath "${1:-build/release/quorvance}")
n=${QV_GUEST_ROAD_WRITES:-200}
work=$(mktemp -d /dev/shm/qv-road.XXXXXX)
trap 'kill "$daemon" 2>/dev/null || true; wait 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/state" "$work/allowed" "$work/denied"
cat >"$work/state/config.yaml" <<YAML
policy:
  - name: trust-folder
    kind: file.write
    target_glob: $work/allowed/**
    action: auto-allow
    tier: low
  - name: needs-approver
    kind: file.write
    target_glob: $work/denied/**
    action: require-auth
    tier: medium
YAML
printf 'enforcer: linux\n' >"$work/serve.yaml"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
QUORVANCE_STATE_DIR="$work/state" QUORVANCE_SERVE_CONFIG="$work/serve.yaml" \
  "$bin" serve --addr "127.0.0.1:$port" --sleepable off </dev/null >"$work/serve.log" 2>&1 &
daemon=$!
# An emulated guest on a busy host can take minutes to load and verify the
# kernel programs: wait while the daemon lives, and say why if it stops.
for ((i = 0; ; i++)); do
  curl -sf "http://127.0.0.1:$port/v0/health" >/dev/null && break
  if ! kill -0 "$daemon" 2>/dev/null || ((i >= 3000)); then
    echo "decision_road: the daemon did not come up; its log ends:" >&2
    tail -n 20 "$work/serve.log" >&2
    exit 1
  fi
  sleep 0.1
done

# One round trip on a kept connection (as the supervisor's verdict waits
# make it) and one on a fresh connection, printed as "kept fresh".
rtt_of() {
  python3 - "$port" <<'PY'
import http.client, sys, time
port = int(sys.argv[1])
kept = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
def fresh():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", "/v0/health"); c.getresponse().read(); c.close()
def reuse():
    kept.request("GET", "/v0/health"); kept.getresponse().read()
def per(f, k=100):
    for _ in range(10): f()
    t = time.perf_counter()
    for _ in range(k): f()
    return (time.perf_counter() - t) / k
print(per(reuse), per(fresh))
PY
}

time_of() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; e=$(date +%s.%N); echo "$e - $s" | bc -l; }
loop() { echo "i=0; while [ \$i -lt $n ]; do echo x > $1/f\$i; i=\$((i+1)); done"; }
under() { "$bin" run --broker-addr "127.0.0.1:$port" --log "$work/run.log" -- "$@"; }

# Rounds measure every side back to back, their order alternating, and the
# ratios are taken per round: the guest's speed under emulation drifts with
# the host's load, which a single measurement of each side mixes into the
# ratios. Each round also times `run` around a loop of no writes: its own
# start and end (loading the program, registering, unwatching) is a fixed
# cost per run, not per write, and is printed apart rather than spread over
# however many writes a round makes.
rounds=${QV_GUEST_ROAD_ROUNDS:-5}
time_of sh -c "$(loop "$work/allowed")" >/dev/null  # warm caches
r1=() r1f=() r2=() rtts=() frtts=() bares=() alloweds=() denieds=() fixeds=()
for ((r = 0; r < rounds; r++)); do
  rm -f "$work"/allowed/*
  read -r rtt frtt <<<"$(rtt_of)"
  bare=$(time_of sh -c "$(loop "$work/allowed")")
  bare0=$(time_of sh -c "$(n=0 loop "$work/allowed")")
  fixed=$(time_of under sh -c "$(n=0 loop "$work/allowed")")
  fixed=$(echo "$fixed - $bare0" | bc -l)
  rm -f "$work"/allowed/*
  if ((r % 2 == 0)); then
    allowed=$(time_of under sh -c "$(loop "$work/allowed")")
    denied=$(time_of under sh -c "$(loop "$work/denied")")
  else
    denied=$(time_of under sh -c "$(loop "$work/denied")")
    allowed=$(time_of under sh -c "$(loop "$work/allowed")")
  fi
  per_allowed=$(echo "($allowed - $bare - $fixed) / $n" | bc -l)
  per_denied=$(echo "($denied - $bare - $fixed) / $n" | bc -l)
  rtts+=("$rtt") frtts+=("$frtt") bares+=("$bare") alloweds+=("$per_allowed") denieds+=("$per_denied") fixeds+=("$fixed")
  r1+=("$(echo "$per_allowed / $rtt" | bc -l)")
  r1f+=("$(echo "$per_allowed / $frtt" | bc -l)")
  r2+=("$(echo "$per_denied / $per_allowed" | bc -l)")
done
ok=$(ls "$work/allowed" | wc -l)
refused=$(grep -c 'verdict=denied' "$work/run.log" || true)

# median, then min-max, of the arguments
spread() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {m = NR % 2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2; printf "%.9g %.9g %.9g", m, v[1], v[NR]}'; }
read -r rtt_m _ _ <<<"$(spread "${rtts[@]}")"
read -r frtt_m _ _ <<<"$(spread "${frtts[@]}")"
read -r bare_m _ _ <<<"$(spread "${bares[@]}")"
read -r fx_m fx_lo fx_hi <<<"$(spread "${fixeds[@]}")"
read -r pa_m _ _ <<<"$(spread "${alloweds[@]}")"
read -r pd_m _ _ <<<"$(spread "${denieds[@]}")"
read -r r1_m r1_lo r1_hi <<<"$(spread "${r1[@]}")"
read -r r1f_m r1f_lo r1f_hi <<<"$(spread "${r1f[@]}")"
read -r r2_m r2_lo r2_hi <<<"$(spread "${r2[@]}")"
printf 'decision road, %d rounds of %d writes each (guest, Linux enforcer); medians of the rounds\n' "$rounds" "$n"
printf '  health round trip, kept connection   %8.3f ms  (what run'"'"'s verdict waits use)\n' "$(echo "$rtt_m * 1000" | bc -l)"
printf '  health round trip, fresh connection  %8.3f ms\n' "$(echo "$frtt_m * 1000" | bc -l)"
printf '  bare loop                    %8.3f s\n' "$bare_m"
printf '  run start and end, no write %8.3f s  (rounds %.3f-%.3f; %.3f ms per write if spread over %d)\n' \
  "$fx_m" "$fx_lo" "$fx_hi" "$(echo "$fx_m * 1000 / $n" | bc -l)" "$n"
printf '  auto-allowed under run       added %.3f ms per write  (%d of %d written in the last round)\n' \
  "$(echo "$pa_m * 1000" | bc -l)" "$ok" "$n"
printf '  refused, no approver         added %.3f ms per write  (%d refusals seen in the last round)\n' \
  "$(echo "$pd_m * 1000" | bc -l)" "$refused"
printf '  ratio added-per-allowed-write / kept round trip    %6.2f  (rounds %.2f-%.2f)  (target <= 3)\n' "$r1_m" "$r1_lo" "$r1_hi"
printf '  ratio added-per-allowed-write / fresh round trip   %6.2f  (rounds %.2f-%.2f)  (no target; earlier baseline)\n' "$r1f_m" "$r1f_lo" "$r1f_hi"
printf '  ratio refused / auto-allowed write           %6.2f  (rounds %.2f-%.2f)  (target <= 1)\n' "$r2_m" "$r2_lo" "$r2_hi"
