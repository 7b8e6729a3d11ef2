# Self cost per shared object and per function from a callgrind output file
# (first event only, Ir here). Prints lines:
#   TOTAL <ir>
#   OBJ   <ir> <percent> <object>
#   FN    <ir> <percent> <function> <object>
# Names are compressed in the file: "(N) name" defines id N, "(N)" refers to
# it; objects, files and functions have separate id spaces.
function name(kind, s,   id, rest) {
  if (match(s, /^\([0-9]+\)/)) {
    id = substr(s, 2, RLENGTH - 2)
    rest = substr(s, RLENGTH + 2)
    if (rest != "") names[kind, id] = rest
    return names[kind, id]
  }
  return s
}
function base(path,   parts, n) { n = split(path, parts, "/"); return parts[n] }
/^ob=/  { ob = name("ob", substr($0, 4)); next }
/^cob=/ { name("ob", substr($0, 5)); next }
/^fn=/  { fn = name("fn", substr($0, 4)); next }
/^cfn=/ { name("fn", substr($0, 5)); next }
/^calls=/ { skip = 1; next }     # the next cost line is the call's inclusive cost
/^[0-9+*-]/ {
  if (skip) { skip = 0; next }
  self_ob[ob] += $2
  self_fn[ob SUBSEP fn] += $2
  total += $2
  next
}
END {
  if (total == 0) exit 1
  printf "TOTAL\t%d\n", total
  for (o in self_ob) {
    printf "OBJ\t%d\t%.1f\t%s\n", self_ob[o], 100 * self_ob[o] / total, (o == "" ? "?" : base(o))
  }
  for (k in self_fn) {
    split(k, p, SUBSEP)
    printf "FN\t%d\t%.1f\t%s\t%s\n", self_fn[k], 100 * self_fn[k] / total, p[2], (p[1] == "" ? "?" : base(p[1]))
  }
}
