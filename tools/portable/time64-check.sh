#!/bin/sh
# Usage: tools/portable/time64-check.sh LINK_MAP... LIBC_A
#
# Proves that static executables for a 32-bit processor (armhf) take the
# C library's functions with a 64-bit time_t and 64-bit file offsets only.
# Each LINK_MAP is the linker's map of one executable with its cross
# reference table (ld -Map=FILE --cref): tavrin.map, tavrin-queue.map;
# LIBC_A the libc.a they were linked with.
#
# On a 32-bit processor glibc has two forms of each function that passes a
# time or a file offset: the old one under the plain name (stat, time,
# clock_gettime, gmtime_r, lseek) and the 64-bit one, which a program built
# with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 calls instead (__stat64_time64,
# __time64, __clock_gettime64, __gmtime64_r, lseek64). A name counts as the
# old form when libc.a also defines its 64-bit twin, by glibc's naming:
# __NAME_time64, __NAME64, __NAME64_time64, NAME64, __NAME64_r for NAME_r,
# __BASE_time64 for BASE64. Every part of the file that calls one of them
# is listed, with the program it is in, and the check fails.
#
# The exceptions are three calls of Debian 12's C++ runtime (libstdc++.a,
# which is not built with a 64-bit time_t), listed as such where they are
# taken: clock_gettime in std::chrono::steady_clock::now, a count from boot
# that comes nowhere near 2038, and open and ioctl (RNDGETENTCNT) in
# std::random_device, on /dev/urandom; none passes a time or an offset on,
# and glibc serves them through the same 64-bit system calls. Should
# anything take std::chrono::system_clock::now, the time of day through the
# same 32-bit clock_gettime, the check fails.
#
# Prints a summary line, then the 64-bit functions taken, then what is
# wrong, if anything; exits 1 when something is.
set -eu

# shellcheck source=tools/lib/usage.sh
. "$(dirname "$0")/../lib/usage.sh"
[ $# -ge 2 ] || usage
# The last argument is the C library; the maps, before it, stay in "$@".
left=$#
for f; do
  shift
  left=$((left - 1))
  if [ "$left" -eq 0 ]; then libc=$f; else set -- "$@" "$f"; fi
done
for f in "$@" "$libc"; do
  [ -r "$f" ] || { echo "time64-check: cannot read $f" >&2; exit 2; }
done
for map; do
  grep -q '^Cross Reference Table' "$map" ||
    { echo "time64-check: $map has no cross reference table (ld --cref)" >&2; exit 2; }
done

# The functions and objects libc.a defines (readelf reads any processor's).
defined=$(mktemp)
trap 'rm -f "$defined"' EXIT
trap 'exit 130' INT TERM
readelf -sW "$libc" 2>/dev/null |
  awk '$5 ~ /^(GLOBAL|WEAK)$/ && $7 != "UND" && NF >= 8 { print $8 }' |
  sort -u >"$defined"

awk -v defined="$defined" '
  BEGIN { while ((getline name < defined) > 0) in_libc[name] = 1 }
  # The 64-bit twin that libc.a defines for NAME, or "".
  function twin(name,   base) {
    if (("__" name "_time64") in in_libc) return "__" name "_time64"
    if (("__" name "64_time64") in in_libc) return "__" name "64_time64"
    if (("__" name "64") in in_libc) return "__" name "64"
    # NAME64 in libc.a for a NAMEf is the _Float64 function, not a twin.
    if (name !~ /f$/ && (name "64") in in_libc) return name "64"
    if (name ~ /_r$/) {
      base = substr(name, 1, length(name) - 2)
      if (("__" base "64_r") in in_libc) return "__" base "64_r"
    }
    if (name ~ /64$/) {
      base = substr(name, 1, length(name) - 2)
      if (("__" base "_time64") in in_libc) return "__" base "_time64"
    }
    return ""
  }
  # Whether NAME is the 64-bit twin of a name libc.a defines (each of
  # the naming patterns of glibc tried in turn).
  function is_twin(name,   n, i, m) {
    if (name !~ /^__[a-z]/) return 0
    n = split("64_time64 _time64 64", suffix, " ")
    for (i = 1; i <= n; i++) {
      m = name
      if (sub(suffix[i] "$", "", m) && length(m) > 2) {
        m = substr(m, 3)
        if ((m in in_libc) || ((m "64") in in_libc)) return 1
      }
    }
    m = name
    return sub(/64_r$/, "_r", m) && (substr(m, 3) in in_libc)
  }
  function is_libc(file) { return file ~ /(^|\/)libc\.a\(/ }
  function reference(symbol, file,   t) {
    file = file " (" program ")"
    taken[symbol] = 1
    if (is_twin(symbol)) wide[symbol] = 1
    t = twin(symbol)
    if (t == "") return
    if (file ~ /libstdc\+\+\.a\(chrono\.o\) / && symbol == "clock_gettime") {
      runtime[symbol " (" t ")  from " file ", for std::chrono::steady_clock"] = 1
      return
    }
    if (file ~ /libstdc\+\+\.a\(random\.o\) / && (symbol == "open" || symbol == "ioctl")) {
      runtime[symbol " (" t ")  from " file ", for std::random_device (/dev/urandom)"] = 1
      return
    }
    narrow[symbol " (64-bit: " t ")  from " file] = 1
  }
  # Each map is one program: FILE is named with it.
  FNR == 1 {
    table = 0
    program = FILENAME
    sub(/.*\//, "", program)
    sub(/\.map$/, "", program)
  }
  /^Cross Reference Table/ { table = 1; next }
  !table || /^Symbol[ \t]+File/ || /^[ \t]*$/ { next }
  /^[^ \t]/ {
    # A symbol, with the file that defines it on the same line or the next.
    symbol = $1
    definer = NF >= 2 ? $2 : ""
    first = NF < 2
    next
  }
  {
    file = $1
    if (first) { definer = file; first = 0; next }
    if (is_libc(definer) && !is_libc(file)) reference(symbol, file)
    # The system clock of that runtime would read the time of day through
    # its 32-bit clock_gettime.
    if (symbol == "_ZNSt6chrono3_V212system_clock3nowEv") system_clock = system_clock " " file " (" program ")"
  }
  END {
    n = 0; for (s in taken) n++
    w = 0; for (s in wide) w++
    bad = 0; for (s in narrow) bad++
    if (system_clock != "") {
      for (s in runtime)
        if (s ~ /chrono\.o/) {
          narrow["std::chrono::system_clock::now, which calls clock_gettime with a 32-bit time_t, from" system_clock] = 1
          bad++
        }
    }
    if (w == 0) {
      print "no function with a 64-bit time_t or file offset is taken from " \
        "the C library: the file was not built with -D_TIME_BITS=64"
      bad++
    }
    r = 0; for (s in runtime) r++
    if (w == 0) ;
    else if (bad) printf "%d calls of the C library with a 32-bit time_t or file offset:\n", bad
    else if (r) printf "64-bit time_t and file offsets: of the %d functions taken from the C library, none with a 32-bit time or offset but %d calls of the C++ runtime that pass neither on\n", n, r
    else printf "64-bit time_t and file offsets: of the %d functions taken from the C library, none with a 32-bit time or offset\n", n
    printf "taken with a 64-bit time_t or file offset:"
    for (s in wide) printf " %s", s
    printf "\n"
    for (s in runtime) print "32-bit form in the C++ runtime, no time or offset passed on: " s
    for (s in narrow) print "32-bit: " s
    exit bad ? 1 : 0
  }
' "$@"
