# Sourced by the scripts that run tolvek's programs in the background
# (scripts/demo.sh, tests/windows_e2e.sh).

# A fresh folder in $work and an empty list $pids for what the script starts
# in the background; when the script exits, however it exits, those
# processes are stopped and the folder is removed.
# Usage: start_work NAME (the folder is /tmp/NAME.XXXXXX)
start_work() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  pids=()
  trap stop_work EXIT
}
stop_work() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# A sample tree to send, in $sample ($work/sample): nested folders, an empty
# file, a name with non-ASCII characters and two files of random data of
# the given sizes in bytes.
# Usage: make_sample SIZE1 SIZE2
make_sample() {
  sample=$work/sample
  mkdir -p "$sample/notes/2026" "$sample/photos"
  echo "Hello from tolvek." >"$sample/README.txt"
  printf 'first\nsecond\n' >"$sample/notes/2026/list.txt"
  : >"$sample/notes/empty.txt"
  head -c "$1" /dev/urandom >"$sample/photos/holiday-øst.jpg"
  head -c "$2" /dev/urandom >"$sample/photos/video.bin"
}
