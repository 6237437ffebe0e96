"""Concurrent calls and the one-interpreter rule.

Several threads call all four functions at once on shared inputs, each with
its own output arrays for ``capsule_triangles`` (which runs its triangle loop
without the interpreter lock). Every result must equal, bit for bit, the one
computed serially beforehand, and the shared inputs must stay unchanged.
"""

import json
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from ravo_physics import _collide_native as m

from helpers import by_profile

THREADS = 8
# Rounds of every call per thread; the thorough profile runs three times as many.
ROUNDS = by_profile(50, 150)


def _rotation(rng):
    q, r = np.linalg.qr(rng.standard_normal((3, 3)))
    return np.ascontiguousarray(q * np.sign(np.diag(r)))


def _inputs(seed=1234):
    rng = np.random.default_rng(seed)
    boxes, spheres, sboxes = [], [], []
    for _ in range(24):
        boxes.append((rng.uniform(-0.5, 0.5, 3), _rotation(rng), rng.uniform(0.2, 0.8, 3),
                      rng.uniform(-1.2, 1.2, 3), _rotation(rng), rng.uniform(0.2, 0.8, 3)))
        spheres.append((rng.uniform(-1, 1, 3), float(rng.uniform(0.1, 1.0)),
                        rng.uniform(-1, 1, 3), float(rng.uniform(0.1, 1.0))))
        sboxes.append((rng.uniform(-1.5, 1.5, 3), float(rng.uniform(0.1, 0.8)),
                       rng.uniform(-0.3, 0.3, 3), _rotation(rng), rng.uniform(0.2, 0.9, 3)))
    n = 600
    verts = np.ascontiguousarray(rng.uniform(-2.0, 2.0, (n, 3, 3)))
    verts[::50, 2] = verts[::50, 1]  # some degenerate triangles
    capsules = [(rng.uniform(-1, 1, 3), rng.uniform(-1, 1, 3), float(rng.uniform(0.1, 0.6)))
                for _ in range(6)]
    return boxes, spheres, sboxes, verts, capsules


def _outputs(n):
    # Rows that are not hit keep their previous contents: start from a fixed fill.
    return (np.full(n, 9, np.uint8), np.full((n, 3), -7.0), np.full((n, 3), -7.0),
            np.full(n, -7.0))


def _run_all(data, outs):
    boxes, spheres, sboxes, verts, capsules = data
    res = [repr(m.box_box(*b)) for b in boxes]
    res += [repr(m.sphere_sphere(*s)) for s in spheres]
    res += [repr(m.sphere_box(*s)) for s in sboxes]
    for (cp0, cp1, radius), out in zip(capsules, outs):
        for a, fill in zip(out, (9, -7.0, -7.0, -7.0)):
            a[...] = fill
        m.capsule_triangles(cp0, cp1, radius, verts, *out)
        res.append(b"".join(a.tobytes() for a in out))
    return res


def test_concurrent_calls_equal_serial_results():
    data = _inputs()
    n = len(data[3])
    inputs_before = [a.tobytes() for group in data for item in group
                     for a in (item if isinstance(item, tuple) else (item,))
                     if isinstance(a, np.ndarray)]
    serial = _run_all(data, [_outputs(n) for _ in data[4]])
    # The serial run saw contacts and misses of every kind.
    assert any(r.startswith("(0, ") for r in serial[:24])
    assert any(r.startswith("(4, ") for r in serial[:24])
    assert any(r.startswith("(1, ") for r in serial[24:48])
    assert any(np.frombuffer(r[:n], np.uint8).any() for r in serial[72:])

    barrier = threading.Barrier(THREADS)
    failures = []

    def worker(k):
        outs = [_outputs(n) for _ in data[4]]
        barrier.wait()
        for r in range(ROUNDS):
            got = _run_all(data, outs)
            if got != serial:
                bad = [i for i, (g, s) in enumerate(zip(got, serial)) if g != s]
                failures.append((k, r, bad[:5]))
                return

    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(old)
    assert not failures
    inputs_after = [a.tobytes() for group in data for item in group
                    for a in (item if isinstance(item, tuple) else (item,))
                    if isinstance(a, np.ndarray)]
    assert inputs_after == inputs_before


def test_parallel_capsule_batches_keep_their_own_outputs():
    # A large batch keeps the lock released long enough for the other
    # threads' calls to run in between; each thread sees only its own writes.
    rng = np.random.default_rng(7)
    verts = np.ascontiguousarray(rng.uniform(-1.0, 1.0, (20000, 3, 3)))
    caps = [(rng.uniform(-1, 1, 3), rng.uniform(-1, 1, 3), 0.1 + 0.05 * k) for k in range(THREADS)]
    expected = []
    for cp0, cp1, radius in caps:
        out = _outputs(len(verts))
        m.capsule_triangles(cp0, cp1, radius, verts, *out)
        expected.append([a.copy() for a in out])
    got = [None] * THREADS
    barrier = threading.Barrier(THREADS)

    def worker(k):
        out = _outputs(len(verts))
        barrier.wait()
        for _ in range(3):
            m.capsule_triangles(*caps[k], verts, *out)
            m.sphere_sphere(caps[k][0], 0.5, caps[k][1], 0.5)
        got[k] = out

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(THREADS):
        for a, e in zip(got[k], expected[k]):
            assert a.tobytes() == e.tobytes(), k


def _long_batch(n=150000, seed=11):
    rng = np.random.default_rng(seed)
    return np.ascontiguousarray(rng.uniform(-1.0, 1.0, (n, 3, 3)))


def _while_calling(call, meddle, calls=4):
    """Runs call() `calls` times in one thread while another runs meddle()
    in a loop; returns what call() returned."""
    stop = threading.Event()

    def other():
        while not stop.is_set():
            meddle()

    t = threading.Thread(target=other)
    t.start()
    try:
        return [call() for _ in range(calls)]
    finally:
        stop.set()
        t.join()


def test_output_buffer_stays_held_while_the_loop_runs():
    # ``hit`` as a bytearray: resizing it is refused while a buffer is
    # exported. The other thread keeps trying while the loop runs without the
    # lock; none of its attempts may succeed in the middle of a call.
    verts = _long_batch()
    n = len(verts)
    cp0, cp1 = np.array([0.0, 0.0, -0.5]), np.array([0.1, 0.2, 0.6])
    ref = _outputs(n)
    m.capsule_triangles(cp0, cp1, 0.3, verts, *ref)
    hit = bytearray(n + 1)
    outs = _outputs(n)[1:]
    in_call = [False]
    tries = {"refused": 0}

    def call():
        in_call[0] = True
        m.capsule_triangles(cp0, cp1, 0.3, verts, hit, *outs)
        in_call[0] = False
        return bytes(hit[:n]) == ref[0].tobytes()

    def meddle():
        try:
            del hit[-1:]
        except BufferError:
            tries["refused"] += 1
            return
        hit.append(0)

    results = _while_calling(call, meddle)
    assert all(results)
    assert tries["refused"] > 0, "the other thread never ran during the loop"
    for a, r in zip(outs, ref[1:]):
        assert a.tobytes() == r.tobytes()


def test_end_points_are_read_once_before_the_lock_is_released():
    # Another thread flips cp0 between two positions while the loop runs.
    # Each call's outputs must equal those of one position for every
    # triangle, never a mixture.
    verts = _long_batch(seed=12)
    n = len(verts)
    first, second = np.array([0.0, 0.0, -0.4]), np.array([0.3, -0.2, 0.5])
    cp1 = np.array([0.1, 0.2, 0.6])
    expected = []
    for c in (first, second):
        out = _outputs(n)
        m.capsule_triangles(c, cp1, 0.3, verts, *out)
        expected.append(b"".join(a.tobytes() for a in out))
    assert expected[0] != expected[1]
    cp0 = first.copy()
    in_call = [False]
    flips = {"all": 0, "during_call": 0}

    def call():
        out = _outputs(n)
        in_call[0] = True
        m.capsule_triangles(cp0, cp1, 0.3, verts, *out)
        in_call[0] = False
        return b"".join(a.tobytes() for a in out)

    def meddle():
        cp0[...] = second if flips["all"] % 2 == 0 else first
        flips["all"] += 1
        flips["during_call"] += in_call[0]

    for got in _while_calling(call, meddle):
        assert got in expected
    assert flips["during_call"] > 0, "the other thread never ran during the loop"


# ---- one TriangleMesh queried from several threads -----------------------------

def test_mesh_queries_from_many_threads_equal_serial_results():
    from ravo_physics import TriangleMesh

    rng = np.random.default_rng(21)
    n = 60000
    verts = np.ascontiguousarray(rng.uniform(-3, 3, (n, 1, 3)) + rng.uniform(-0.2, 0.2, (n, 3, 3)))
    mesh = TriangleMesh(verts)
    caps = [(rng.uniform(-3, 3, 3), rng.uniform(-3, 3, 3), float(rng.uniform(0.05, 0.4)))
            for _ in range(4 * THREADS)]
    cp0, cp1 = np.array([c[0] for c in caps]), np.array([c[1] for c in caps])
    radius = np.array([c[2] for c in caps])

    def run(k):
        """Capsule k alone, then all capsules in one batch call on 2 threads."""
        one = (np.full(512, -1, np.int64), np.full((512, 3), -7.0), np.full((512, 3), -7.0),
               np.full(512, -7.0))
        count = mesh.capsule_contacts(*caps[k], *one)
        m = len(caps)
        batch = (np.full(m, -1, np.int32), np.full((m, 64), -1, np.int64),
                 np.full((m, 64, 3), -7.0), np.full((m, 64, 3), -7.0), np.full((m, 64), -7.0))
        mesh.capsule_contacts_batch(cp0, cp1, radius, *batch, threads=2)
        return count, b"".join(a.tobytes() for a in one + batch)

    serial = [run(k) for k in range(len(caps))]
    assert max(count for count, _ in serial) > 0
    got = [[] for _ in range(THREADS)]
    barrier = threading.Barrier(THREADS)

    def worker(t):
        barrier.wait()
        for _ in range(2):
            for k in range(t, len(caps), THREADS):
                got[t].append((k, run(k)))

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for results in got:
        assert len(results) == 2 * len(caps) // THREADS  # no worker died
        for k, result in results:
            assert result == serial[k], k


def test_a_large_single_query_lets_other_threads_run():
    # A single capsule query keeps the interpreter lock while it reads its
    # arrays in place, but not for the contacts of hundreds of triangles. With
    # a long switch interval the other thread can run inside the calls only
    # if a call releases the lock; the calls together take far less than it.
    # The other thread gives the lock back at once (sleep(0)); the calls stop
    # once it has run inside one, since on a busy machine it may not be
    # scheduled in time for every call.
    from ravo_physics import TriangleMesh

    xs, ys = np.meshgrid(np.arange(200.0), np.arange(200.0))
    corners = np.stack([xs, ys, np.zeros_like(xs)], -1)[:-1, :-1].reshape(-1, 1, 3)
    cell = np.array([[[0.0, 0, 0], [1, 0, 0], [1, 1, 0]], [[0.0, 0, 0], [1, 1, 0], [0, 1, 0]]])
    mesh = TriangleMesh(np.ascontiguousarray((corners[:, None] + cell).reshape(-1, 3, 3)))
    cp0, cp1, radius = np.array([20.0, 20.0, 1.0]), np.array([150.0, 90.0, 1.0]), 4.0
    outs = (np.zeros(64, np.int64), np.zeros((64, 3)), np.zeros((64, 3)), np.zeros(64))
    assert mesh.capsule_contacts(cp0, cp1, radius, *outs) > 2000
    in_call = [False]
    seen = {"during_call": 0}
    started = threading.Event()
    stop = threading.Event()

    def other():
        started.set()
        while not stop.is_set():
            seen["during_call"] += in_call[0]
            time.sleep(0)

    old = sys.getswitchinterval()
    sys.setswitchinterval(0.5)
    t = threading.Thread(target=other)
    try:
        t.start()
        started.wait()
        for _ in range(40):
            in_call[0] = True
            mesh.capsule_contacts(cp0, cp1, radius, *outs)
            in_call[0] = False
            if seen["during_call"]:
                break
    finally:
        stop.set()
        t.join()
        sys.setswitchinterval(old)
    assert seen["during_call"] > 0, "the lock was held for the whole of every call"


# ---- spheres and boxes on one TriangleMesh from several threads -------------------

def test_sphere_and_box_queries_from_many_threads_equal_serial_results():
    from ravo_physics import TriangleMesh

    rng = np.random.default_rng(23)
    n = 40000
    verts = np.ascontiguousarray(rng.uniform(-3, 3, (n, 1, 3)) + rng.uniform(-0.2, 0.2, (n, 3, 3)))
    mesh = TriangleMesh(verts)
    m = 4 * THREADS
    centers = rng.uniform(-3, 3, (m, 3))
    radii = rng.uniform(0.05, 0.4, m)
    rots = np.stack([np.linalg.qr(rng.normal(size=(3, 3)))[0] for _ in range(m)])
    halves = rng.uniform(0.05, 0.3, (m, 3))

    def run(k):
        """Body k alone (sphere, then box reduced), then all boxes in one batch."""
        one = (np.full(512, -1, np.int64), np.full((512, 3), -7.0), np.full((512, 3), -7.0),
               np.full(512, -7.0))
        a = mesh.sphere_contacts(centers[k], float(radii[k]), *one)
        two = tuple(x.copy() for x in one)
        b = mesh.box_contacts(centers[k], rots[k], halves[k], *two, reduce=True)
        batch = (np.full(m, -1, np.int32), np.full((m, 64), -1, np.int64),
                 np.full((m, 64, 3), -7.0), np.full((m, 64, 3), -7.0), np.full((m, 64), -7.0))
        total = mesh.box_contacts_batch(centers, rots, halves, *batch, threads=2)
        return (a, b, total), b"".join(x.tobytes() for x in one + two + batch)

    serial = [run(k) for k in range(m)]
    assert max(r[0][0] + r[0][1] for r in serial) > 0
    got = [[] for _ in range(THREADS)]
    barrier = threading.Barrier(THREADS)

    def worker(t):
        barrier.wait()
        for _ in range(2):
            for k in range(t, m, THREADS):
                got[t].append((k, run(k)))

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for results in got:
        assert len(results) == 2 * m // THREADS  # no worker died
        for k, result in results:
            assert result == serial[k], k

# ---- a second interpreter ---------------------------------------------------

CHILD = r"""
import json, sys
from array import array
import ravo_physics._collide_native as native   # the main interpreter creates it

def interpreters():
    # A shared-lock ("legacy") interpreter, so that the import reaches the
    # module's own creation step rather than the interpreter's isolation check.
    try:
        import _interpreters as mod
        return lambda: mod.create("legacy"), mod.run_string, mod.destroy
    except ImportError:
        pass
    try:
        import _xxsubinterpreters as mod
    except ImportError:
        return None
    def create():
        try:
            return mod.create(isolated=False)
        except TypeError:
            return mod.create()
    return create, mod.run_string, mod.destroy

api = interpreters()
if api is None:
    print(json.dumps({"skip": "this Python has no interpreters module"}))
    sys.exit(0)
create, run_string, destroy = api
path = sys.argv[1]
code = f'''
import json, sys
sys.path[:] = {sys.path!r}
try:
    import ravo_physics._collide_native
except BaseException as e:
    out = [type(e).__name__, str(e)]
else:
    out = ["imported", ""]
with open({path!r}, "a") as fh:
    fh.write(json.dumps(out) + "\\n")
'''
results = []
for _ in range(2):
    interp = create()
    run_string(interp, code)
    destroy(interp)
# The module still works in the main interpreter.
count = native.sphere_sphere(array("d", [0, 0, 0]), 1.0, array("d", [1, 0, 0]), 1.0)[0]
with open(path) as fh:
    print(json.dumps({"results": [json.loads(l) for l in fh], "count": count}))
"""


def test_second_interpreter_is_refused(tmp_path):
    proc = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "out.jsonl")],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    if "skip" in out:
        pytest.skip(out["skip"])
    message = ("Interpreter change detected - this module can only be loaded into one "
               "interpreter per process.")
    assert out["results"] == [["ImportError", message]] * 2
    assert out["count"] == 1


def _bodies(rng, m):
    """m boxes (c, R, h) and spheres (c, r) around the origin."""
    c = rng.uniform(-2.0, 2.0, (m, 3))
    R = np.stack([_rotation(rng) for _ in range(m)])
    h = rng.uniform(0.2, 0.8, (m, 3))
    return c, R, h, rng.uniform(0.2, 1.0, m)


def _at_once(run, native_threads):
    """run(native_threads(n)) three times in each of THREADS Python threads n
    released together; their results, by thread."""
    got = [None] * THREADS
    barrier = threading.Barrier(THREADS)

    def worker(n):
        barrier.wait()
        got[n] = [run(native_threads(n)) for _ in range(3)]

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return got


def test_batch_calls_from_several_threads_keep_their_own_outputs():
    # Python threads call the batch functions at once on one shared scene, each
    # with its own outputs and some with native threads of their own; every
    # output equals the serial one, and the shared inputs stay unchanged.
    from ravo_physics import _batch_native as bm

    rng = np.random.default_rng(5)
    mb, k = 300, 6000
    c, R, h, r = _bodies(rng, mb)
    pairs = rng.integers(0, mb, (k, 2))
    shared = (c, R, h, r, pairs)
    before = [a.tobytes() for a in shared]

    def run(threads):
        box = (np.full(k, -1, np.int32), np.full((k, 3), -7.0), np.full((k, 4, 3), -7.0),
               np.full((k, 4), -7.0))
        ss = (np.full(k, -1, np.int32), np.full((k, 3), -7.0), np.full((k, 3), -7.0),
              np.full(k, -7.0))
        sb = tuple(a.copy() for a in ss)
        totals = (bm.box_box_batch(c, R, h, c, R, h, *box, pairs=pairs, threads=threads),
                  bm.sphere_sphere_batch(c, r, c, r, *ss, pairs=pairs, threads=threads),
                  bm.sphere_box_batch(c, r, c, R, h, *sb, pairs=pairs, threads=threads))
        return totals, b"".join(a.tobytes() for a in box + ss + sb)

    serial = run(1)
    assert all(0 < t for t in serial[0])
    got = _at_once(run, lambda n: 1 + n % 4)
    for n in range(THREADS):
        assert all(g == serial for g in got[n]), n
    assert [a.tobytes() for a in shared] == before


def test_packed_calls_from_several_threads_keep_their_own_rows():
    # The packed calls keep one set of row buffers for the next call: Python
    # threads calling them at once, with native threads of their own, each
    # get the rows of the serial call, whichever call held the kept set.
    from ravo_physics import _frame_native as fm

    rng = np.random.default_rng(6)
    mb, k = 400, 9000
    c, R, h, r = _bodies(rng, mb)
    box_pairs = rng.integers(0, mb, (k, 2))
    sphere_pairs = rng.integers(0, mb, (5 * k, 2))

    def run(threads):
        box = (np.full((k, 2), -1, np.int32), np.full(k, -1, np.int32), np.full((k, 3), -7.0),
               np.full((k, 4, 3), -7.0), np.full((k, 4), -7.0))
        m = 5 * k
        ss = (np.full((m, 2), -1, np.int32), np.full(m, -1, np.int32), np.full((m, 3), -7.0),
              np.full((m, 3), -7.0), np.full(m, -7.0))
        totals = (fm.box_box_packed(c, R, h, c, R, h, *box, pairs=box_pairs, threads=threads),
                  fm.sphere_sphere_packed(c, r, c, r, *ss, pairs=sphere_pairs,
                                          threads=threads))
        return totals, b"".join(a.tobytes() for a in box + ss)

    serial = run(1)
    assert all(0 < t for t in serial[0])
    got = _at_once(run, lambda n: 2 + n % 3)
    for n in range(THREADS):
        assert all(g == serial for g in got[n]), n


_FORK_CHILD = r"""
import os, sys, warnings
import numpy as np
from ravo_physics import box_box_batch, sphere_sphere_batch

rng = np.random.default_rng(3)
k = 20000
c = rng.uniform(-2.0, 2.0, (k, 3)); R = np.tile(np.eye(3), (k, 1, 1))
h = rng.uniform(0.2, 0.8, (k, 3)); r = rng.uniform(0.2, 1.0, k)

def frame(threads):
    box = (np.zeros(k, np.int32), np.zeros((k, 3)), np.zeros((k, 4, 3)), np.zeros((k, 4)))
    sph = (np.zeros(k, np.int32), np.zeros((k, 3)), np.zeros((k, 3)), np.zeros(k))
    box_box_batch(c, R, h, c[::-1].copy(), R, h, *box, threads=threads)
    sphere_sphere_batch(c, r, c[::-1].copy(), r, *sph, threads=threads)
    return b"".join(a.tobytes() for a in box + sph)

want = frame(1)
assert frame(4) == want          # the parent's worker threads exist from here on
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)   # fork() with threads running
    pid = os.fork()
if pid == 0:
    same = frame(4) == want and frame(8) == want
    # ... and it starts workers of its own rather than running alone. Each
    # new worker starts the next, so the last ones may still be starting when
    # the call returns: the count is given a few seconds to get there.
    import time
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    want = min(8, cpus or 1)  # the caller and the pool: at most cpus - 1 workers
    alone = os.path.isdir("/proc/self/task")
    deadline = time.monotonic() + 10.0
    while alone and time.monotonic() < deadline:
        alone = len(os.listdir("/proc/self/task")) < want
        if alone:
            time.sleep(0.01)
    os._exit(0 if same and not alone else 3)
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status >> 8)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_batch_threads_work_in_a_forked_child():
    # A child made by fork() has none of the parent's worker threads: its
    # multi-threaded calls must neither wait for them nor differ in any bit,
    # and they get workers of their own.
    proc = subprocess.run([sys.executable, "-c", _FORK_CHILD], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr


# ---- the exact query from several threads -----------------------------------------

def test_exact_queries_from_many_threads_equal_serial_results():
    from ravo_physics import TriangleMesh

    xs = np.arange(121) * 0.25
    X, Y = np.meshgrid(xs, xs)
    vertices = np.stack([X, Y, 0.2 * np.sin(X) * np.cos(Y)], -1).reshape(-1, 3)
    idx = np.arange(len(vertices)).reshape(121, 121)
    a, b, c, d = idx[:-1, :-1].ravel(), idx[:-1, 1:].ravel(), idx[1:, :-1].ravel(), idx[1:, 1:].ravel()
    faces = np.concatenate([np.stack([a, b, d], 1), np.stack([a, d, c], 1)])
    mesh = TriangleMesh.from_indexed(vertices, faces)
    rng = np.random.default_rng(22)
    m = 4 * THREADS
    cp0 = np.column_stack([rng.uniform(1, 29, (m, 2)), rng.uniform(-0.1, 0.3, m)])
    cp1 = cp0 + rng.normal(size=(m, 3))
    radius = rng.uniform(0.1, 0.5, m)

    def run(k):
        """Capsule k alone (all contacts, and reduced), then every capsule in one
        batch call on 2 threads."""
        outs = []
        for mc in (None, 4):
            one = (np.full(256, -1, np.int64), np.full((256, 3), -7.0), np.full((256, 3), -7.0),
                   np.full(256, -7.0))
            mesh.capsule_contacts_exact(cp0[k], cp1[k], radius[k], *one, max_contacts=mc)
            outs += one
        batch = (np.full(m, -1, np.int32), np.full((m, 8), -1, np.int64),
                 np.full((m, 8, 3), -7.0), np.full((m, 8, 3), -7.0), np.full((m, 8), -7.0))
        mesh.capsule_contacts_exact_batch(cp0, cp1, radius, *batch, threads=2)
        return b"".join(x.tobytes() for x in outs + list(batch))

    serial = [run(k) for k in range(m)]
    got = [[] for _ in range(THREADS)]
    barrier = threading.Barrier(THREADS)

    def worker(t):
        barrier.wait()
        for _ in range(2):
            for k in range(t, m, THREADS):
                got[t].append((k, run(k)))

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for results in got:
        assert len(results) == 2 * m // THREADS  # no worker died
        for k, result in results:
            assert result == serial[k], k
# ---- the stable box-box manifold ---------------------------------------------------

def test_stable_batch_calls_from_several_threads_keep_their_own_outputs():
    # As for the batch functions: Python threads call box_box_stable_batch at
    # once on one shared scene, with their own outputs and native threads;
    # every output (feature ids and pair info included) is the serial one.
    from ravo_physics import _manifold_native as mm

    rng = np.random.default_rng(6)
    mb, k = 300, 6000
    c = rng.uniform(-2.0, 2.0, (mb, 3))
    R = np.stack([_rotation(rng) for _ in range(mb)])
    h = rng.uniform(0.2, 0.8, (mb, 3))
    pairs = rng.integers(0, mb, (k, 2))
    shared = (c, R, h, pairs)
    before = [a.tobytes() for a in shared]

    def run(threads):
        out = (np.full(k, -1, np.int32), np.full((k, 3), -7.0), np.full((k, 4, 3), -7.0),
               np.full((k, 4), -7.0))
        ids, info = np.full((k, 4), -1, np.int32), np.full(k, -1, np.int32)
        total = mm.box_box_stable_batch(c, R, h, c, R, h, *out, features=ids, info=info,
                                        margin=0.05, pairs=pairs, threads=threads)
        return total, b"".join(a.tobytes() for a in out + (ids, info))

    serial = run(1)
    assert serial[0] > 0
    got = [None] * THREADS
    barrier = threading.Barrier(THREADS)

    def worker(n):
        barrier.wait()
        got[n] = [run(1 + n % 4) for _ in range(3)]

    workers = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    for n in range(THREADS):
        assert all(g == serial for g in got[n]), n
    assert [a.tobytes() for a in shared] == before


# ---- one pool for the process -------------------------------------------------

_POOL_CHILD = r"""
import json, os, sys, time
import numpy as np
cpus = sys.argv[1]
if cpus != "all":
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:int(cpus)]))
threads = int(sys.argv[2])
small = sys.argv[3] == "small"
from ravo_physics import TriangleMesh, box_box_batch, sphere_box_batch, sphere_sphere_batch
from ravo_physics._frame_native import aabb_boxes

def tasks():
    time.sleep(0.3)  # pool threads start one after another
    return len(os.listdir("/proc/self/task"))

rng = np.random.default_rng(4)
k = 100 if small else 50000
c = rng.uniform(-2.0, 2.0, (k, 3)); R = np.tile(np.eye(3), (k, 1, 1))
h = rng.uniform(0.2, 0.8, (k, 3)); r = rng.uniform(0.2, 1.0, k)
mesh = TriangleMesh(rng.uniform(-2.0, 2.0, (2000, 3, 3)))
cp = rng.uniform(-2.0, 2.0, (4 if small else 400, 3))

def every_module(n):
    box = (np.zeros(k, np.int32), np.zeros((k, 3)), np.zeros((k, 4, 3)), np.zeros((k, 4)))
    sph = (np.zeros(k, np.int32), np.zeros((k, 3)), np.zeros((k, 3)), np.zeros(k))
    m = len(cp)
    caps = (np.zeros(m, np.int32), np.zeros((m, 8), np.int32), np.zeros((m, 8, 3)),
            np.zeros((m, 8, 3)), np.zeros((m, 8)))
    box_box_batch(c, R, h, c[::-1].copy(), R, h, *box, threads=n)
    sphere_sphere_batch(c, r, c[::-1].copy(), r, *sph, threads=n)
    sphere_box_batch(c, r, c[::-1].copy(), R, h, *sph, threads=n)
    mesh.capsule_contacts_batch(cp, cp[::-1].copy(), np.full(m, 0.3), *caps, threads=n)
    aabb_boxes(c, R, h, np.zeros((k, 3)), np.zeros((k, 3)), threads=n)

every_module(1)
before = tasks()  # the interpreter's and NumPy's own threads
for _ in range(3):
    every_module(threads)
print(json.dumps({"pool": tasks() - before, "cpus": len(os.sched_getaffinity(0))}))
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task") or not hasattr(os, "sched_getaffinity"),
                    reason="counts threads through /proc/self/task")
@pytest.mark.parametrize("cpus, threads, work", [("all", 4, "large"), ("all", 1000, "large"),
                                                 ("2", 8, "large"), ("1", 8, "large"),
                                                 ("all", 8, "small")])
def test_one_pool_for_the_process_sized_from_the_usable_cpus(cpus, threads, work):
    # Every module runs its threads in the one pool: a process that calls all
    # of them with threads=4 has at most 3 pool threads, never more than one
    # less than the CPUs it may run on (the caller works too). Calls of little
    # work stay on the calling thread and start none.
    if cpus != "all" and len(os.sched_getaffinity(0)) < int(cpus):
        pytest.skip("fewer usable CPUs than the case restricts to")
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, "-c", _POOL_CHILD, cpus, str(threads), work],
                          capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    want = 0 if work == "small" else min(threads - 1, out["cpus"] - 1)
    assert out["pool"] == want, out


def test_the_ceiling_loop_gives_one_sum_for_every_thread_count():
    # The benchmark's measure of the machine runs on the pool like the batch
    # calls: every block is computed once, whichever thread takes it.
    from ravo_physics import _threads_native as tn

    sums = {t: tn.arithmetic(10000, 3, 7, threads=t) for t in (None, 1, 2, 3, 8, 1000)}
    assert len(set(sums.values())) == 1, sums
    assert tn.arithmetic(10000, 3, 7) != tn.arithmetic(10001, 3, 7)
    assert tn.arithmetic(0, 3, 7, threads=4) == 0
    with pytest.raises(ValueError, match="'threads' must be at least 1"):
        tn.arithmetic(10, 1, 1, threads=0)
    with pytest.raises(ValueError, match="'n' must be at least 0"):
        tn.arithmetic(-1, 1, 1)


# ---- capsule pairs ---------------------------------------------------------------

def test_capsule_pair_calls_from_several_threads_equal_serial_results():
    # Python threads call the capsule pairs at once on one shared scene: the
    # single-pair calls, and the batches with native threads of their own;
    # every result equals the serial one, and the shared inputs stay unchanged.
    from ravo_physics import _capsule_native as cm

    rng = np.random.default_rng(8)
    mb, k = 300, 6000
    p0 = rng.uniform(-2.0, 2.0, (mb, 3))
    p1 = p0 + rng.uniform(-1.0, 1.0, (mb, 3))
    c = rng.uniform(-2.0, 2.0, (mb, 3))
    R = np.stack([_rotation(rng) for _ in range(mb)])
    h = rng.uniform(0.2, 0.8, (mb, 3))
    r = rng.uniform(0.2, 1.0, mb)
    pairs = rng.integers(0, mb, (k, 2))
    shared = (p0, p1, c, R, h, r, pairs)
    before = [a.tobytes() for a in shared]

    def outs():
        return (np.full(k, -1, np.int32), np.full((k, 3), -7.0), np.full((k, 2, 3), -7.0),
                np.full((k, 2), -7.0))

    def run(threads):
        a, b, d = outs(), outs(), outs()
        totals = (cm.capsule_sphere_batch(p0, p1, r, c, r, *a, pairs=pairs, threads=threads),
                  cm.capsule_capsule_batch(p0, p1, r, c, p1, r, *b, pairs=pairs,
                                           threads=threads),
                  cm.capsule_box_batch(p0, p1, r, c, R, h, *d, pairs=pairs, threads=threads))
        singles = [(cm.capsule_sphere(p0[i], p1[i], r[i], c[i], r[i]),
                    cm.capsule_capsule(p0[i], p1[i], r[i], c[i], p1[i], r[i]),
                    cm.capsule_box(p0[i], p1[i], r[i], c[i], R[i], h[i])) for i in range(40)]
        return totals, b"".join(x.tobytes() for x in a + b + d), repr(singles)

    serial = run(1)
    assert all(0 < t for t in serial[0])
    got = _at_once(run, lambda n: 1 + n % 4)
    for n in range(THREADS):
        assert all(g == serial for g in got[n]), n
    assert [a.tobytes() for a in shared] == before
