"""A compact rigid-body simulation of boxes in NumPy, its contacts from ravo_physics.

Sequential impulses: projected Gauss-Seidel with accumulated, clamped
impulses, Coulomb friction along two tangent directions, the normal rows of
each box pair solved together, speculative contacts within a margin (all of
them, or screened: ``World(speculative=...)``, see SPECULATIVE), and
split-impulse position correction above a slop (pseudo velocities that push
the boxes apart without adding kinetic energy). The contacts are visited in a
fixed order, the pairs from the lowest up and the points of a pair by where
they lie, so the result does not depend on the order the manifold lists its
points in; sweeps alternate direction. Warm starting: each contact starts
from the impulse of the contact it continues in the previous step, found by
feature id (``box_box_stable_batch``, the nearest point where an id is new)
or by the nearest point of the same pair (either manifold).

Run it to simulate a small scene (a stack, a pyramid and boxes dropped on an
edge and a corner) and write two pictures::

    python examples/box_sim.py            # examples/output/boxes_final.png
                                          # examples/output/boxes_energy.png

Needs NumPy and matplotlib only, beside ravo_physics. ``benchmarks/stacking.py``
runs the same solver on its scenes.
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import numpy as np

from ravo_physics import box_box_batch, box_box_stable_batch

GRAVITY = np.array([0.0, 0.0, -9.81])
# Feature ids are below this (box_stable.hpp): a pair key times it plus the
# id names one contact of one pair.
FEATURE_SPAN = 8192
# The ids and pair info of box_box_stable_batch (box_stable.hpp): pair info 3..5
# means B's face is the reference, 6 and up an edge-edge contact; a face
# contact's point id is 64 x (its faces) + a local id, where 0..3 and 24..31
# name a corner of the incident box; edge-edge ids start at 4608.
STABLE_INFO_B_FACE = 3
STABLE_INFO_EDGE = 6
STABLE_LOCAL_IDS = 64
STABLE_EDGE_IDS = 4608
# Which speculative contacts (within the margin, not touching) the solver
# keeps. "all": every one. "miss": not one at a corner of the incident box
# that would leave the reference face (moving with its velocity at the step's
# start) before its gap closes or the step ends: it would take an impulse for
# a gap that never closes. "approach": not one whose gap its closing speed
# could not close within the step, give or take SPECULATIVE_SLACK.
SPECULATIVE = ("all", "miss", "approach")
# m: a gap up to this stays under either rule. Resting contacts have gaps of
# rounding size and no closing speed, and where boxes of one size are aligned
# an incident corner lies on the reference face's edge, where any outward
# speed would take it off the face.
SPECULATIVE_SLACK = 0.001


# ---- rotations -------------------------------------------------------------------


def quat_to_mat(q: np.ndarray) -> np.ndarray:
    """(N, 4) unit quaternions (w, x, y, z) to (N, 3, 3) rotations."""
    w, x, y, z = q[:, 0], q[:, 1], q[:, 2], q[:, 3]
    R = np.empty((len(q), 3, 3))
    R[:, 0, 0] = 1 - 2 * (y * y + z * z)
    R[:, 0, 1] = 2 * (x * y - w * z)
    R[:, 0, 2] = 2 * (x * z + w * y)
    R[:, 1, 0] = 2 * (x * y + w * z)
    R[:, 1, 1] = 1 - 2 * (x * x + z * z)
    R[:, 1, 2] = 2 * (y * z - w * x)
    R[:, 2, 0] = 2 * (x * z - w * y)
    R[:, 2, 1] = 2 * (y * z + w * x)
    R[:, 2, 2] = 1 - 2 * (x * x + y * y)
    return R


def quat_about(axis, angle: float) -> np.ndarray:
    """The unit quaternion of a turn by angle about axis."""
    a = np.asarray(axis, float)
    a = a / np.linalg.norm(a)
    return np.concatenate([[np.cos(0.5 * angle)], np.sin(0.5 * angle) * a])


def quat_mul(p: np.ndarray, q: np.ndarray) -> np.ndarray:
    """Hamilton product of (..., 4) quaternions."""
    pw, px, py, pz = np.moveaxis(p, -1, 0)
    qw, qx, qy, qz = np.moveaxis(q, -1, 0)
    return np.stack([pw * qw - px * qx - py * qy - pz * qz,
                     pw * qx + px * qw + py * qz - pz * qy,
                     pw * qy - px * qz + py * qw + pz * qx,
                     pw * qz + px * qy - py * qx + pz * qw], axis=-1)


def _cross(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    return np.stack([a[:, 1] * b[:, 2] - a[:, 2] * b[:, 1],
                     a[:, 2] * b[:, 0] - a[:, 0] * b[:, 2],
                     a[:, 0] * b[:, 1] - a[:, 1] * b[:, 0]], axis=1)


def _dot(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    return np.einsum("ij,ij->i", a, b)


def _mat_vec(M: np.ndarray, v: np.ndarray) -> np.ndarray:
    return np.einsum("nij,nj->ni", M, v)


def tangents(n: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Two unit directions perpendicular to each normal and to each other,
    a fixed function of the normal (the same normal gives the same pair)."""
    e = np.zeros_like(n)
    smallest = np.argmin(np.abs(n), axis=1)
    e[np.arange(len(n)), smallest] = 1.0
    t1 = _cross(n, e)
    t1 /= np.linalg.norm(t1, axis=1)[:, None]
    return t1, _cross(n, t1)


# ---- the normal rows of one pair ---------------------------------------------------

# The 16 sets of active rows of a 4-row problem, the full set first.
_SUBSETS = np.array([[(k >> j) & 1 for j in range(4)] for k in range(15, -1, -1)], float)
# A face's four coplanar points make the full set's matrix singular (three
# degrees of freedom, four rows): this share of the diagonal is added to each
# active row, which picks the least-norm split of the load among them.
_REGULARISE = 1e-9
_TOLERANCE = 1e-12


def _lcp4(A: np.ndarray, q: np.ndarray) -> np.ndarray:
    """Per problem k, the impulses x >= 0 with w = A x + q >= 0 and x w = 0,
    for (k, 4, 4) symmetric positive semi-definite A: every set of active
    rows is tried, and the first whose solution is feasible is kept (the one
    with the least violation when rounding leaves none). The answer depends on
    the rows, not on their order."""
    s = _SUBSETS[None, :, :]  # (1, 16, 4)
    scale = np.einsum("kii->k", A)[:, None, None, None] / 4.0
    M = (A[:, None] * s[..., :, None] * s[..., None, :]
         + np.eye(4) * (1.0 - s[..., :, None])
         + np.eye(4) * (_REGULARISE * scale) * s[..., :, None])
    x = np.linalg.solve(M, (-q[:, None, :] * s)[..., None])[..., 0]  # (k, 16, 4)
    w = np.einsum("kij,ksj->ksi", A, x) + q[:, None, :]
    tol = _TOLERANCE * (1.0 + np.abs(q).max(axis=1))[:, None, None]
    violation = np.maximum(np.max(np.where(s > 0, -x, 0.0), axis=2),
                           np.max(np.where(s > 0, 0.0, -w), axis=2))
    pick = np.argmin(np.where(violation <= tol[..., 0], 0.0, violation), axis=1)
    return np.maximum(x[np.arange(len(q)), pick], 0.0)


# ---- the world ---------------------------------------------------------------------


class World:
    """Boxes on a static floor. Body 0 is the floor (the top face at z = 0).

    manifold: "stable" (box_box_stable_batch, with margin) or "exact"
    (box_box_batch); warm: "feature" (stable only), "nearest" or "none";
    speculative: which contacts within the margin are kept (SPECULATIVE).
    """

    def __init__(self, centres, quats, halves, *, manifold: str = "stable",
                 warm: str = "feature", dt: float = 1.0 / 120.0, iterations: int = 10,
                 friction: float = 0.6, baumgarte: float = 0.2, slop: float = 0.005,
                 margin: float = 0.02, floor_half: float = 200.0, threads: int = 1,
                 position: str = "split", position_iterations: int = 4,
                 speculative: str = "all"):
        if warm == "feature" and manifold != "stable":
            raise ValueError("feature ids come from the stable manifold only")
        n = len(centres) + 1
        self.x = np.zeros((n, 3))
        self.x[0] = (0.0, 0.0, -0.5)
        self.x[1:] = centres
        self.q = np.zeros((n, 4))
        self.q[0] = (1.0, 0.0, 0.0, 0.0)
        self.q[1:] = quats
        self.h = np.zeros((n, 3))
        self.h[0] = (floor_half, floor_half, 0.5)
        self.h[1:] = halves
        self.v = np.zeros((n, 3))
        self.w = np.zeros((n, 3))
        mass = 8.0 * np.prod(self.h, axis=1)  # density 1
        self.inv_mass = np.where(np.arange(n) == 0, 0.0, 1.0 / mass)
        hx, hy, hz = self.h[:, 0], self.h[:, 1], self.h[:, 2]
        inertia = (mass[:, None] / 3.0) * np.stack([hy * hy + hz * hz, hx * hx + hz * hz,
                                                     hx * hx + hy * hy], axis=1)
        self.mass = mass
        self.inertia = inertia
        self.inv_inertia = np.where(np.arange(n)[:, None] == 0, 0.0, 1.0 / inertia)
        self.manifold, self.warm = manifold, warm
        self.dt, self.iterations = dt, iterations
        self.friction, self.baumgarte, self.slop = friction, baumgarte, slop
        self.margin = margin if manifold == "stable" else 0.0
        self.threads = threads
        self.position, self.position_iterations = position, position_iterations
        if speculative not in SPECULATIVE:
            raise ValueError(f"speculative must be one of {', '.join(SPECULATIVE)}")
        self.speculative = speculative
        self.dropped = 0  # speculative contacts left out by the speculative rule
        self.R = quat_to_mat(self.q)
        self.time = 0.0
        self._previous: Optional[Dict[str, np.ndarray]] = None
        self.contact_seconds = 0.0  # spent in the contact call
        self.step_seconds = 0.0
        self.last_depth = 0.0  # the deepest contact of the last step
        self.last_contacts = 0
        self.warm_hits = 0  # contacts warm started by feature id, of
        self.warm_contacts = 0  # the contacts that had a previous step

    @property
    def bodies(self) -> int:
        return len(self.x) - 1

    # ---- broad phase: sorted sweep along x of the boxes' world bounds ----

    def _candidate_pairs(self) -> np.ndarray:
        ext = np.einsum("nij,nj->ni", np.abs(self.R), self.h) + self.margin
        lo, hi = self.x - ext, self.x + ext
        # The floor pairs with every box near it; boxes sweep among themselves.
        boxes = np.arange(1, len(self.x))
        near_floor = boxes[lo[1:, 2] <= 0.0 + self.margin]
        order = boxes[np.argsort(lo[1:, 0], kind="stable")]
        los = lo[order, 0]
        # For each box, the boxes whose lower x lies within its x range.
        ends = np.searchsorted(los, hi[order, 0], side="right")
        starts = np.arange(1, len(order) + 1)
        counts = np.maximum(ends - starts, 0)
        first = np.repeat(np.arange(len(order)), counts)
        offsets = np.arange(counts.sum()) - np.repeat(np.cumsum(counts) - counts, counts)
        second = np.repeat(starts, counts) + offsets
        a, b = order[first], order[second]
        keep = np.all((lo[a] <= hi[b]) & (lo[b] <= hi[a]), axis=1)
        a, b = a[keep], b[keep]
        pairs = np.concatenate([np.stack([np.zeros_like(near_floor), near_floor], axis=1),
                                np.stack([np.minimum(a, b), np.maximum(a, b)], axis=1)])
        return np.ascontiguousarray(pairs, dtype=np.int64)

    # ---- contacts ----

    def _contacts(self, pairs: np.ndarray) -> Dict[str, np.ndarray]:
        k = len(pairs)
        counts = np.zeros(k, np.int32)
        normals = np.zeros((k, 3))
        points = np.zeros((k, 4, 3))
        depths = np.zeros((k, 4))
        features = np.zeros((k, 4), np.int32)
        info = np.full(k, -1, np.int32)
        t0 = time.perf_counter()
        if self.manifold == "stable":
            box_box_stable_batch(self.x, self.R, self.h, self.x, self.R, self.h, counts,
                                 normals, points, depths, features=features, info=info,
                                 margin=self.margin, pairs=pairs, threads=self.threads)
        else:
            box_box_batch(self.x, self.R, self.h, self.x, self.R, self.h, counts, normals,
                          points, depths, pairs=pairs, threads=self.threads)
        self.contact_seconds += time.perf_counter() - t0
        pair_of = np.repeat(np.arange(k), counts)
        slot = np.arange(len(pair_of)) - np.repeat(np.cumsum(counts) - counts, counts)
        return {
            "pair": pair_of, "a": pairs[pair_of, 0], "b": pairs[pair_of, 1],
            "n": normals[pair_of], "p": points[pair_of, slot], "d": depths[pair_of, slot],
            "f": features[pair_of, slot].astype(np.int64), "info": info[pair_of],
            "key": pairs[pair_of, 0] * len(self.x) + pairs[pair_of, 1],
            "slot": slot, "pairs": pairs,
        }

    def _screen_speculative(self, c: Dict[str, np.ndarray]) -> Dict[str, np.ndarray]:
        """c without the speculative contacts (negative depth) that the rule
        self.speculative leaves out (see SPECULATIVE). Velocities are those of
        the step's start, gravity included; the closing speed of a contact is
        that of its incident point towards the reference face."""
        gap = -c["d"]
        info = c["info"]
        ref_is_b = info >= STABLE_INFO_B_FACE
        ref = np.where(ref_is_b, c["b"], c["a"])
        inc = np.where(ref_is_b, c["a"], c["b"])
        # The reference face's outward normal; the normal runs from A to B.
        out = np.where(ref_is_b[:, None], -c["n"], c["n"])
        # The point lies on the reference face; its incident point, gap above.
        q = c["p"] + gap[:, None] * out
        rel = (self.v[inc] + _cross(self.w[inc], q - self.x[inc])
               - self.v[ref] - _cross(self.w[ref], q - self.x[ref]))
        closing = -_dot(rel, out)
        dt = self.dt
        if self.speculative == "approach":
            drop = gap > np.maximum(closing, 0.0) * dt + SPECULATIVE_SLACK
        else:
            # Where the incident point is when its gap closes (within the
            # step), or at the step's end, in the reference box's frame.
            t = np.where(closing * dt > gap, gap / np.where(closing > 0.0, closing, 1.0), dt)
            end = np.abs(np.einsum("mij,mi->mj", self.R[ref], q + rel * t[:, None] - self.x[ref]))
            outside = end > self.h[ref]
            outside[np.arange(len(gap)), info % 3] = False  # along the normal
            local = c["f"] % STABLE_LOCAL_IDS
            corner = ((info >= 0) & (info < STABLE_INFO_EDGE) & (c["f"] < STABLE_EDGE_IDS)
                      & ((local < 4) | (local >= 24)))
            drop = corner & np.any(outside, axis=1)
        drop &= gap > SPECULATIVE_SLACK
        self.dropped += int(drop.sum())
        if not drop.any():
            return c
        keep = ~drop
        return {k: (v[keep] if k != "pairs" else v) for k, v in c.items()}

    def _warm_impulses(self, c: Dict[str, np.ndarray]) -> np.ndarray:
        """World impulse of each contact's predecessor, or zero."""
        m = len(c["a"])
        out = np.zeros((m, 3))
        prev = self._previous
        if prev is None or self.warm == "none" or m == 0 or len(prev["key"]) == 0:
            return out
        if self.warm == "feature":
            new = c["key"] * FEATURE_SPAN + c["f"]
            old = prev["key"] * FEATURE_SPAN + prev["f"]
            order = np.argsort(old, kind="stable")
            at = np.searchsorted(old[order], new)
            at = np.minimum(at, len(old) - 1)
            hit = old[order][at] == new
            out[hit] = prev["P"][order[at[hit]]]
            self.warm_hits += int(hit.sum())
            self.warm_contacts += m
            if np.all(hit):
                return out
            # Where the id is new, the nearest point: the same point can be
            # named by other features from one step to the next when an edge
            # of one box lies exactly in a side plane of the other (aligned
            # boxes of equal size), and only a search finds it then.
            miss = ~hit
            out[miss] = self._nearest_impulses({k: c[k][miss] for k in ("key", "p", "a", "b")})
            return out
        return self._nearest_impulses(c)

    def _nearest_impulses(self, c: Dict[str, np.ndarray]) -> np.ndarray:
        prev = self._previous
        assert prev is not None
        m = len(c["key"])
        out = np.zeros((m, 3))
        # Nearest point of the same pair, within a tenth of the smaller box.
        order = np.argsort(prev["key"], kind="stable")
        keys = prev["key"][order]
        start = np.searchsorted(keys, c["key"], side="left")
        stop = np.searchsorted(keys, c["key"], side="right")
        best = np.full(m, np.inf)
        pick = np.full(m, -1)
        for j in range(4):
            at = start + j
            ok = at < stop
            idx = order[np.minimum(at, len(order) - 1)]
            d2 = np.where(ok, np.sum((prev["p"][idx] - c["p"]) ** 2, axis=1), np.inf)
            better = d2 < best
            best = np.where(better, d2, best)
            pick = np.where(better, idx, pick)
        reach = 0.1 * np.minimum(self.h[c["a"]].min(axis=1), self.h[c["b"]].min(axis=1))
        hit = (pick >= 0) & (best <= reach * reach)
        out[hit] = prev["P"][pick[hit]]
        return out

    def _order(self, c: Dict[str, np.ndarray]) -> np.ndarray:
        """The fixed order in which the solver visits the contacts: pairs from
        the lowest up (by the height of the pair's higher body, then by the
        pair), and within a pair by the angle of each point about the pair's
        centre in a plane fixed to body A. The order depends on where the
        points are, not on the order the manifold lists them in."""
        m = len(c["a"])
        pair = c["pair"]
        k = len(c["pairs"])
        per_pair = np.bincount(pair, minlength=k).astype(float)
        centre = np.stack([np.bincount(pair, c["p"][:, i], k) for i in range(3)], 1)
        centre /= np.maximum(per_pair, 1.0)[:, None]
        rel = c["p"] - centre[pair]
        # A's axis closest to the normal; the next one and n x it span the plane.
        RA = self.R[c["a"]]
        along = np.abs(np.einsum("mij,mi->mj", RA, c["n"]))
        u_axis = (np.argmax(along, axis=1) + 1) % 3
        u = RA[np.arange(m), :, u_axis]
        u = u - _dot(u, c["n"])[:, None] * c["n"]
        v = _cross(c["n"], u)
        angle = np.arctan2(_dot(rel, v), _dot(rel, u))
        height = np.maximum(self.x[c["pairs"][:, 0], 2], self.x[c["pairs"][:, 1], 2])
        pair_rank = np.empty(k, np.int64)
        pair_rank[np.lexsort((np.arange(k), height))] = np.arange(k)
        return np.lexsort((angle, pair_rank[pair]))

    @staticmethod
    def _levels(a: np.ndarray, b: np.ndarray, nbodies: int) -> np.ndarray:
        """For contacts in solver order, a level each such that a contact comes
        after every earlier contact that shares a moving body with it (the
        floor, body 0, never conflicts). Solving the levels one after the
        other, each level's contacts at once, gives the same result as
        visiting the contacts one by one in that order."""
        last = [-1] * nbodies
        level = np.empty(len(a), np.int64)
        for i, (p, q) in enumerate(zip(a.tolist(), b.tolist())):
            lv = max(last[p] if p else -1, last[q]) + 1
            level[i] = lv
            if p:
                last[p] = lv
            last[q] = lv
        return level

    # ---- one step ----

    def step(self) -> None:
        t_start = time.perf_counter()
        dt = self.dt
        dyn = slice(1, None)
        self.v[dyn] += GRAVITY * dt
        c = self._contacts(self._candidate_pairs())
        if self.speculative != "all":
            c = self._screen_speculative(c)
        m = len(c["a"])
        self.last_contacts = m
        self.last_depth = float(c["d"].max()) if m else 0.0
        vp = np.zeros_like(self.v)
        wp = np.zeros_like(self.w)
        if m:
            vp, wp = self._solve(c)
        else:
            self._previous = None
        # Integrate positions and orientations; the split impulse's pseudo
        # velocities move the boxes out of each other and are then dropped.
        self.x[dyn] += (self.v[dyn] + vp[dyn]) * dt
        wt = self.w[dyn] + wp[dyn]
        wq = np.concatenate([np.zeros((len(wt), 1)), wt], axis=1)
        self.q[dyn] += 0.5 * dt * quat_mul(wq, self.q[dyn])
        self.q[dyn] /= np.linalg.norm(self.q[dyn], axis=1)[:, None]
        self.R = quat_to_mat(self.q)
        self.time += dt
        self.step_seconds += time.perf_counter() - t_start

    def _solve(self, c: Dict[str, np.ndarray]) -> Tuple[np.ndarray, np.ndarray]:
        """Projected Gauss-Seidel over the contact pairs in the fixed order of
        _order, a level of pairs that share no moving body at a time (_levels).
        Each contact has three rows (normal, two tangents); a body's velocity
        is the 6-vector (v, w), and a row's Jacobian on A and B and their
        inverse-mass images are set up once. Impulses are accumulated and
        clamped: the friction rows of a contact, one contact after the other,
        in the box of half-width friction x its normal impulse; then the
        normal rows of the pair together, as one small complementarity
        problem (_lcp4), so that no point of a face is solved before another.
        After the last sweep the friction impulses are clipped to the final
        normal impulses, so that no contact ends the step with more friction
        than its normal impulse allows. Returns the pseudo velocities of the split-impulse position
        correction (zero with Baumgarte)."""
        dt = self.dt
        order = self._order(c)
        c = {k: (v[order] if k != "pairs" else v) for k, v in c.items()}
        a, b, n = c["a"], c["b"], c["n"]
        m = len(a)
        ra = c["p"] - self.x[a]
        rb = c["p"] - self.x[b]
        t1, t2 = tangents(n)
        dirs = np.stack([n, t1, t2], axis=1)  # (m, 3 rows, 3)
        # World inverse inertia of every body: R diag(1/I) R^T.
        Iw = np.einsum("nij,nj,nkj->nik", self.R, self.inv_inertia, self.R)
        JA = np.concatenate([-dirs, -np.cross(ra[:, None, :], dirs)], axis=2)  # (m, 3, 6)
        JB = np.concatenate([dirs, np.cross(rb[:, None, :], dirs)], axis=2)
        MA = np.concatenate([self.inv_mass[a][:, None, None] * JA[:, :, :3],
                             np.einsum("mij,mrj->mri", Iw[a], JA[:, :, 3:])], axis=2)
        MB = np.concatenate([self.inv_mass[b][:, None, None] * JB[:, :, :3],
                             np.einsum("mij,mrj->mri", Iw[b], JB[:, :, 3:])], axis=2)
        eff = 1.0 / (np.einsum("mrj,mrj->mr", JA, MA) + np.einsum("mrj,mrj->mr", JB, MB))
        depth = c["d"]
        # Velocity target of the normal row: a speculative contact (depth < 0)
        # may close its gap within the step; a penetrating one is pushed out
        # by the Baumgarte bias, or (split) held at zero and pushed out by the
        # position pass below.
        push = self.baumgarte / dt * np.maximum(depth - self.slop, 0.0)
        target = np.minimum(depth, 0.0) / dt
        if self.position == "baumgarte":
            target = target + push
        # Warm start: the predecessor's impulse in the new contact's basis.
        P = self._warm_impulses(c)
        lam = np.einsum("mrj,mj->mr", dirs, P)
        lam[:, 0] = np.maximum(lam[:, 0], 0.0)
        lim = self.friction * lam[:, 0]
        lam[:, 1:] = np.clip(lam[:, 1:], -lim[:, None], lim[:, None])
        V = np.concatenate([self.v, self.w], axis=1)  # (bodies, 6)
        np.add.at(V, a, np.einsum("mrj,mr->mj", MA, lam))
        np.add.at(V, b, np.einsum("mrj,mr->mj", MB, lam))
        V[0] = 0.0

        # The pairs, each a run of up to four contacts, padded to four: slot
        # j of pair k is contact G[k, j], or the dummy contact m (no rows).
        starts = np.flatnonzero(np.r_[True, c["pair"][1:] != c["pair"][:-1]])
        sizes = np.diff(np.r_[starts, m])
        slot = np.arange(m) - np.repeat(starts, sizes)
        G = np.full((len(starts), 4), m)
        G[np.repeat(np.arange(len(starts)), sizes), slot] = np.arange(m)
        real = G < m
        pa, pb = a[starts], b[starts]
        pad = lambda X: np.concatenate([X, np.zeros((1,) + X.shape[1:])])  # noqa: E731
        nJA, nJB, nMA, nMB = (pad(X[:, 0])[G] for X in (JA, JB, MA, MB))  # (k, 4, 6)
        # The pair's normal rows coupled through both bodies (k, 4, 4); a
        # missing slot gets 1 on the diagonal and stays at zero impulse.
        A = np.einsum("kid,kjd->kij", nJA, nMA) + np.einsum("kid,kjd->kij", nJB, nMB)
        A += np.where(real, 0.0, 1.0)[:, :, None] * np.eye(4)
        level = self._levels(pa, pb, len(self.x))
        spans = [np.flatnonzero(level == L) for L in range(level.max() + 1)]
        slot_spans = [[G[s, j][real[s, j]] for j in range(4)] for s in spans]
        mu = self.friction

        def normal_block(s, Vel, lam_n, tgt):
            """The normal rows of the pairs s solved together against Vel."""
            vn = (np.einsum("kid,kd->ki", nJA[s], Vel[pa[s]])
                  + np.einsum("kid,kd->ki", nJB[s], Vel[pb[s]]))
            old = np.where(real[s], pad(lam_n[:, None])[G[s], 0], 0.0)
            q = vn - np.where(real[s], pad(tgt[:, None])[G[s], 0], 0.0) - np.einsum(
                "kij,kj->ki", A[s], old)
            new = _lcp4(A[s], q)
            d = new - old
            np.add.at(Vel, pa[s], np.einsum("kjd,kj->kd", nMA[s], d))
            np.add.at(Vel, pb[s], np.einsum("kjd,kj->kd", nMB[s], d))
            Vel[0] = 0.0
            live = real[s]
            lam_n[G[s][live]] = new[live]

        lam_n = lam[:, 0].copy()
        for it in range(self.iterations):
            sweep = range(len(spans)) if it % 2 == 0 else range(len(spans) - 1, -1, -1)
            for L in sweep:
                for i in slot_spans[L]:
                    # Friction of contact i, bounded by its normal impulse so far.
                    Va, Vb = V[a[i]], V[b[i]]
                    vt = (np.einsum("mrj,mj->mr", JA[i, 1:], Va)
                          + np.einsum("mrj,mj->mr", JB[i, 1:], Vb))
                    oldt = lam[i, 1:]
                    lim = mu * lam_n[i][:, None]
                    newt = np.clip(oldt - eff[i, 1:] * vt, -lim, lim)
                    lam[i, 1:] = newt
                    d = newt - oldt
                    V[a[i]] = Va + np.einsum("mrj,mr->mj", MA[i, 1:], d)
                    V[b[i]] = Vb + np.einsum("mrj,mr->mj", MB[i, 1:], d)
                    V[0] = 0.0
                normal_block(spans[L], V, lam_n, target)
        # Friction was bounded by the normal impulse of the sweep before; the
        # last normal rows may have lowered it (a speculative contact whose
        # gap stays open ends with none), so the bound is applied once more.
        lim = mu * lam_n[:, None]
        newt = np.clip(lam[:, 1:], -lim, lim)
        d = newt - lam[:, 1:]
        lam[:, 1:] = newt
        np.add.at(V, a, np.einsum("mrj,mr->mj", MA[:, 1:], d))
        np.add.at(V, b, np.einsum("mrj,mr->mj", MB[:, 1:], d))
        V[0] = 0.0
        lam[:, 0] = lam_n
        self.v[:] = V[:, :3]
        self.w[:] = V[:, 3:]
        c["P"] = np.einsum("mrj,mr->mj", dirs, lam)
        self._previous = c

        Vp = np.zeros_like(V)
        if self.position == "split" and np.any(push > 0.0):
            # Split impulse: the normal rows alone, on pseudo velocities that
            # start at zero and only move the boxes out of each other.
            lp = np.zeros(m)
            for it in range(self.position_iterations):
                sweep = spans if it % 2 == 0 else spans[::-1]
                for s in sweep:
                    normal_block(s, Vp, lp, push)
        return Vp[:, :3], Vp[:, 3:]

    # ---- measurements ----

    def kinetic_energy(self) -> float:
        m, I = self.mass[1:], self.inertia[1:]
        wl = np.einsum("nji,nj->ni", self.R[1:], self.w[1:])  # body frame
        return float(0.5 * np.sum(m * np.sum(self.v[1:] ** 2, axis=1))
                     + 0.5 * np.sum(I * wl * wl))

    def rms_speed(self) -> float:
        """Root mean square of the boxes' centre speeds (m/s)."""
        return float(np.sqrt(np.mean(np.sum(self.v[1:] ** 2, axis=1))))


# ---- scenes ----------------------------------------------------------------------


def stack(count: int, rng: np.random.Generator, yaw: float = 0.05, offset: float = 0.005,
          gap: float = 0.001):
    """count unit cubes on top of each other, each turned by up to +-yaw about
    z and moved by up to +-offset sideways, gap apart."""
    centres = np.array([[rng.uniform(-offset, offset), rng.uniform(-offset, offset),
                         0.5 + i * (1.0 + gap)] for i in range(count)])
    quats = np.array([quat_about([0, 0, 1], rng.uniform(-yaw, yaw)) for _ in range(count)])
    return centres, quats, np.full((count, 3), 0.5)


def pyramid(rows: int, gap: float = 0.05):
    """A pyramid of unit cubes in the x-z plane, rows boxes at the bottom."""
    centres = []
    for r in range(rows):
        for i in range(rows - r):
            centres.append([(i - 0.5 * (rows - r - 1)) * (1.0 + gap), 0.0, 0.5 + r * 1.001])
    n = len(centres)
    return np.array(centres), np.tile([1.0, 0.0, 0.0, 0.0], (n, 1)), np.full((n, 3), 0.5)


def dropped(kind: str, height: float = 1.0):
    """A unit cube with its lowest edge or corner height above the floor."""
    if kind == "edge":
        q = quat_about([1, 0, 0], np.pi / 4)
        low = 0.5 * np.sqrt(2.0)
    else:
        q = quat_mul(quat_about([1, 0, 0], np.pi / 4),
                     quat_about([0, 1, 0], np.arctan(1.0 / np.sqrt(2.0))))
        low = 0.5 * np.sqrt(3.0)
    return np.array([[0.0, 0.0, height + low]]), q[None, :], np.full((1, 3), 0.5)


def pile(count: int, rng: np.random.Generator, spacing: float = 1.0):
    """count boxes of random sizes and orientations on a loose 3-D grid above
    the floor, to fall into a pile."""
    side = int(np.ceil(np.sqrt(count / max(1, int(np.ceil(count ** (1 / 3)))))))
    layers = int(np.ceil(count / (side * side)))
    centres, quats = [], []
    for k in range(layers):
        for j in range(side):
            for i in range(side):
                if len(centres) == count:
                    break
                centres.append([(i - 0.5 * (side - 1)) * spacing + rng.uniform(-0.1, 0.1),
                                (j - 0.5 * (side - 1)) * spacing + rng.uniform(-0.1, 0.1),
                                0.6 + k * spacing])
                quats.append(rng.normal(size=4))
    q = np.array(quats)
    q /= np.linalg.norm(q, axis=1)[:, None]
    halves = rng.uniform(0.2, 0.4, size=(count, 3))
    return np.array(centres), q, halves


# ---- pictures ----------------------------------------------------------------------


def _box_faces(c, R, h):
    signs = np.array([[sx, sy, sz] for sx in (-1, 1) for sy in (-1, 1) for sz in (-1, 1)])
    corners = c + (signs * h) @ R.T
    quads = [[0, 1, 3, 2], [4, 5, 7, 6], [0, 1, 5, 4], [2, 3, 7, 6], [0, 2, 6, 4],
             [1, 3, 7, 5]]
    return [corners[qd] for qd in quads]


def draw(world: World, path: Path, title: str) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from mpl_toolkits.mplot3d.art3d import Poly3DCollection

    fig = plt.figure(figsize=(7, 6))
    ax = fig.add_subplot(projection="3d")
    faces = []
    colours = []
    cmap = plt.get_cmap("viridis")
    for i in range(1, len(world.x)):
        fs = _box_faces(world.x[i], world.R[i], world.h[i])
        faces += fs
        colours += [cmap((world.x[i, 2] / max(1.0, world.x[1:, 2].max())) * 0.85)] * 6
    ax.add_collection3d(Poly3DCollection(faces, facecolors=colours, edgecolors="k",
                                         linewidths=0.3, alpha=0.95))
    lo = world.x[1:].min(axis=0) - 1.0
    hi = world.x[1:].max(axis=0) + 1.0
    span = float(np.max(hi - lo))
    mid = 0.5 * (lo + hi)
    ax.set_xlim(mid[0] - span / 2, mid[0] + span / 2)
    ax.set_ylim(mid[1] - span / 2, mid[1] + span / 2)
    ax.set_zlim(0.0, span)
    xx, yy = np.meshgrid([mid[0] - span / 2, mid[0] + span / 2],
                         [mid[1] - span / 2, mid[1] + span / 2])
    ax.plot_surface(xx, yy, np.zeros_like(xx), color="0.85", alpha=0.5)
    ax.set_xlabel("x (m)")
    ax.set_ylabel("y (m)")
    ax.set_zlabel("z (m)")
    ax.view_init(elev=18, azim=-60)
    ax.set_title(title)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def plot_energy(series: Dict[str, Tuple[np.ndarray, np.ndarray]], path: Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4))
    for label, (t, e) in series.items():
        ax.semilogy(t, np.maximum(e, 1e-9), label=label)
    ax.set_xlabel("simulated time (s)")
    ax.set_ylabel("kinetic energy (J, density 1)")
    ax.set_title("Kinetic energy of the demo scene")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def demo_scene(rng: np.random.Generator):
    """A 6-stack, a 10-box pyramid, and boxes dropped on an edge and a corner."""
    parts = []
    c, q, h = stack(6, rng)
    parts.append((c + [-4.0, 0.0, 0.0], q, h))
    c, q, h = pyramid(4)
    parts.append((c + [0.0, 3.0, 0.0], q, h))
    c, q, h = dropped("edge")
    parts.append((c + [3.0, -1.0, 0.0], q, h))
    c, q, h = dropped("corner")
    parts.append((c + [3.0, 2.0, 0.0], q, h))
    return (np.concatenate([p[0] for p in parts]), np.concatenate([p[1] for p in parts]),
            np.concatenate([p[2] for p in parts]))


def main(argv: Optional[List[str]] = None) -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--out", type=Path, default=Path(__file__).resolve().parent / "output")
    args = ap.parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    series = {}
    final = None
    for manifold, warm in (("exact", "nearest"), ("stable", "feature")):
        world = World(*demo_scene(np.random.default_rng(7)), manifold=manifold, warm=warm)
        ts, es = [], []
        while world.time < args.seconds:
            world.step()
            ts.append(world.time)
            es.append(world.kinetic_energy())
        series[f"{manifold} manifold, warm start by {warm}"] = (np.array(ts), np.array(es))
        print(f"{manifold:6s} {warm:8s} final kinetic energy {es[-1]:.3g} J, "
              f"RMS speed {1000 * world.rms_speed():.2f} mm/s")
        final = world
    assert final is not None
    draw(final, args.out / "boxes_final.png",
         f"Stable manifold, after {args.seconds:g} s")
    plot_energy(series, args.out / "boxes_energy.png")
    print("wrote", args.out / "boxes_final.png", "and", args.out / "boxes_energy.png")


if __name__ == "__main__":
    main()
