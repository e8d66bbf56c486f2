#!/usr/bin/env python3
"""A soak of the service under mixed load, with SIGKILLs and collections.

For SECONDS, on loopback:
  - UPLOADERS loops run the CLI on files of random sizes; some uploads share
    a few common contents, so uploads of one content overlap its deletes;
  - a deleter removes a random earlier upload every few seconds;
  - a reader fetches earlier uploads;
  - the service collects unneeded chunks every second (--gc-interval 1);
  - KILLS times, evenly spaced, the service is killed with SIGKILL and
    started again on the same data folder and port, the CLIs retrying.
Every second it samples the service's resident memory and descriptors.
At the end every upload the CLI reported done, and not deleted, is fetched
and compared with what was sent. Exit 0 when none is lost or different.

usage: bench/service_soak.py BUILD_DIR [--seconds N] [--kills N] [--uploaders N]
  BUILD_DIR holds service/chunkup-service and tools/chunkup.
"""
import argparse
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

CHUNK = 4 << 20


def sha1_of_file(path):
    digest = hashlib.sha1()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def write_random(path, size, rng):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            f.write(rng.randbytes(n))
            left -= n


class Service:
    """The service on a fixed loopback port, killed and started again."""

    def __init__(self, binary, data_dir, log_path):
        self.binary, self.data_dir, self.log_path = binary, data_dir, log_path
        self.proc, self.port = None, 0

    def start(self):
        deadline = time.monotonic() + 20
        while True:
            with open(self.log_path, "ab") as log:
                self.proc = subprocess.Popen(
                    [self.binary, "--listen", f"127.0.0.1:{self.port}", "--data-dir", self.data_dir,
                     "--gc-interval", "1", "--quiet"],
                    stdout=subprocess.PIPE, stderr=log)
            line = self.proc.stdout.readline().decode(errors="replace")
            match = re.search(r"http://127\.0\.0\.1:(\d+)", line)
            if match:
                self.port = int(match.group(1))
                return
            self.proc.wait(timeout=10)
            # The port may still be held for a moment after a kill.
            if time.monotonic() > deadline:
                raise RuntimeError("the service did not start again: " + line)
            time.sleep(0.2)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.kill()

    def sample(self):
        """(resident KiB, open descriptors) of the running service, or None."""
        try:
            pid = self.proc.pid
            with open(f"/proc/{pid}/status") as f:
                rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
            return rss, len(os.listdir(f"/proc/{pid}/fd"))
        except (OSError, StopIteration):
            return None

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"


class Soak:
    def __init__(self, args):
        self.args = args
        self.cli = os.path.join(args.build, "tools", "chunkup")
        self.work = tempfile.mkdtemp(prefix="chunkup-soak.")
        self.service = Service(os.path.join(args.build, "service", "chunkup-service"),
                               os.path.join(self.work, "data"), os.path.join(self.work, "service.log"))
        self.lock = threading.Lock()
        self.done = []       # (url, linkid, sha1, size) the CLI reported done
        self.deleted = set()  # link ids being or been removed
        self.deletes_answered = 0
        self.failed = []     # what the CLI reported as failed, with its reason
        self.reads = self.read_errors = 0
        self.samples = []    # (segment, seconds, rss KiB, fds)
        self.segment = 0
        self.stop_at = 0.0
        self.common = []

    def run_cli(self, *argv, command=(), timeout=240):
        return subprocess.run([self.cli, *command, "--service", self.service.base, *argv],
                              capture_output=True, timeout=timeout, text=True)

    def uploader(self, index):
        rng = random.Random(index)
        sizes = [0, 1, 4095, CHUNK - 1, CHUNK, CHUNK + 1, 3 * CHUNK]
        n = 0
        while time.monotonic() < self.stop_at:
            if rng.random() < 0.4:
                path, sha, size = rng.choice(self.common)
                own = False
            else:
                size = rng.choice(sizes) if rng.random() < 0.3 else rng.randrange(1, 3 * CHUNK)
                path = os.path.join(self.work, f"u{index}-{n}.bin")
                write_random(path, size, rng)
                sha, own = sha1_of_file(path), True
            n += 1
            try:
                # Long enough to outlast a restart of the service.
                result = self.run_cli("--no-open", "--json", "--retry-for", "60", path)
                outcome = [json.loads(l) for l in result.stdout.splitlines() if l.startswith("{")]
            except subprocess.TimeoutExpired:
                outcome = [{"ok": False, "exitReason": "the CLI did not finish in time"}]
            with self.lock:
                for o in outcome or [{"ok": False, "exitReason": "no report: " + result.stderr[-200:]}]:
                    if o.get("ok"):
                        self.done.append((o["url"], o["linkid"], sha, size))
                    else:
                        self.failed.append(o.get("exitReason", "?"))
            if own:
                os.unlink(path)

    def pick_live(self, rng):
        """A random upload done and not deleted, or None; the caller holds the lock.
        A few random tries, not a list of them all: the reader asks many times a second."""
        for _ in range(20) if self.done else ():
            upload = rng.choice(self.done)
            if upload[1] not in self.deleted:
                return upload
        return None

    def deleter(self):
        rng = random.Random(1000)
        while time.monotonic() < self.stop_at:
            time.sleep(3)
            with self.lock:
                upload = self.pick_live(rng)
                if not upload:
                    continue
                linkid = upload[1]
                # Left out of the checks from now: a kill can cut the answer
                # to a delete the service has made.
                self.deleted.add(linkid)
            try:
                if self.run_cli(linkid, command=("rm",), timeout=60).returncode == 0:
                    self.deletes_answered += 1
            except subprocess.TimeoutExpired:
                pass

    def reader(self):
        rng = random.Random(2000)
        while time.monotonic() < self.stop_at:
            with self.lock:
                upload = self.pick_live(rng)
            if not upload:
                time.sleep(0.2)
                continue
            url = upload[0]
            try:
                with urllib.request.urlopen(url, timeout=30) as reply:
                    while reply.read(1 << 20):
                        pass
                self.reads += 1
            except Exception:  # a restart or a delete in between
                self.read_errors += 1
                time.sleep(0.1)

    def sampler(self, started):
        while time.monotonic() < self.stop_at:
            s = self.service.sample()
            if s:
                self.samples.append((self.segment, time.monotonic() - started, *s))
            time.sleep(1)

    def verify(self):
        lost = []
        for url, linkid, sha, size in self.done:
            if linkid in self.deleted:
                continue
            digest = hashlib.sha1()
            got = 0
            try:
                with urllib.request.urlopen(url, timeout=60) as reply:
                    for block in iter(lambda: reply.read(1 << 20), b""):
                        digest.update(block)
                        got += len(block)
            except Exception as e:
                lost.append(f"{url}: {e}")
                continue
            if got != size or digest.hexdigest() != sha:
                lost.append(f"{url}: {got} bytes, sha1 {digest.hexdigest()}, sent {size} bytes, sha1 {sha}")
        return lost

    def run(self):
        a = self.args
        rng = random.Random(7)
        for i, size in enumerate([CHUNK + 17, 2 * CHUNK, 5 << 20, 300000]):
            path = os.path.join(self.work, f"common{i}.bin")
            write_random(path, size, rng)
            self.common.append((path, sha1_of_file(path), size))
        self.service.start()
        started = time.monotonic()
        self.stop_at = started + a.seconds
        threads = [threading.Thread(target=self.uploader, args=(i,)) for i in range(a.uploaders)]
        threads += [threading.Thread(target=f) for f in (self.deleter, self.reader)]
        threads.append(threading.Thread(target=self.sampler, args=(started,)))
        for t in threads:
            t.start()
        for k in range(1, a.kills + 1):
            time.sleep(max(0.0, started + a.seconds * k / (a.kills + 1) - time.monotonic()))
            self.service.kill()
            self.segment += 1
            self.service.start()
        for t in threads:
            t.join()
        lost = self.verify()
        self.report(time.monotonic() - started, lost)
        return 1 if lost else 0

    def report(self, seconds, lost):
        verified = sum(1 for d in self.done if d[1] not in self.deleted)
        print(f"{seconds:.0f} s, {self.args.uploaders} uploaders, {self.args.kills} SIGKILLs, a collection every second")
        print(f"uploads done: {len(self.done)} ({sum(d[3] for d in self.done) / 1048576:.0f} MiB), "
              f"failed as reported: {len(self.failed)}, deleted: {self.deletes_answered} of {len(self.deleted)} tried, "
              f"reads: {self.reads}, and {self.read_errors} failed (during a restart, or of a file being deleted)")
        if self.failed:
            reasons = {}
            for r in self.failed:
                reasons[r] = reasons.get(r, 0) + 1
            print("  failures: " + ", ".join(f"{r} x{n}" for r, n in sorted(reasons.items())))
        for seg in sorted({s[0] for s in self.samples}):
            rows = [s for s in self.samples if s[0] == seg]
            rss = [r[2] for r in rows]
            fds = [r[3] for r in rows]
            quarters = " ".join(f"{rss[len(rss) * q // 4] / 1024:.0f}" for q in range(4))
            print(f"  run {seg + 1} ({len(rows)} s): resident MiB by quarter {quarters}, most {max(rss) / 1024:.0f}, "
                  f"last {rss[-1] / 1024:.0f}; descriptors first {fds[0]}, most {max(fds)}, last {fds[-1]}")
        print(f"verified: {verified} uploads fetched again, {len(lost)} lost or different")
        for line in lost[:20]:
            print("  LOST " + line)

    def cleanup(self):
        self.service.stop()
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("--seconds", type=int, default=120)
    parser.add_argument("--kills", type=int, default=4)
    parser.add_argument("--uploaders", type=int, default=8)
    args = parser.parse_args()
    soak = Soak(args)
    try:
        sys.exit(soak.run())
    finally:
        soak.cleanup()


if __name__ == "__main__":
    main()
