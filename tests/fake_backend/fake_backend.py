#!/usr/bin/env python3
"""A scripted stand-in for the app's backend, on 127.0.0.1 only.

Prints "PORT <n>" on stdout once it listens. Each request it gets is printed as
"REQ <json>" (method, raw target, path, headers, body). Answers are set through stdin, one
JSON object per line, each acknowledged with "OK":
  {"route": "GET /api/servers/", "replies": [{"status": 200, "body": "...", "mode": "hang"}]}
The replies of a route are used in order; the last one repeats. mode "hang" accepts the
request and never answers; "close" drops the connection without an answer. A route that was
not set answers 404.
"""
import http.server
import json
import sys
import threading

routes = {}
lock = threading.Lock()
out_lock = threading.Lock()
stop = threading.Event()


def emit(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        path = self.path.split("?", 1)[0]
        emit("REQ " + json.dumps({
            "method": self.command,
            "target": self.path,
            "path": path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }))
        key = self.command + " " + path
        with lock:
            queue = routes.get(key)
            reply = None
            if queue:
                reply = queue[0] if len(queue) == 1 else queue.pop(0)
        if reply is None:
            reply = {"status": 404, "body": "{\"detail\": \"Not Found\"}"}
        mode = reply.get("mode", "normal")
        if mode == "hang":
            stop.wait()
            self.close_connection = True
            return
        if mode == "close":
            self.close_connection = True
            return
        data = reply.get("body", "").encode("utf-8")
        self.send_response(reply.get("status", 200))
        self.send_header("Content-Type", reply.get("content_type", "application/json"))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_OPTIONS = handle_any


def control():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        with lock:
            routes[cmd["route"]] = list(cmd["replies"])
        emit("OK")
    stop.set()
    server.shutdown()


http.server.ThreadingHTTPServer.daemon_threads = True
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
emit("PORT %d" % server.server_address[1])
threading.Thread(target=control, daemon=True).start()
server.serve_forever()
