#!/usr/bin/env python3
"""media_bench: benchmark of media forwarding through navo-peer relays.

Runs navo-devserver on free loopback ports and, against it, navo-peer agents,
navo-mediasrc (a VP8 + Opus source) and media_sink processes (the far ends of
media paths, which log every RTP packet they read). Two parts:

  forwarding cost  an overlay of an owner (one child at most) and a member R,
                   its only child. The source connects to R; media_sink
                   processes join R as primary children. R's CPU time
                   (utime + stime from /proc/PID/stat) is taken over a fixed
                   window with no media, with media and no child, and with
                   1, 2 and 4 children.
  added latency    the RTP logs of source and sinks stamp every packet with
                   the wall clock, taken by the source just before WriteRtp
                   and by the sink just after ReadRtp. Packets are matched
                   between the logs, and one-way latency is compared for
                   source -> sink (direct link), source -> R1 -> sink and
                   source -> R1 -> R2 -> sink (both measured on the same
                   packets).

All traffic stays on 127.0.0.1: ICE is restricted to it and there is no STUN.
Prints a summary with the targets marked MET / MISS. The exit status is 0 when
every run finished, whatever the figures; 1 when a run could not be made.

Usage: media_bench.py --paths FILE [--window S] [--latency-window S]
                      [--logs DIR] [--json FILE] [--quick]
  --paths FILE        JSON with the paths of the programs, written by CMake
                      into <build>/bench/media_bench_paths.json
  --window S          CPU measuring window in seconds (default 20)
  --latency-window S  packets taken for latency, per path (default 20)
  --video-bitrate BPS bit rate of the source's video (default 1000000)
  --video-pattern P   its picture (default snow: noise, which the encoder
                      needs the whole bit rate for; the source's own default,
                      ball, makes about 40 kbit/s whatever the target)
  --logs DIR          keep every program's output and RTP log in DIR
  --json FILE         also write every figure as JSON
  --quick             5 s windows: a smoke run, not figures to quote
"""

import argparse
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
# R's children in the forwarding-cost part.
CHILD_COUNTS = [1, 2, 4]
# Packets stamped within this long after a path's first packet are left out
# of its latency: the first packets wait for the jitter buffers to start.
LATENCY_WARMUP_S = 3.0


class RunError(Exception):
    pass


def say(text):
    print(text, flush=True)


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def cpu_seconds(pid):
    """utime + stime of a process in seconds, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    # fields[0] is the state (field 3); utime and stime are fields 14 and 15.
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def proc_status(pid):
    """(VmRSS KiB, threads) of a process."""
    rss = threads = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
    except OSError:
        pass
    return rss, threads


def quantile(samples, q):
    """Nearest-rank quantile of the samples; None for none."""
    if not samples:
        return None
    s = sorted(samples)
    return s[max(0, math.ceil(q * len(s)) - 1)]


class Process:
    """One child process in a process group of its own, its output in a file."""

    def __init__(self, name, argv, folder):
        self.name = name
        self.output = os.path.join(folder, name + ".out")
        self._file = open(self.output, "wb")
        self.popen = subprocess.Popen(
            argv, stdout=self._file, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            start_new_session=True)
        self.pid = self.popen.pid

    def text(self):
        with open(self.output, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def tail(self, chars=3000):
        t = self.text()
        return t if len(t) <= chars else "..." + t[-chars:]

    def wait_for(self, pattern, timeout):
        """The first match of `pattern` in the output; RunError on time-out."""
        regex = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        while True:
            m = regex.search(self.text())
            if m:
                return m
            if self.popen.poll() is not None:
                raise RunError(f"{self.name} ended ({self.popen.returncode}) without "
                               f"/{pattern}/:\n{self.tail()}")
            if time.monotonic() > deadline:
                raise RunError(f"{self.name}: no /{pattern}/ in {timeout} s:\n{self.tail()}")
            time.sleep(0.1)

    def stop(self, grace=5.0):
        """SIGTERM to the process, SIGKILL to its group after `grace` s."""
        if self.popen.poll() is None:
            try:
                os.kill(self.pid, signal.SIGTERM)
                self.popen.wait(grace)
            except (subprocess.TimeoutExpired, ProcessLookupError):
                pass
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.popen.wait()
        self._file.close()


def read_rtp_log(path):
    """{(kind, seq, timestamp, hash): wall_us} of the complete lines."""
    entries = {}
    try:
        with open(path) as f:
            for line in f:
                if not line.endswith("\n"):
                    break
                fields = line.split()
                if len(fields) < 5:
                    continue
                entries[tuple(fields[:4])] = int(fields[4])
    except OSError:
        pass
    return entries


def count_kinds(path):
    counts = {"video": 0, "audio": 0}
    for key in read_rtp_log(path):
        counts[key[0]] = counts.get(key[0], 0) + 1
    return counts


def packets_between(log, start_us, end_us):
    """Packets per kind of a parsed log stamped within [start_us, end_us)."""
    counts = {"video": 0, "audio": 0}
    for key, us in log.items():
        if start_us <= us < end_us:
            counts[key[0]] = counts.get(key[0], 0) + 1
    return counts


def latencies(source, sink, start_us=None, end_us=None):
    """One-way latencies in ms of the sink's packets the source sent, per kind
    and all together, plus the source's packets of the span the sink lacks."""
    matched = [(key, source[key], us) for key, us in sink.items() if key in source]
    if not matched:
        return {"all": [], "video": [], "audio": []}, 0, 0
    if start_us is None:
        start_us = min(sent for _, sent, _ in matched) + int(LATENCY_WARMUP_S * 1e6)
    if end_us is None:
        end_us = max(sent for _, sent, _ in matched)
    out = {"all": [], "video": [], "audio": []}
    for key, sent, received in matched:
        if start_us <= sent < end_us:
            ms = (received - sent) / 1000.0
            out["all"].append(ms)
            out[key[0]].append(ms)
    sent_in_span = [key for key, us in source.items() if start_us <= us < end_us]
    missing = sum(1 for key in sent_in_span if key not in sink)
    return out, missing, len(sent_in_span)


class Bench:
    def __init__(self, args, paths, folder):
        self.args = args
        self.paths = paths
        self.folder = folder
        self.processes = []
        self.figures = {}
        self.problems = []
        self.server = None
        self.overlay_url = self.signaling_url = ""

    # ---- processes ----

    def start(self, name, argv):
        p = Process(name, argv, self.folder)
        self.processes.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.processes):
            if p is not self.server:
                p.stop()
        self.processes = [p for p in self.processes if p is self.server]

    def start_server(self):
        self.server = self.start("devserver", [
            self.paths["devserver"], "--overlay-listen", "127.0.0.1:0",
            "--signaling-listen", "127.0.0.1:0"])
        o = self.server.wait_for(r"^overlay server listening on 127\.0\.0\.1:(\d+)$", 10)
        s = self.server.wait_for(r"^signaling server listening on 127\.0\.0\.1:(\d+)$", 10)
        self.overlay_url = f"http://127.0.0.1:{o.group(1)}"
        self.signaling_url = f"ws://127.0.0.1:{s.group(1)}"

    def agent(self, name, role_args, max_primary):
        """A navo-peer with its own configuration folder; its full peer id."""
        config = os.path.abspath(os.path.join(self.folder, "config-" + name))
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "clientconfig.json"), "w") as f:
            json.dump({"OVERLAY_SERVER_ADDR": self.overlay_url,
                       "SIGNALING_SERVER_ADDR": self.signaling_url,
                       "ICE_HOST_ADDRESSES": ["127.0.0.1"]}, f)
        with open(os.path.join(config, "peerconfig.json"), "w") as f:
            json.dump({"MAX_PRIMARY_CONNECTION": max_primary, "PEER_ESTAB_TIMEOUT": 2,
                       "RETRY_OVERLAY_JOIN_INTERVAL": 2,
                       "RETRY_OVERLAY_RECOVERY_INTERVAL": 2}, f)
        p = self.start(name, [self.paths["peer"], "-id", name] + role_args + ["-cp", config])
        p.peer_id = p.wait_for(r"Peer Id : (\S+)", 20).group(1)
        return p

    def owner(self, name, title):
        p = self.agent(name, ["-c", "-t", title], 1)
        p.wait_for("Report Overlay resp", 30)
        return p

    def member(self, name, title, max_primary):
        p = self.agent(name, ["-j", "-t", title], max_primary)
        # A join that takes a second pass ends with "Success primary with".
        p.wait_for("Success to make primary|Success primary with", 60)
        return p

    def source(self, name, to):
        p = self.start(name, [
            self.paths["mediasrc"], "--signal", self.signaling_url, "--to", to, "--id",
            name + ";1", "--video-bitrate", str(self.args.video_bitrate), "--video-pattern",
            self.args.video_pattern, "--rtp-log",
            os.path.join(self.folder, name + ".rtp"), "--log-level", "1"])
        p.rtp = os.path.join(self.folder, name + ".rtp")
        p.wait_for("send offer to", 20)
        return p

    def sink(self, name, to, answer=False):
        rtp = os.path.join(self.folder, name + ".rtp")
        argv = [self.paths["sink"], "--signal", self.signaling_url, "--id", name + ";1",
                "--to", to, "--rtp-log", rtp]
        if answer:
            argv.append("--answer")
        p = self.start(name, argv)
        p.rtp = rtp
        p.peer_id = name + ";1"
        return p

    def wait_media(self, sink, packets=50, timeout=60):
        """Waits until `sink` logged `packets` packets of each kind."""
        sink.wait_for("^TRACK video", timeout)
        sink.wait_for("^TRACK audio", timeout)
        deadline = time.monotonic() + timeout
        while True:
            c = count_kinds(sink.rtp)
            if c["video"] >= packets and c["audio"] >= packets:
                return
            if time.monotonic() > deadline:
                raise RunError(f"{sink.name} logged only {c} in {timeout} s:\n{sink.tail()}")
            time.sleep(0.2)

    # ---- forwarding cost ----

    def cpu_window(self, label, relay, source=None, sinks=()):
        """R's CPU over one window, with the load average and what the source
        sent and each sink read meanwhile."""
        window = self.args.window
        load_before = load_average()
        cpu0, t0, wall0 = cpu_seconds(relay.pid), time.monotonic(), int(time.time() * 1e6)
        time.sleep(window)
        cpu1, t1, wall1 = cpu_seconds(relay.pid), time.monotonic(), int(time.time() * 1e6)
        if cpu0 is None or cpu1 is None:
            raise RunError(f"the relay ended during the window {label}:\n{relay.tail()}")
        pct = 100.0 * (cpu1 - cpu0) / (t1 - t0)
        rss, threads = proc_status(relay.pid)
        row = {"cpu_pct": pct, "seconds": t1 - t0, "load_before": load_before,
               "load_after": load_average(), "rss_kib": rss, "threads": threads}
        if source is not None:
            sent = packets_between(read_rtp_log(source.rtp), wall0, wall1)
            row["source_pps"] = {k: v / (t1 - t0) for k, v in sent.items()}
            row["sink_pps"] = []
            for s in sinks:
                got = packets_between(read_rtp_log(s.rtp), wall0, wall1)
                row["sink_pps"].append({k: v / (t1 - t0) for k, v in got.items()})
            # One-hop latency of the packets the source sent in the window.
            row["latency_ms"] = []
            src_log = read_rtp_log(source.rtp)
            for s in sinks:
                lat, _, _ = latencies(src_log, read_rtp_log(s.rtp), wall0, wall1 - 1000000)
                row["latency_ms"].append(
                    {"median": quantile(lat["all"], 0.5), "p99": quantile(lat["all"], 0.99)})
        self.figures.setdefault("cpu", {})[label] = row
        say(f"  {label}: relay CPU {pct:.2f}% of one core "
            f"(load {row['load_before']:.2f} -> {row['load_after']:.2f})")
        return row

    def run_forwarding(self):
        say("forwarding cost: owner, relay R, source -> R, sinks as R's children")
        kmax = max(CHILD_COUNTS)
        title = "media-bench-cpu"
        self.owner("owner-cpu", title)
        relay = self.member("relay", title, kmax + 2)
        time.sleep(3)  # join exchanges settle
        self.cpu_window("idle", relay)

        source = self.source("source-cpu", relay.peer_id)
        relay.wait_for(r"OnTrack!+ webrtc video", 30)
        relay.wait_for(r"OnTrack!+ webrtc audio", 30)
        time.sleep(5)  # encoder and links at their steady rate
        self.cpu_window("k0", relay, source)

        sinks = []
        for k in CHILD_COUNTS:
            while len(sinks) < k:
                s = self.sink(f"sink-cpu{len(sinks) + 1}", relay.peer_id)
                s.wait_for("^PRIMARY (yes|no)", 30)
                if "PRIMARY yes" not in s.text():
                    raise RunError(f"{s.name}: the relay refused it as a child:\n{relay.tail()}")
                self.wait_media(s)
                sinks.append(s)
            time.sleep(3)
            self.cpu_window(f"k{k}", relay, source, sinks)
        self.stop_all()

    # ---- latency ----

    def path_latency(self, label, source, sink):
        src = read_rtp_log(source.rtp)
        lat, missing, sent = latencies(src, read_rtp_log(sink.rtp))
        fig = {"packets": len(lat["all"]), "missing": missing, "sent": sent}
        for kind in ("all", "video", "audio"):
            fig[kind] = {"median": quantile(lat[kind], 0.5), "p99": quantile(lat[kind], 0.99),
                         "max": max(lat[kind]) if lat[kind] else None}
        self.figures.setdefault("latency", {})[label] = fig
        say(f"  {label}: median {fig['all']['median']} ms, p99 {fig['all']['p99']} ms, "
            f"{fig['packets']} packets, {missing} of {sent} missing")

    def run_direct(self):
        say("latency: source -> sink on a direct link")
        sink = self.sink("sink-direct", "source-direct;1", answer=True)
        time.sleep(0.5)  # its registration reaches the server
        source = self.source("source-direct", sink.peer_id)
        self.wait_media(sink)
        self.figures.setdefault("latency_load", {})["direct"] = [load_average()]
        time.sleep(self.args.latency_window + LATENCY_WARMUP_S)
        self.figures["latency_load"]["direct"].append(load_average())
        source.stop()
        time.sleep(1)  # the last packets arrive
        self.path_latency("direct", source, sink)
        self.stop_all()

    def run_relays(self):
        say("latency: source -> R1 -> sink and source -> R1 -> R2 -> sink")
        title = "media-bench-latency"
        self.owner("owner-lat", title)
        # R1: the owner above, R2 and one sink below.
        r1 = self.member("relay1", title, 3)
        # The owner takes one child, so R2's parent is R1; and only R1 gets
        # media from the source, so whatever reaches sink-2hop passed R1 and R2.
        r2 = self.member("relay2", title, 2)
        one = self.sink("sink-1hop", r1.peer_id)
        two = self.sink("sink-2hop", r2.peer_id)
        for s in (one, two):
            s.wait_for("^PRIMARY (yes|no)", 30)
            if "PRIMARY yes" not in s.text():
                raise RunError(f"{s.name}: the relay refused it as a child")
        source = self.source("source-relay", r1.peer_id)
        self.wait_media(one)
        self.wait_media(two)
        self.figures.setdefault("latency_load", {})["relay"] = [load_average()]
        time.sleep(self.args.latency_window + LATENCY_WARMUP_S)
        self.figures["latency_load"]["relay"].append(load_average())
        source.stop()
        time.sleep(1)
        self.path_latency("one_hop", source, one)
        self.path_latency("two_hops", source, two)
        self.stop_all()

    def run(self):
        self.start_server()
        for step in (self.run_forwarding, self.run_direct, self.run_relays):
            try:
                step()
            except RunError as e:
                self.problems.append(str(e))
                self.stop_all()


def fmt(value, style=".2f"):
    return "n/a" if value is None else format(value, style)


def verdict(target, met, detail):
    mark = "n/a " if met is None else ("MET " if met else "MISS")
    return f"  [{mark}] {target} — {detail}"


def summary(bench, started, load_before, args):
    f = bench.figures
    lines = []
    uname = os.uname()
    cpu_model = "unknown"
    with open("/proc/cpuinfo") as c:
        for line in c:
            if line.startswith("model name"):
                cpu_model = line.split(":", 1)[1].strip()
                break
    lines.append(
        f"media_bench {time.strftime('%Y-%m-%d %H:%M:%S %Z')}: {os.cpu_count()} cores, "
        f"{cpu_model}, kernel {uname.release}, {time.monotonic() - started:.0f} s, "
        f"load average {load_before:.2f} before / {load_average():.2f} after"
        + (" (quick run: not figures to quote)" if args.quick else ""))
    lines.append(f"source: navo-mediasrc, VP8 320x240 at 15 fps, target {args.video_bitrate} "
                 f"bit/s, picture {args.video_pattern}, + Opus 32 kbit/s; CPU windows of "
                 f"{args.window:.0f} s")

    cpu = f.get("cpu", {})
    lines.append("\nForwarding cost: CPU of the relay R in % of one core")
    lines.append("  (R also forwards every stream to its parent, the owner, which does not "
                 "read them)")
    for label, what in [("idle", "no media"), ("k0", "media in, no child")] + [
            (f"k{k}", f"{k} child" + ("ren" if k > 1 else "")) for k in CHILD_COUNTS]:
        row = cpu.get(label)
        if row is None:
            lines.append(f"  {what:<22} n/a")
            continue
        text = (f"  {what:<22} {row['cpu_pct']:6.2f}%   load {row['load_before']:.2f}->"
                f"{row['load_after']:.2f}  RSS {row['rss_kib'] / 1024:.1f} MiB, "
                f"{row['threads']} threads")
        if "source_pps" in row:
            sp = row["source_pps"]
            text += (f"\n  {'':<22} source sent {sp['video']:.0f} video + {sp['audio']:.0f} "
                     f"audio pkt/s (video packets carry at most 1200 bytes: at most "
                     f"{sp['video'] * 1200 * 8 / 1e6:.2f} Mbit/s)")
            for i, (pps, lat) in enumerate(zip(row["sink_pps"], row["latency_ms"])):
                text += (f"\n  {'':<22} sink {i + 1} read {pps['video']:.0f} + {pps['audio']:.0f} "
                         f"pkt/s, latency median {fmt(lat['median'])} / p99 {fmt(lat['p99'])} ms")
        lines.append(text)
    points = [(k, cpu[f"k{k}"]["cpu_pct"]) for k in [0] + CHILD_COUNTS if f"k{k}" in cpu]
    slope = None
    if len(points) >= 2:
        mk = sum(k for k, _ in points) / len(points)
        mc = sum(c for _, c in points) / len(points)
        den = sum((k - mk) ** 2 for k, _ in points)
        slope = sum((k - mk) * (c - mc) for k, c in points) / den
        f["cpu_per_child_slope_pct"] = slope
        lines.append(f"  per child (least squares over k = {[k for k, _ in points]}): "
                     f"{slope:.2f}% of one core per stream pair")
        if "k0" in cpu:
            steps = [f"k={k}: {(c - cpu['k0']['cpu_pct']) / k:.2f}" for k, c in points if k > 0]
            lines.append(f"  (k-child figure - no-child figure) / k: {', '.join(steps)}")
    if "idle" in cpu and "k0" in cpu:
        f["cpu_reading_pct"] = cpu["k0"]["cpu_pct"] - cpu["idle"]["cpu_pct"]
        lines.append(f"  reading the pair (and forwarding it to the owner): "
                     f"{f['cpu_reading_pct']:.2f}% over idle")

    lat = f.get("latency", {})
    lines.append("\nOne-way latency, source WriteRtp -> sink ReadRtp (wall clock), ms: "
                 "median / p99 (max)")
    for label, what in [("direct", "source -> sink"), ("one_hop", "source -> R1 -> sink"),
                        ("two_hops", "source -> R1 -> R2 -> sink")]:
        fig = lat.get(label)
        if fig is None:
            lines.append(f"  {what:<28} n/a")
            continue
        parts = []
        for kind in ("all", "video", "audio"):
            k = fig[kind]
            parts.append(f"{kind} {fmt(k['median'])} / {fmt(k['p99'])} ({fmt(k['max'], '.1f')})")
        lines.append(f"  {what:<28} " + "; ".join(parts)
                     + f"; {fig['packets']} packets, {fig['missing']} of {fig['sent']} missing")
    for label, loads in f.get("latency_load", {}).items():
        lines.append(f"  load during the {label} run: {loads[0]:.2f} -> {loads[-1]:.2f}")
    hops = []
    for a, b, what in [("direct", "one_hop", "first relay"), ("one_hop", "two_hops", "second relay")]:
        if a in lat and b in lat and lat[a]["all"]["median"] is not None \
                and lat[b]["all"]["median"] is not None:
            dm = lat[b]["all"]["median"] - lat[a]["all"]["median"]
            dp = lat[b]["all"]["p99"] - lat[a]["all"]["p99"]
            f[f"added_{b}_median_ms"] = dm
            f[f"added_{b}_p99_ms"] = dp
            hops.append(dm)
            lines.append(f"  added by the {what}: median {dm:+.2f} ms, p99 {dp:+.2f} ms")

    lines.append("\nTargets")
    lines.append(verdict("forwarding under 3% of one core per stream pair per child",
                         None if slope is None else slope < 3.0,
                         "n/a" if slope is None else f"{slope:.2f}% per child"))
    lines.append(verdict("under 5 ms added latency per hop (median)",
                         None if not hops else max(hops) < 5.0,
                         "n/a" if not hops else ", ".join(f"{h:+.2f} ms" for h in hops)))
    if bench.problems:
        lines.append("\nProblems")
        for p in bench.problems:
            lines.append("  " + p.replace("\n", "\n    "))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--paths", required=True)
    parser.add_argument("--window", type=float, default=20.0)
    parser.add_argument("--latency-window", type=float, default=20.0)
    parser.add_argument("--video-bitrate", type=int, default=1000000)
    parser.add_argument("--video-pattern", default="snow")
    parser.add_argument("--logs")
    parser.add_argument("--json")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    if args.quick:
        args.window = args.latency_window = 5.0
    with open(args.paths) as f:
        paths = json.load(f)
    if args.logs:
        os.makedirs(args.logs, exist_ok=True)
        folder = os.path.abspath(args.logs)
    else:
        folder = tempfile.mkdtemp(prefix="media_bench.")
    started, load_before = time.monotonic(), load_average()
    bench = Bench(args, paths, folder)
    try:
        bench.run()
    finally:
        bench.stop_all()
        if bench.server is not None:
            bench.server.stop()
        if not args.logs:
            shutil.rmtree(folder, ignore_errors=True)
    text = summary(bench, started, load_before, args)
    print(text, flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"date": time.strftime("%Y-%m-%d %H:%M:%S %Z"), "cores": os.cpu_count(),
                       "load_average_before": load_before, "load_average_after": load_average(),
                       "quick": args.quick, "window_s": args.window,
                       "video_bitrate": args.video_bitrate, "figures": bench.figures,
                       "problems": bench.problems}, f, indent=2)
    return 1 if bench.problems else 0


if __name__ == "__main__":
    sys.exit(main())
