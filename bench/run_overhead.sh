#!/usr/bin/env bash
# Wall time of the same workloads bare, under `quorvance run` and under a
# seccomp-filtered tracer of the calls `run` stops at (strace, when
# installed), as ratios with their targets, and what each adds per
# fork+exec beside a tracer that only resumes (the floor of any ptrace
# supervisor here); then the cost of `/v0/watch` with and without 5,000
# idle TCP sockets on the host.
# Every side is timed in the same rounds, one right after the other (the
# order reversed every other round), so a change in the machine's load falls
# on both terms of a round's ratio alike; each figure is the median of the
# rounds with their spread. A per-fork cost is a difference of two
# differences: where any round gives one at or below zero the noise equals
# the signal, and no cost, ratio or target is claimed from it.
# Usage: bench/run_overhead.sh [path/to/quorvance]   (a release build, as root, is best)
# QV_BENCH_ROUNDS sets the rounds (default 5).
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
have_floor=0
if command -v c++ >/dev/null && c++ -O2 -std=c++20 -o "$work/ptrace_floor" "$here/ptrace_floor.cc"; then have_floor=1; fi

# "median min max" of the numbers given.
stats() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {m = NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%.6f %.6f %.6f\n", m, a[1], a[NR]}'; }
# Each round's a/b, or nothing when any term is at or below zero.
ratios() { # "a1 a2 ..." "b1 b2 ..."
  awk -v a="$1" -v b="$2" 'BEGIN {n = split(a, x, " "); split(b, y, " "); for (i = 1; i <= n; i++) if (x[i] <= 0 || y[i] <= 0) exit; for (i = 1; i <= n; i++) printf "%.6f ", x[i] / y[i]}'
}
# "median (min-max)" of a list, scaled.
spread() { read -r m lo hi < <(stats $1); printf "%.${3:-3}f (%.${3:-3}f-%.${3:-3}f)" "$(echo "$m * ${2:-1}" | bc -l)" "$(echo "$lo * ${2:-1}" | bc -l)" "$(echo "$hi * ${2:-1}" | bc -l)"; }
# The ratio's median and spread, or why there is none.
ratio_text() { local r; r=$(ratios "$1" "$2"); if [[ -z $r ]]; then echo "no ratio (a term at or below zero)"; else spread "$r" 1 2; fi; }

rounds=${QV_BENCH_ROUNDS:-5}
forks_n=1000
stat_walk=(sh -c 'find /usr/include -type f -exec stat {} + >/dev/null')
build=(sh -c "make -s -C $work/proj clean >/dev/null; make -s -j4 -C $work/proj")
forks=(sh -c "i=0; while [ \$i -lt $forks_n ]; do /bin/true; i=\$((i+1)); done")
# The same shell loop without forks: each wrapper's own start and end (for
# `run`, loading its libraries and registering its session), taken out of
# the per-fork figures so they hold what each fork+exec adds.
empty=(sh -c "i=0; while [ \$i -lt 0 ]; do /bin/true; i=\$((i+1)); done")

sides=(bare run nobody)
((have_strace)) && sides+=(strace)
((have_floor)) && sides+=(floor)
side() { # side workload...
  local s=$1; shift
  case $s in
    bare) time_of "$@" ;;
    run) time_of under "$@" ;;
    nobody) time_of nobody "$bin" run --broker-addr "127.0.0.1:$port" --log /dev/null -- "$@" ;;
    strace) time_of traced "$@" ;;
    floor) time_of "$work/ptrace_floor" "$@" ;;
  esac
}
declare -A T  # T[workload,side]: the rounds' wall times, in order
for name in stat_walk build forks empty; do declare -n cmd=$name; time_of "${cmd[@]}" >/dev/null; done  # warm caches
for ((r = 0; r < rounds; r++)); do
  order=("${sides[@]}")
  if ((r % 2)); then order=(); for ((i = ${#sides[@]} - 1; i >= 0; i--)); do order+=("${sides[i]}"); done; fi
  for name in stat_walk build forks empty; do
    declare -n cmd=$name
    for s in "${order[@]}"; do
      [[ $s == floor && $name != forks && $name != empty ]] && continue
      T[$name,$s]+="$(side "$s" "${cmd[@]}") "
    done
  done
done

declare -A target=([stat_walk]="<= 1.3" [build]="<= 1.3" [forks]="-")
echo "$rounds paired rounds; each figure: median (min-max) of the rounds; ratios against bare in the same round"
printf '%-10s %-22s %-20s %-8s %-20s %-20s\n' workload bare_s run/bare target strace/bare nobody/bare
for name in stat_walk build forks; do
  st="-"
  ((have_strace)) && st=$(ratio_text "${T[$name,strace]}" "${T[$name,bare]}")
  printf '%-10s %-22s %-20s %-8s %-20s %-20s\n' "$name" "$(spread "${T[$name,bare]}")" \
    "$(ratio_text "${T[$name,run]}" "${T[$name,bare]}")" "${target[$name]}" "$st" \
    "$(ratio_text "${T[$name,nobody]}" "${T[$name,bare]}")"
done

# Per fork+exec, per round: (side's forks - side's empty loop) - (bare's
# forks - bare's empty loop), over the forks.
per_fork() { # side
  awk -v sf="${T[forks,$1]}" -v se="${T[empty,$1]}" -v bf="${T[forks,bare]}" -v be="${T[empty,bare]}" -v n="$forks_n" \
    'BEGIN {k = split(sf, a, " "); split(se, b, " "); split(bf, c, " "); split(be, d, " "); for (i = 1; i <= k; i++) printf "%.6f ", ((a[i] - b[i]) - (c[i] - d[i])) * 1000 / n}'
}
# How many rounds gave a cost at or below zero.
nonpositive() { awk -v a="$1" 'BEGIN {n = split(a, x, " "); k = 0; for (i = 1; i <= n; i++) if (x[i] <= 0) k++; print k}'; }
# "median (min-max) ms" and the target, or why the figure is noise.
cost_text() { # costs target
  local k; k=$(nonpositive "$1")
  if ((k > 0)); then
    echo "$(spread "$1") ms: at or below zero in $k of $rounds rounds, lost in noise${2:+ (target $2 not measured)}"
  else
    echo "$(spread "$1") ms${2:+  (target $2)}"
  fi
}
printf 'run own start and end: %s ms (bare shell %s ms), left out of the figures below\n' \
  "$(spread "${T[empty,run]}" 1000 1)" "$(spread "${T[empty,bare]}" 1000 1)"
pf_run=$(per_fork run)
printf 'per fork+exec added under run:     %s\n' "$(cost_text "$pf_run" "<= 1 ms")"
if ((have_strace)); then
  pf_strace=$(per_fork strace)
  printf 'per fork+exec added under strace:  %s\n' "$(cost_text "$pf_strace" "")"
  printf 'run / strace per fork+exec:        %s  (target <= 2)\n' "$(ratio_text "$pf_run" "$pf_strace")"
fi
pf_nobody=$(per_fork nobody)
printf 'per fork+exec added, unprivileged: %s  (no target)\n' "$(cost_text "$pf_nobody" "")"
if ((have_floor)); then
  # The floor under both: a tracer with run's options and stops at exec that
  # does nothing but resume (no broker, no registration, no exec gate).
  pf_floor=$(per_fork floor)
  printf 'per fork+exec added by a tracer that only resumes: %s  (no target: the floor of any ptrace supervisor here)\n' \
    "$(cost_text "$pf_floor" "")"
  if (($(nonpositive "$pf_run") + $(nonpositive "$pf_floor") > 0)); then
    echo "run beyond that floor per fork+exec: not measured (a term lost in noise)"
  else
    beyond=$(awk -v a="$pf_run" -v b="$pf_floor" 'BEGIN {n = split(a, x, " "); split(b, y, " "); for (i = 1; i <= n; i++) printf "%.6f ", x[i] - y[i]}')
    printf 'run beyond that floor per fork+exec: %s ms (same rounds)\n' "$(spread "$beyond")"
  fi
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
if (($(echo "$p50_k > 0 && $p50_0 > 0" | bc -l))); then
  printf 'watch p50 with / without idle sockets: %.2f  (target <= 2)\n' "$(echo "$p50_k / $p50_0" | bc -l)"
else
  echo "watch p50 with / without idle sockets: no ratio (a term at or below zero)"
fi
