#!/usr/bin/python3
"""A scripted HTTPS server for tests: serves a document root, and for chosen paths answers the
way a broken or unlucky server would.

TLS with ALPN: HTTP/2 (Debian's python3-h2) when the client offers it and --no-http2 is not
given, HTTP/1.1 otherwise. Binds 127.0.0.1 on a free port (or --port), prints the port on
standard output and writes it to --port-file.

Every request is appended to --log as one JSON object per line, written when the request
arrives (before any answer):
  {"seq": 1, "method": "GET", "path": "/chunks/ab/ab..", "protocol": "HTTP/2.0",
   "connection": 3, "stream": 1, "step": 0, "status": 504, "accept_encoding": "...",
   "user_agent": "..."}
"protocol" is "HTTP/1.1" or "HTTP/2.0" (as nginx's $server_protocol), "connection" numbers
the TCP connections from 1, "step" is the index of the scripted answer used (null when the
path has no rule).

The script (--script FILE, re-read whenever the file is replaced; --rule PATH=JSON adds or
overrides one path) is a JSON object {"paths": {PATH: ANSWER or [ANSWER, ...]}}. A list answers
repeated requests in turn; its last answer repeats. An ANSWER is an object; every key is
optional:
  "status": 200          status code (default 200; 404 when the body's file is missing)
  "reason": "Not Found"  HTTP/1.1 reason phrase (default: the standard one); HTTP/2 has none
  "body": "text"         the body as UTF-8 text; "body_b64": base64 bytes; "file": a path under
                         the root; default: the file at the request path under the root
  "headers": {"X": "y"}  extra response headers
  "redirect": "/other"   a 302 (or "status") with this Location and an empty body
  "gzip": true           body gzip-compressed, Content-Encoding: gzip
  "corrupt": true        every body byte inverted (same length, wrong digest)
  "delay": 2.0           seconds to wait before the headers
  "cut": N               Content-Length of the whole body, only N bytes sent, then the
                         connection is closed
  "stall": {"after": N, "seconds": S}
                         N bytes sent, then a pause of S seconds, then the rest
  "reset": "before_headers" | N
                         HTTP/2: RST_STREAM with INTERNAL_ERROR before any header, or after the
                         headers and N body bytes. HTTP/1.1: the connection is closed there.
"""

import argparse
import base64
import gzip
import http
import http.server
import itertools
import json
import mimetypes
import os
import posixpath
import select
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

try:  # Debian's python3-h2; without it only HTTP/1.1 can be offered
    import h2.config
    import h2.connection
    import h2.errors
    import h2.events
    import h2.exceptions
except ImportError:
    h2 = None


# ---- script and log -------------------------------------------------------------------------

class Script:
    """The per-path answers, reloaded when the script file changes; positions restart then."""

    def __init__(self, path, extra_rules):
        self.path = path
        self.extra_rules = extra_rules
        self.lock = threading.Lock()
        self.signature = None
        self.rules = {}
        self.positions = {}
        self._reload_if_changed()

    def _file_signature(self):
        if not self.path:
            return None
        try:
            st = os.stat(self.path)
        except FileNotFoundError:
            return ("missing",)
        return (st.st_ino, st.st_mtime_ns, st.st_size)

    def _reload_if_changed(self):
        signature = self._file_signature()
        if signature == self.signature and self.signature is not None:
            return
        rules = {}
        if self.path and signature != ("missing",):
            with open(self.path, "rb") as f:
                document = json.load(f)
            rules.update(document.get("paths", {}))
        rules.update(self.extra_rules)
        self.rules = {p: (a if isinstance(a, list) else [a]) for p, a in rules.items()}
        self.positions = {}
        self.signature = signature if signature is not None else ("static",)

    def next_answer(self, path):
        """The answer for one more request of `path` and its index, or (None, None)."""
        with self.lock:
            self._reload_if_changed()
            answers = self.rules.get(path)
            if not answers:
                return None, None
            position = self.positions.get(path, 0)
            self.positions[path] = position + 1
            step = min(position, len(answers) - 1)
            return answers[step], step


class RequestLog:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8") if path else None
        self.seq = itertools.count(1)

    def record(self, entry):
        with self.lock:
            entry = {"seq": next(self.seq), **entry}
            if self.file:
                self.file.write(json.dumps(entry) + "\n")
                self.file.flush()


# ---- what to send ---------------------------------------------------------------------------

class Plan:
    """One response, the same for both protocols."""

    def __init__(self):
        self.status = 200
        self.reason = None
        self.headers = []
        self.body = b""
        self.delay = 0.0
        self.cut = None
        self.stall_after = None
        self.stall_seconds = 0.0
        self.reset = None  # None, "before_headers" or a byte count


def read_root_file(root, url_path):
    relative = posixpath.normpath(urllib.parse.unquote(url_path)).lstrip("/")
    if relative.startswith("..") or "\0" in relative:
        return None
    full = os.path.join(root, relative)
    if not os.path.isfile(full):
        return None
    with open(full, "rb") as f:
        return f.read()


def content_type(url_path):
    if url_path.endswith(".json"):
        return "application/json"
    guessed, _ = mimetypes.guess_type(url_path)
    return guessed or "application/octet-stream"


def plan_for(answer, root, url_path):
    plan = Plan()
    answer = answer or {}
    if "redirect" in answer:
        plan.status = int(answer.get("status", 302))
        plan.headers.append(("location", answer["redirect"]))
    else:
        if "body" in answer:
            body = answer["body"].encode("utf-8")
        elif "body_b64" in answer:
            body = base64.b64decode(answer["body_b64"])
        elif "file" in answer:
            body = read_root_file(root, "/" + answer["file"])
        elif int(answer.get("status", 200)) == 200:
            body = read_root_file(root, url_path)
        else:
            body = b""
        if body is None:
            plan.status = 404
            body = b"not found\n"
        else:
            plan.status = int(answer.get("status", 200))
        if answer.get("corrupt"):
            body = bytes(b ^ 0xFF for b in body) if body else b"x"
        if answer.get("gzip"):
            body = gzip.compress(body)
            plan.headers.append(("content-encoding", "gzip"))
        plan.headers.append(("content-type", content_type(url_path)))
        plan.body = body
    plan.reason = answer.get("reason")
    for name, value in answer.get("headers", {}).items():
        plan.headers.append((name.lower(), str(value)))
    plan.delay = float(answer.get("delay", 0))
    if "cut" in answer:
        plan.cut = min(int(answer["cut"]), len(plan.body))
    if "stall" in answer:
        plan.stall_after = min(int(answer["stall"].get("after", 0)), len(plan.body))
        plan.stall_seconds = float(answer["stall"].get("seconds", 0))
    if "reset" in answer:
        reset = answer["reset"]
        plan.reset = reset if reset == "before_headers" else min(int(reset), len(plan.body))
    return plan


def body_steps(plan):
    """The body as ("data", bytes), ("sleep", s), ("reset",), ("close",) and ("end",) steps."""
    body = plan.body
    if plan.cut is not None:
        return [("data", body[:plan.cut]), ("close",)]
    if isinstance(plan.reset, int):
        return [("data", body[:plan.reset]), ("reset",)]
    if plan.stall_after is not None:
        return [("data", body[:plan.stall_after]), ("sleep", plan.stall_seconds),
                ("data", body[plan.stall_after:]), ("end",)]
    return [("data", body), ("end",)]


# ---- the server -----------------------------------------------------------------------------

class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, options, tls):
        self.options = options
        self.tls = tls
        self.script = Script(options.script, dict(parse_rule(r) for r in options.rule))
        self.log = RequestLog(options.log)
        self.connection_ids = itertools.count(1)
        super().__init__(("127.0.0.1", options.port), ConnectionHandler)

    def answer(self, method, target, protocol, connection, stream, headers):
        path = urllib.parse.urlsplit(target).path
        answer, step = self.script.next_answer(path)
        plan = plan_for(answer, self.options.root, path)
        self.log.record({
            "method": method, "path": path, "protocol": protocol,
            "connection": connection, "stream": stream, "step": step, "status": plan.status,
            "accept_encoding": headers.get("accept-encoding", ""),
            "user_agent": headers.get("user-agent", ""),
        })
        return plan


def parse_rule(text):
    path, _, answer = text.partition("=")
    return path, json.loads(answer)


class ConnectionHandler(socketserver.BaseRequestHandler):
    def handle(self):
        connection = next(self.server.connection_ids)
        try:
            tls = self.server.tls.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            if tls.selected_alpn_protocol() == "h2":
                Http2Connection(tls, self.server, connection).run()
            else:
                Http1Handler(tls, self.client_address, self.server, connection)
        except (ssl.SSLError, OSError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass


# ---- HTTP/1.1 -------------------------------------------------------------------------------

class CloseConnection(Exception):
    pass


class Http1Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def __init__(self, sock, address, server, connection):
        self.connection_number = connection
        super().__init__(sock, address, server)

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.respond(send_body=True)

    def do_HEAD(self):
        self.respond(send_body=False)

    def respond(self, send_body):
        headers = {k.lower(): v for k, v in self.headers.items()}
        plan = self.server.answer(self.command, self.path, "HTTP/1.1", self.connection_number,
                                  None, headers)
        try:
            self.send_plan(plan, send_body)
        except CloseConnection:
            self.close_connection = True
            self.close_abruptly()

    def send_plan(self, plan, send_body):
        if plan.delay:
            time.sleep(plan.delay)
        if plan.reset == "before_headers":
            raise CloseConnection()
        reason = plan.reason if plan.reason is not None else standard_reason(plan.status)
        self.send_response_only(plan.status, reason)
        for name, value in plan.headers:
            self.send_header(name, value)
        if plan.status not in (204, 304):
            self.send_header("content-length", str(len(plan.body)))
        self.end_headers()
        self.wfile.flush()
        if not send_body or plan.status in (204, 304):
            return
        for step in body_steps(plan):
            kind = step[0]
            if kind == "data":
                self.wfile.write(step[1])
                self.wfile.flush()
            elif kind == "sleep":
                time.sleep(step[1])
            elif kind in ("reset", "close"):
                raise CloseConnection()

    def close_abruptly(self):
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def standard_reason(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return ""


# ---- HTTP/2 ---------------------------------------------------------------------------------

class StreamTask:
    def __init__(self, stream_id, plan, send_body):
        self.stream_id = stream_id
        self.plan = plan
        steps = []
        if plan.delay:
            steps.append(("sleep", plan.delay))
        if plan.reset == "before_headers":
            steps.append(("reset",))
        else:
            headers = [(":status", str(plan.status))] + plan.headers
            if plan.status not in (204, 304):
                headers.append(("content-length", str(len(plan.body))))
            no_body = not send_body or plan.status in (204, 304)
            steps.append(("headers", headers, no_body))
            if not no_body:
                steps.extend(body_steps(plan))
        self.steps = steps
        self.wake = None


class Http2Connection:
    """One connection on one thread: requests become tasks that the loop advances as flow
    control and their pauses allow, so a stalled stream never holds up the others."""

    def __init__(self, sock, server, connection):
        self.sock = sock
        self.server = server
        self.connection_number = connection
        config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(config=config)
        self.tasks = {}
        self.closing = False

    def run(self):
        self.conn.initiate_connection()
        self.flush()
        while not self.closing:
            if self.sock.pending() == 0:
                readable, _, _ = select.select([self.sock], [], [], self.next_timeout())
            else:
                readable = [self.sock]
            if readable:
                data = self.sock.recv(65536)
                if not data:
                    return
                try:
                    events = self.conn.receive_data(data)
                except h2.exceptions.ProtocolError:
                    self.flush()
                    return
                for event in events:
                    self.on_event(event)
            self.pump()
            self.flush()

    def on_event(self, event):
        events = h2.events
        if isinstance(event, events.RequestReceived):
            headers = dict(event.headers)
            method = headers.get(":method", "GET")
            plan = self.server.answer(method, headers.get(":path", "/"), "HTTP/2.0",
                                      self.connection_number, event.stream_id, headers)
            self.tasks[event.stream_id] = StreamTask(event.stream_id, plan, method != "HEAD")
        elif isinstance(event, events.DataReceived):
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, events.StreamReset):
            self.tasks.pop(event.stream_id, None)
        elif isinstance(event, events.ConnectionTerminated):
            self.closing = True

    def next_timeout(self):
        wakes = [t.wake for t in self.tasks.values() if t.wake is not None]
        if not wakes:
            return None
        return max(0.0, min(wakes) - time.monotonic())

    def pump(self):
        for stream_id in list(self.tasks):
            task = self.tasks[stream_id]
            try:
                done = self.advance(task)
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                done = True
            if done:
                self.tasks.pop(stream_id, None)
            if self.closing:
                return

    def advance(self, task):
        """Runs the task's steps until one has to wait; True when the task is finished."""
        sid = task.stream_id
        while task.steps:
            step = task.steps[0]
            kind = step[0]
            if kind == "sleep":
                if task.wake is None:
                    task.wake = time.monotonic() + step[1]
                if time.monotonic() < task.wake:
                    return False
                task.wake = None
            elif kind == "headers":
                self.conn.send_headers(sid, step[1], end_stream=step[2])
                if step[2]:
                    return True
            elif kind == "data":
                data = step[1]
                while data:
                    window = min(self.conn.local_flow_control_window(sid),
                                 self.conn.max_outbound_frame_size)
                    if window <= 0:
                        task.steps[0] = ("data", data)
                        return False
                    self.conn.send_data(sid, data[:window])
                    data = data[window:]
                    self.flush()
            elif kind == "end":
                self.conn.end_stream(sid)
            elif kind == "reset":
                self.conn.reset_stream(sid, error_code=h2.errors.ErrorCodes.INTERNAL_ERROR)
                return True
            elif kind == "close":
                self.flush()
                try:
                    self.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                self.closing = True
                return True
            task.steps.pop(0)
        return True

    def flush(self):
        data = self.conn.data_to_send()
        if data and not self.closing:
            self.sock.sendall(data)


# ---- start ----------------------------------------------------------------------------------

def exit_with_parent():
    """A test that crashes must not leave its server running: ask Linux for SIGTERM when the
    starting thread ends (PR_SET_PDEATHSIG), and end at once if that has already happened."""
    import ctypes
    import signal

    pr_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGTERM, 0, 0, 0)
    if os.getppid() == 1:
        sys.exit(0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="document root")
    parser.add_argument("--cert", required=True, help="server certificate chain (PEM)")
    parser.add_argument("--key", required=True, help="server private key (PEM)")
    parser.add_argument("--script", help="JSON script file, re-read when it changes")
    parser.add_argument("--rule", action="append", default=[], metavar="PATH=JSON",
                        help="one path's answer (or list of answers)")
    parser.add_argument("--log", help="request log, one JSON object per line")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", help="written with the port once listening")
    parser.add_argument("--no-http2", action="store_true", help="offer HTTP/1.1 only")
    parser.add_argument("--exit-with-parent", action="store_true",
                        help="end when the process that started this one ends")
    options = parser.parse_args()
    if not options.no_http2 and h2 is None:
        sys.exit("fault_server.py: HTTP/2 needs the h2 package (Debian: python3-h2); "
                 "run it with /usr/bin/python3 or pass --no-http2")
    if options.exit_with_parent:
        exit_with_parent()

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(options.cert, options.key)
    tls.set_alpn_protocols(["http/1.1"] if options.no_http2 else ["h2", "http/1.1"])

    server = Server(options, tls)
    port = server.server_address[1]
    if options.port_file:
        temporary = options.port_file + ".tmp"
        with open(temporary, "w") as f:
            f.write(f"{port}\n")
        os.replace(temporary, options.port_file)
    print(port, flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
