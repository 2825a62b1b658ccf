#!/usr/bin/env python3
"""The pack server of the model-pack tests and benchmark: HTTPS on loopback only.

  pack_server.py serve ROOT CERT KEY LOG   prints its port on one line, then serves
                                           /<mode>/<file> (and /<file> as honour) from
                                           ROOT until killed; every
                                           request is appended to LOG as one JSON line
                                           {"path": ..., "range": ... or null, "host":
                                           the Host header}
  pack_server.py archive OUT SPEC          writes the gzip-compressed tar OUT from SPEC, a
                                           JSON list of {"name", "type": "file" | "dir" |
                                           "symlink" | "hardlink", "data" (text),
                                           "random" (a byte count) or "source" (a file
                                           whose bytes it holds), "target"}

Modes: honour (206 for "Range: bytes=N-"), ignore (always 200, whole file), badrange (206
with the wrong total in Content-Range), norange (206 without Content-Range), 416, 404,
short (the first half of what is asked, no Content-Length, then the connection closes),
wronglen (Content-Length one more than what is asked, nothing sent), stall (a third of the
body, then silence), slow (the body in eight pieces 0.4 s apart), redirect-http and
redirect-https (302 to the honour mode of the same file), fast (as honour, written in large
pieces: the benchmark).
"""
import json
import os
import random
import ssl
import sys
import tarfile
import threading
import time
import io
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SMALL_PIECE = 4096
LARGE_PIECE = 256 * 1024
log_lock = threading.Lock()


def make_handler(root, log_path):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def record(self):
            with log_lock, open(log_path, "a") as log:
                log.write(json.dumps({"path": self.path, "range": self.headers.get("Range"),
                                      "host": self.headers.get("Host")}) + "\n")

        def head_only(self, code, headers):
            self.send_response(code)
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()

        def send_body(self, f, start, count, piece, pause=0.0, pieces=None):
            f.seek(start)
            if pieces:
                piece = max(1, (count + pieces - 1) // pieces)
            left = count
            while left > 0:
                data = f.read(min(piece, left))
                if not data:
                    break
                self.wfile.write(data)
                left -= len(data)
                if pause:
                    time.sleep(pause)

        def do_GET(self):
            self.record()
            parts = self.path.split("/", 2)
            # /<file> without a mode is a release's own address: served as honour
            _, mode, name = parts if len(parts) == 3 else ("", "honour", parts[-1])
            port = self.server.server_address[1]
            if mode in ("redirect-http", "redirect-https"):
                scheme = "http" if mode == "redirect-http" else "https"
                self.head_only(302, [("Location", f"{scheme}://localhost:{port}/honour/{name}"),
                                     ("Content-Length", "0")])
                return
            path = os.path.join(root, name)
            if mode == "404" or not os.path.isfile(path):
                self.head_only(404, [("Content-Length", "0")])
                return
            if mode == "416":
                self.head_only(416, [("Content-Length", "0")])
                return
            size = os.path.getsize(path)
            start = 0
            asked = self.headers.get("Range")
            if asked and asked.startswith("bytes=") and asked.endswith("-") and mode != "ignore":
                start = int(asked[len("bytes="):-1])
            count = size - start
            partial = start > 0
            code = 206 if partial else 200
            headers = []
            if partial and mode in ("honour", "fast", "short", "wronglen", "stall", "slow"):
                headers.append(("Content-Range", f"bytes {start}-{size - 1}/{size}"))
            if partial and mode == "badrange":
                headers.append(("Content-Range", f"bytes {start}-{size - 1}/{size + 1}"))
            with open(path, "rb") as f:
                if mode == "short":
                    headers.append(("Connection", "close"))
                    self.close_connection = True
                    self.head_only(code, headers)
                    self.send_body(f, start, count // 2, SMALL_PIECE)
                    return
                if mode == "wronglen":
                    headers.append(("Content-Length", str(count + 1)))
                    headers.append(("Connection", "close"))
                    self.close_connection = True
                    self.head_only(code, headers)
                    return
                headers.append(("Content-Length", str(count)))
                self.head_only(code, headers)
                if mode == "stall":
                    self.send_body(f, start, count // 3, SMALL_PIECE)
                    self.wfile.flush()
                    time.sleep(3600)
                    return
                if mode == "slow":
                    self.send_body(f, start, count, 0, pause=0.4, pieces=8)
                    return
                self.send_body(f, start, count, LARGE_PIECE if mode == "fast" else SMALL_PIECE)

    return Handler


def serve(root, cert, key, log_path):
    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(root, log_path))
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


def archive(out, spec_path):
    with open(spec_path) as f:
        spec = json.load(f)
    rng = random.Random(7)
    with tarfile.open(out, "w:gz") as tar:
        for entry in spec:
            info = tarfile.TarInfo(entry["name"])
            info.mtime = 0
            kind = entry.get("type", "file")
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tar.addfile(info)
            elif kind in ("symlink", "hardlink"):
                info.type = tarfile.SYMTYPE if kind == "symlink" else tarfile.LNKTYPE
                info.linkname = entry["target"]
                tar.addfile(info)
            else:
                if "random" in entry:
                    data = rng.randbytes(entry["random"])
                elif "source" in entry:
                    with open(entry["source"], "rb") as source:
                        data = source.read()
                else:
                    data = entry.get("data", "").encode()
                info.size = len(data)
                info.mode = 0o644
                tar.addfile(info, io.BytesIO(data))


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(*sys.argv[2:6])
    elif sys.argv[1] == "archive":
        archive(*sys.argv[2:4])
    else:
        sys.exit("usage: pack_server.py serve ROOT CERT KEY LOG | archive OUT SPEC")
