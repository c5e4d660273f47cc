# Sourced by the tools' scripts after their `set` line: `root`, the repository's top folder, and
# expect_arguments COUNT USAGE "$@", which stops the script with its usage line (exit 2) unless it
# was given exactly COUNT arguments.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

expect_arguments() {
  local count=$1 usage=$2
  shift 2
  if [ $# -ne "$count" ]; then
    echo "usage: $0 $usage" >&2
    exit 2
  fi
}
