#!/usr/bin/python3
"""WebSocket benchmark: the service (with the CliSiTef stand-in) against a Node `ws` 8 server on
the same certificate, from one run. Servers on core 0, the load client on core 1 (when there are
two cores); throughput is per second of the server's own CPU time.

Run through bench/run.sh, which builds what this needs; see the README.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import servico  # noqa: E402
from servico import Artefatos, Servico, claims_padrao, porta_escutando, porta_livre  # noqa: E402

SERVER_CORE, CLIENT_CORE = ({0}, {1}) if (os.cpu_count() or 1) >= 2 else (None, None)
# The service serves at most 64 connections at once.
IDLE_FIRST, IDLE_MORE = 10, 50


def pinned(cores):
    return (lambda: os.sched_setaffinity(0, cores)) if cores else None


def wait_port(port, process, what):
    limit = time.monotonic() + 30
    while time.monotonic() < limit:
        if process.poll() is not None:
            raise SystemExit(f"{what} ended at start ({process.returncode})")
        if porta_escutando(port):
            return
        time.sleep(0.05)
    raise SystemExit(f"{what} did not open its port")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Bench:
    def __init__(self, build, seconds, service_exe=None):
        self.build = build
        self.service_exe = service_exe or os.path.join(build, "service", "SvcSolveroSiTef")
        self.seconds = seconds
        self.load = os.path.join(build, "bench", "ws_load")
        self.work = tempfile.mkdtemp(prefix="solvero-bench-")
        self.certs = os.path.join(self.work, "Certificado")
        subprocess.run([os.path.join(ROOT, "scripts", "make-dev-cert.sh"), self.certs], check=True,
                       stdout=subprocess.DEVNULL)
        self.processes = []

    def close(self):
        for p in self.processes:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(self.work, ignore_errors=True)

    # ---- servers ----

    def start_service(self):
        folder = os.path.join(self.work, "service")
        os.makedirs(os.path.join(folder, "dll"))
        exe = os.path.join(folder, "SvcSolveroSiTef")
        shutil.copy2(self.service_exe, exe)
        shutil.copy2(os.path.join(self.build, "simulator", "libclisitef.so"), os.path.join(folder, "dll"))
        shutil.copytree(self.certs, os.path.join(folder, "Certificado"))
        port = porta_livre()
        with open(exe + ".ini", "w") as f:
            f.write(f"[sitef]\nserver_port={port}\n")
        p = subprocess.Popen([exe], cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             preexec_fn=pinned(SERVER_CORE))
        self.processes.append(p)
        wait_port(port, p, "the service")
        return p, port

    def start_node(self):
        port = porta_livre()
        env = dict(os.environ, NODE_PATH=os.path.join(self.build, "node", "node_modules"))
        p = subprocess.Popen(["node", os.path.join(HERE, "node_ws_server.js"), str(port), self.certs], env=env,
                             stdout=subprocess.DEVNULL, preexec_fn=pinned(SERVER_CORE))
        self.processes.append(p)
        wait_port(port, p, "the Node server")
        return p, port

    def start_s_server(self):
        port = porta_livre()
        p = subprocess.Popen(["openssl", "s_server", "-quiet", "-accept", str(port), "-tls1_2",
                              "-cert", os.path.join(self.certs, "server_cert.pem"),
                              "-key", os.path.join(self.certs, "server_key.pem")],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             preexec_fn=pinned(SERVER_CORE))
        self.processes.append(p)
        wait_port(port, p, "openssl s_server")
        return p, port

    # ---- load ----

    def run_load(self, *args):
        out = subprocess.run([self.load, *map(str, args)], check=True, capture_output=True, text=True,
                             preexec_fn=pinned(CLIENT_CORE))
        result = json.loads(out.stdout.strip().splitlines()[-1])
        if result["errors"]:
            raise SystemExit(f"ws_load {args}: {result['errors']} errors\n{out.stderr[-2000:]}")
        return result

    def request_reply(self, server, kind, connections, seconds):
        process, port = server
        r = self.run_load("rr", port, process.pid, kind, connections, seconds)
        r["per_cpu_s"] = r["count"] / r["server_cpu"] if r["server_cpu"] > 0 else float("inf")
        return r

    def idle_memory(self, server):
        """RSS growth per idle connection, between IDLE_FIRST and IDLE_FIRST + IDLE_MORE open."""
        process, port = server
        holders = []
        try:
            levels = []
            for n in (IDLE_FIRST, IDLE_MORE):
                h = subprocess.Popen([self.load, "idle", str(port), str(n)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, preexec_fn=pinned(CLIENT_CORE))
                holders.append(h)
                line = h.stdout.readline()
                if not line.startswith("ready"):
                    raise SystemExit(f"idle connections not opened: {line!r}")
                time.sleep(1.0)  # let the server's threads settle
                levels.append(rss_kb(process.pid))
            return (levels[1] - levels[0]) / IDLE_MORE
        finally:
            for h in holders:
                h.stdin.close()
                h.wait(30)

    def handshakes(self, server, seconds):
        process, port = server
        r = self.run_load("tls", port, process.pid, 2, seconds)
        return r["count"] / r["server_cpu"] if r["server_cpu"] > 0 else float("inf")

    # ---- a whole sale ----

    def sale(self, sales=5):
        """Wall time of session start + debit sale + result, and the stand-in's own time in it."""
        from api_vendas import ApiVendas, Certificados
        Artefatos.exe = self.service_exe
        Artefatos.clisitef = os.path.join(self.build, "bench", "libclisitef_timing.so")
        Artefatos.certs = os.path.join(ROOT, "scripts", "make-dev-cert.sh")
        timing = os.path.join(self.work, "standin_ns")
        api = ApiVendas("api")
        api.responder(201, '{"data":123}')
        svc = Servico(env={"CLISITEF_TIMING_REAL": os.path.join(self.build, "simulator", "libclisitef.so"),
                           "CLISITEF_TIMING_OUT": timing},
                      antes=Certificados.instalar_no_servico)
        walls, inside = [], []
        try:
            for _ in range(sales):
                before = read_ns(timing)
                t0 = time.perf_counter()
                cli = svc.conectar()
                uuid = cli.sessao(claims_padrao(callback_url=api.url(), company_id=77))
                cli.enviar({"route": "/transaction", "session_uuid": uuid, "type": "transaction", "operation": 2,
                            "transaction_value": "12,50", "payer_name": "Maria"})
                while True:
                    msg = json.loads(cli.receber())
                    if msg["type"] == "result":
                        break
                    if msg["type"] in ("menu", "collect", "question", "confirmation"):
                        raise SystemExit(f"unexpected prompt in the benchmark sale: {msg}")
                t1 = time.perf_counter()
                cli.fechar()
                if msg.get("status") != "approved":
                    raise SystemExit(f"the benchmark sale was not approved: {msg}")
                walls.append(t1 - t0)
                inside.append((read_ns(timing) - before) / 1e9)
        finally:
            svc.parar()
            svc.apagar()
            api.fechar()
        wall = statistics.median(walls)
        standin = statistics.median(inside)
        return wall, standin


def read_ns(path):
    try:
        with open(path) as f:
            return int(f.read().strip() or 0)
    except FileNotFoundError:
        return 0


def fmt_latency(us):
    return f"{us / 1000:.1f} ms" if us >= 1000 else f"{us:.0f} µs"


def fmt_rate(r):
    return f"{r / 1000:.1f} k" if r >= 1000 else f"{r:.0f}"


def row(case, ours, theirs, fmt, higher_better):
    ratio = ours / theirs if theirs else float("inf")
    better = ratio > 1 if higher_better else ratio < 1
    mark = "" if abs(ratio - 1) < 0.005 else (" (better)" if better else " (worse)")
    return f"| {case} | {fmt(ours)} | {fmt(theirs)} | {ratio:.2f}{mark} |"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="build folder made by bench/run.sh")
    parser.add_argument("--seconds", type=float, default=4.0, help="measuring window of each case")
    parser.add_argument("--json", help="also write the raw figures here")
    parser.add_argument("--service", help="another SvcSolveroSiTef to measure (e.g. an older build)")
    args = parser.parse_args()
    bench = Bench(os.path.abspath(args.build), args.seconds, args.service and os.path.abspath(args.service))
    raw = {}
    try:
        service = bench.start_service()
        node = bench.start_node()
        s = args.seconds
        # Idle memory first, while neither server has grown from the other cases.
        for who, server in (("service", service), ("node", node)):
            raw[f"idle.{who}"] = bench.idle_memory(server)
            print(f"idle {who}: {raw[f'idle.{who}']:.1f} KB", file=sys.stderr)
        cases = [("small1", "small", 1), ("small50", "small", 50), ("large4", "large", 4), ("gzip50", "gzip", 50)]
        for name, kind, conns in cases:
            for who, server in (("service", service), ("node", node)):
                raw[f"{name}.{who}"] = bench.request_reply(server, kind, conns, s)
                print(f"{name} {who}: {raw[f'{name}.{who}']}", file=sys.stderr)
        s_server = bench.start_s_server()
        for who, server in (("service", service), ("node", node), ("s_server", s_server)):
            raw[f"tls.{who}"] = bench.handshakes(server, s)
            print(f"tls {who}: {raw[f'tls.{who}']:.0f}/cpu-s", file=sys.stderr)
        raw["sale"] = bench.sale()
    finally:
        bench.close()

    r = raw
    lines = [
        "| Case | This service | Node ws | Ratio |",
        "|---|---|---|---|",
        row("1 connection, small requests: p50 latency", r["small1.service"]["p50_us"], r["small1.node"]["p50_us"],
            fmt_latency, False),
        row("1 connection, small: messages per server-CPU-second", r["small1.service"]["per_cpu_s"],
            r["small1.node"]["per_cpu_s"], fmt_rate, True),
        row("50 connections, small: messages per server-CPU-second", r["small50.service"]["per_cpu_s"],
            r["small50.node"]["per_cpu_s"], fmt_rate, True),
        row("50 connections, small: p99 latency", r["small50.service"]["p99_us"], r["small50.node"]["p99_us"],
            fmt_latency, False),
        row("4 connections, 3 MB JSON documents: p50 latency", r["large4.service"]["p50_us"],
            r["large4.node"]["p50_us"], fmt_latency, False),
        row("4 connections, 3 MB documents: messages per server-CPU-second", r["large4.service"]["per_cpu_s"],
            r["large4.node"]["per_cpu_s"], fmt_rate, True),
        row("50 connections, gzip messages: per server-CPU-second", r["gzip50.service"]["per_cpu_s"],
            r["gzip50.node"]["per_cpu_s"], fmt_rate, True),
        row("idle memory per open connection", r["idle.service"], r["idle.node"], lambda kb: f"{kb:.0f} KB", False),
        "| TLS 1.2 full handshakes per server-CPU-second vs `openssl s_server` (%s) | %.2f | %.2f | |" % (
            fmt_rate(r["tls.s_server"]), r["tls.service"] / r["tls.s_server"], r["tls.node"] / r["tls.s_server"]),
    ]
    wall, standin = r["sale"]
    print("\n".join(lines))
    print(f"\nFull simulated sale (session start, debit, sales API, confirmation; median of 5): "
          f"{wall * 1000:.1f} ms wall, {standin * 1000:.1f} ms inside the stand-in, "
          f"{(wall - standin) * 1000:.1f} ms for the rest")
    if SERVER_CORE is None:
        print("(one core: nothing pinned)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(raw, f, indent=2)


if __name__ == "__main__":
    main()
