# Sourced by the compare scripts: keeps the servers and the load generator on cores apart, so
# that a server's CPU per delivery is not measured on cores the load generator also runs on.
#
#   --server-cpus LIST    every server of the run (ours and the others) on these cores
#   --loadgen-cpus LIST   the load generator on these cores
#
# LIST is taskset's form ("4-7", "0,2"). After `pin_options "$@"`, `pin_args` holds the other
# arguments, `pin_loadgen` the prefix that starts the load generator, and `pin_program PATH`
# prints the program to hand the load generator in PATH's place: PATH itself, or a wrapper that
# replaces itself by PATH on the server cores (the process id stays, so its CPU is read as
# before; every thread and child it starts inherits the cores).
pin_args=()
pin_loadgen=()
pin_server_cpus=
pin_folder=
pin_options() {
  while (($#)); do
    case $1 in
      --server-cpus) pin_server_cpus=${2:?--server-cpus needs a core list}; shift 2 ;;
      --loadgen-cpus) pin_loadgen=(taskset -c "${2:?--loadgen-cpus needs a core list}"); shift 2 ;;
      *) pin_args+=("$1"); shift ;;
    esac
  done
  if [[ -n $pin_server_cpus || ${#pin_loadgen[@]} -gt 0 ]] && ! command -v taskset >/dev/null; then
    echo "taskset (util-linux) is needed to pin the cores." >&2
    exit 1
  fi
  if [[ -n $pin_server_cpus ]]; then
    pin_folder=$(mktemp -d /tmp/tavrel-pin.XXXXXX)
    # Servers that drop to their own user must still run their wrapper.
    chmod 755 "$pin_folder"
  fi
}
pin_program() {
  local program=$1
  if [[ -z $pin_server_cpus ]]; then
    echo "$program"
    return
  fi
  local wrapper
  wrapper=$pin_folder/$(basename "$program")
  printf '#!/bin/sh\nexec taskset -c %q %q "$@"\n' "$pin_server_cpus" "$program" >"$wrapper"
  chmod 755 "$wrapper"
  echo "$wrapper"
}
