"""Hypothesis strategies for the differential tests of the contact functions.

Every input is drawn as plain Python lists of floats, exactly as it is handed
over (padding elements included), so that a failing case prints as source
that rebuilds the same arrays.  The shapes aim at the branches of the
geometry: exact ties between axes (quarter turns, coordinates on a 1/4 grid),
touching and nearly touching pairs, coincident centres, thin and very unequal
boxes, edge-on-edge pairs, offsets whose squared length under- or overflows,
degenerate triangles, reversed windings and end points on a triangle's plane.
"""

from __future__ import annotations

import itertools
import math
from typing import List

from hypothesis import strategies as st

from helpers import about, from_quaternion

Vec = List[float]
Mat = List[List[float]]

# ---- scalars -----------------------------------------------------------------

# Multiples of 1/4: sums, differences and products of a few of them are exact,
# so equalities (touching, ties, points on planes) survive the arithmetic.
GRID = st.integers(-16, 16).map(lambda k: k / 4.0)
SMALL = st.floats(-4.0, 4.0, allow_nan=False, allow_infinity=False)
SIGNED_ZERO = st.sampled_from([0.0, -0.0])
NONFINITE = st.sampled_from([math.nan, math.inf, -math.inf])
# Values that padding elements (read by nobody) carry.
GARBAGE = st.sampled_from([1e30, -7.0, math.nan, math.inf])

coordinate = st.one_of(GRID, SMALL, SIGNED_ZERO)


def vec3(elements: st.SearchStrategy[float] = coordinate) -> st.SearchStrategy[Vec]:
    return st.lists(elements, min_size=3, max_size=3)


centres = st.one_of(
    st.just([0.0, 0.0, 0.0]),
    vec3(GRID),
    vec3(SMALL),
    vec3(st.floats(-1e4, 1e4, allow_nan=False, allow_infinity=False)),
)

# ---- rotations (row-major nested lists; column j is the box axis j) -----------


def matmul(A: Mat, B: Mat) -> Mat:
    return [[(A[i][0] * B[0][j] + A[i][1] * B[1][j]) + A[i][2] * B[2][j] for j in range(3)]
            for i in range(3)]


def apply(R: Mat, v: Vec) -> Vec:
    return [(R[i][0] * v[0] + R[i][1] * v[1]) + R[i][2] * v[2] for i in range(3)]


def column(R: Mat, k: int) -> Vec:
    return [R[0][k], R[1][k], R[2][k]]


def _signed_permutations() -> List[Mat]:
    out = []
    for perm in itertools.permutations(range(3)):
        for signs in itertools.product((1.0, -1.0), repeat=3):
            out.append([[signs[r] if perm[r] == k else 0.0 for k in range(3)] for r in range(3)])
    return out


# All 48 signed permutations: the 24 quarter-turn rotations and their mirror
# images (orthonormal too; the code never assumes right-handedness).
QUARTER_TURNS = _signed_permutations()

quarter_turns = st.sampled_from(QUARTER_TURNS)
quaternion_rotations = (
    st.tuples(*[st.floats(-1.0, 1.0)] * 4)
    .filter(lambda q: sum(c * c for c in q) > 1e-4)
    .map(from_quaternion)
)
ANGLES = [math.pi / 4, math.pi / 6, math.pi / 3, math.radians(10), math.pi / 2]
TINY_ANGLES = [1e-12, 1e-10, 3e-10, 1e-9, 1.5e-9, 1e-7, 1e-5]
axis_turns = st.builds(
    about, st.integers(0, 2), st.one_of(st.sampled_from(ANGLES), st.floats(-math.pi, math.pi))
)
# Within a hair of a quarter turn: cross products of nearly parallel axes
# land on both sides of the parallel-edge threshold.
nearly_quarter_turns = st.builds(
    matmul, quarter_turns, st.builds(about, st.integers(0, 2), st.sampled_from(TINY_ANGLES))
)
rotations = st.one_of(
    quaternion_rotations,
    quarter_turns,
    axis_turns,
    nearly_quarter_turns,
    st.builds(matmul, axis_turns, axis_turns),
)

# ---- boxes -------------------------------------------------------------------

half_extent = st.one_of(
    st.floats(0.05, 3.0),
    st.integers(1, 16).map(lambda k: k / 8.0),
    st.floats(1e-7, 1e-3),  # thin
    st.just(0.0),  # flat
    st.floats(10.0, 1e3),  # large
)
half_extents = st.one_of(
    st.lists(half_extent, min_size=3, max_size=3),
    half_extent.map(lambda h: [h, h, h]),
    st.integers(1, 8).map(lambda k: [k / 4.0] * 3),
    st.tuples(st.permutations([0, 1, 2]), st.floats(0.2, 3.0), st.floats(0.2, 3.0),
              st.sampled_from([0.0, 1e-9, 1e-6, 1e-3, 0.01])).map(
        lambda t: [[t[1], t[2], t[3]][t[0].index(k)] for k in range(3)]
    ),  # slab
)


# Strategies are built once, here at module level: building one inside a
# draw costs more than the comparison itself.
_PADDING: st.SearchStrategy[List[float]] = st.one_of(
    st.just([]), st.lists(GARBAGE, min_size=1, max_size=2)
)
_EXTRA_COLUMNS = st.sampled_from([0, 0, 0, 1, 2])
_EXTRA_ROWS = st.sampled_from([0, 0, 0, 1])
_SIGN = st.sampled_from([1.0, -1.0])
_UNIT = st.floats(-1.0, 1.0)
_AXIS = st.integers(0, 2)


def pad_vec(draw, v: Vec) -> Vec:
    """v, sometimes with trailing elements that must not be read."""
    return list(v) + draw(_PADDING)


def pad_mat(draw, R: Mat) -> Mat:
    """R, sometimes inside a larger array whose extra rows and columns must not be read."""
    extra_cols = draw(_EXTRA_COLUMNS)
    extra_rows = draw(_EXTRA_ROWS)
    g = draw(GARBAGE)
    width = 3 + extra_cols
    return [list(row) + [g] * extra_cols for row in R] + [[g] * width] * extra_rows


boxes = st.tuples(centres, rotations, half_extents)
grid_halves = st.one_of(vec3(st.integers(0, 8).map(lambda k: k / 4.0)),
                        st.integers(1, 8).map(lambda k: [k / 4.0] * 3))
exact_boxes = st.tuples(vec3(GRID), quarter_turns, grid_halves)


def _edge_axes(Ra: Mat, Rb: Mat) -> List[Vec]:
    """The normalised, non-degenerate cross products of A's and B's axes."""
    out = []
    for i in range(3):
        a = column(Ra, i)
        for j in range(3):
            b = column(Rb, j)
            c = [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]
            n = math.sqrt(sum(x * x for x in c))
            if n > 1e-6:
                out.append([x / n for x in c])
    return out


def _radius_along(R: Mat, h: Vec, n: Vec) -> float:
    return sum(h[k] * abs(sum(R[r][k] * n[r] for r in range(3))) for k in range(3))


_BOX_OFFSETS = st.one_of(
    st.just([0.0, 0.0, 0.0]),  # coincident centres
    vec3(GRID),
    vec3(SMALL),
    vec3(st.floats(-1e-3, 1e-3)),
)


def _offset_pair(draw, box_strategy, offsets):
    """Two boxes from box_strategy, B's centre moved from A's by a drawn offset."""
    ca, Ra, ha = draw(box_strategy)
    _, Rb, hb = draw(box_strategy)
    offset = draw(offsets)
    cb = [ca[k] + offset[k] for k in range(3)]
    return ca, Ra, ha, cb, Rb, hb


@st.composite
def box_pairs(draw):
    """Two boxes at random offsets: overlapping, separated or coincident."""
    return _offset_pair(draw, boxes, _BOX_OFFSETS)


# How far along the chosen axis B sits, relative to exact touching.
_TOUCH_FACTORS = st.sampled_from(
    [1.0, 1.0, 1.0, 1.0 - 1e-12, 1.0 + 1e-12, 1.0 - 1e-7, 1.0 + 1e-7, 0.999, 0.9]
)
_SLIDES = st.one_of(st.just([0.0, 0.0, 0.0]), vec3(GRID), vec3(st.floats(-0.3, 0.3)))
_AXIS_CHOICE = st.integers(0, 14)


@st.composite
def touching_box_pairs(draw):
    """B placed so that the boxes touch, or nearly, along one candidate axis."""
    ca, Ra, ha = draw(boxes)
    _, Rb, hb = draw(boxes)
    axes = [column(Ra, k) for k in range(3)] + [column(Rb, k) for k in range(3)]
    axes += _edge_axes(Ra, Rb)
    n = axes[draw(_AXIS_CHOICE) % len(axes)]
    sign = draw(_SIGN)
    reach = (_radius_along(Ra, ha, n) + _radius_along(Rb, hb, n)) * draw(_TOUCH_FACTORS)
    slide = draw(_SLIDES)
    along = sum(slide[k] * n[k] for k in range(3))
    offset = [sign * reach * n[k] + (slide[k] - along * n[k]) for k in range(3)]
    cb = [ca[k] + offset[k] for k in range(3)]
    return ca, Ra, ha, cb, Rb, hb


_SPINS = st.one_of(st.floats(-math.pi, math.pi),
                   st.sampled_from([math.pi / 4, math.pi / 8, math.pi / 6, 0.0, math.pi / 2]))
_TILTS = st.one_of(st.sampled_from([0.0, 1e-9, 1e-6, 1e-3]), st.floats(-0.1, 0.1))
_PENETRATIONS = st.one_of(st.sampled_from([0.0, 1e-7, 1e-3, 0.05]), st.floats(0.0, 0.2))
_STACK_BASES = st.one_of(boxes, exact_boxes)
_SIZE_RATIOS = st.floats(0.6, 1.5)
_LATERAL = st.one_of(st.just([0.0, 0.0, 0.0]), vec3(st.floats(-0.2, 0.2)))


@st.composite
def stacked_box_pairs(draw):
    """B resting on a face of A, turned about that face's normal and slightly
    tilted: clipped polygons of five to eight points for the reduction."""
    ca, Ra, ha = draw(_STACK_BASES)
    if draw(_BOOL):
        hb = [h * draw(_SIZE_RATIOS) for h in ha]  # faces of about the same size
    else:
        hb = draw(half_extents)
    k = draw(_AXIS)
    sign = draw(_SIGN)
    turn = matmul(about(k, draw(_SPINS)), about((k + 1) % 3, draw(_TILTS)))
    Rb = matmul(Ra, turn)
    n = [sign * x for x in column(Ra, k)]
    gap = _radius_along(Ra, ha, n) + _radius_along(Rb, hb, n) - draw(_PENETRATIONS)
    slide = draw(_LATERAL)
    along = sum(slide[r] * n[r] for r in range(3))
    cb = [ca[r] + gap * n[r] + (slide[r] - along * n[r]) for r in range(3)]
    return ca, Ra, ha, cb, Rb, hb


_GRID_OFFSETS = vec3(st.integers(-12, 12).map(lambda k: k / 4.0))


@st.composite
def exact_box_pairs(draw):
    """Quarter-turn rotations and grid values: exact ties between axes and exact touching."""
    return _offset_pair(draw, exact_boxes, _GRID_OFFSETS)


_EDGE_ANGLES = st.one_of(st.just(math.pi / 4), st.floats(0.3, 1.3))
_EDGE_WORLDS = st.one_of(st.just(about(0, 0.0)), quarter_turns, rotations)
_EDGE_HALVES = st.one_of(st.just([0.5, 0.5, 0.5]), half_extents)
_EDGE_GAPS = st.one_of(st.just(1.4), st.just(1.45), st.floats(1.2, 1.5))
_EDGE_JITTER = st.one_of(st.just([0.0, 0.0]), st.lists(st.floats(-0.2, 0.2), min_size=2, max_size=2))


@st.composite
def edge_box_pairs(draw):
    """A turned about z, B about y, side by side along x: edge against edge.

    A common world rotation moves the whole configuration off the axes.
    """
    alpha = draw(_EDGE_ANGLES)
    beta = draw(_EDGE_ANGLES)
    world = draw(_EDGE_WORLDS)
    ha = draw(_EDGE_HALVES)
    hb = draw(_EDGE_HALVES)
    x = draw(_EDGE_GAPS)
    jitter = draw(_EDGE_JITTER)
    ca = draw(centres)
    Ra = matmul(world, about(2, alpha))
    Rb = matmul(world, about(1, beta))
    d = apply(world, [x, jitter[0], jitter[1]])
    cb = [ca[k] + d[k] for k in range(3)]
    return ca, Ra, ha, cb, Rb, hb


_FINITE_PAIRS = st.one_of(box_pairs(), exact_box_pairs())
_ONE_IN_FIVE = st.integers(0, 4)
_WHICH_ROTATION = st.sampled_from([1, 6])
_ROW = st.integers(0, 9)


@st.composite
def nonfinite_box_pairs(draw):
    """A box pair with one input number replaced by NaN or an infinity (or all of one rotation)."""
    ca, Ra, ha, cb, Rb, hb = draw(_FINITE_PAIRS)
    flat = [ca, Ra[0], Ra[1], Ra[2], ha, cb, Rb[0], Rb[1], Rb[2], hb]
    flat = [list(v) for v in flat]
    bad = draw(NONFINITE)
    if draw(_ONE_IN_FIVE) == 0:
        which = draw(_WHICH_ROTATION)
        for r in range(3):
            flat[which + r] = [bad, bad, bad]
    else:
        row = draw(_ROW)
        flat[row][draw(_AXIS)] = bad
    ca, ha, cb, hb = flat[0], flat[4], flat[5], flat[9]
    return ca, flat[1:4], ha, cb, flat[6:9], hb


@st.composite
def padded_box_args(draw, pairs):
    ca, Ra, ha, cb, Rb, hb = draw(pairs)
    return (pad_vec(draw, ca), pad_mat(draw, Ra), pad_vec(draw, ha),
            pad_vec(draw, cb), pad_mat(draw, Rb), pad_vec(draw, hb))


# ---- spheres -----------------------------------------------------------------

unit_directions = st.one_of(
    st.sampled_from([[1.0, 0.0, 0.0], [0.0, -1.0, 0.0], [0.0, 0.0, 1.0], [-1.0, 0.0, 0.0]]),
    st.tuples(*[st.floats(-1.0, 1.0)] * 3)
    .filter(lambda v: sum(c * c for c in v) > 1e-4)
    .map(lambda v: [c / math.sqrt(sum(x * x for x in v)) for c in v]),
)
radii = st.one_of(
    st.floats(0.0, 3.0),
    st.integers(0, 12).map(lambda k: k / 4.0),
    st.sampled_from([0.0, -1.0, 1e-9, 1e201]),
    st.floats(-1.0, 0.0),
)
# Lengths of centre offsets: ordinary, about the direction threshold, and so
# small or so large that the squared length leaves the range of sqrt.
separations = st.one_of(
    st.floats(0.0, 6.0),
    st.floats(1e-10, 1e-8),
    st.floats(1e-320, 1e-139),
    st.floats(1e139, 1e307),
    st.sampled_from([0.0, 5e-10, 1e-9, 1e200]),
)
_SPHERE_CENTRES = st.one_of(st.just([0.0, 0.0, 0.0]), vec3(GRID), vec3(SMALL))
# Which separation: a drawn one, exactly the sum of the radii, or their difference.
_SEPARATION_KIND = st.sampled_from([0, 0, 0, 1, 2])
_ONE_IN_TWENTY = st.integers(0, 19)
_SPHERE_TARGETS = st.sampled_from(["ca", "cb", "ra", "rb"])


@st.composite
def sphere_pairs(draw):
    ca = draw(_SPHERE_CENTRES)
    ra = draw(radii)
    rb = draw(radii)
    u = draw(unit_directions)
    dist = [draw(separations), ra + rb, abs(ra - rb)][draw(_SEPARATION_KIND)]
    cb = [ca[k] + u[k] * dist for k in range(3)]
    if draw(_ONE_IN_TWENTY) == 0:  # a NaN or an infinity somewhere
        bad = draw(NONFINITE)
        target = draw(_SPHERE_TARGETS)
        if target == "ca":
            ca[draw(_AXIS)] = bad
        elif target == "cb":
            cb[draw(_AXIS)] = bad
        elif target == "ra":
            ra = bad
        else:
            rb = bad
    return pad_vec(draw, ca), ra, pad_vec(draw, cb), rb


_LOCAL_KIND = st.integers(0, 3)
_ON_FACE = st.sampled_from([1.0, -1.0, 0.0, -0.0, 0.5, -0.5])
_OUTSIDE_BY = st.sampled_from([1e-12, 5e-10, 1e-9, 2e-9, 1e-6, 0.5, 1.0, 2.0])
_ANYWHERE = st.floats(-3.0, 3.0)


def _local_coordinate(draw, h: float) -> float:
    """A box-frame coordinate of a sphere centre, relative to the half-extent h."""
    kind = draw(_LOCAL_KIND)
    if kind == 0:
        return draw(_UNIT) * h  # inside
    if kind == 1:
        return draw(_ON_FACE) * h  # on a face, at the centre, half-way
    if kind == 2:
        return draw(_SIGN) * (h + draw(_OUTSIDE_BY))  # just outside
    return draw(_ANYWHERE) * (1.0 + h)


_SPHERE_BOXES = st.one_of(boxes, exact_boxes)
_TEN_KINDS = st.integers(0, 9)
_POINT_BOXES = st.one_of(st.just([0.0, 0.0, 0.0]), vec3(st.floats(0.0, 1e-150)))
_EXTREME_OFFSETS = vec3(st.one_of(st.floats(-1e-141, 1e-141), st.floats(-1e300, 1e300),
                                  st.sampled_from([1e-160, -1e-160, 1e160, 0.0])))
_SPHERE_BOX_TARGETS = st.sampled_from(["cs", "rs", "hb", "Rb"])


@st.composite
def sphere_box_args(draw):
    cb, Rb, hb = draw(_SPHERE_BOXES)
    rs = draw(radii)
    kind = draw(_TEN_KINDS)
    if kind == 0:
        # Touching through a face (exactly, on a quarter turn with grid values).
        local = [draw(_UNIT) * h for h in hb]
        k = draw(_AXIS)
        local[k] = draw(_SIGN) * (hb[k] + rs)
    elif kind == 1:
        # A point box or a tiny one, offsets whose squared length under- or overflows.
        hb = draw(_POINT_BOXES)
        local = draw(_EXTREME_OFFSETS)
    else:
        local = [_local_coordinate(draw, h) for h in hb]
    cs = [cb[r] + apply(Rb, local)[r] for r in range(3)]
    if draw(_ONE_IN_TWENTY) == 0:
        bad = draw(NONFINITE)
        target = draw(_SPHERE_BOX_TARGETS)
        if target == "cs":
            cs[draw(_AXIS)] = bad
        elif target == "rs":
            rs = bad
        elif target == "hb":
            hb = list(hb)
            hb[draw(_AXIS)] = bad
        else:
            Rb = [list(row) for row in Rb]
            Rb[draw(_AXIS)][draw(_AXIS)] = bad
    return (pad_vec(draw, cs), rs, pad_vec(draw, cb), pad_mat(draw, Rb), pad_vec(draw, hb))


# ---- capsules and triangles --------------------------------------------------

_TRIANGLE_KIND = st.integers(0, 9)
_HEIGHT_KIND = st.integers(0, 2)
_HEIGHT_FACTORS = st.sampled_from([0.0, 1.0, -1.0, 0.5, 2.0])
_HEIGHT_HAIRS = st.sampled_from([1e-12, -1e-12, 1e-7])
_HEIGHTS = st.floats(-2.0, 2.0)
_PLANE_SIZES = st.sampled_from([10.0, 1.0, 0.25])
_DEGENERATE_KIND = st.integers(0, 3)
_COLLINEAR_AT = st.sampled_from([0.5, 2.0, -1.0, 0.25])
_SLIVER_SCALES = st.sampled_from([1e-5, 3e-5, 4e-5, 1e-4])
_ALONG_AXIS = st.sampled_from([0.0, 0.5, 0.25, 1.0])
_BOOL = st.booleans()


def _triangle(draw, c0: Vec, c1: Vec, radius: float, local: st.SearchStrategy[float]) -> List[Vec]:
    """One triangle near the capsule, in the capsule's local frame."""
    kind = draw(_TRIANGLE_KIND)
    if kind <= 2:
        # Three points near the capsule.
        centre = [0.5 * (c0[k] + c1[k]) for k in range(3)]
        return [[centre[k] + draw(local) for k in range(3)] for _ in range(3)]
    if kind <= 6:
        # In a plane z = const below an end point: end point on the plane, at
        # exactly the radius above it, a hair closer or farther, or through it.
        s = c0 if draw(_BOOL) else c1
        height_kind = draw(_HEIGHT_KIND)
        if height_kind == 0:
            height = draw(_HEIGHT_FACTORS) * radius
        elif height_kind == 1:
            height = radius + draw(_HEIGHT_HAIRS)
        else:
            height = draw(_HEIGHTS)
        z = s[2] - height
        size = draw(_PLANE_SIZES)
        x0, y0 = s[0] + draw(GRID) * size, s[1] + draw(GRID) * size
        tri = [[x0 - 2 * size, y0 - 2 * size, z], [x0 + 2 * size, y0 - size, z],
               [x0, y0 + 2 * size, z]]
        return tri if draw(_BOOL) else [tri[0], tri[2], tri[1]]
    if kind == 7:
        # Degenerate: coincident vertices, collinear, a sliver about the area
        # threshold, or one edge short enough to count as a point.
        a = [draw(local) for _ in range(3)]
        b = [draw(local) for _ in range(3)]
        shape = draw(_DEGENERATE_KIND)
        if shape == 0:
            return [a, list(a), b]
        if shape == 1:
            t = draw(_COLLINEAR_AT)
            return [a, b, [a[k] + t * (b[k] - a[k]) for k in range(3)]]
        scale = draw(_SLIVER_SCALES)
        if shape == 2:
            return [a, [a[0] + scale, a[1], a[2]], [a[0], a[1] + scale, a[2]]]
        return [a, [a[0] + scale, a[1], a[2]], b]
    if kind == 8:
        # A triangle with a vertex on the capsule axis.
        t = draw(_ALONG_AXIS)
        m = [c0[k] + t * (c1[k] - c0[k]) for k in range(3)]
        far = [m[k] + draw(local) for k in range(3)]
        other = [m[k] + draw(local) for k in range(3)]
        return [m, far, other] if draw(_BOOL) else [far, m, other]
    # Three points anywhere.
    return [[draw(local) for _ in range(3)] for _ in range(3)]


_CAPSULE_FRAMES = st.one_of(quarter_turns, rotations)
_GRID_VEC = vec3(GRID)
_COORDINATE_VEC = vec3(coordinate)
_SECOND_END_KIND = st.integers(0, 2)
_SHORT_AXES = st.sampled_from([3e-5, 4e-5, 1e-3])
capsule_radii = st.one_of(
    st.sampled_from([0.25, 0.5, 1.0]),
    st.floats(0.01, 2.0),
    st.sampled_from([0.0, -0.5]),
    # Large enough that radius^2 overflows the starting closest distance, or
    # no number at all.
    st.sampled_from([1e101, 1e151, 1e200, math.inf, math.nan]),
)
_BATCH_SIZES = st.integers(0, 10)
# Now and then a batch longer than the native loop's look-ahead.
_LONG_BATCH_SIZES = st.integers(33, 40)
_ONE_IN_THIRTY = st.integers(0, 29)
_INDEX = st.integers(0, 1000)
_EXTRA_OUTPUT_ROWS = st.sampled_from([0, 0, 1, 2])
_OUTPUT_WIDTHS = st.sampled_from([3, 3, 4])
_SENTINELS = st.sampled_from([-7.25, math.nan, 1e300])


@st.composite
def capsule_args(draw):
    """A capsule, a batch of triangles and output arrays pre-filled with a sentinel."""
    exact = draw(_BOOL)
    local = GRID if exact else coordinate
    frame = draw(quarter_turns if exact else _CAPSULE_FRAMES)
    origin = draw(_GRID_VEC if exact else centres)
    c0 = draw(_GRID_VEC if exact else _COORDINATE_VEC)
    second = draw(_SECOND_END_KIND)
    if second == 0:
        c1 = list(c0)  # cp0 == cp1: a sphere
    elif second == 1:
        c1 = [c0[0] + draw(_SHORT_AXES), c0[1], c0[2]]  # about the point-segment threshold
    else:
        c1 = draw(_GRID_VEC if exact else _COORDINATE_VEC)
    radius = draw(capsule_radii)
    tris: List[List[Vec]] = []
    batch = draw(_LONG_BATCH_SIZES if draw(_ONE_IN_TWENTY) == 0 else _BATCH_SIZES)
    for _ in range(batch):
        if tris and draw(_ONE_IN_FIVE) == 0:
            t = tris[-1]
            tris.append([t[0], t[2], t[1]])  # the previous one, reversed
        else:
            tris.append(_triangle(draw, c0, c1, radius, local))

    def world(p: Vec) -> Vec:
        q = apply(frame, p)
        return [origin[k] + q[k] for k in range(3)]

    verts = [[world(p) for p in t] for t in tris]
    if verts and draw(_ONE_IN_THIRTY) == 0:
        verts[draw(_INDEX) % len(verts)][draw(_AXIS)][draw(_AXIS)] = draw(NONFINITE)
    cp0, cp1 = world(c0), world(c1)

    rows = len(verts) + draw(_EXTRA_OUTPUT_ROWS)
    width = draw(_OUTPUT_WIDTHS)
    sentinel = draw(_SENTINELS)
    hit = [7] * rows
    points = [[sentinel] * width for _ in range(rows)]
    normals = [[sentinel] * width for _ in range(rows)]
    depths = [sentinel] * rows
    return (pad_vec(draw, cp0), pad_vec(draw, cp1), radius, verts, hit, points, normals, depths)
