#!/usr/bin/env bash
# A one-node Slurm cluster on this machine, for the tests and for trying a
# sweep's job array by hand. Needs root and Debian's slurm-wlm and munge
# (scripts/install-deps.sh installs them).
#   bash scripts/slurm-local.sh start DIR   starts munged, slurmctld and slurmd with everything
#                                           (key, slurm.conf, spool, logs) in the new folder DIR;
#                                           prints the line that points Slurm's commands at it:
#                                           export SLURM_CONF=DIR/slurm.conf
#   bash scripts/slurm-local.sh stop DIR    stops those daemons and removes DIR
#   bash scripts/slurm-local.sh run CMD...  starts a cluster in a temporary folder, runs CMD with
#                                           SLURM_CONF set, then stops it and removes the folder
# The daemons listen on free loopback ports (127.0.0.1 only) and track jobs by
# their process tree (proctrack/linuxproc, task/none), so no cgroups, systemd
# or accounting database are needed; finished jobs are logged to DIR/jobcomp.log.
set -euo pipefail

usage() {
  echo "usage: $0 start DIR | stop DIR | run COMMAND [ARGS...]" >&2
  exit 2
}

# Three distinct free TCP ports on 127.0.0.1.
free_ports() {
  /usr/bin/python3 - <<'EOF'
import socket
held = []
for _ in range(3):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held))
EOF
}

# Sends TERM to the daemon whose pid file is given and waits for it to go.
stop_daemon() {
  local pid_file=$1 pid
  [ -s "$pid_file" ] || return 0
  pid=$(cat "$pid_file")
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

stop_cluster() {
  local dir=$1
  [ -f "$dir/slurm.conf" ] || {
    echo "$0: '$dir' holds no cluster of this script" >&2
    return 1
  }
  # Jobs still running are cancelled first, so that no job step outlives slurmd.
  if SLURM_CONF=$dir/slurm.conf scancel --full --quiet --user=root 2>/dev/null; then
    for _ in $(seq 50); do
      [ -z "$(SLURM_CONF=$dir/slurm.conf squeue -h -t running,completing 2>/dev/null)" ] && break
      sleep 0.2
    done
  fi
  stop_daemon "$dir/slurmd.pid"
  stop_daemon "$dir/slurmctld.pid"
  stop_daemon "$dir/munged.pid"
  rm -rf "$dir"
}

start_cluster() {
  local dir=$1
  if [ "$(id -u)" -ne 0 ]; then
    echo "$0: the daemons run as root; run this as root" >&2
    exit 1
  fi
  for program in munged mungekey slurmctld slurmd sinfo; do
    command -v "$program" >/dev/null || {
      echo "$0: '$program' not found; bash scripts/install-deps.sh installs it" >&2
      exit 1
    }
  done
  mkdir "$dir" # a new folder: never someone else's files
  dir=$(cd "$dir" && pwd)
  # Whatever fails from here stops what was started and removes the folder.
  trap 'stop_daemon "$dir/slurmd.pid"; stop_daemon "$dir/slurmctld.pid"; stop_daemon "$dir/munged.pid"; rm -rf "$dir"' EXIT
  chmod 700 "$dir"
  mkdir -p "$dir/munge" "$dir/state" "$dir/spool"
  chmod 700 "$dir/munge"

  mungekey --create --keyfile="$dir/munge/munge.key" --force
  chmod 600 "$dir/munge/munge.key"
  munged --force --key-file="$dir/munge/munge.key" --socket="$dir/munge/munge.socket" \
    --pid-file="$dir/munged.pid" --log-file="$dir/munged.log" --seed-file="$dir/munge/munged.seed"

  local ports host cpus
  read -r -a ports <<<"$(free_ports)"
  host=$(hostname -s)
  cpus=$(nproc)
  cat >"$dir/slurm.conf" <<EOF
ClusterName=morvane-local
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=${ports[0]}
SlurmdPort=${ports[1]}
SrunPortRange=${ports[2]}-${ports[2]}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/munge.socket,cred_expire=5
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$dir/jobcomp.log
MpiDefault=none
SwitchType=switch/none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
SchedulerParameters=sched_interval=1
MessageTimeout=10
KillWait=5
MinJobAge=300
NodeName=morvane-node NodeAddr=127.0.0.1 NodeHostname=$host CPUs=$cpus State=UNKNOWN
PartitionName=debug Nodes=morvane-node Default=YES MaxTime=INFINITE State=UP
EOF
  export SLURM_CONF=$dir/slurm.conf
  slurmctld
  slurmd -N morvane-node
  # Ready when the node takes jobs.
  local state=""
  for _ in $(seq 100); do
    state=$(sinfo -h -n morvane-node -o %t 2>/dev/null || true)
    case "$state" in idle | mix | alloc) break ;; esac
    sleep 0.2
  done
  case "$state" in
    idle | mix | alloc) ;;
    *)
      echo "$0: the node did not come up (state '$state'); the logs:" >&2
      tail -n 20 "$dir/slurmctld.log" "$dir/slurmd.log" >&2 || true
      exit 1
      ;;
  esac
  trap - EXIT
  echo "export SLURM_CONF=$dir/slurm.conf"
}

case "${1:-}" in
  start)
    [ $# -eq 2 ] || usage
    start_cluster "$2"
    ;;
  stop)
    [ $# -eq 2 ] || usage
    stop_cluster "$2"
    ;;
  run)
    [ $# -ge 2 ] || usage
    shift
    base=$(mktemp -d)
    rmdir "$base"
    start_cluster "$base" >/dev/null
    trap 'stop_cluster "$base"' EXIT
    SLURM_CONF=$base/slurm.conf "$@"
    ;;
  *) usage ;;
esac
