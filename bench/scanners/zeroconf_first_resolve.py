"""Seconds from starting python-zeroconf to its first resolved
_ios._tcp.local. service (the baseline of the mDNS benchmark)."""
import sys
import threading
import time

from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf

TYPE = "_ios._tcp.local."
addr = sys.argv[1]
done = threading.Event()
start = time.monotonic()
zc = Zeroconf(interfaces=[addr])


def changed(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Added and not done.is_set():
        info = zeroconf.get_service_info(service_type, name, timeout=3000)
        if info is not None and info.parsed_addresses():
            done.set()


browser = ServiceBrowser(zc, TYPE, handlers=[changed])
ok = done.wait(10)
took = time.monotonic() - start
browser.cancel()
zc.close()
print("%.4f" % took if ok else "-1")
