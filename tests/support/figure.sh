# Sourced by the shell scripts of the test runner, tests/ and tools/: the one way they
# report a measured figure.
#
# figure NAME VALUE: prints "NAME: VALUE" and appends it to the figures file,
# $KVS_FIGURES, when that is set.
figure() {
  echo "$1: $2"
  [ -z "${KVS_FIGURES:-}" ] || echo "$1: $2" >>"$KVS_FIGURES"
}
