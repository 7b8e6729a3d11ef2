# Reads apt's source lists (one-line ".list" files and deb822 ".sources"
# files) and prints, in deb822 form, a "deb-src" entry for each entry of
# Debian's own archive, keeping its URI, suites, components and Signed-By.
#
#   awk -v lists=/var/lib/apt/lists/ -f deb-src.awk sources.list X.list Y.sources
#
# An entry counts as Debian's when its Signed-By names a keyring of the
# debian-archive-keyring package; without Signed-By, when its host is under
# debian.org or apt's own index of it says "Origin: Debian". Anything else
# (a third-party repository, which serves no sources) is left out, as are
# disabled entries and entries that are not on the network.

function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }

# The file name apt gives an index of URI in its lists directory.
function list_name(uri,   s, out, i, c) {
  sub(/^[a-z+]+:\/\//, "", uri)
  sub(/^[^\/@]*@/, "", uri)
  out = ""
  for (i = 1; i <= length(uri); i++) {
    c = substr(uri, i, 1)
    if (index("\\|{}[]<>\"^~_=!@#$%&*", c)) out = out sprintf("%%%02x", ord[c])
    else if (c == "/") out = out "_"
    else out = out c
  }
  return out
}

function origin_is_debian(uri, suite,   base, f, file, line, origin) {
  if (lists == "" || suite ~ /\/$/) return 0
  if (uri !~ /\/$/) uri = uri "/"
  base = lists list_name(uri "dists/" suite "/")
  for (f = 1; f <= 2; f++) {
    file = base (f == 1 ? "InRelease" : "Release")
    origin = ""
    while (origin == "" && (getline line < file) > 0)
      if (line ~ /^Origin:/) origin = trim(substr(line, 8))
    close(file)
    if (origin != "") return origin == "Debian"
  }
  return 0
}

function is_debian(uri, suites, signed_by,   n, parts, i, host) {
  if (uri !~ /^(https?|tor\+https?|mirror(\+https?)?):\/\//) return 0
  if (signed_by != "") {
    if (signed_by ~ /BEGIN PGP/) return 0
    n = split(signed_by, parts, /[ \t\n,]+/)
    for (i = 1; i <= n; i++)
      if (parts[i] ~ /(^|\/)debian-archive-[^\/]*$/) return 1
    return 0
  }
  host = uri
  sub(/^[a-z+]+:\/\//, "", host)
  sub(/[\/:].*$/, "", host)
  sub(/^[^@]*@/, "", host)
  if (host == "debian.org" || host ~ /\.debian\.org$/) return 1
  n = split(suites, parts, /[ \t]+/)
  for (i = 1; i <= n; i++)
    if (parts[i] != "" && origin_is_debian(uri, parts[i])) return 1
  return 0
}

function emit(types, uri, suites, comps, signed_by, enabled,   key, i, n, t, has) {
  n = split(types, t, /[ \t]+/)
  has = 0
  for (i = 1; i <= n; i++) if (t[i] == "deb" || t[i] == "deb-src") has = 1
  if (!has || tolower(enabled) == "no") return
  uri = trim(uri); suites = trim(suites); comps = trim(comps)
  if (uri == "" || suites == "") return
  if (!is_debian(uri, suites, signed_by)) return
  key = uri SUBSEP suites SUBSEP comps
  if (key in seen) return
  seen[key] = 1
  printf "%sTypes: deb-src\nURIs: %s\nSuites: %s\n", (count++ ? "\n" : ""), uri, suites
  if (comps != "") printf "Components: %s\n", comps
  if (signed_by != "") printf "Signed-By: %s\n", signed_by
}

function flush_stanza() {
  if (in_stanza)
    emit(field["types"], field["uris"], field["suites"], field["components"],
         field["signed-by"], field["enabled"])
  delete field
  in_stanza = 0
  last = ""
}

# One-line form: deb [ option=value ... ] uri suite [component ...]
function one_line(line,   opts, rest, n, w, i, o, kv, signed_by) {
  sub(/#.*/, "", line)
  line = trim(line)
  if (line == "") return
  signed_by = ""
  if (match(line, /\[[^]]*\]/)) {
    opts = substr(line, RSTART + 1, RLENGTH - 2)
    line = substr(line, 1, RSTART - 1) " " substr(line, RSTART + RLENGTH)
    n = split(opts, o, /[ \t]+/)
    for (i = 1; i <= n; i++) {
      if (split(o[i], kv, "=") >= 2 && tolower(kv[1]) == "signed-by")
        signed_by = substr(o[i], index(o[i], "=") + 1)
    }
  }
  n = split(line, w, /[ \t]+/)
  if (n < 3) return
  rest = ""
  for (i = 4; i <= n; i++) rest = rest " " w[i]
  emit(w[1], w[2], w[3], rest, signed_by, "yes")
}

BEGIN { for (i = 0; i < 256; i++) ord[sprintf("%c", i)] = i }

FNR == 1 {
  if (deb822) flush_stanza()
  deb822 = FILENAME ~ /\.sources$/
}

!deb822 { one_line($0); next }

/^#/ { next }
/^[ \t]*$/ { flush_stanza(); next }
/^[ \t]/ {
  # A continuation line of the field before (a key block in Signed-By).
  if (last != "") field[last] = field[last] "\n" $0
  next
}
{
  i = index($0, ":")
  if (i == 0) next
  last = tolower(trim(substr($0, 1, i - 1)))
  field[last] = trim(substr($0, i + 1))
  in_stanza = 1
}

END {
  if (deb822) flush_stanza()
  if (count == 0) exit 1
}
