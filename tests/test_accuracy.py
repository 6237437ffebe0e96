"""Accuracy properties that callers rely on, checked against an extended-precision
reference (benchmarks/extended.py, np.longdouble) on seeded random cases.

- Face-axis box contacts: the normal is the exact least-overlap axis, no depth
  exceeds the exact penetration depth, and when the clip has nothing to
  reduce the deepest depth is that penetration depth.
- Every point of a face-axis box contact lies on the face of A or B whose
  outward normal is the contact normal (A's) or its opposite (B's).
- A capsule whose lower end point stands within `radius` above the interior of
  a triangle, its axis rising from there, gets the exact depth, the foot as
  its point and the face normal on its side, whatever the winding.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

import extended as X  # benchmarks/extended.py (pytest's pythonpath)
from helpers import by_profile, random_rotation, rot_z
from ravo_physics import box_box, capsule_triangles

N = by_profile(300, 4000)
TOL = 1e-12  # a few roundings on shapes of size about 1


def tilt(rng: np.random.Generator, angle: float) -> np.ndarray:
    """A rotation by `angle` about a random horizontal axis."""
    a = rng.uniform(0, 2 * math.pi)
    k = np.array([math.cos(a), math.sin(a), 0.0])
    K = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + math.sin(angle) * K + (1 - math.cos(angle)) * K @ K


# Box pairs (ca, Ra, ha, cb, Rb, hb). "on_slab": a box tilted up to 0.2 rad and
# yawed anyhow, resting on a larger slab, so that the clip keeps at most its
# four bottom corners; "random": any rotations, sizes and overlaps; "turned":
# equal cubes, one yawed on the other (octagon clips, reduced to four).
def on_slab(rng):
    hb = rng.uniform(0.1, 0.6, 3)
    Rb = rot_z(rng.uniform(0, 2 * math.pi)) @ tilt(rng, rng.uniform(0, 0.2))
    ha = np.array([2.0, 2.0, 0.5])
    lift = float(np.abs(Rb[2]) @ hb) + 0.5 - rng.uniform(0, 0.05)
    return np.zeros(3), np.eye(3), ha, np.array([*rng.uniform(-1, 1, 2), lift]), Rb, hb


def random_pair(rng):
    ha, hb = rng.uniform(0.1, 1.0, 3), rng.uniform(0.1, 1.0, 3)
    d = rng.normal(size=3)
    d *= rng.uniform(0.2, 0.9) * (ha.sum() + hb.sum()) / np.linalg.norm(d) / 1.6
    return rng.normal(size=3), random_rotation(rng), ha, d, random_rotation(rng), hb


def turned(rng):
    h = np.full(3, rng.uniform(0.3, 0.6))
    cb = np.array([*rng.normal(0, 0.05, 2), 2 * h[0] - rng.uniform(0.005, 0.05)])
    return np.zeros(3), np.eye(3), h, cb, rot_z(math.radians(rng.uniform(10, 80))), h


GENERATORS = {"on_slab": on_slab, "random": random_pair, "turned": turned}


def face_contacts(kind: str, seed: int):
    """The pairs of one generator that box_box answers with a face axis (its
    normal is a column of Ra or Rb, up to sign), with their results."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(N):
        ca, Ra, ha, cb, Rb, hb = (np.ascontiguousarray(x, dtype=np.float64) for x in GENERATORS[kind](rng))
        count, normal, points, depths = box_box(ca, Ra, ha, cb, Rb, hb)
        faces = [tuple(s * R[:, k]) for R in (Ra, Rb) for k in range(3) for s in (1.0, -1.0)]
        mid = tuple(0.5 * (ca + cb))
        if count and tuple(normal) in faces and not (count == 1 and tuple(points[0]) == mid):
            out.append(((ca, Ra, ha, cb, Rb, hb), np.array(normal), np.array(points), np.array(depths)))
    assert len(out) > N // 10, "the generator should mostly give face-axis contacts"
    return out


@pytest.mark.parametrize("kind, seed", [(k, s) for k in GENERATORS for s in (1, 2)])
def test_face_axis_depth_is_the_least_overlap(kind, seed):
    contacts = face_contacts(kind, seed)
    boxes = [np.stack(x) for x in zip(*(c[0] for c in contacts))]
    ref = X.box_depth(*boxes)
    for (_, normal, _, depths), depth, axis in zip(contacts, ref.depth, ref.normal):
        assert float(X.angle_deg(normal, axis)) < 1e-9
        assert depths.max() <= float(depth) + TOL
        if kind == "on_slab":  # nothing to reduce: the deepest corner is kept
            assert depths.max() == pytest.approx(float(depth), abs=TOL)


@pytest.mark.parametrize("kind, seed", [(k, s) for k in GENERATORS for s in (3, 4)])
def test_face_contact_points_lie_on_the_face_along_the_normal(kind, seed):
    for (ca, Ra, ha, cb, Rb, hb), normal, points, _ in face_contacts(kind, seed):
        # A's face whose outward normal is +normal, B's whose outward normal is -normal
        on_face = []
        for c, R, h, n in ((ca, Ra, ha, normal), (cb, Rb, hb, -normal)):
            k = int(np.argmax(np.abs(R.T @ n)))
            side = math.copysign(1.0, float(R[:, k] @ n))
            local = (X.ld(points) - X.ld(c)) @ X.ld(R)  # box coordinates of every point
            others = [j for j in range(3) if j != k]
            on_face.append(np.all(np.abs(local[:, k] - side * h[k]) <= TOL)
                           and np.all(np.abs(local[:, others]) <= h[others] + TOL))
        assert any(on_face), (points, normal)


@pytest.mark.parametrize("low_end", [0, 1])
@pytest.mark.parametrize("winding", ["as drawn", "reversed"])
@pytest.mark.parametrize("height", ["on the plane", "within radius"])
def test_capsule_standing_above_the_interior_gets_the_exact_depth(low_end, winding, height):
    rng = np.random.default_rng([low_end, len(winding), len(height)])
    tris, ends, radii, ups, feet = [], [], [], [], []
    while len(tris) < N:
        a, b, c = rng.uniform(-1, 1, (3, 3))
        n = np.cross(b - a, c - a)
        if np.linalg.norm(n) < 0.05:
            continue
        n /= np.linalg.norm(n)
        up = n * rng.choice([-1.0, 1.0])  # the capsule's side
        foot = np.array([0.1, 0.1, 0.1]) + 0.7 * rng.dirichlet([1, 1, 1])
        foot = foot[0] * a + foot[1] * b + foot[2] * c  # well inside the triangle
        r = rng.uniform(0.05, 0.5)
        h = 0.0 if height == "on the plane" else rng.uniform(0, r)
        low = foot + h * up
        side = rng.normal(size=3)
        high = low + rng.uniform(0.05, 1.0) * up + rng.uniform(0, 2) * (side - (side @ up) * up)
        tris.append([a, b, c] if winding == "as drawn" else [a, c, b])
        ends.append((low, high) if low_end == 0 else (high, low))
        radii.append(r)
        ups.append(up)
        feet.append(foot)
    tris = np.array(tris)
    p0, p1 = (np.array(e) for e in zip(*ends))
    ref = X.capsule_triangle(p0, p1, np.array(radii), tris[:, 0], tris[:, 1], tris[:, 2])
    hit, pts, nrm, dep = np.zeros(1, np.uint8), np.zeros((1, 3)), np.zeros((1, 3)), np.zeros(1)
    for i in range(N):
        capsule_triangles(p0[i].copy(), p1[i].copy(), radii[i], np.ascontiguousarray(tris[i : i + 1]),
                          hit, pts, nrm, dep)
        assert hit[0] == 1
        assert dep[0] == pytest.approx(float(ref.depth[i]), abs=TOL)
        assert np.allclose(pts[0], feet[i], rtol=0, atol=TOL)
        assert np.allclose(nrm[0], ups[i], rtol=0, atol=TOL)
