#!/usr/bin/env python3
"""A DNS-over-HTTPS server speaking HTTP/1.1 only (no ALPN), for the upstream tests.

usage: doh_http1_fake.py CERT KEY BACKEND_PORT USER:PASSWORD
Listens on an ephemeral loopback port and prints "READY <port>". Each GET /dns-query?dns=
must carry a Host field (400 otherwise) and the Basic credentials (401 otherwise); the query
goes to the backend on 127.0.0.1 over UDP and its answer comes back. Logs one line per
request: "REQUEST host=<host> auth=<ok|bad|none>", and one per query: "QUERY id=<message id>". A query for "huge.test" gets a body of
70000 bytes; one for "silent.test" gets nothing, and its connection stays silent. Under
/early/dns-query the answer follows two interim heads, 100 Continue and 103 Early Hints.
"""
import base64
import http.server
import socket
import ssl
import sys
import threading
import urllib.parse

cert, key, backend_port, credentials = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
expected_auth = "Basic " + base64.b64encode(credentials.encode()).decode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self):
        host = self.headers.get("Host")
        auth = self.headers.get("Authorization")
        state = "none" if auth is None else ("ok" if auth == expected_auth else "bad")
        print(f"REQUEST host={host} auth={state}", flush=True)
        if not host:
            return self.answer(400, b"Host required")
        if state != "ok":
            return self.answer(401, b"Unauthorized")
        url = urllib.parse.urlsplit(self.path)
        params = urllib.parse.parse_qs(url.query)
        if url.path not in ("/dns-query", "/early/dns-query") or "dns" not in params:
            return self.answer(404, b"Not found")
        if url.path == "/early/dns-query":
            self.send_response_only(100)
            self.end_headers()
            self.send_response_only(103)
            self.send_header("Link", "</dns.css>; rel=preload")
            self.end_headers()
        text = params["dns"][0]
        query = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
        print(f"QUERY id={int.from_bytes(query[:2], 'big')}", flush=True)
        if b"\x04huge\x04test" in query:
            return self.answer(200, b"\0" * 70000, "application/dns-message")
        if b"\x06silent\x04test" in query:
            threading.Event().wait(120)
            return
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(5)
            s.sendto(query, ("127.0.0.1", backend_port))
            reply, _ = s.recvfrom(65535)
        self.answer(200, reply, "application/dns-message")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(f"READY {server.server_address[1]}", flush=True)
server.serve_forever()
