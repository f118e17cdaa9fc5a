#!/usr/bin/env python3
"""What a query costs the DNS proxy by the shape of its name (by hand, never in CI).

Starts velmora_dns_proxy_runner with one UDP listener and no response cache, forwarding to a
scripted UDP upstream on loopback that answers every A query with RECORDS A records of the
question's name (compressed to it). Sends QUERIES queries one after the other for a
253-character name of 127 one-character labels, then for one of 4 labels of the same
length, and prints for each shape the median time to the answer and the CPU time the proxy
process took per query (its threads' user and system time, in clock ticks).

    taskset -c 14,15 python3 bench/dns_name_shape_probe.py [BUILD_DIR] [QUERIES] [RECORDS]

BUILD_DIR (default build) must hold tests/dns_proxy_runner/velmora_dns_proxy_runner.
"""
import os
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
QUERIES = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
RECORDS = int(sys.argv[3]) if len(sys.argv) > 3 else 1
SHAPES = {
    "127 labels": ["a"] * 127,
    "4 labels": ["a" * 63, "b" * 63, "c" * 63, "d" * 61],
}


def name_wire(labels):
    return b"".join(bytes([len(label)]) + label.encode() for label in labels) + b"\0"


def upstream(sock):
    while True:
        try:
            data, peer = sock.recvfrom(65535)
        except OSError:
            return
        pos = 12
        while data[pos] != 0:
            pos += 1 + data[pos]
        question = data[12:pos + 5]
        records = b"".join(b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 300, 4) + bytes([192, 0, 2, 1 + i % 250])
                           for i in range(RECORDS))
        header = data[:2] + b"\x81\x80" + struct.pack("!HHHH", 1, RECORDS, 0, 0)
        sock.sendto(header + question + records, peer)


def cpu_seconds(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def main():
    up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    up.bind(("127.0.0.1", 0))
    threading.Thread(target=upstream, args=(up,), daemon=True).start()
    runner = os.path.join(BUILD, "tests/dns_proxy_runner/velmora_dns_proxy_runner")
    proxy = subprocess.Popen([runner, "-u", f"127.0.0.1:{up.getsockname()[1]}", "-l", "udp:127.0.0.1:0",
                              "--cache-size", "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = None
    for line in proxy.stdout:
        fields = line.split()
        if fields and fields[0] == "listener":
            port = int(fields[3])
        if fields and fields[0] == "ready":
            break
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.settimeout(5)
    for shape, labels in SHAPES.items():
        wire = name_wire(labels)
        times = []
        cpu_before = cpu_seconds(proxy.pid)
        for i in range(QUERIES):
            query = struct.pack("!HHHHHH", i, 0x0100, 1, 0, 0, 0) + wire + struct.pack("!HH", 1, 1)
            start = time.perf_counter()
            client.sendto(query, ("127.0.0.1", port))
            client.recvfrom(65535)
            times.append((time.perf_counter() - start) * 1000)
        cpu_ms = (cpu_seconds(proxy.pid) - cpu_before) * 1000 / QUERIES
        print(f"{shape}: answer p50 {statistics.median(times):.3f} ms, proxy CPU {cpu_ms:.3f} ms a query "
              f"({QUERIES} queries, {RECORDS} records)")
    proxy.stdin.write("quit\n")
    proxy.stdin.flush()
    proxy.wait(10)


main()
