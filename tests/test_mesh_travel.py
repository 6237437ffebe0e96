"""TriangleMesh as a value: pickles, copies and its triangles as a read-only array.

A mesh that travels (pickled, loaded in this or another process, copied)
must answer every query with exactly the bits of the mesh it came from; a
state that does not describe a sound mesh must be refused before any query
could walk it.
"""

import copy
import gc
import pickle
import subprocess
import sys

import numpy as np
import pytest

from ravo_physics import TriangleMesh
from ravo_physics._mesh_native import _mesh_from_state

from test_mesh import THOROUGH, grid

CAPACITY = 24


def capsules(verts, m=60, seed=5):
    """Capsules scattered over and around the mesh's box, some missing it."""
    rng = np.random.default_rng(seed)
    lo, hi = verts.reshape(-1, 3).min(0) - 0.5, verts.reshape(-1, 3).max(0) + 0.5
    cp0 = rng.uniform(lo, hi, (m, 3))
    cp1 = cp0 + rng.normal(0.0, 0.4, (m, 3))
    radius = rng.uniform(0.05, 0.6, m)
    return cp0, cp1, radius


def answers(mesh, cp0, cp1, radius):
    """Every output of the batch query, as bytes, with the total count."""
    m = len(cp0)
    counts = np.zeros(m, np.int32)
    index = np.full((m, CAPACITY), -1, np.int64)
    pts, nrm = np.zeros((m, CAPACITY, 3)), np.zeros((m, CAPACITY, 3))
    dep = np.zeros((m, CAPACITY))
    mesh.capsule_contacts_batch(cp0, cp1, radius, counts, index, pts, nrm, dep)
    found = [counts, index, pts, nrm, dep]
    # The exact query reads the edge flags too: with and without them.
    for internal_edges in (True, False):
        exact = (np.zeros(m, np.int32), np.full((m, CAPACITY), -1, np.int64),
                 np.zeros((m, CAPACITY, 3)), np.zeros((m, CAPACITY, 3)), np.zeros((m, CAPACITY)))
        mesh.capsule_contacts_exact_batch(cp0, cp1, radius, *exact, max_contacts=None,
                                          internal_edges=internal_edges)
        found += exact
    return int(counts.sum()), b"".join(a.tobytes() for a in found)


VERTS = grid(12, 9, seed=2)
MESH = TriangleMesh(VERTS)
CAPSULES = capsules(VERTS)
WANT = answers(MESH, *CAPSULES)


def test_the_queries_hit_the_mesh():
    # The comparisons below mean something only if contacts are found.
    assert WANT[0] > 50


def assert_same_mesh(a, b):
    assert a is not b
    assert len(a) == len(b) and a.nbytes == b.nbytes
    assert a.triangles.tobytes() == b.triangles.tobytes()
    assert answers(b, *CAPSULES) == answers(a, *CAPSULES)


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip(protocol):
    loaded = pickle.loads(pickle.dumps(MESH, protocol=protocol))
    assert type(loaded) is TriangleMesh
    assert_same_mesh(MESH, loaded)
    assert answers(loaded, *CAPSULES) == WANT


@pytest.mark.parametrize("how", [copy.copy, copy.deepcopy])
def test_copies_answer_alike(how):
    assert_same_mesh(MESH, how(MESH))


def test_deepcopy_keeps_sharing():
    pair = copy.deepcopy([MESH, MESH])
    assert pair[0] is pair[1] and pair[0] is not MESH


def test_empty_mesh_travels():
    empty = TriangleMesh(np.zeros((0, 3, 3)))
    loaded = pickle.loads(pickle.dumps(empty))
    assert len(loaded) == 0 and loaded.triangles.shape == (0, 3, 3)
    assert answers(loaded, *CAPSULES) == answers(empty, *CAPSULES)
    assert answers(loaded, *CAPSULES)[0] == 0


# Loads the pickled mesh from stdin, answers the same capsules, writes the answers.
CHILD = """
import pickle, sys
sys.path.insert(0, sys.argv[1])
from test_mesh_travel import answers, CAPSULES
mesh = pickle.loads(sys.stdin.buffer.read())
sys.stdout.buffer.write(pickle.dumps((answers(mesh, *CAPSULES), mesh.triangles.tobytes())))
"""


def test_pickle_loaded_in_another_process():
    from pathlib import Path

    out = subprocess.run([sys.executable, "-c", CHILD, str(Path(__file__).parent)],
                         input=pickle.dumps(MESH, protocol=pickle.HIGHEST_PROTOCOL),
                         capture_output=True, check=True, timeout=120)
    got, triangles = pickle.loads(out.stdout)
    assert got == WANT
    assert triangles == VERTS.tobytes()


# ---- the triangles ----------------------------------------------------------------

def test_triangles_are_the_given_ones_read_only():
    source = VERTS.astype(np.float32)
    mesh = TriangleMesh(source)
    tri = mesh.triangles
    assert tri.shape == VERTS.shape and tri.dtype == np.float64
    assert tri.tobytes() == source.astype(np.float64).tobytes()
    with pytest.raises(ValueError):
        tri[0, 0, 0] = 1.0
    with pytest.raises(ValueError):
        tri.flags.writeable = True
    view = memoryview(mesh)
    assert view.readonly and view.shape == VERTS.shape and view.format == "d"
    with pytest.raises(TypeError):
        view[0, 0, 0] = 1.0
    import ctypes

    with pytest.raises((BufferError, TypeError)):  # asks for a writable buffer
        (ctypes.c_char * 8).from_buffer(mesh)
    assert mesh.triangles.tobytes() == source.astype(np.float64).tobytes()


def test_triangles_keep_the_mesh_alive():
    mesh = TriangleMesh(VERTS)
    tri = mesh.triangles
    del mesh
    assert tri.tobytes() == VERTS.tobytes()


def test_indexed_mesh_keeps_its_edge_flags():
    # The flags of an indexed mesh follow its faces: a soup of the same
    # triangles whose shared vertices differ by nothing but their index has
    # other flags, so only a state that carries them answers alike.
    vertices = VERTS.reshape(-1, 3)
    _, first, inverse = np.unique(vertices, axis=0, return_index=True, return_inverse=True)
    faces = first[inverse.ravel()].reshape(-1, 3)  # shared vertices: one index each
    welded = TriangleMesh.from_indexed(vertices, faces)
    apart = TriangleMesh.from_indexed(vertices, np.arange(len(vertices)).reshape(-1, 3))
    assert welded.__reduce__()[1][6] != apart.__reduce__()[1][6]
    for mesh in (welded, apart):
        assert answers(pickle.loads(pickle.dumps(mesh)), *CAPSULES) == answers(mesh, *CAPSULES)
    assert answers(welded, *CAPSULES) != answers(apart, *CAPSULES)


def test_indexed_mesh_triangles():
    vertices = VERTS.reshape(-1, 3)
    faces = np.arange(len(vertices), dtype=np.int64).reshape(-1, 3)[::-1].copy()
    mesh = TriangleMesh.from_indexed(vertices, faces)
    assert mesh.triangles.tobytes() == vertices[faces].tobytes()


# ---- states that are not a mesh -----------------------------------------------------

FN, STATE = MESH.__reduce__()
# The tree's nodes: float boxes, rounded outwards from the triangles' double boxes.
NODE = np.dtype([("lo", "<f4", 3), ("hi", "<f4", 3), ("first", "<i4"), ("count", "<i4")])


def float_box(lo, hi):
    """The least float box holding the double box [lo, hi]."""
    flo, fhi = lo.astype(np.float32), hi.astype(np.float32)
    flo = np.where(flo.astype(np.float64) > lo, np.nextafter(flo, np.float32(-np.inf)), flo)
    fhi = np.where(fhi.astype(np.float64) < hi, np.nextafter(fhi, np.float32(np.inf)), fhi)
    return flo, fhi


def _nodes():
    return np.frombuffer(STATE[5], NODE).copy()


def _with(i, value):
    s = list(STATE)
    s[i] = value
    return tuple(s)


def _order(edit):
    order = np.frombuffer(STATE[4], np.int32).copy()
    edit(order)
    return _with(4, order.tobytes())


def _tree(edit):
    nodes = _nodes()
    edit(nodes)
    return _with(5, nodes.tobytes())


def _verts(edit):
    verts = VERTS.copy()
    edit(verts)
    return _with(3, verts.tobytes())


def _inner(nodes):
    return np.flatnonzero(nodes["count"] == 0)


def _leaf(nodes):
    return np.flatnonzero(nodes["count"] > 0)


def _set(field, pick, value):
    def edit(nodes):
        nodes[field][pick(nodes)[0]] = value(nodes)
    return edit


BAD = [
    ("version-old", _with(0, 1)),
    ("version-new", _with(0, 3)),
    ("byte-order", _with(1, "middle")),
    ("count-larger", _with(2, len(VERTS) + 1)),
    ("count-negative", _with(2, -1)),
    ("verts-short", _with(3, STATE[3][:-8])),
    ("order-short", _with(4, STATE[4][:-4])),
    ("nodes-partial", _with(5, STATE[5][:-1])),
    ("nodes-missing", _with(5, STATE[5][:-NODE.itemsize])),
    ("nodes-extra", _with(5, STATE[5] + STATE[5][-NODE.itemsize:])),
    ("order-repeated", _order(lambda o: o.__setitem__(1, o[0]))),
    ("order-out-of-range", _order(lambda o: o.__setitem__(0, len(VERTS)))),
    ("order-negative", _order(lambda o: o.__setitem__(0, -1))),
    ("order-swapped", _order(lambda o: o.__setitem__(slice(0, 2), o[[-1, 0]]))),
    ("verts-nan", _verts(lambda v: v.__setitem__((7, 1, 2), np.nan))),
    ("verts-inf", _verts(lambda v: v.__setitem__((0, 0, 0), -np.inf))),
    ("verts-moved", _verts(lambda v: v.__setitem__((3, slice(None), 2), v[3, :, 2] + 10.0))),
    ("right-child-self", _tree(_set("first", _inner, lambda n: _inner(n)[0]))),
    ("right-child-left", _tree(_set("first", _inner, lambda n: _inner(n)[0] + 1))),
    ("right-child-past", _tree(_set("first", _inner, lambda n: len(n)))),
    ("right-child-wrong", _tree(_set("first", _inner, lambda n: n["first"][0] + 1))),
    ("leaf-first-shifted", _tree(_set("first", _leaf, lambda n: 1))),
    ("leaf-count-grown", _tree(_set("count", _leaf, lambda n: n["count"][_leaf(n)[0]] + 1))),
    ("count-negative-node", _tree(_set("count", _inner, lambda n: -1))),
    ("inner-box-shrunk", _tree(_set("hi", _inner, lambda n: n["hi"][0] - 0.25))),
    ("leaf-box-grown", _tree(_set("lo", _leaf, lambda n: np.nextafter(
        n["lo"][_leaf(n)[0]], np.float32(-np.inf))))),
    ("box-nan", _tree(_set("lo", _leaf, lambda n: np.nan))),
    ("no-nodes", _with(5, b"")),
    ("verts-not-bytes", _with(3, list(range(9)))),
    ("edges-short", _with(6, STATE[6][:-1])),
    ("edges-missing", STATE[:6]),
    ("edge-flag-past-three-edges", _with(6, bytes([7]) * (len(VERTS) - 1) + bytes([8]))),
    ("n-not-int", _with(2, float(len(VERTS)))),
]


def test_state_is_plain():
    assert FN is _mesh_from_state
    assert FN(*STATE) is not MESH and answers(FN(*STATE), *CAPSULES) == WANT
    # Any bytes-like object holding the same bytes will do.
    assert answers(FN(*(bytearray(x) if isinstance(x, bytes) else x for x in STATE)),
                   *CAPSULES) == WANT


def test_loaded_mesh_outlives_its_state():
    # A mesh loaded from bytes keeps them as its triangles: they must live as
    # long as it does, whatever becomes of the state, and travel again as they are.
    fresh = [bytes(bytearray(x)) if isinstance(x, bytes) else x for x in STATE]
    loaded = FN(*fresh)
    del fresh
    gc.collect()
    # Blocks of the same size, ready to take the place of freed ones.
    clobber = [bytes(len(STATE[3])) for _ in range(16)]
    assert loaded.triangles.tobytes() == VERTS.tobytes()
    assert answers(loaded, *CAPSULES) == WANT
    again = pickle.loads(pickle.dumps(loaded))
    del loaded
    gc.collect()
    clobber += [bytes(len(STATE[3])) for _ in range(16)]
    assert_same_mesh(MESH, again)


def test_any_sound_tree_answers_alike():
    # One leaf over every triangle: no pruning, the same contacts.
    root = np.array([(*float_box(VERTS.min((0, 1)), VERTS.max((0, 1))), 0, len(VERTS))], NODE)
    flat = _mesh_from_state(*STATE[:5], root.tobytes(), *STATE[6:])
    assert answers(flat, *CAPSULES) == WANT
    assert flat.nbytes < MESH.nbytes


@pytest.mark.parametrize("state", [b[1] for b in BAD], ids=[b[0] for b in BAD])
def test_unsound_state_refused(state):
    with pytest.raises((ValueError, TypeError)):
        _mesh_from_state(*state)


def test_state_of_empty_mesh_must_be_empty():
    empty_state = TriangleMesh(np.zeros((0, 3, 3))).__reduce__()[1]
    with pytest.raises(ValueError, match="tree"):
        _mesh_from_state(*empty_state[:5], STATE[5][:NODE.itemsize], *empty_state[6:])
    with pytest.raises(TypeError):
        _mesh_from_state(*empty_state[:5])


# ---- any state at all: refused, or a mesh that answers as its triangles do ----------

from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

SMALL = grid(3, 2, seed=4)
SMALL_STATE = TriangleMesh(SMALL).__reduce__()[1]


@settings(max_examples=400 if THOROUGH else 100, deadline=None)
@given(part=st.sampled_from([3, 4, 5, 6]),
       flips=st.lists(st.tuples(st.integers(0, 10**6), st.integers(0, 255)), min_size=1,
                      max_size=4))
def test_corrupted_state_is_refused_or_sound(part, flips):
    blob = bytearray(SMALL_STATE[part])
    for at, value in flips:
        blob[at % len(blob)] = value
    state = list(SMALL_STATE)
    state[part] = bytes(blob)
    try:
        mesh = _mesh_from_state(*state)
    except ValueError:
        return
    # Accepted: a sound mesh of the triangles and edge flags it holds, which
    # answers as the tree built over those triangles, with those flags.
    built = list(TriangleMesh(mesh.triangles).__reduce__()[1])
    built[6] = state[6]
    assert answers(mesh, *capsules(SMALL, m=20)) == \
        answers(_mesh_from_state(*built), *capsules(SMALL, m=20))
