# Sourced by tools/repo/checks/isolated.sh: Debian's dnf installs the .rpm
# of this machine's processor from the signed RPM repository into an empty
# root of its own (--installroot), with gpgcheck and repo_gpgcheck on and
# the key named by gpgkey, and refuses copies of the repository whose
# metadata was changed. Skipped where dnf is not installed or there is no
# RPM repository. The GnuPG agents that dnf starts for the metadata's keys
# are stopped at the end (dnf_stop_agents, also called by isolated.sh).
# shellcheck shell=sh disable=SC2154 # the variables of isolated.sh

dnf_stop_agents() {
  find /tmp/repo-check-dnf -type d -name pubring 2>/dev/null | while read -r home; do
    gpgconf --homedir "$home" --kill gpg-agent 2>/dev/null || :
  done
}
dnf_check() {
  if ! command -v dnf >/dev/null 2>&1; then
    echo "skip - dnf: not installed (this Debian release's archive has no dnf)"
    return 0
  fi
  if [ ! -f "$signed/rpm/repodata/repomd.xml" ]; then
    echo "skip - dnf: no .rpm was given, so there is no RPM repository"
    return 0
  fi
  say "dnf: install from the RPM repository; changed metadata refused"
  d=/tmp/repo-check-dnf
  # dnf_install NAME BASEDIR: dnf install tavrin into the empty root
  # $d/NAME from the repository in BASEDIR; its status.
  dnf_install() {
    rm -rf "${d:?}/$1"
    mkdir -p "$d/$1/repos" "$d/$1/root"
    cat >"$d/$1/dnf.conf" <<EOF
[main]
reposdir=$d/$1/repos
cachedir=/var/cache/dnf
install_weak_deps=False
EOF
    cat >"$d/$1/repos/tavrin.repo" <<EOF
[tavrin]
name=tavrin
baseurl=file://$2
enabled=1
gpgcheck=1
repo_gpgcheck=1
gpgkey=file://$signed/rpm/tavrin-release-key.asc
EOF
    dnf --assumeyes --quiet --config "$d/$1/dnf.conf" --installroot "$d/$1/root" \
      --releasever 9 --setopt=reposdir="$d/$1/repos" install tavrin \
      >"$d/$1/log" 2>&1
  }
  arch=$(uname -m)
  if dnf_install good "$signed/rpm" &&
    rpm --root "$d/good/root" -q tavrin | grep -q "\.$arch\$"; then
    ok "dnf installs $(rpm --root "$d/good/root" -q tavrin) (gpgcheck, repo_gpgcheck, gpgkey)"
  else
    fail "dnf install tavrin from the signed RPM repository" "$d/good/log"
    return 0
  fi
  if rpm --root "$d/good/root" -V tavrin >"$scratch/verify" 2>&1; then
    ok "rpm -V: the installed files are the package's"
  else
    fail "rpm -V tavrin" "$scratch/verify"
  fi
  status=0
  "$d/good/root/usr/bin/tavrin" -h 2>/dev/null || status=$?
  if [ "$status" -eq 2 ]; then ok "the installed program runs (-h)"; else fail "the installed tavrin -h: status $status"; fi

  # rpm_tamper HOW: a copy of the repository whose primary metadata says
  # version 99.0, and
  #   primary  nothing else (repomd.xml and its signature as they were);
  #   repomd   repomd.xml's checksums and sizes of it changed to match.
  rpm_tamper() {
    t=$d/tampered-repo
    rm -rf "$t"
    cp -a "$signed/rpm" "$t"
    primary=$(ls "$t"/repodata/*primary.xml.gz)
    old=$(basename "$primary")
    old_sum=$(sha256sum "$primary" | cut -d ' ' -f 1)
    old_open=$(gzip -dc "$primary" | sha256sum | cut -d ' ' -f 1)
    gzip -dc "$primary" | sed 's/ver="[^"]*"/ver="99.0"/' | gzip -9n >"$t/primary.new"
    rm "$primary"
    case $1 in
      primary) mv "$t/primary.new" "$primary" ;;
      repomd)
        new_sum=$(sha256sum "$t/primary.new" | cut -d ' ' -f 1)
        new_open=$(gzip -dc "$t/primary.new" | sha256sum | cut -d ' ' -f 1)
        new=$new_sum-primary.xml.gz
        mv "$t/primary.new" "$t/repodata/$new"
        sed -i -e "s/$old_sum/$new_sum/g" -e "s/$old_open/$new_open/g" -e "s/$old/$new/" \
          "$t/repodata/repomd.xml"
        # The sizes of the files it names, for the new ones.
        awk -v new="$new" -v size="$(stat -c %s "$t/repodata/$new")" \
          -v open="$(gzip -dc "$t/repodata/$new" | wc -c)" '
          /<data type="primary">/ { in_primary = 1 }
          in_primary && /<size>/ { sub(/<size>[0-9]+/, "<size>" size) }
          in_primary && /<open-size>/ { sub(/<open-size>[0-9]+/, "<open-size>" open) }
          /<\/data>/ { in_primary = 0 }
          { print }' "$t/repodata/repomd.xml" >"$t/repomd.new"
        mv "$t/repomd.new" "$t/repodata/repomd.xml"
        ;;
    esac
  }
  for how in "primary:a changed primary.xml under the signed repomd.xml" \
    "repomd:a changed primary.xml, and repomd.xml changed to match"; do
    rpm_tamper "${how%%:*}"
    status=0
    case_dir=tampered-${how%%:*}
    dnf_install "$case_dir" "$d/tampered-repo" || status=$?
    if [ "$status" -ne 0 ] && ! rpm --root "$d/$case_dir/root" -q tavrin >/dev/null 2>&1; then
      why=$(sed -n "s/^Error: Failed to download metadata for repo 'tavrin': //p" "$d/$case_dir/log")
      ok "dnf refuses ${how#*:} (status $status: $(echo "$why" | head -n 1 | cut -c 1-100))"
    else
      fail "dnf took ${how#*:} (status $status)" "$d/$case_dir/log"
    fi
  done
}
dnf_check
dnf_stop_agents
