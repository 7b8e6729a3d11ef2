# Sourced by tools/repo/checks/isolated.sh: the playbook of
# examples/ansible/ run by ansible-playbook against the scratch root
# (community.general.chroot), as an adopter runs it: its variables from a
# file, the secret from an Ansible Vault file. The first run, with the test
# message, installs tavrin from the signed repository and sets up the user
# nagios; the message reaches the stand-in. The second changes nothing. The
# secret is in no output, not even at -v. Skipped where ansible-playbook is
# not installed.
# shellcheck shell=sh disable=SC2154 # the variables of isolated.sh

# shellcheck disable=SC2016 # dpkg-query's format
ansible_check() {
  if ! command -v ansible-playbook >/dev/null 2>&1; then
    echo "skip - ansible: ansible-playbook is not installed"
    return 0
  fi
  say "ansible: the playbook against the scratch root, twice"
  a=/tmp/repo-check-ansible
  rm -rf "$a"
  mkdir -p "$a/home"
  secret=ansible-secret-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
  cat >"$a/hosts" <<EOF
[tavrin]
$root ansible_connection=community.general.chroot ansible_python_interpreter=/usr/bin/python3
EOF
  cat >"$a/vars.yml" <<EOF
tavrin_repo_url: file:///srv/tavrin-repo
tavrin_repo_key_gpg: $signed/apt/tavrin-release-key.gpg
tavrin_repo_key_asc: $signed/rpm/tavrin-release-key.asc
tavrin_users:
  - user: nagios
tavrin_corpid: ansible-corp
tavrin_corpsecret: "{{ vault_tavrin_corpsecret }}"
tavrin_test_agentid: 1000002
tavrin_test_recipient: alice
EOF
  echo "vault_tavrin_corpsecret: $secret" >"$a/vault.yml"
  od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$a/vault-password"
  # ansible's own settings and files are the run's: none of this machine's.
  : >"$a/ansible.cfg"
  export ANSIBLE_CONFIG="$a/ansible.cfg" ANSIBLE_HOME="$a/home" ANSIBLE_NOCOLOR=1 \
    ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_LOCAL_TEMP="$a/home/tmp"
  ansible-vault encrypt --vault-password-file "$a/vault-password" "$a/vault.yml" \
    >"$a/vault.log" 2>&1 || { fail "ansible-vault encrypt" "$a/vault.log"; return 0; }
  # playbook LOG ARG...: the playbook with the variables and the vault.
  playbook() {
    log=$1
    shift
    ansible-playbook -i "$a/hosts" -e "@$a/vars.yml" -e "@$a/vault.yml" \
      --vault-password-file "$a/vault-password" "$@" \
      "$repo/examples/ansible/tavrin.yml" >"$a/$log" 2>&1
  }
  recap() { sed -n 's/^[^ ].*: \(ok=.*\)/\1/p' "$a/$1" | tr -s ' '; }
  sent_before=$(requests /cgi-bin/message/send)

  if playbook first.log -v -e tavrin_send_test=true; then
    ok "the first run sets the host up and sends a test message ($(recap first.log))"
  else
    fail "the first run of the playbook" "$a/first.log"
  fi
  if [ "$(in_root dpkg-query -W -f '${Status} ${Version}' tavrin 2>/dev/null)" = \
    "install ok installed $version" ]; then
    ok "tavrin $version is installed from the repository"
  else
    fail "tavrin is not installed: $(in_root dpkg-query -W -f '${Status} ${Version}' tavrin 2>&1)"
  fi
  ini=$(in_root stat -c '%a %U %G' /etc/tavrin/nagios/tavrin.ini 2>&1 || :)
  link=$(in_root readlink /etc/tavrin/nagios/tavrin 2>&1 || :)
  queue_link=$(in_root readlink /etc/tavrin/nagios/tavrin-queue 2>&1 || :)
  queue=$(in_root stat -c '%a %U %G' /var/spool/tavrin/nagios 2>&1 || :)
  if [ "$ini" = "600 nagios nagios" ] && [ "$link" = /usr/bin/tavrin ] &&
    [ "$queue_link" = /usr/bin/tavrin-queue ] &&
    [ "$queue" = "700 nagios nagios" ] &&
    grep -qx "corpsecret = $secret" "$root/etc/tavrin/nagios/tavrin.ini"; then
    ok "/etc/tavrin/nagios/tavrin.ini: 0600, the user's, with the vault's secret; the links to /usr/bin/tavrin and tavrin-queue; the queue /var/spool/tavrin/nagios, 0700, the user's"
  else
    fail "/etc/tavrin/nagios: tavrin.ini is \"$ini\", the links \"$link\" and \"$queue_link\"; the queue is \"$queue\""
  fi
  if [ "$(requests /cgi-bin/message/send)" -eq $((sent_before + 1)) ] &&
    grep -q "tavrin works on .* as nagios" "$standin/out"; then
    ok "the test message reached the stand-in service, sent as nagios"
  else
    fail "the stand-in did not get the test message" "$standin/out"
  fi

  if playbook second.log && grep -q ' changed=0 .*failed=0' "$a/second.log"; then
    ok "the second run changes nothing ($(recap second.log))"
  else
    fail "the second run of the playbook changed something or failed" "$a/second.log"
  fi
  if grep -l -F "$secret" "$a/first.log" "$a/second.log" >"$scratch/shown" 2>&1; then
    fail "the secret shows in the playbook's output" "$scratch/shown"
  else
    ok "the secret shows in neither run's output (the first at -v)"
  fi
}
ansible_check
