#!/usr/bin/env python3
"""What TCP clients that never read make the DNS proxy hold (by hand, never in CI).

Starts velmora_dns_proxy_runner with one persistent TCP listener and its response cache,
forwarding to a scripted DNS-over-TCP upstream on loopback that answers every query with
about 50 KB of A records. Once the answer is cached, CLIENTS connections (receive buffer of
1 KiB) each send QUERIES pipelined queries for it and never read; a well-behaved client asks
once a second meanwhile. Prints the proxy's RSS growth 10 s after the clients connected (and
its peak growth), how many of them the proxy still holds open, and how the well-behaved
client fared.

    python3 bench/dns_tcp_hold_probe.py [BUILD_DIR] [CLIENTS] [QUERIES]

BUILD_DIR (default build) must hold tests/dns_proxy_runner/velmora_dns_proxy_runner.
"""
import os
import socket
import struct
import subprocess
import sys
import threading
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
CLIENTS = int(sys.argv[2]) if len(sys.argv) > 2 else 50
QUERIES = int(sys.argv[3]) if len(sys.argv) > 3 else 200
NAME = "big.probe.test"
RECORDS = 3100  # 16 bytes each: about 50 KB


def query(qid):
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in NAME.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack(">HH", 1, 1)


def framed(message):
    return struct.pack(">H", len(message)) + message


def answer_to(q):
    qid = struct.unpack(">H", q[:2])[0]
    end = q.index(b"\0", 12) + 5
    a = struct.pack(">HHHHHH", qid, 0x8180, 1, RECORDS, 0, 0) + q[12:end]
    for i in range(RECORDS):
        a += b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 3600, 4) + bytes([10, (i >> 16) & 255, (i >> 8) & 255, i & 255])
    return a


def read_exactly(s, n):
    data = b""
    while len(data) < n:
        part = s.recv(n - len(data))
        if not part:
            raise EOFError
        data += part
    return data


def read_framed(s):
    return read_exactly(s, struct.unpack(">H", read_exactly(s, 2))[0])


def upstream(server):
    def serve(conn):
        with conn:
            try:
                while True:
                    conn.sendall(framed(answer_to(read_framed(conn))))
            except (EOFError, OSError):
                pass

    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def rss_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def main():
    runner = os.path.join(BUILD, "tests/dns_proxy_runner/velmora_dns_proxy_runner")
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    threading.Thread(target=upstream, args=(server,), daemon=True).start()
    proxy = subprocess.Popen(
        [runner, "--upstream", f"tcp://127.0.0.1:{server.getsockname()[1]}", "--listen", "tcp:127.0.0.1:0",
         "--persistent", "--idle-timeout", "600000", "--cache-size", "1000", "--log-level", "error"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = None
    for line in proxy.stdout:
        words = line.split()
        if words[:2] == ["listener", "tcp"]:
            port = int(words[3])
        if words[:1] == ["ready"]:
            break
    address = ("127.0.0.1", port)

    def ask(s, qid):
        start = time.monotonic()
        s.sendall(framed(query(qid)))
        a = read_framed(s)
        return len(a), time.monotonic() - start

    good = socket.create_connection(address)
    good.settimeout(30)
    size, _ = ask(good, 1)  # fills the cache
    print(f"answer of {size} bytes cached")
    base, base_peak = rss_kib(proxy.pid), rss_kib(proxy.pid, "VmHWM")

    hogs = []
    for k in range(CLIENTS):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        s.connect(address)
        hogs.append(s)
    connected = time.monotonic()
    for k, s in enumerate(hogs):
        s.setblocking(False)
        data = b"".join(framed(query((k * QUERIES + i) % 65536)) for i in range(QUERIES))
        try:
            s.sendall(data)
        except BlockingIOError:
            pass  # what does not fit stays unsent: the client sends no more
    answered, worst = 0, 0.0
    qid = 2
    while time.monotonic() - connected < 10:
        try:
            n, took = ask(good, qid)
            answered += n == size
            worst = max(worst, took)
        except (OSError, EOFError) as e:
            print(f"well-behaved client: {e!r}")
            break
        qid += 1
        time.sleep(1)
    rss, peak = rss_kib(proxy.pid), rss_kib(proxy.pid, "VmHWM")
    # Connections the proxy still holds open: established on its side.
    ss = subprocess.run(["ss", "-Htn", "state", "established", f"( sport = :{port} )"], capture_output=True, text=True)
    open_hogs = len(ss.stdout.splitlines()) - 1  # less the well-behaved client
    print(f"clients={CLIENTS} queries={QUERIES} rss_growth_mib={(rss - base) / 1024:.1f} "
          f"peak_growth_mib={(peak - base_peak) / 1024:.1f} still_connected={open_hogs} "
          f"well_behaved_answered={answered}/{qid - 2} worst_latency_ms={worst * 1000:.0f}")
    for s in hogs:
        s.close()
    good.close()
    proxy.stdin.write("quit\n")
    proxy.stdin.flush()
    try:
        proxy.wait(timeout=30)
    except subprocess.TimeoutExpired:
        print("the proxy did not quit within 30 s: killed")
        proxy.kill()
        proxy.wait()


if __name__ == "__main__":
    main()
