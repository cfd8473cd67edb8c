"""mDNS responder for the scanner discovery tests; runs in its own network
namespace (see netns_run.sh). Reads a JSON plan from argv[1]:

{"addr": "169.254.10.1",
 "services": [{"name": "a", "host": "ios-a.local.", "v4": ["169.254.10.1"],
               "v6": [], "txt": [["OS-Version", "31"]]}],   # key, value as hex
 "later": [{"after": 0.8, "unregister": 0} | {"after": 0.8, "update": 0, "v4": [...]}
           | {"after": 0.5, "flood": 1000} | {"after": 0.5, "garbage": 50}]}

Prints "ready" once the services are announced, then works through "later"
and stays until stdin closes.
"""
import ipaddress
import json
import os
import socket
import sys
import threading
import time

from zeroconf import (IPVersion, DNSAddress, DNSIncoming, DNSOutgoing, DNSPointer, DNSService, DNSText, ServiceInfo, Zeroconf, const)

TYPE = "_ios._tcp.local."


def txt_of(pairs):
    props = {}
    for k, v in pairs:
        props[k.encode()] = (
            None if v is None else bytes.fromhex(v))
    return props


def info_of(svc):
    addrs = [socket.inet_aton(a) for a in svc.get("v4", [])]
    addrs += [socket.inet_pton(socket.AF_INET6, a) for a in svc.get("v6", [])]
    return ServiceInfo(TYPE, svc["name"] + "." + TYPE, port=4242, properties=txt_of(svc.get("txt", [])),
                       server=svc["host"], addresses=addrs)


def mdns_socket(addr):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(addr))
    s.bind(("", 5353))
    return s


def flood(addr, count):
    """Unsolicited answers for `count` instances on `count` hosts."""
    s = mdns_socket(addr)
    per_packet = 8
    for start in range(0, count, per_packet):
        out = DNSOutgoing(const._FLAGS_QR_RESPONSE | const._FLAGS_AA)
        for i in range(start, min(count, start + per_packet)):
            inst = "flood%d.%s" % (i, TYPE)
            host = "flood-host-%d.local." % i
            out.add_answer_at_time(DNSPointer(TYPE, const._TYPE_PTR, const._CLASS_IN, 120, inst), 0)
            out.add_answer_at_time(DNSService(inst, const._TYPE_SRV, const._CLASS_IN | const._CLASS_UNIQUE, 120,
                                              0, 0, 4242, host), 0)
            out.add_answer_at_time(DNSText(inst, const._TYPE_TXT, const._CLASS_IN | const._CLASS_UNIQUE, 120,
                                           b"\x0cos-version=1"), 0)
            ip = ipaddress.IPv4Address("169.254.100.0") + i
            out.add_answer_at_time(DNSAddress(host, const._TYPE_A, const._CLASS_IN | const._CLASS_UNIQUE, 120,
                                              ip.packed), 0)
        for packet in out.packets():
            s.sendto(packet, ("224.0.0.251", 5353))
    s.close()


def garbage(addr, count):
    """Malformed packets: truncated headers, bad label lengths, pointer loops."""
    s = mdns_socket(addr)
    samples = [
        b"",
        b"\x00",
        b"\x00\x00\x84\x00\x00\x00\x00\x01",
        b"\x00\x00\x84\x00\x00\x00\x00\x01\x00\x00\x00\x00\x3f" + b"a" * 10,
        b"\x00\x00\x84\x00\x00\x00\x00\x01\x00\x00\x00\x00\xc0\x0c\x00\x0c\x00\x01\x00\x00\x00\x78\x00\x02\xc0\x0c",
        b"\x00\x00\x84\x00\x00\x00\xff\xff\x00\x00\x00\x00",
        os.urandom(512),
    ]
    for i in range(count):
        s.sendto(samples[i % len(samples)], ("224.0.0.251", 5353))
    s.close()


def wait_for_browse(sock, answered, limit=30.0):
    """Timed steps count from the browser's first query (and, with services,
    from our answer to it, which zeroconf may hold back up to 500 ms), so a
    slow start on a loaded machine does not reorder them."""
    sock.settimeout(0.2)
    end = time.monotonic() + limit
    seen_query = False
    while time.monotonic() < end:
        try:
            data, _ = sock.recvfrom(9000)
        except socket.timeout:
            continue
        try:
            msg = DNSIncoming(data)
        except Exception:
            continue
        if msg.is_query():
            seen_query = seen_query or any(q.name == TYPE for q in msg.questions)
            if seen_query and not answered:
                return
        elif seen_query and any(r.name == TYPE for r in msg.answers):
            return


def main():
    plan = json.load(open(sys.argv[1]))
    addr = plan["addr"]
    zc = None
    infos = []
    if plan.get("services"):
        # AAAA records go out over IPv4 too, so an IPv6-only host resolves.
        zc = Zeroconf(interfaces=[addr], ip_version=IPVersion.All if plan.get("v6_records") else IPVersion.V4Only)
        for svc in plan["services"]:
            info = info_of(svc)
            zc.register_service(info, allow_name_change=False)
            infos.append(info)
    listener = None
    if plan.get("later"):
        listener = mdns_socket(addr)
        listener.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                            socket.inet_aton("224.0.0.251") + socket.inet_aton(addr))
    print("ready", flush=True)
    if listener is not None:
        wait_for_browse(listener, answered=bool(infos))
    start = time.monotonic()
    for step in plan.get("later", []):
        time.sleep(max(0.0, step["after"] - (time.monotonic() - start)))
        if "flood" in step:
            flood(addr, step["flood"])
        elif "garbage" in step:
            garbage(addr, step["garbage"])
        elif "unregister" in step:
            zc.unregister_service(infos[step["unregister"]])
        elif "update" in step:
            svc = dict(plan["services"][step["update"]])
            svc.update({k: v for k, v in step.items() if k in ("v4", "v6", "txt")})
            info = info_of(svc)
            zc.update_service(info)
            infos[step["update"]] = info
    sys.stdin.read()
    if zc is not None:
        zc.close()


if __name__ == "__main__":
    main()
