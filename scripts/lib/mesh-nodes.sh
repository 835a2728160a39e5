# Sourced by scripts/run-mesh-demo and bench/mesh_e2e/run: the dev control
# plane in mesh mode and a chain of agents on loopback, each with a fresh
# state directory, 1 s heartbeats and ephemeral loopback ports.
#
# Before sourcing, set: mesh_bin (the build directory holding the binaries),
# mesh_work (an empty folder for outputs and state), mesh_nodes (an array of
# node names in "r-up" order). Optional: mesh_show=1 shows every line of the
# control plane and the agents on standard error, prefixed; QIM_DEMO_REPORT_LOG
# names a file the control plane appends every node's reports to (-report-log).
#
# Afterwards: mesh_start_control_plane, mesh_start_chain, mesh_entry_url,
# mesh_stop (stops the agents, then the control plane, then the followers;
# safe to call twice). mesh_cp_pid, mesh_agent_pid[name] and mesh_stopping
# (set by the caller's signal traps) are shared with the caller.

mesh_agent="$mesh_bin/cmd/qim-node-agent/qim-node-agent"
mesh_devcp="$mesh_bin/tools/dev-control-plane/qim-dev-control-plane"
mesh_cluster=${mesh_cluster:-demo-mesh}
mesh_cp_out="$mesh_work/dev-control-plane.out"
mesh_cp_pid=
declare -A mesh_agent_pid=()
mesh_follow_pids=()
mesh_stopping=

mesh_say() { echo "${mesh_prog:-mesh}: $*" >&2; }

# Follows `file` while process `pid` runs, each line prefixed.
mesh_follow() {
  local file=$1 pid=$2 prefix=$3
  [[ -n "${mesh_show:-}" ]] || return 0
  tail -n +1 -f --pid="$pid" "$file" | sed -u "s/^/$prefix/" >&2 &
  mesh_follow_pids+=($!)
}

# Waits until `file` holds a line matching the regular expression `pattern`
# while process `pid` runs (at most 60 s); exits the script otherwise.
mesh_wait_for_line() {
  local file=$1 pattern=$2 pid=$3 what=$4 tries=0
  until grep -q -- "$pattern" "$file" 2>/dev/null; do
    if [[ -n "$mesh_stopping" ]]; then exit 130; fi
    if ! kill -0 "$pid" 2>/dev/null || ((++tries > 600)); then
      mesh_say "$what did not happen; see $file"
      exit 1
    fi
    sleep 0.05
  done
}

# The dev control plane in mesh mode: a fresh cluster key, any join token.
mesh_start_control_plane() {
  : >"$mesh_cp_out"
  local report_flags=()
  if [[ -n "${QIM_DEMO_REPORT_LOG:-}" ]]; then report_flags=(-report-log "$QIM_DEMO_REPORT_LOG"); fi
  "$mesh_devcp" -listen 127.0.0.1:0 -mesh-nodes "$(IFS=,; echo "${mesh_nodes[*]}")" \
    "${report_flags[@]}" >"$mesh_cp_out" &
  mesh_cp_pid=$!
  local tries=0
  while [[ $(wc -l <"$mesh_cp_out") -lt 2 ]]; do
    if ! kill -0 "$mesh_cp_pid" 2>/dev/null || ((++tries > 200)); then
      mesh_say "the dev control plane did not start"
      exit 1
    fi
    sleep 0.05
  done
  local pins
  mesh_backend=$(sed -n 1p "$mesh_cp_out")
  pins=$(sed -n 2p "$mesh_cp_out")
  mesh_public_key=$(sed -n 's/.*cluster_authority_public_key=\([^ ]*\).*/\1/p' <<<"$pins")
  mesh_fingerprint=$(sed -n 's/.*cluster_authority_fingerprint=\([^ ]*\).*/\1/p' <<<"$pins")
  mesh_say "dev control plane at $mesh_backend (cluster $mesh_cluster, authority fingerprint" \
    "$mesh_fingerprint)"
  mesh_follow "$mesh_cp_out" "$mesh_cp_pid" "dev-control-plane: "
}

mesh_start_agent() {
  local name=$1 log="$mesh_work/$1.log"
  : >"$log"
  env QIM_BACKEND_URL="$mesh_backend" QIM_CLUSTER_ID="$mesh_cluster" \
    QIM_CLUSTER_AUTHORITY_PUBLIC_KEY="$mesh_public_key" \
    QIM_CLUSTER_AUTHORITY_FINGERPRINT="$mesh_fingerprint" \
    QIM_JOIN_TOKEN="$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')" \
    QIM_NODE_NAME="$name" QIM_NODE_STATE_DIR="$mesh_work/state-$name" \
    QIM_HEARTBEAT_INTERVAL_SECONDS=1 QIM_ENROLLMENT_POLL_INTERVAL_SECONDS=1 \
    QIM_MESH_SYNTHETIC_RUNTIME_ENABLED=1 QIM_MESH_FABRIC_SESSION_ENABLED=1 \
    QIM_MESH_QUIC_FABRIC_ENABLED=1 QIM_MESH_QUIC_FABRIC_LISTEN_ADDR=127.0.0.1:0 \
    QIM_MESH_LISTEN_ADDR=127.0.0.1:0 \
    "$mesh_agent" 2>"$log" &
  mesh_agent_pid[$name]=$!
  mesh_follow "$log" "${mesh_agent_pid[$name]}" "$name: "
  mesh_say "started node $name (state directory $mesh_work/state-$name)"
}

# From the end of the chain to its start, each once the control plane heard
# the one before's QUIC endpoint (a node takes its configuration at start
# and reloads it only every 20 s), then waits for the first node's mesh listener. mesh_ready_ms[name]
# holds the milliseconds from a node's start to the control plane hearing
# its endpoint.
declare -A mesh_ready_ms=()
mesh_start_chain() {
  local i name t
  for ((i = ${#mesh_nodes[@]} - 1; i >= 0; i--)); do
    name=${mesh_nodes[$i]}
    t=$(date +%s%3N)
    mesh_start_agent "$name"
    mesh_wait_for_line "$mesh_cp_out" "dev_control_plane_mesh_node event=endpoint name=$name " \
      "${mesh_agent_pid[$name]}" "node $name reporting its QUIC endpoint"
    mesh_ready_ms[$name]=$(($(date +%s%3N) - t))
  done
  name=${mesh_nodes[0]}
  mesh_wait_for_line "$mesh_work/$name.log" "synthetic mesh endpoint starting:" \
    "${mesh_agent_pid[$name]}" "node $name's mesh listener start"
}

# The direct client route of VPN connection $1 at the first node's listener.
mesh_entry_url() {
  local listen
  listen=$(sed -n 's/.*synthetic mesh endpoint starting: .* effective_listen_addr=\([^ ]*\) .*/\1/p' \
    "$mesh_work/${mesh_nodes[0]}.log" | head -n 1)
  echo "http://$listen/api/v1/clusters/$mesh_cluster/vpn-connections/$1/tunnel/client/packets?batch=true"
}

mesh_stop() {
  local name pid
  for name in "${!mesh_agent_pid[@]}"; do
    kill -TERM "${mesh_agent_pid[$name]}" 2>/dev/null || true
  done
  for name in "${!mesh_agent_pid[@]}"; do
    wait "${mesh_agent_pid[$name]}" 2>/dev/null || true
  done
  mesh_agent_pid=()
  if [[ -n "$mesh_cp_pid" ]]; then
    kill -TERM "$mesh_cp_pid" 2>/dev/null || true
    wait "$mesh_cp_pid" 2>/dev/null || true
    mesh_cp_pid=
  fi
  # Each follower ends with the process it follows.
  for pid in "${mesh_follow_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  mesh_follow_pids=()
}
