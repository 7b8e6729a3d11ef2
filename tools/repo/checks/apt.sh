# Sourced by tools/repo/checks/isolated.sh: apt in the scratch root, with
# the signed apt repository at /srv/tavrin-repo/apt.
#
#  - a sources entry with Signed-By naming the binary public key; apt-get
#    update, then the previous version installed;
#  - two users (nagios, root) set up as the README says, each sending once
#    (a token cached for each); apt-get upgrade to the new version keeps
#    every tavrin.ini, link and cache file (mode, owner, bytes), and the
#    next runs send with the cached tokens;
#  - copies of the repository changed in three ways, each refused by
#    apt-get update, the changed version never known to apt;
#  - then tavrin purged and the entry and key removed, for the playbook.
# shellcheck shell=sh disable=SC2154 # the variables of isolated.sh

suite=$(ls "$signed/apt/dists")
say "apt: install $prev, upgrade to $version, changed repositories refused"
install -D -m 0644 "$signed/apt/tavrin-release-key.gpg" "$root/etc/apt/keyrings/tavrin.gpg"
# apt_source URI: the root's one entry for tavrin.
apt_source() {
  cat >"$root/etc/apt/sources.list.d/tavrin.sources" <<EOF
Types: deb
URIs: $1
Suites: $suite
Components: main
Signed-By: /etc/apt/keyrings/tavrin.gpg
EOF
}
apt_source file:///srv/tavrin-repo/apt
# (apt's errors and warnings: "E:" and "W:", or "Error:" and "Warning:".)
if in_root apt-get update >"$scratch/update" 2>&1 &&
  ! grep -Eq '^(E|W|Error|Warning):' "$scratch/update"; then
  ok "apt-get update takes the signed repository (Signed-By: the binary key)"
else
  fail "apt-get update of the signed repository" "$scratch/update"
fi
# shellcheck disable=SC2016 # dpkg-query's format
installed() { in_root dpkg-query -W -f '${Version}' tavrin 2>/dev/null || :; }
in_root apt-get install -y "tavrin=$prev" >"$scratch/install" 2>&1 || :
if [ "$(installed)" = "$prev" ]; then
  ok "apt-get install tavrin=$prev from the repository"
else
  fail "apt-get install tavrin=$prev" "$scratch/install"
fi

# --- the upgrade keeps the configuration and the cache ---------------------------------
in_root useradd --system --user-group --no-create-home --shell /usr/sbin/nologin nagios
for user in nagios root; do
  dir=$root/etc/tavrin/$user
  install -d -m 0755 "$dir"
  ln -s /usr/bin/tavrin "$dir/tavrin"
  printf '[tavrin]\ncorpid = apt-corp\ncorpsecret = apt-secret-of-%s\n' "$user" >"$dir/tavrin.ini"
  in_root chown "$user:$user" "/etc/tavrin/$user/tavrin.ini"
  chmod 0600 "$dir/tavrin.ini"
done
# send USER TEXT: a message as USER, through the link; its status.
send() {
  in_root runuser -u "$1" -- "/etc/tavrin/$1/tavrin" -agentid 1000002 -user alice \
    -msg "$2" >"$scratch/send.out" 2>"$scratch/send.err"
}
for user in nagios root; do
  if send "$user" "before the upgrade, as $user"; then
    ok "$prev sends as $user with /etc/tavrin/$user/tavrin.ini"
  else
    fail "$prev does not send as $user" "$scratch/send.err"
  fi
done
tokens_before=$(requests /cgi-bin/gettoken)
# Every file of the configuration and the cache, with type, mode, owner,
# link target and contents.
snapshot() {
  in_root sh -c 'find /etc/tavrin /tmp/.tavrin* -printf "%p %y %m %u %g %l\n" | sort
    find /etc/tavrin /tmp/.tavrin* -type f -exec sha256sum {} + | sort'
}
snapshot >"$scratch/before"
in_root apt-get upgrade -y >"$scratch/upgrade" 2>&1 || :
if [ "$(installed)" = "$version" ]; then
  ok "apt-get upgrade moves tavrin from $prev to $version"
else
  fail "apt-get upgrade left tavrin at $(installed)" "$scratch/upgrade"
fi
snapshot >"$scratch/after"
files=$(grep -c ' f ' "$scratch/before" || :)
if [ "$files" -ge 4 ] && cmp -s "$scratch/before" "$scratch/after"; then
  ok "the upgrade keeps the $files files of /etc/tavrin and the token caches: mode, owner, bytes"
else
  diff "$scratch/before" "$scratch/after" >"$scratch/diff" 2>&1 || :
  fail "the upgrade changed /etc/tavrin or the token caches ($files files before)" "$scratch/diff"
fi
sent=0
for user in nagios root; do
  send "$user" "after the upgrade, as $user" || sent=1
done
if [ "$sent" -eq 0 ] && [ "$(requests /cgi-bin/gettoken)" -eq "$tokens_before" ]; then
  ok "$version sends as both users with the tokens cached before the upgrade"
else
  fail "after the upgrade: a send failed or a new token was asked for" "$scratch/send.err"
fi

# --- changed repositories are refused ----------------------------------------------
# tamper HOW: a copy of the repository in the root's /srv/tampered/apt, whose
# amd64 Packages offers version 99.0 instead of $version, and
#   packages   nothing else (Release and its signatures as they were);
#   inrelease  InRelease's hashes of it changed to match (its signature not);
#   unsigned   Release made anew, without InRelease and Release.gpg.
tamper() {
  t=$root/srv/tampered
  rm -rf "$t"
  mkdir -p "$t"
  cp -a "$signed/apt" "$t/apt"
  dist=$t/apt/dists/$suite
  index=main/binary-amd64/Packages
  sed -i "s/^Version: $version\$/Version: 99.0/" "$dist/$index"
  gzip -9nc "$dist/$index" >"$dist/$index.gz"
  case $1 in
    inrelease)
      # Every hash line of the Packages files, for their new size and digests.
      awk -v dir="$dist" '
        function digest(tool, file,   cmd, line) {
          cmd = tool " < \"" dir "/" file "\""; cmd | getline line; close(cmd)
          split(line, w, " "); return w[1]
        }
        /^[A-Za-z0-9]+:/ { algo = $1 }
        /^ / && ($3 == "main/binary-amd64/Packages" || $3 == "main/binary-amd64/Packages.gz") {
          tool = algo == "MD5Sum:" ? "md5sum" : algo == "SHA1:" ? "sha1sum" : algo == "SHA256:" ? "sha256sum" : "sha512sum"
          cmd = "stat -c %s \"" dir "/" $3 "\""; cmd | getline size; close(cmd)
          printf " %s %16s %s\n", digest(tool, $3), size, $3
          next
        }
        { print }' "$dist/InRelease" >"$scratch/InRelease"
      cp "$scratch/InRelease" "$dist/InRelease"
      ;;
    unsigned)
      rm -f "$dist/InRelease" "$dist/Release.gpg"
      (cd "$dist" && apt-ftparchive -q=2 -o APT::FTPArchive::Release::Suite="$suite" \
        -o APT::FTPArchive::Release::Codename="$suite" release .) >"$scratch/Release"
      cp "$scratch/Release" "$dist/Release"
      ;;
  esac
}
for how in \
  "packages:a changed Packages under the signed Release" \
  "inrelease:a changed Packages, and InRelease's hashes changed to match" \
  "unsigned:a changed Packages, in a repository without signatures"; do
  tamper "${how%%:*}"
  apt_source file:///srv/tampered/apt
  status=0
  in_root apt-get update >"$scratch/update" 2>&1 || status=$?
  if [ "$status" -ne 0 ] && ! in_root apt-cache madison tavrin | grep -q '| 99.0 |'; then
    ok "apt-get update refuses ${how#*:} (status $status: $(grep -E -m 1 '^(E|Error):' "$scratch/update" | cut -c 1-90))"
  else
    fail "apt-get update took ${how#*:} (status $status)" "$scratch/update"
  fi
done
rm -rf "$root/srv/tampered"

# --- a clean host for the playbook -------------------------------------------------
in_root apt-get purge -y tavrin >"$scratch/purge" 2>&1 || fail "apt-get purge tavrin" "$scratch/purge"
rm -rf "$root/etc/tavrin" "$root/etc/apt/sources.list.d/tavrin.sources" \
  "$root/etc/apt/keyrings/tavrin.gpg" "$root"/tmp/.tavrin*
in_root apt-get update >/dev/null 2>&1 || :
