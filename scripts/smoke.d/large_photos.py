#!/usr/bin/env python3
"""Large photos through resize_image on the program users run: 48 MP and
108 MP JPEGs and 10000 x 10000 PNGs shrink to a 100 x 100 box, one at a time
and two at once, with the memory of the program and its image workers within
bounds.

The images are made here with the image library's own command-line tool.
Peak memory is the program's own peak plus the peak of each worker that ran
meanwhile (each read from /proc while it lives): never less than what they
held together at any moment.

    PYTHONPATH=scripts python3 scripts/smoke.d/large_photos.py build/release/src/lib/zarvo
"""
import json
import os
import shutil
import subprocess
import sys
import threading
import time

from smoke_bridge import Bridge, check, smoke_home

MB = 1 << 20
ONE_AT_A_TIME_BOUND = 1024 * MB
TWO_AT_ONCE_BOUND = 1536 * MB


def vips(*args):
    subprocess.run(["vips", *args], check=True)


def make_images(folder):
    """Photograph-like JPEGs (waves with grain) of 8000 x 6000 and of
    12000 x 9000, past the pixels an image may have decoded whole, and
    10000 x 10000 PNGs of waves, in grey, RGB and RGBA."""
    made = {}
    scratch = os.path.join(folder, "scratch")
    os.makedirs(scratch)
    v = lambda name: os.path.join(scratch, name + ".v")
    for name, width, height in (("jpeg", "8000", "6000"), ("phone", "12000", "9000")):
        vips("sines", v("waves"), width, height, "--hfreq", "40", "--vfreq", "30")
        vips("linear", v("waves"), v("grey"), "100", "128", "--uchar")
        vips("gaussnoise", v("noise"), width, height, "--mean", "0", "--sigma", "12")
        vips("add", v("grey"), v("noise"), v("grainy"))
        vips("cast", v("grainy"), v("grain"), "uchar")
        vips("bandjoin", " ".join([v("grain"), v("grey"), v("grain")]), v("photo"))
        made[name] = os.path.join(folder, name + ".jpg")
        vips("jpegsave", v("photo"), made[name], "--Q", "90")
        for scratch_file in ("waves", "grey", "noise", "grainy", "grain", "photo"):
            os.remove(v(scratch_file))
    vips("sines", v("large"), "10000", "10000", "--hfreq", "50", "--vfreq", "20")
    vips("linear", v("large"), v("plane"), "100", "128", "--uchar")
    for name, bands in (("grey", 1), ("rgb", 3), ("rgba", 4)):
        vips("bandjoin", " ".join([v("plane")] * bands), v(name + "_bands"))
        vips("copy", v(name + "_bands"), v(name + "_typed"), "--interpretation", "b-w" if bands == 1 else "srgb")
        made[name] = os.path.join(folder, name + ".png")
        vips("pngsave", v(name + "_typed"), made[name], "--compression", "1")
    shutil.rmtree(scratch)
    return made


def image_size(path):
    out = subprocess.run(["vipsheader", "-f", "width", path], check=True, capture_output=True, text=True).stdout
    height = subprocess.run(["vipsheader", "-f", "height", path], check=True, capture_output=True, text=True).stdout
    return int(out), int(height)


def status_kb(pid, field):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def children(pid):
    """The processes whose parent is `pid` (the kernel here keeps no list of
    them under the parent's own entry)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def is_image_worker(pid):
    """Whether `pid` runs the program as an image worker (the program starts
    other children too, such as probes of installed tools)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            return cmdline.read().split(b"\0")[1:2] == [b"--image-worker"]
    except OSError:
        return False


class PeakMemory:
    """The program's peak resident memory plus that of every image worker
    seen while it ran, sampled from /proc until stopped."""

    def __init__(self, pid):
        self.pid = pid
        self.workers = {}
        self.own = 0
        self.running = True
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        while self.running:
            self.own = max(self.own, status_kb(self.pid, "VmHWM") or 0)
            for child in children(self.pid):
                if child not in self.workers and not is_image_worker(child):
                    continue
                peak = status_kb(child, "VmHWM")
                if peak:
                    self.workers[child] = max(self.workers.get(child, 0), peak)
            time.sleep(0.005)

    def stop(self):
        self.running = False
        self.thread.join()
        return (self.own + sum(self.workers.values())) * 1024, len(self.workers)


def send(bridge, cmd, args):
    bridge.next_id += 1
    bridge.process.stdin.write(json.dumps({"id": bridge.next_id, "cmd": cmd, "args": args}) + "\n")
    bridge.process.stdin.flush()
    return bridge.next_id


def answers(bridge, ids, timeout=180):
    deadline = time.monotonic() + timeout
    got = {}
    while len(got) < len(ids):
        message = bridge._next(deadline)
        if message.get("id") in ids:
            got[message["id"]] = message
    return [got[i] for i in ids]


def resize(path):
    return {"filePath": path, "maxWidth": 100, "maxHeight": 100, "quality": 0}


def expect_resized(what, answer, path, want, filter_name="Triangle"):
    result = json.loads(answer["ok"]) if isinstance(answer.get("ok"), str) else None
    check(what, result is not None and result.get("filter") == filter_name
          and (result.get("width"), result.get("height")) == want and image_size(path) == want, answer)


def main():
    program = sys.argv[1]
    home, env = smoke_home()
    try:
        images = make_images(os.path.join(home, "images"))
        cases = [("jpeg", (100, 75)), ("phone", (100, 75)), ("grey", (100, 100)), ("rgb", (100, 100)),
                 ("rgba", (100, 100))]
        for name, want in cases:
            # A fresh program each time: its peak is this resize's alone.
            copy = images[name] + ".work"
            shutil.copyfile(images[name], copy)
            bridge = Bridge(program, env)
            try:
                watch = PeakMemory(bridge.process.pid)
                answer = bridge.call("resize_image", resize(copy), timeout=180)
                peak, workers = watch.stop()
            finally:
                bridge.close()
            expect_resized(f"resize_image shrinks the {name} image ({image_size(images[name])[0]} wide) to "
                           f"{want[0]}x{want[1]}", answer, copy, want)
            check(f"  within {ONE_AT_A_TIME_BOUND // MB} MB over the program and its worker: "
                  f"{peak / MB:.0f} MB, {workers} worker(s)", workers >= 1 and peak <= ONE_AT_A_TIME_BOUND,
                  f"{peak} bytes")

        first, second = images["jpeg"] + ".a", images["rgba"] + ".b"
        shutil.copyfile(images["jpeg"], first)
        shutil.copyfile(images["rgba"], second)
        bridge = Bridge(program, env)
        try:
            watch = PeakMemory(bridge.process.pid)
            ids = [send(bridge, "resize_image", resize(first)), send(bridge, "resize_image", resize(second))]
            both = answers(bridge, ids)
            peak, workers = watch.stop()
        finally:
            bridge.close()
        expect_resized("two resizes at once: the JPEG", both[0], first, (100, 75))
        expect_resized("two resizes at once: the RGBA PNG", both[1], second, (100, 100))
        check(f"  within {TWO_AT_ONCE_BOUND // MB} MB over the program and its workers: {peak / MB:.0f} MB, "
              f"{workers} worker(s)", workers >= 2 and peak <= TWO_AT_ONCE_BOUND, f"{peak} bytes")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
