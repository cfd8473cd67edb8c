#!/bin/sh
# Runs a browsing test in a network namespace of its own. A second namespace
# holds the responder; a veth pair on 169.254.0.0/16 joins the two, so no
# multicast reaches the host's network. Without root the test is skipped.
set -eu
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null 2>&1; then
  echo "network namespaces need root and iproute2: skipped"
  exit 77
fi
id="pmd$$"
resp="${id}r"
test_ns="${id}t"
cleanup() {
  ip netns del "$resp" 2>/dev/null || true
  ip netns del "$test_ns" 2>/dev/null || true
}
trap cleanup EXIT INT TERM
ip netns add "$resp" || exit 77
ip netns add "$test_ns"
ip -n "$resp" link add vr type veth peer name vt netns "$test_ns"
ip -n "$resp" addr add 169.254.10.1/16 dev vr
ip -n "$test_ns" addr add 169.254.10.2/16 dev vt
for ns in "$resp" "$test_ns"; do
  ip -n "$ns" link set lo up
done
ip -n "$resp" link set vr up
ip -n "$test_ns" link set vt up
ip -n "$resp" route add 224.0.0.0/4 dev vr
ip -n "$test_ns" route add 224.0.0.0/4 dev vt
export PELLAM_MDNS_RESPONDER_NETNS="$resp"
export PELLAM_MDNS_RESPONDER_ADDR=169.254.10.1
export PELLAM_MDNS_TEST_IFACE=vt
ip netns exec "$test_ns" "$@"
