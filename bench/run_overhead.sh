#!/usr/bin/env bash
# Wall time of the same workloads bare, under `quorvance run` and under a
# seccomp-filtered tracer of the calls `run` stops at (strace, when
# installed), as ratios with their targets, and the least any ptrace tracer
# costs per fork+exec here; then the cost of `/v0/watch`
# with and without 5,000 idle TCP sockets on the host.
# Usage: bench/run_overhead.sh [path/to/quorvance]   (a release build, as root, is best)
set -euo pipefail
bin=$(realpath "${1:-build/release/quorvance}")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
chmod 755 "$work"
py=/usr/bin/python3
trap 'kill "$broker_pid" ${idle_pid:-} 2>/dev/null || true; wait 2>/dev/null; rm -rf "$work"' EXIT

# The real daemon (no-op enforcer) answers the supervisor's registrations.
port=$($py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
noise=$($py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'enforcer: noop\nnoise_listen: 127.0.0.1:%s\n' "$noise" >"$work/serve.yaml"
QUORVANCE_STATE_DIR="$work/state" QUORVANCE_SERVE_CONFIG="$work/serve.yaml" \
  "$bin" serve --addr "127.0.0.1:$port" --sleepable off </dev/null 2>"$work/serve.log" &
broker_pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/v0/health" >/dev/null && break; sleep 0.05; done

mkdir -p "$work/proj"
for i in $(seq 1 24); do
  printf 'int f%d(int x){int s=0;for(int i=0;i<x;i++)s+=i*%d;return s;}\n' "$i" "$i" > "$work/proj/f$i.c"
done
printf 'int main(void){return 0;}\n' > "$work/proj/main.c"
printf 'SRCS=$(wildcard *.c)\nOBJS=$(SRCS:.c=.o)\napp: $(OBJS)\n\tcc -o $@ $^\n%%.o: %%.c\n\tcc -O1 -c $< -o $@\nclean:\n\trm -f *.o app\n' > "$work/proj/Makefile"
chmod -R a+rwX "$work/proj"

time_of() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1 || true; e=$(date +%s.%N); echo "$e - $s" | bc -l; }
under() { "$bin" run --broker-addr "127.0.0.1:$port" --log /dev/null -- "$@"; }
nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"; }
have_strace=0
command -v strace >/dev/null && have_strace=1
traced() { strace -f --seccomp-bpf -e trace=open,openat,openat2,execve -o /dev/null -- "$@"; }
best() { # the fastest of three runs
  local b=""
  for _ in 1 2 3; do
    local t; t=$(time_of "$@")
    if [[ -z $b ]] || (($(echo "$t < $b" | bc -l))); then b=$t; fi
  done
  echo "$b"
}

forks_n=300
stat_walk=(sh -c 'find /usr/include -type f -exec stat {} + >/dev/null')
build=(sh -c "make -s -C $work/proj clean >/dev/null; make -s -j4 -C $work/proj")
forks=(sh -c "i=0; while [ \$i -lt $forks_n ]; do /bin/true; i=\$((i+1)); done")

declare -A target=([stat_walk]=1.3 [build]=1.3 [forks]=-)
printf '%-10s %8s %8s %7s %8s %7s %9s %7s\n' workload bare_s run_s ratio target strace nobody_s ratio
for name in stat_walk build forks; do
  declare -n cmd=$name
  time_of "${cmd[@]}" >/dev/null  # warm caches
  bare=$(best "${cmd[@]}")
  run=$(best under "${cmd[@]}")
  st="-"
  if ((have_strace)); then st=$(printf '%.2f' "$(echo "$(best traced "${cmd[@]}") / $bare" | bc -l)"); fi
  nb=$(best nobody "$bin" run --broker-addr "127.0.0.1:$port" --log /dev/null -- "${cmd[@]}")
  printf '%-10s %8.3f %8.3f %7.2f %8s %7s %9.3f %7.2f\n' "$name" "$bare" "$run" "$(echo "$run / $bare" | bc -l)" \
    "${target[$name]}" "$st" "$nb" "$(echo "$nb / $bare" | bc -l)"
  if [[ $name == forks ]]; then
    fork_bare=$bare fork_run=$run fork_nobody=$nb
    ((have_strace)) && fork_strace=$(best traced "${cmd[@]}")
  fi
done
# Per fork+exec: each wrapper's own start and end (for `run`, loading its
# libraries and registering its session) is timed on a loop of no forks and
# taken out, so the figures hold what each fork+exec adds, not a share of a
# fixed cost spread over the loop's length.
empty=(sh -c "i=0; while [ \$i -lt 0 ]; do /bin/true; i=\$((i+1)); done")
empty_bare=$(best "${empty[@]}")
empty_run=$(best under "${empty[@]}")
empty_nobody=$(best nobody "$bin" run --broker-addr "127.0.0.1:$port" --log /dev/null -- "${empty[@]}")
per_fork() { echo "(($1 - $2) - ($fork_bare - $empty_bare)) * 1000 / $forks_n" | bc -l; }
per_run=$(per_fork "$fork_run" "$empty_run")
printf 'run own start and end: %.1f ms (bare shell %.1f ms), left out of the figures below\n' \
  "$(echo "$empty_run * 1000" | bc -l)" "$(echo "$empty_bare * 1000" | bc -l)"
printf 'per fork+exec added under run:     %.3f ms  (target <= 1 ms)\n' "$per_run"
if ((have_strace)); then
  per_strace=$(per_fork "$fork_strace" "$(best traced "${empty[@]}")")
  printf 'per fork+exec added under strace:  %.3f ms\n' "$per_strace"
  printf 'run / strace per fork+exec:        %.2f  (target <= 2)\n' "$(echo "$per_run / $per_strace" | bc -l)"
fi
printf 'per fork+exec added, unprivileged: %.3f ms  (no target)\n' "$(per_fork "$fork_nobody" "$empty_nobody")"
# The floor under both: a tracer with run's options and stops at exec that
# does nothing but resume (no broker, no registration, no exec gate).
if command -v c++ >/dev/null; then
  c++ -O2 -std=c++20 -o "$work/ptrace_floor" "$here/ptrace_floor.cc"
  per_floor=$(per_fork "$(best "$work/ptrace_floor" "${forks[@]}")" "$(best "$work/ptrace_floor" "${empty[@]}")")
  printf 'per fork+exec added by a tracer that only resumes: %.3f ms  (no target: the floor of any ptrace supervisor here)\n' \
    "$per_floor"
  printf 'run beyond that floor per fork+exec: %.3f ms\n' "$(echo "$per_run - $per_floor" | bc -l)"
fi

# /v0/watch as the supervisor calls it: a fresh connection per request, for
# a process of the caller's own.
watch_stats() {
  $py - "$port" <<'PY'
import http.client, json, subprocess, sys, time
port = int(sys.argv[1])
child = subprocess.Popen(["sleep", "600"])
body = json.dumps({"pid": child.pid, "session_id": "", "session_label": ""})
def once():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("POST", "/v0/watch", body, {"Content-Type": "application/json"})
    r = c.getresponse(); r.read(); c.close()
    if r.status != 204: sys.exit("watch: HTTP %d" % r.status)
for _ in range(20): once()
ts = []
for _ in range(300):
    t = time.perf_counter(); once(); ts.append(time.perf_counter() - t)
child.kill()
ts.sort()
print("%.3f %.3f" % (ts[len(ts) // 2] * 1000, ts[int(len(ts) * 0.99)] * 1000))
PY
}
read -r p50_0 p99_0 < <(watch_stats)
# 5,000 idle sockets: 2,500 loopback connections held open by one process.
$py - "$work/idle.ready" <<'PY' &
import socket, sys, time
l = socket.socket(); l.bind(("127.0.0.1", 0)); l.listen(4096)
keep = []
for _ in range(2500):
    c = socket.create_connection(l.getsockname()); s, _ = l.accept(); keep += [c, s]
open(sys.argv[1], "w").close()
time.sleep(600)
PY
idle_pid=$!
for _ in $(seq 600); do [[ -e $work/idle.ready ]] && break; sleep 0.05; done
read -r p50_k p99_k < <(watch_stats)
printf '/v0/watch p50 %.3f ms p99 %.3f ms; with 5,000 idle sockets p50 %.3f ms p99 %.3f ms\n' \
  "$p50_0" "$p99_0" "$p50_k" "$p99_k"
printf 'watch p50 with / without idle sockets: %.2f  (target <= 2)\n' "$(echo "$p50_k / $p50_0" | bc -l)"
