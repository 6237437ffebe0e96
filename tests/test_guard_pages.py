"""Array arguments placed against inaccessible pages.

Every array argument gets its own anonymous mapping whose neighbouring pages
are made inaccessible (PROT_NONE). The array is laid out so that its last byte
is the last byte before the trailing guard page (or its first byte is the
first byte after the leading one). A read or write past either end is then a
segmentation fault instead of a silent out-of-bounds access.

The cases run in one child interpreter (this file run as a script), which
imports NumPy and the module once and then forks a process per case, so that
a fault shows up as a failed test with the signal, not as a dead pytest.
"""

import json
import os
import re
import signal
import subprocess
import sys

import pytest

import helpers

# ---- case table -------------------------------------------------------------

VEC = (3,)
ROT = (3, 3)

# Shape of each parameter kind: a tuple, a name resolved by _full_shape, or
# None for a float.
_SHAPE_OF_KIND = {"vec": VEC, "rot": ROT, "float": None, "verts": "verts",
                  "hit": "hit", "rows": "rows", "depths": "hit"}
SIGNATURES = {fname: [(p, _SHAPE_OF_KIND[k]) for p, k in sig]
              for fname, sig in helpers.SIGNATURES.items()}


def _full_shape(kind, n):
    if kind == "verts":
        return (n, 3, 3)
    if kind == "hit":
        return (n,)
    if kind == "rows":
        return (n, 3)
    return kind


def _short_shapes(kind, n):
    """Shapes one element too short along each dimension that is read."""
    full = _full_shape(kind, n)
    if kind == "verts":
        # A triangle is exactly three vertices of three coordinates.
        return [(n, 2, 3), (n, 3, 2)]
    if kind in ("hit", "rows"):
        # Fewer rows than triangles; for rows also fewer than three columns.
        shapes = [(n - 1,) + full[1:]]
        if kind == "rows":
            shapes.append((n, 2))
        return shapes
    return [tuple(d - 1 if i == len(full) - 1 else d for i, d in enumerate(full))] + (
        [(2, 3)] if full == ROT else []
    )


def _cases():
    cases = []
    for fname, sig in SIGNATURES.items():
        ns = [1, 4] if fname == "capsule_triangles" else [0]
        for n in ns:
            shapes = {p: _full_shape(k, n) for p, k in sig if k is not None}
            for edge in ("end", "start"):
                cases.append(dict(func=fname, n=n, shapes=shapes, edge=edge,
                                  short=None, hit_dtype="uint8"))
            for p, k in sig:
                if k is None:
                    continue
                for short in _short_shapes(k, n):
                    cases.append(dict(func=fname, n=n, shapes=dict(shapes, **{p: short}),
                                      edge="end", short=p, hit_dtype="uint8"))
    # A NumPy bool array is accepted as ``hit``.
    cases.append(dict(func="capsule_triangles", n=3,
                      shapes={p: _full_shape(k, 3) for p, k in SIGNATURES["capsule_triangles"]
                              if k is not None},
                      edge="end", short=None, hit_dtype="bool"))
    return cases


def _case_id(case):
    if case["short"] is None:
        tag = f"fits-{case['edge']}"
        if case["hit_dtype"] != "uint8":
            tag += f"-hit_{case['hit_dtype']}"
    else:
        tag = f"short-{case['short']}{list(case['shapes'][case['short']])}"
    if case["func"] == "capsule_triangles":
        tag = f"N{case['n']}-{tag}"
    return f"{case['func']}-{tag}"


CASES = _cases()


def pytest_generate_tests(metafunc):
    if "case" in metafunc.fixturenames:
        metafunc.parametrize("case", CASES, ids=[_case_id(c) for c in CASES])
    if "mesh_case" in metafunc.fixturenames:
        metafunc.parametrize("mesh_case", MESH_CASES,
                             ids=["-".join(c.values()) for c in MESH_CASES])
    if "shape_case" in metafunc.fixturenames:
        metafunc.parametrize("shape_case", SHAPE_CASES,
                             ids=["-".join(c.values()) for c in SHAPE_CASES])
    if "batch_case" in metafunc.fixturenames:
        metafunc.parametrize("batch_case", BATCH_CASES,
                             ids=[_batch_case_id(c) for c in BATCH_CASES])
    if "exact_case" in metafunc.fixturenames:
        metafunc.parametrize("exact_case", EXACT_CASES,
                             ids=["-".join(c.values()) for c in EXACT_CASES])
    if "stable_case" in metafunc.fixturenames:
        metafunc.parametrize("stable_case", STABLE_CASES,
                             ids=[_stable_case_id(c) for c in STABLE_CASES])


def _run_cases(cases):
    """Runs every case in its own forked process; one outcome per case."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    proc = subprocess.run(
        [sys.executable, os.path.abspath(__file__)], input=json.dumps(cases),
        capture_output=True, text=True, timeout=300, env=env,
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def _report(outcome):
    """The case's last line of output; a signal fails the test with its name."""
    code, output = outcome
    if code < 0:
        raise AssertionError(f"child killed by {signal.Signals(-code).name} "
                             f"(an access outside the arrays)\n{output}")
    assert code == 0, output
    return json.loads(output.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def outcomes():
    return _run_cases(CASES)


def test_arrays_against_guard_pages(case, outcomes):
    out = _report(outcomes[CASES.index(case)])
    assert out["inputs_unchanged"], out
    if case["short"] is None:
        assert out["error"] is None, out
        assert out["ok"], out
    else:
        assert out["error"] == "ValueError", out
        # The message names the parameter that is too short.
        assert re.search(rf"\b{case['short']}\b", out["message"]), out
        assert out["outputs_unchanged"], out


# ---- child ------------------------------------------------------------------

def _guard_allocator():
    """guarded(shape, dtype, edge): a writable C-contiguous array whose last
    byte ends at a trailing guard page (edge "end") or whose first byte
    starts after a leading one (edge "start")."""
    import ctypes
    import mmap

    import numpy as np

    page = mmap.PAGESIZE
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    libc.mprotect.restype = ctypes.c_int
    keep = []

    def guarded(shape, dtype, edge):
        dtype = np.dtype(dtype)
        count = int(np.prod(shape, dtype=np.int64))
        nbytes = count * dtype.itemsize
        data_pages = max(1, -(-nbytes // page))
        total = (data_pages + 2) * page
        mm = mmap.mmap(-1, total, prot=mmap.PROT_READ | mmap.PROT_WRITE)
        whole = np.frombuffer(mm, np.uint8)
        addr = whole.ctypes.data
        for start in (addr, addr + total - page):
            if libc.mprotect(start, page, 0) != 0:
                raise OSError(ctypes.get_errno(), "mprotect failed")
        offset = total - page - nbytes if edge == "end" else page
        arr = np.frombuffer(mm, dtype, count=count, offset=offset).reshape(shape)
        assert arr.flags.writeable and arr.flags.c_contiguous
        keep.append((mm, whole))
        return arr

    return guarded


def _child(case):
    import numpy as np

    import ravo_physics._collide_native as m

    guarded = _guard_allocator()
    func = case["func"]
    shapes = case["shapes"]
    edge = case["edge"]

    # Inputs that give a contact, so that every element is actually used.
    base = {
        "ca": [0.0, 0.0, 0.0], "cb": [0.9, 0.1, -0.05], "cs": [0.8, 0.1, 0.2],
        "ha": [0.5, 0.5, 0.5], "hb": [0.5, 0.4, 0.3],
        "cp0": [0.1, -0.2, 0.25], "cp1": [0.3, 0.1, 2.0],
    }
    if func == "sphere_box":
        base["cb"] = [0.0, 0.0, 0.0]
    c, s = np.cos(0.3), np.sin(0.3)
    rot = {"Ra": [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]],
           "Rb": [[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]]}
    floats = {"ra": 0.5, "rb": 0.75, "rs": 0.5, "radius": 0.5}
    out_params = ("hit", "points", "normals", "depths")

    args = {}
    for p, k in SIGNATURES[func]:
        if k is None:
            args[p] = floats[p]
            continue
        shape = tuple(shapes[p])
        dtype = case["hit_dtype"] if p == "hit" else np.float64
        a = guarded(shape, dtype, edge)
        if p in base:
            a[...] = base[p][: shape[0]]
        elif p in rot:
            a[...] = np.asarray(rot[p])[: shape[0], : shape[1]]
        elif p == "verts":
            # Large triangles in the plane z = 0, alternating winding, each
            # under the capsule, so every triangle has a face contact.
            for i in range(shape[0]):
                tri = np.array([[-5.0 - i, -4.0, 0.0], [6.0, -4.5, 0.0], [0.5, 7.0 + i, 0.0]])
                if i % 2:
                    tri = tri[::-1]
                a[i] = tri[: shape[1], : shape[2]]
        elif p == "hit":
            a[...] = 7 if a.dtype == np.uint8 else True
        else:
            a[...] = -1.25
        args[p] = a

    before = {p: bytes(v.tobytes()) for p, v in args.items() if not isinstance(v, float)}
    result = {"error": None, "message": "", "ok": False}
    try:
        r = getattr(m, func)(*args.values())
    except Exception as exc:  # reported to the parent, which judges it
        result["error"] = type(exc).__name__
        result["message"] = str(exc)
    else:
        if func == "capsule_triangles":
            result["ok"] = (r is None and bool(np.all(args["hit"].astype(np.uint8) == 1))
                            and bool(np.allclose(args["depths"], 0.25)))
        else:
            result["ok"] = isinstance(r, tuple) and r[0] >= 1 and len(r[2]) == r[0]
    result["inputs_unchanged"] = all(
        args[p].tobytes() == before[p] for p in before if p not in out_params)
    result["outputs_unchanged"] = all(
        args[p].tobytes() == before[p] for p in before if p in out_params)
    print(json.dumps(result))


def _fork_each(cases):
    """(exit code or minus the signal, output) of each case in its own process."""
    import traceback

    import numpy  # noqa: F401 - imported once, before the forks

    import ravo_physics._collide_native  # noqa: F401

    results = []
    for case in cases:
        sys.stdout.flush()
        sys.stderr.flush()
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            os.dup2(w, 1)
            os.dup2(w, 2)
            code = 0
            try:
                (_shape_child if "shape" in case else
                 _exact_child if "exact" in case else _mesh_child if "mesh" in case else
                 _stable_child if "stable" in case else
                 _capsule_child if "capsule" in case else
                 _batch_child if "batch" in case else
                 _frame_child if "frame" in case else _child)(case)
            except BaseException:
                traceback.print_exc()
                code = 1
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(code)
        os.close(w)
        with os.fdopen(r) as out:
            output = out.read()
        _, status = os.waitpid(pid, 0)
        results.append((os.waitstatus_to_exitcode(status), output))
    print(json.dumps(results))


# ---- TriangleMesh ------------------------------------------------------------
# The mesh's inputs (triangles, or vertices and faces), the query's end points
# and outputs and the batch's arrays, each against a guard page; the outputs'
# capacity is exactly the number of contacts, so the last row written ends at
# the page. Results must equal those of a run on ordinary arrays.

MESH_CASES = [dict(mesh=mesh, index=index, edge=edge)
              for mesh, index in (("soup64", "int64"), ("soup32", "int32"), ("indexed", "int64"))
              for edge in ("end", "start")]


@pytest.fixture(scope="module")
def mesh_outcomes():
    return _run_cases(MESH_CASES)


def test_mesh_arrays_against_guard_pages(mesh_case, mesh_outcomes):
    out = _report(mesh_outcomes[MESH_CASES.index(mesh_case)])
    assert out["contacts"] > 1 and out["same"] and out["inputs_unchanged"], out


def _mesh_child(case):
    import numpy as np

    from ravo_physics import TriangleMesh

    guarded = _guard_allocator()

    def put(a):
        g = guarded(a.shape, a.dtype, case["edge"])
        g[...] = a
        return g

    rng = np.random.default_rng(3)
    n = 40
    tris = rng.uniform(-1, 1, (n, 1, 3)) + rng.uniform(-0.3, 0.3, (n, 3, 3))
    if case["mesh"] == "indexed":
        vertices = tris.reshape(-1, 3)
        faces = np.arange(3 * n).reshape(n, 3)[::-1].copy()
        inputs = [put(vertices), put(faces)]
        mesh, ref = TriangleMesh.from_indexed(*inputs), TriangleMesh.from_indexed(vertices, faces)
    else:
        src = tris.astype(np.float32 if case["mesh"] == "soup32" else np.float64)
        inputs = [put(src)]
        mesh, ref = TriangleMesh(inputs[0]), TriangleMesh(src)
    before = [a.tobytes() for a in inputs]
    cp0, cp1, radius = np.array([-1.0, -1.0, -0.5]), np.array([1.0, 1.0, 0.5]), 0.3
    idx = np.dtype(case["index"])
    c = ref.capsule_contacts(cp0, cp1, radius, np.zeros(0, idx), np.zeros((0, 3)),
                             np.zeros((0, 3)), np.zeros(0))
    want = [np.zeros(c, idx), np.zeros((c, 3)), np.zeros((c, 3)), np.zeros(c)]
    ref.capsule_contacts(cp0, cp1, radius, *want)
    got = [guarded(a.shape, a.dtype, case["edge"]) for a in want]
    ends = [put(cp0), put(cp1)]
    same = mesh.capsule_contacts(*ends, radius, *got) == c
    same = same and all(g.tobytes() == w.tobytes() for g, w in zip(got, want))
    # Two capsules in one batch call: the first finds the contacts, the second nothing.
    batch_in = [put(np.stack([cp0, cp0 + 50.0])), put(np.stack([cp1, cp1 + 50.0])),
                put(np.array([radius, radius]))]
    batch_out = [guarded(s, t, case["edge"]) for s, t in
                 (((2,), np.int32), ((2, c), idx), ((2, c, 3), np.float64),
                  ((2, c, 3), np.float64), ((2, c), np.float64))]
    total = mesh.capsule_contacts_batch(*batch_in, *batch_out, threads=2)
    same = same and batch_out[0].tolist() == [c, 0] and total == c
    same = same and all(b[0].tobytes() == w.tobytes() for b, w in zip(batch_out[1:], want))
    print(json.dumps({"contacts": int(c), "same": bool(same),
                      "inputs_unchanged": [a.tobytes() for a in inputs] == before}))



# ---- batch functions ----------------------------------------------------------
#
# Every array of a batch call (inputs, pairs, outputs) gets its own guarded
# mapping; the pairs name the last rows, so the last bytes are read. A case
# with one array a row or a column short must be refused before any write.

BATCH_K = 3
BATCH_SIGNATURES = {
    "box_box_batch": [("ca", (3,)), ("Ra", (3, 3)), ("ha", (3,)), ("cb", (3,)),
                      ("Rb", (3, 3)), ("hb", (3,)), ("counts", ()), ("normals", (3,)),
                      ("points", (4, 3)), ("depths", (4,))],
    "sphere_sphere_batch": [("ca", (3,)), ("ra", ()), ("cb", (3,)), ("rb", ()),
                            ("counts", ()), ("normals", (3,)), ("points", (3,)),
                            ("depths", ())],
    "sphere_box_batch": [("cs", (3,)), ("rs", ()), ("cb", (3,)), ("Rb", (3, 3)),
                         ("hb", (3,)), ("counts", ()), ("normals", (3,)), ("points", (3,)),
                         ("depths", ())],
}
BATCH_OUTPUTS = ("counts", "normals", "points", "depths")


def _batch_cases():
    cases = []
    for fname, sig in BATCH_SIGNATURES.items():
        for form in ("aligned", "indexed"):
            rows = BATCH_K if form == "aligned" else 2
            shapes = {p: [BATCH_K if p in BATCH_OUTPUTS else rows] + list(r) for p, r in sig}
            if form == "indexed":
                shapes["pairs"] = [BATCH_K, 2]
            for edge in ("end", "start"):
                cases.append(dict(batch=fname, form=form, shapes=shapes, edge=edge, short=None))
            for p in shapes:
                # Fewer pairs than output rows is a valid call.
                shorts = [] if p == "pairs" else [[shapes[p][0] - 1] + shapes[p][1:]]
                if len(shapes[p]) > 1:
                    shorts.append(shapes[p][:-1] + [shapes[p][-1] - 1])
                for short in shorts:
                    cases.append(dict(batch=fname, form=form, shapes=dict(shapes, **{p: short}),
                                      edge="end", short=p))
    return cases


BATCH_CASES = _batch_cases()


def _batch_case_id(case):
    tag = (f"fits-{case['edge']}" if case["short"] is None
           else f"short-{case['short']}{case['shapes'][case['short']]}")
    return f"{case['batch']}-{case['form']}-{tag}"


@pytest.fixture(scope="module")
def batch_outcomes():
    return _run_cases(BATCH_CASES)


def test_batch_arrays_against_guard_pages(batch_case, batch_outcomes):
    out = _report(batch_outcomes[BATCH_CASES.index(batch_case)])
    assert out["inputs_unchanged"], out
    if batch_case["short"] is None:
        assert out["error"] is None and out["ok"], out
    else:
        assert out["error"] == "ValueError", out
        # The message names the short array, or the pairs that reach past it.
        assert re.search(rf"'({batch_case['short']}|pairs)'", out["message"]), out
        assert out["outputs_unchanged"], out


def _batch_child(case):
    import numpy as np

    import ravo_physics._batch_native as m

    guarded = _guard_allocator()
    # Every A row against every B row is a contact.
    c, s = np.cos(0.3), np.sin(0.3)
    rows = {"ca": [0.0, 0.0, 0.0], "cb": [0.9, 0.1, -0.05], "cs": [0.8, 0.1, 0.2],
            "ha": [0.5, 0.5, 0.5], "hb": [0.5, 0.4, 0.3], "ra": 0.5, "rb": 0.75, "rs": 0.5,
            "Ra": np.eye(3), "Rb": [[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]]}
    if case["batch"] == "sphere_box_batch":
        rows["cb"] = [0.0, 0.0, 0.0]
    args = {}
    for p, shape in case["shapes"].items():
        shape = tuple(shape)
        if p == "pairs":
            a = guarded(shape, np.int64, case["edge"])
            a[...] = np.array([[1, 1], [0, 1], [1, 0]])[: shape[0], : shape[1]]
        elif p == "counts":
            a = guarded(shape, np.int32, case["edge"])
            a[...] = -7
        else:
            a = guarded(shape, np.float64, case["edge"])
            a[...] = -1.25 if p in BATCH_OUTPUTS else np.asarray(rows[p])[
                tuple(slice(0, n) for n in shape[1:])]
        args[p] = a
    pairs = args.pop("pairs", None)
    before = {p: v.tobytes() for p, v in args.items()}
    result = {"error": None, "message": "", "ok": False}
    try:
        total = getattr(m, case["batch"])(**args, pairs=pairs)
    except Exception as exc:  # reported to the parent, which judges it
        result["error"] = type(exc).__name__
        result["message"] = str(exc)
    else:
        result["ok"] = bool(total >= BATCH_K and np.all(args["counts"] >= 1))
    result["inputs_unchanged"] = all(
        args[p].tobytes() == before[p] for p in before if p not in BATCH_OUTPUTS)
    result["outputs_unchanged"] = all(
        args[p].tobytes() == before[p] for p in before if p in BATCH_OUTPUTS)
    print(json.dumps(result))



# ---- exact capsule contact and query ---------------------------------------------
# capsule_triangle_exact's three arrays, the mesh built from guarded inputs,
# and capsule_contacts_exact (with and without the reduction) and its batch
# writing into outputs of exactly the capacity they need; results must equal
# those on ordinary arrays.

EXACT_CASES = [dict(exact=form, index=index, edge=edge)
               for form, index in (("soup", "int64"), ("indexed", "int32"))
               for edge in ("end", "start")]


@pytest.fixture(scope="module")
def exact_outcomes():
    return _run_cases(EXACT_CASES)


def test_exact_arrays_against_guard_pages(exact_case, exact_outcomes):
    out = _report(exact_outcomes[EXACT_CASES.index(exact_case)])
    assert out["contacts"] > 4 and out["same"] and out["inputs_unchanged"], out


def _exact_child(case):
    import numpy as np

    from ravo_physics import TriangleMesh, capsule_triangle_exact

    guarded = _guard_allocator()

    def put(a):
        g = guarded(a.shape, a.dtype, case["edge"])
        g[...] = a
        return g

    tri = np.array([[-1.0, -1.0, 0.0], [2.0, -1.0, 0.0], [0.0, 2.0, 0.0]])
    cp0, cp1 = np.array([0.1, 0.2, -0.3]), np.array([0.4, 0.1, 1.5])
    same = capsule_triangle_exact(put(cp0), put(cp1), 0.4, put(tri)) == \
        capsule_triangle_exact(cp0, cp1, 0.4, tri)
    # A 6 x 6 floor of 72 triangles; a capsule lying across it.
    xs = np.arange(7) * 0.5
    X, Y = np.meshgrid(xs, xs)
    vertices = np.stack([X, Y, 0.05 * np.sin(3 * X)], -1).reshape(-1, 3)
    idx = np.arange(49).reshape(7, 7)
    a, b, c, d = idx[:-1, :-1].ravel(), idx[:-1, 1:].ravel(), idx[1:, :-1].ravel(), idx[1:, 1:].ravel()
    faces = np.stack([np.stack([a, b, d], 1), np.stack([a, d, c], 1)], 1).reshape(-1, 3)
    faces = faces.astype(np.int64)
    if case["exact"] == "indexed":
        inputs = [put(vertices), put(faces)]
        mesh, ref = TriangleMesh.from_indexed(*inputs), TriangleMesh.from_indexed(vertices, faces)
    else:
        inputs = [put(np.ascontiguousarray(vertices[faces]))]
        mesh, ref = TriangleMesh(inputs[0]), TriangleMesh(vertices[faces])
    before = [x.tobytes() for x in inputs]
    p0, p1, r = np.array([0.2, 0.3, 0.1]), np.array([2.8, 2.6, 0.12]), 0.3
    it = np.dtype(case["index"])
    count = 0
    for mc in (4, None):
        n = ref.capsule_contacts_exact(p0, p1, r, np.zeros(0, it), np.zeros((0, 3)),
                                       np.zeros((0, 3)), np.zeros(0), max_contacts=mc)
        count = max(count, n)
        want = [np.zeros(n, it), np.zeros((n, 3)), np.zeros((n, 3)), np.zeros(n)]
        ref.capsule_contacts_exact(p0, p1, r, *want, max_contacts=mc)
        got = [guarded(x.shape, x.dtype, case["edge"]) for x in want]
        same = same and mesh.capsule_contacts_exact(put(p0), put(p1), r, *got,
                                                    max_contacts=mc) == n
        same = same and all(g.tobytes() == w.tobytes() for g, w in zip(got, want))
        batch_in = [put(np.stack([p0, p0 + 50.0])), put(np.stack([p1, p1 + 50.0])),
                    put(np.array([r, r]))]
        batch_out = [guarded(sh, t, case["edge"]) for sh, t in
                     (((2,), np.int32), ((2, n), it), ((2, n, 3), np.float64),
                      ((2, n, 3), np.float64), ((2, n), np.float64))]
        total = mesh.capsule_contacts_exact_batch(*batch_in, *batch_out, max_contacts=mc,
                                                  threads=2)
        same = same and total == n and batch_out[0].tolist() == [n, 0]
        same = same and all(x[0].tobytes() == w.tobytes() for x, w in zip(batch_out[1:], want))
    print(json.dumps({"contacts": int(count), "same": bool(same),
                      "inputs_unchanged": [x.tobytes() for x in inputs] == before}))
# ---- the stable box-box manifold -------------------------------------------------
#
# box_box_stable_batch as the batch functions above, with its features and
# info outputs and a margin; and the single-pair call on guarded arrays.

STABLE_SIG = [("ca", (3,)), ("Ra", (3, 3)), ("ha", (3,)), ("cb", (3,)), ("Rb", (3, 3)),
              ("hb", (3,)), ("counts", ()), ("normals", (3,)), ("points", (4, 3)),
              ("depths", (4,)), ("features", (4,)), ("info", ())]
STABLE_OUTPUTS = ("counts", "normals", "points", "depths", "features", "info")


def _stable_cases():
    cases = []
    for form in ("aligned", "indexed"):
        rows = BATCH_K if form == "aligned" else 2
        shapes = {p: [BATCH_K if p in STABLE_OUTPUTS else rows] + list(r) for p, r in STABLE_SIG}
        if form == "indexed":
            shapes["pairs"] = [BATCH_K, 2]
        for edge in ("end", "start"):
            cases.append(dict(stable="batch", form=form, shapes=shapes, edge=edge, short=None))
        for p in shapes:
            shorts = [] if p == "pairs" else [[shapes[p][0] - 1] + shapes[p][1:]]
            if len(shapes[p]) > 1:
                shorts.append(shapes[p][:-1] + [shapes[p][-1] - 1])
            for short in shorts:
                cases.append(dict(stable="batch", form=form, shapes=dict(shapes, **{p: short}),
                                  edge="end", short=p))
    for edge in ("end", "start"):
        cases.append(dict(stable="single", form="single", edge=edge, short=None,
                          shapes={p: list(r) for p, r in STABLE_SIG[:6]}))
    return cases


STABLE_CASES = _stable_cases()


def _stable_case_id(case):
    tag = (f"fits-{case['edge']}" if case["short"] is None
           else f"short-{case['short']}{case['shapes'][case['short']]}")
    return f"{case['stable']}-{case['form']}-{tag}"


@pytest.fixture(scope="module")
def stable_outcomes():
    return _run_cases(STABLE_CASES)


def test_stable_arrays_against_guard_pages(stable_case, stable_outcomes):
    out = _report(stable_outcomes[STABLE_CASES.index(stable_case)])
    assert out["inputs_unchanged"], out
    if stable_case["short"] is None:
        assert out["error"] is None and out["ok"], out
    else:
        assert out["error"] == "ValueError", out
        assert re.search(rf"'({stable_case['short']}|pairs)'", out["message"]), out
        assert out["outputs_unchanged"], out


def _stable_child(case):
    import numpy as np

    import ravo_physics._manifold_native as m

    guarded = _guard_allocator()
    c, s = np.cos(0.3), np.sin(0.3)
    rows = {"ca": [0.0, 0.0, 0.0], "cb": [0.1, 0.05, 0.79], "ha": [0.5, 0.5, 0.5],
            "hb": [0.5, 0.4, 0.3], "Ra": np.eye(3),
            "Rb": [[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]]}
    args = {}
    for p, shape in case["shapes"].items():
        shape = tuple(shape)
        if p == "pairs":
            a = guarded(shape, np.int64, case["edge"])
            a[...] = np.array([[1, 1], [0, 1], [1, 0]])[: shape[0], : shape[1]]
        elif p in ("counts", "features", "info"):
            a = guarded(shape, np.int32, case["edge"])
            a[...] = -7
        else:
            a = guarded(shape, np.float64, case["edge"])
            a[...] = -1.25 if p in STABLE_OUTPUTS else np.asarray(rows[p])[
                tuple(slice(0, n) for n in shape[1:])] if case["stable"] == "batch" else \
                np.asarray(rows[p])
        args[p] = a
    pairs = args.pop("pairs", None)
    before = {p: v.tobytes() for p, v in args.items()}
    result = {"error": None, "message": "", "ok": False}
    try:
        if case["stable"] == "single":
            n = m.box_box_stable(*args.values(), margin=0.01)[0]
            result["ok"] = n >= 1
        else:
            total = m.box_box_stable_batch(**args, pairs=pairs, margin=0.01)
            result["ok"] = bool(total >= BATCH_K and np.all(args["counts"] >= 1)
                                and np.all(args["info"] >= 0))
    except Exception as exc:  # reported to the parent, which judges it
        result["error"] = type(exc).__name__
        result["message"] = str(exc)
    result["inputs_unchanged"] = all(
        args[p].tobytes() == before[p] for p in before if p not in STABLE_OUTPUTS)
    result["outputs_unchanged"] = all(
        args[p].tobytes() == before[p] for p in before if p in STABLE_OUTPUTS)
    print(json.dumps(result))


# ---- frame functions -----------------------------------------------------------
#
# Bounds, broad phase, packed narrow phase and frame calls with every array
# against a guard page. Three boxes (or spheres) that all touch: three
# overlapping pairs, three touching. Outputs hold exactly the rows written
# ("fits") or one row fewer ("capacity-1": a valid call that writes one pair
# less and still returns the total).

FRAME_N = 3
FRAME_PAIRS = 3
FRAME_FUNCS = ["aabb_boxes", "aabb_spheres", "aabb_capsules", "broad_pairs",
               "broad_pairs_between", "box_box_packed", "sphere_sphere_packed",
               "sphere_box_packed", "frame_boxes", "frame_spheres"]
FRAME_CASES = [dict(frame=f, edge=e, capacity=c) for f in FRAME_FUNCS
               for e in ("end", "start") for c in (0, -1)
               if not (f.startswith("aabb") and c == -1)]


@pytest.fixture(scope="module")
def frame_outcomes():
    return _run_cases(FRAME_CASES)


@pytest.mark.parametrize("frame_case", FRAME_CASES,
                         ids=[f"{c['frame']}-{c['edge']}-capacity{c['capacity']}"
                              for c in FRAME_CASES])
def test_frame_arrays_against_guard_pages(frame_case, frame_outcomes):
    out = _report(frame_outcomes[FRAME_CASES.index(frame_case)])
    assert out["error"] is None and out["ok"], out
    assert out["inputs_unchanged"], out


def _frame_child(case):
    import numpy as np

    import ravo_physics._frame_native as m

    guarded = _guard_allocator()
    edge = case["edge"]
    cap = FRAME_PAIRS + case["capacity"]

    def arr(values, dtype=np.float64):
        values = np.asarray(values, dtype)
        a = guarded(values.shape, dtype, edge)
        a[...] = values
        return a

    def empty(shape, dtype=np.float64):
        a = guarded(shape, dtype, edge)
        a[...] = -7
        return a

    c = arr([[0.0, 0.0, 0.0], [0.9, 0.1, 0.0], [0.4, 0.8, 0.05]])
    cth, sth = np.cos(0.3), np.sin(0.3)
    R = arr([np.eye(3), [[cth, -sth, 0.0], [sth, cth, 0.0], [0.0, 0.0, 1.0]], np.eye(3)])
    h = arr([[0.5, 0.5, 0.5], [0.5, 0.4, 0.3], [0.4, 0.4, 0.4]])
    r = arr([0.5, 0.5, 0.5])
    pairs = arr([[0, 1], [0, 2], [1, 2]], np.int32)

    def packed(boxes):
        return [empty((cap, 2), np.int32), empty((cap,), np.int32), empty((cap, 3)),
                empty((cap, 4, 3) if boxes else (cap, 3)), empty((cap, 4) if boxes else (cap,))]

    f = case["frame"]
    inputs = {"c": c, "R": R, "h": h, "r": r, "pairs": pairs}
    if f.startswith("aabb"):
        lo, hi = empty((FRAME_N, 3)), empty((FRAME_N, 3))
        call = {"aabb_boxes": lambda: m.aabb_boxes(c, R, h, lo, hi, margin=0.1),
                "aabb_spheres": lambda: m.aabb_spheres(c, r, lo, hi),
                "aabb_capsules": lambda: m.aabb_capsules(c, h, r, lo, hi)}[f]
        check = lambda res: res is None and bool(np.all(lo < hi))  # noqa: E731
    elif f.startswith("broad"):
        lo = arr(np.asarray(c) - 0.6)
        hi = arr(np.asarray(c) + 0.6)
        inputs.update(lo=lo, hi=hi)
        out = empty((cap, 2), np.int32)
        call = (lambda: m.broad_pairs(lo, hi, out)) if f == "broad_pairs" else \
            (lambda: m.broad_pairs_between(lo, hi, lo, hi, out))
        want = FRAME_PAIRS if f == "broad_pairs" else 9
        check = lambda res: res == want  # noqa: E731
    else:
        outs = packed(f in ("box_box_packed", "frame_boxes"))
        call = {"box_box_packed": lambda: m.box_box_packed(c, R, h, c, R, h, *outs, pairs=pairs),
                "sphere_sphere_packed": lambda: m.sphere_sphere_packed(c, r, c, r, *outs,
                                                                       pairs=pairs),
                "sphere_box_packed": lambda: m.sphere_box_packed(c, r, c, R, h, *outs,
                                                                 pairs=pairs),
                "frame_boxes": lambda: m.frame_boxes(c, R, h, *outs),
                "frame_spheres": lambda: m.frame_spheres(c, r, *outs)}[f]
        check = lambda res: res == FRAME_PAIRS and bool(np.all(outs[1][:cap] >= 1))  # noqa: E731
    before = {k: v.tobytes() for k, v in inputs.items()}
    result = {"error": None, "message": "", "ok": False}
    try:
        res = call()
    except Exception as exc:  # reported to the parent, which judges it
        result["error"] = type(exc).__name__
        result["message"] = str(exc)
    else:
        result["ok"] = bool(check(res))
    result["inputs_unchanged"] = all(inputs[k].tobytes() == before[k] for k in before)
    print(json.dumps(result))
# ---- spheres and boxes on the mesh -----------------------------------------------
# The single-triangle calls and the mesh's sphere and box queries (single and
# batch, all rows and reduced) with every array against a guard page; the
# outputs hold exactly the rows written. Results must equal those of a run on
# ordinary arrays.

SHAPE_CASES = [dict(shape=shape, reduce=reduce, edge=edge)
               for shape in ("sphere", "box") for reduce in ("all", "reduced")
               for edge in ("end", "start")]


@pytest.fixture(scope="module")
def shape_outcomes():
    return _run_cases(SHAPE_CASES)


def test_shape_queries_against_guard_pages(shape_case, shape_outcomes):
    out = _report(shape_outcomes[SHAPE_CASES.index(shape_case)])
    assert out["contacts"] > 1 and out["same"] and out["inputs_unchanged"], out


def _shape_child(case):
    import numpy as np

    from ravo_physics import TriangleMesh, box_triangle, sphere_triangle

    guarded = _guard_allocator()

    def put(a):
        g = guarded(a.shape, a.dtype, case["edge"])
        g[...] = a
        return g

    rng = np.random.default_rng(5)
    n = 60
    tris = rng.uniform(-1, 1, (n, 1, 3)) * [1, 1, 0.1] + rng.uniform(-0.3, 0.3, (n, 3, 3))
    mesh = TriangleMesh(put(tris))
    box = case["shape"] == "box"
    reduce = case["reduce"] == "reduced"
    c = np.array([0.1, -0.2, 0.1])
    R = np.array([[0.8, -0.6, 0.0], [0.6, 0.8, 0.0], [0.0, 0.0, 1.0]])
    h = np.array([0.5, 0.4, 0.3])
    shape = [c, R, h] if box else [c, 0.6]
    ins = [put(a) if isinstance(a, np.ndarray) else a for a in shape]
    before = [a.tobytes() for a in ins if isinstance(a, np.ndarray)]
    query = mesh.box_contacts if box else mesh.sphere_contacts
    k = query(*shape, np.zeros(0, np.int64), np.zeros((0, 3)), np.zeros((0, 3)), np.zeros(0),
              reduce=reduce)
    want = [np.zeros(k, np.int64), np.zeros((k, 3)), np.zeros((k, 3)), np.zeros(k)]
    query(*shape, *want, reduce=reduce)
    got = [guarded(a.shape, a.dtype, case["edge"]) for a in want]
    same = query(*ins, *got, reduce=reduce) == k
    same = same and all(g.tobytes() == w.tobytes() for g, w in zip(got, want))
    # Two bodies in one batch: the first has the contacts, the second none.
    far = c + 50.0
    batch_in = ([put(np.stack([c, far])), put(np.stack([R, R])), put(np.stack([h, h]))] if box
                else [put(np.stack([c, far])), put(np.array([0.6, 0.6]))])
    batch_out = [guarded(s, t, case["edge"]) for s, t in
                 (((2,), np.int32), ((2, k), np.int64), ((2, k, 3), np.float64),
                  ((2, k, 3), np.float64), ((2, k), np.float64))]
    batch = mesh.box_contacts_batch if box else mesh.sphere_contacts_batch
    total = batch(*batch_in, *batch_out, reduce=reduce, threads=2)
    same = same and total == k and batch_out[0].tolist() == [k, 0]
    same = same and all(b[0].tobytes() == w.tobytes() for b, w in zip(batch_out[1:], want))
    tri = put(np.ascontiguousarray(tris[0]))
    single = (box_triangle(ins[0], ins[1], ins[2], tri) if box else
              sphere_triangle(ins[0], 0.6, tri))
    plain = (box_triangle(c, R, h, tris[0]) if box else sphere_triangle(c, 0.6, tris[0]))
    same = same and single == plain
    print(json.dumps({"contacts": int(k), "same": bool(same),
                      "inputs_unchanged": [a.tobytes() for a in ins
                                           if isinstance(a, np.ndarray)] == before}))


# ---- capsule pairs -----------------------------------------------------------------
#
# The single-pair calls with every vector exactly 3 elements (rotation 3 x 3)
# against a guard page, or one element short; the batches as above.

CAPSULE_SIGNATURES = {
    "capsule_sphere": [("p0", (3,)), ("p1", (3,)), ("rc", None), ("cs", (3,)), ("rs", None)],
    "capsule_capsule": [("a0", (3,)), ("a1", (3,)), ("ra", None), ("b0", (3,)), ("b1", (3,)),
                        ("rb", None)],
    "capsule_box": [("p0", (3,)), ("p1", (3,)), ("rc", None), ("cb", (3,)), ("Rb", (3, 3)),
                    ("hb", (3,))],
}
CAPSULE_BATCH_SIGNATURES = {
    "capsule_sphere_batch": [("p0", (3,)), ("p1", (3,)), ("rc", ()), ("cs", (3,)), ("rs", ()),
                             ("counts", ()), ("normals", (3,)), ("points", (2, 3)),
                             ("depths", (2,))],
    "capsule_capsule_batch": [("a0", (3,)), ("a1", (3,)), ("ra", ()), ("b0", (3,)),
                              ("b1", (3,)), ("rb", ()), ("counts", ()), ("normals", (3,)),
                              ("points", (2, 3)), ("depths", (2,))],
    "capsule_box_batch": [("p0", (3,)), ("p1", (3,)), ("rc", ()), ("cb", (3,)), ("Rb", (3, 3)),
                          ("hb", (3,)), ("counts", ()), ("normals", (3,)), ("points", (2, 3)),
                          ("depths", (2,))],
}
CAPSULE_ROWS = {"p0": [0.0, 0.0, 0.0], "p1": [1.0, 0.0, 0.0], "rc": 0.5, "a0": [0.0, 0.0, 0.0],
                "a1": [1.0, 0.0, 0.0], "ra": 0.5, "cs": [0.5, 0.6, 0.0], "rs": 0.5,
                "b0": [0.5, 0.6, -1.0], "b1": [0.5, 0.6, 1.0], "rb": 0.5,
                "cb": [0.5, 0.0, -0.8], "hb": [0.5, 0.4, 0.5],
                "Rb": [[0.8, -0.6, 0.0], [0.6, 0.8, 0.0], [0.0, 0.0, 1.0]]}


def _capsule_cases():
    cases = []
    for fname, sig in CAPSULE_SIGNATURES.items():
        shapes = {p: list(r) for p, r in sig if r is not None}
        for edge in ("end", "start"):
            cases.append(dict(capsule=fname, batch=None, shapes=shapes, edge=edge, short=None))
        for p in shapes:
            short = shapes[p][:-1] + [shapes[p][-1] - 1]
            cases.append(dict(capsule=fname, batch=None, shapes=dict(shapes, **{p: short}),
                              edge="end", short=p))
    for fname, sig in CAPSULE_BATCH_SIGNATURES.items():
        for form in ("aligned", "indexed"):
            rows = BATCH_K if form == "aligned" else 2
            shapes = {p: [BATCH_K if p in BATCH_OUTPUTS else rows] + list(r) for p, r in sig}
            if form == "indexed":
                shapes["pairs"] = [BATCH_K, 2]
            for edge in ("end", "start"):
                cases.append(dict(capsule=fname, batch=fname, form=form, shapes=shapes,
                                  edge=edge, short=None))
            for p in shapes:
                shorts = [] if p == "pairs" else [[shapes[p][0] - 1] + shapes[p][1:]]
                if len(shapes[p]) > 1:
                    shorts.append(shapes[p][:-1] + [shapes[p][-1] - 1])
                for short in shorts:
                    cases.append(dict(capsule=fname, batch=fname, form=form,
                                      shapes=dict(shapes, **{p: short}), edge="end", short=p))
    return cases


CAPSULE_CASES = _capsule_cases()


def _capsule_case_id(case):
    tag = (f"fits-{case['edge']}" if case["short"] is None
           else f"short-{case['short']}{case['shapes'][case['short']]}")
    return f"{case['capsule']}-{case.get('form', 'single')}-{tag}"


@pytest.fixture(scope="module")
def capsule_outcomes():
    return _run_cases(CAPSULE_CASES)


@pytest.mark.parametrize("capsule_case", CAPSULE_CASES,
                         ids=[_capsule_case_id(c) for c in CAPSULE_CASES])
def test_capsule_arrays_against_guard_pages(capsule_case, capsule_outcomes):
    out = _report(capsule_outcomes[CAPSULE_CASES.index(capsule_case)])
    assert out["inputs_unchanged"], out
    if capsule_case["short"] is None:
        assert out["error"] is None and out["ok"], out
    else:
        assert out["error"] == "ValueError", out
        assert re.search(rf"'({capsule_case['short']}|pairs)'", out["message"]), out
        assert out["outputs_unchanged"], out


def _capsule_child(case):
    import numpy as np

    import ravo_physics._capsule_native as m

    guarded = _guard_allocator()
    args = {}
    for p, shape in case["shapes"].items():
        shape = tuple(shape)
        if p == "pairs":
            a = guarded(shape, np.int64, case["edge"])
            a[...] = np.array([[1, 1], [0, 1], [1, 0]])[: shape[0], : shape[1]]
        elif p == "counts":
            a = guarded(shape, np.int32, case["edge"])
            a[...] = -7
        else:
            a = guarded(shape, np.float64, case["edge"])
            if p in BATCH_OUTPUTS:
                a[...] = -1.25
            elif case["batch"] is None:
                a[...] = np.asarray(CAPSULE_ROWS[p])[tuple(slice(0, n) for n in shape)]
            else:
                a[...] = np.asarray(CAPSULE_ROWS[p])[tuple(slice(0, n) for n in shape[1:])]
        args[p] = a
    before = {p: v.tobytes() for p, v in args.items()}
    result = {"error": None, "message": "", "ok": False}
    try:
        if case["batch"] is None:
            radii = {p: CAPSULE_ROWS[p] for p, r in CAPSULE_SIGNATURES[case["capsule"]]
                     if r is None}
            count = getattr(m, case["capsule"])(**args, **radii)[0]
            result["ok"] = count >= 1
        else:
            kw = {p: a for p, a in args.items() if p != "pairs"}
            total = getattr(m, case["batch"])(**kw, pairs=args.get("pairs"))
            result["ok"] = bool(total >= BATCH_K and np.all(args["counts"] >= 1))
    except Exception as exc:  # reported to the parent, which judges it
        result["error"] = type(exc).__name__
        result["message"] = str(exc)
    result["inputs_unchanged"] = all(
        args[p].tobytes() == before[p] for p in before if p not in BATCH_OUTPUTS)
    result["outputs_unchanged"] = all(
        args[p].tobytes() == before[p] for p in before if p in BATCH_OUTPUTS)
    print(json.dumps(result))

if __name__ == "__main__":
    _fork_each(json.loads(sys.stdin.read()))
