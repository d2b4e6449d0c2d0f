#!/usr/bin/env python3
"""Where a round trip's time goes, host against bare, from the scheduler's own
timestamps (one clock for every process, no instrumentation in either program).

Usage (as root, or with perf allowed to trace the scheduler):
    bridge_split.py <build>/bench/window/bridge_bench [seconds]

It starts the bridge bench on its one-at-a-time figure, records the
scheduler's wake-ups on every processor for a few seconds (20 by default)
while the host and the bare probe take their turns, then stops the bench and
splits each round trip at the moments the next thread in the chain is woken:

    page posts (the web process's IPC thread is woken)
    -> the UI process's main thread is woken with the message
    -> the reply reaches the web process's IPC thread
    -> the web process's main thread is woken with it
    -> the page posts its next call

Each segment includes the waking thread's wait for a processor. Mean and
median per segment, for both sides, recorded at the same time.
"""

import collections
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def children(pid):
    out = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as f:
                stat = f.read()
        except OSError:
            continue
        parent = int(stat[stat.rindex(')') + 2:].split()[1])
        if parent == pid:
            out.append(int(entry))
    return out


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        for child in children(todo.pop()):
            out.append(child)
            todo.append(child)
    return out


def comm(pid, tid=None):
    path = f'/proc/{pid}/comm' if tid is None else f'/proc/{pid}/task/{tid}/comm'
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return ''


def cmdline(pid):
    try:
        with open(f'/proc/{pid}/cmdline') as f:
            return f.read().split('\0')
    except OSError:
        return []


def find_sides(root):
    """The UI and web processes of the host and of the bare probe."""
    sides = {}
    for pid in descendants(root):
        args = cmdline(pid)
        if not args:
            continue
        if args[0].endswith('/bridge_bench') and '--host' in args:
            sides['host'] = pid
        elif args[0].endswith('/bare_bridge_probe'):
            sides['bare'] = pid
    found = {}
    for side, ui in sides.items():
        web = [c for c in children(ui) if comm(c) == 'WebKitWebProces']
        if web:
            found[side] = (ui, web[0])
    return found


def threads(pid):
    return {tid: comm(pid, tid) for tid in os.listdir(f'/proc/{pid}/task')}


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    bench = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    runner = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'run_bridge_bench.sh')
    run = subprocess.Popen(['sh', runner, bench, '100000', 'sequential'],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        sides = {}
        while len(sides) < 2 and time.monotonic() < deadline:
            time.sleep(0.5)
            sides = find_sides(run.pid)
        if len(sides) < 2:
            print('the bench did not start both windows')
            return 1
        time.sleep(3)  # past the first, uncounted turns
        names = {}
        for ui, web in sides.values():
            for pid in (ui, web):
                for tid, name in threads(pid).items():
                    names[tid] = (pid, name)
        with tempfile.TemporaryDirectory() as work:
            data = os.path.join(work, 'sched.data')
            subprocess.run(['perf', 'record', '-q', '-a', '-e', 'sched:sched_wakeup',
                            '-o', data, '--', 'sleep', str(seconds)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            script = subprocess.run(['perf', 'script', '-i', data, '-F', 'time,trace'],
                                    capture_output=True, text=True, check=True).stdout
    finally:
        os.killpg(run.pid, signal.SIGTERM)
        run.wait()

    wakes = []
    for line in script.splitlines():
        m = re.match(r'\s*([0-9.]+):\s+comm=.* pid=(\d+) ', line)
        if m:
            wakes.append((float(m.group(1)), m.group(2)))
    wakes.sort()
    count = collections.Counter(tid for _, tid in wakes)
    labels = ['page post -> UI main woken', 'UI main -> reply at web IPC thread',
              'web IPC thread -> web main woken', 'web main -> next post']
    with open('/proc/loadavg') as f:
        print('load average', f.read().split()[0], f'; {seconds} s of both sides\' turns')
    for side in ('host', 'bare'):
        ui, web = sides[side]
        # Of a process's IPC threads, the one woken most carries the calls.
        web_ipc = max((t for t, (p, n) in names.items() if p == web and n == 'ReceiveQueue'),
                      key=lambda t: count[t])
        chain = [web_ipc, str(ui), web_ipc, str(web)]
        trips, current = [], []
        for t, tid in wakes:
            if tid == chain[len(current)]:
                current.append(t)
                if len(current) == len(chain):
                    trips.append(current)
                    current = []
        segments = [[] for _ in labels]
        for trip, following in zip(trips, trips[1:]):
            if following[0] - trip[0] > 0.01:  # the other side's turn lies between
                continue
            points = trip + [following[0]]
            for i in range(len(labels)):
                segments[i].append((points[i + 1] - points[i]) * 1e6)
        if not segments[0]:
            print(side, 'no round trips recorded')
            continue
        print(f'{side}: {len(segments[0])} round trips, microseconds (mean, median)')
        for label, values in zip(labels, segments):
            print(f'  {label:<36} {statistics.mean(values):8.1f} {statistics.median(values):8.1f}')
        print(f'  {"round trip":<36} {sum(statistics.mean(v) for v in segments):8.1f}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
