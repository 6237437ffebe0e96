"""A compact rigid-body simulation of boxes in NumPy, its contacts from ravo_physics.

Sequential impulses (projected Gauss-Seidel over the contacts, in batches that
share no moving body), Coulomb friction along two tangent directions,
Baumgarte position correction, speculative contacts within a margin, and warm
starting: each contact starts from the impulse of the contact it continues in
the previous step, found by feature id (``box_box_stable_batch``) or by the
nearest point of the same pair (either manifold).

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


# ---- the world ---------------------------------------------------------------------


class World:
    """Boxes on a static floor. Body 0 is the floor (the top face at z = 0).

    manifold: "stable" (box_box_stable_batch, with margin) or "exact"
    (box_box_batch); warm: "feature" (stable only), "nearest" or "none".
    """

    def __init__(self, centres, quats, halves, *, manifold: str = "stable",
                 warm: str = "feature", dt: float = 1.0 / 120.0, iterations: int = 10,
                 friction: float = 0.6, baumgarte: float = 0.2, slop: float = 0.005,
                 margin: float = 0.02, floor_half: float = 200.0, threads: int = 1):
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
        self.R = quat_to_mat(self.q)
        self.time = 0.0
        self._previous: Optional[Dict[str, np.ndarray]] = None
        self.contact_seconds = 0.0  # spent in the contact call
        self.step_seconds = 0.0
        self.last_depth = 0.0  # the deepest contact of the last step
        self.last_contacts = 0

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
        t0 = time.perf_counter()
        if self.manifold == "stable":
            box_box_stable_batch(self.x, self.R, self.h, self.x, self.R, self.h, counts,
                                 normals, points, depths, features=features,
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
            "f": features[pair_of, slot].astype(np.int64),
            "key": pairs[pair_of, 0] * len(self.x) + pairs[pair_of, 1],
            "slot": slot, "pairs": pairs,
        }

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
            return out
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

    @staticmethod
    def _batches(pair: np.ndarray, slot_pairs: np.ndarray, nbodies: int,
                 pairs: np.ndarray) -> np.ndarray:
        """A batch number per contact such that no moving body appears twice
        in a batch: the pairs are coloured greedily (pairs sharing a moving
        body get different colours; the floor, body 0, never conflicts), and
        batch = 4 colour + the contact's slot in its pair."""
        used = [0] * nbodies
        colour = np.zeros(len(pairs), np.int64)
        for k, (i, j) in enumerate(pairs.tolist()):
            taken = (used[i] if i else 0) | used[j]
            c = (~taken & (taken + 1)).bit_length() - 1  # the lowest free colour
            colour[k] = c
            if i:
                used[i] |= 1 << c
            used[j] |= 1 << c
        return 4 * colour[pair] + slot_pairs

    # ---- one step ----

    def step(self) -> None:
        t_start = time.perf_counter()
        dt = self.dt
        dyn = slice(1, None)
        self.v[dyn] += GRAVITY * dt
        c = self._contacts(self._candidate_pairs())
        m = len(c["a"])
        self.last_contacts = m
        self.last_depth = float(c["d"].max()) if m else 0.0
        if m:
            self._solve(c)
        else:
            self._previous = None
        # Integrate positions and orientations.
        self.x[dyn] += self.v[dyn] * dt
        wq = np.concatenate([np.zeros((len(self.w) - 1, 1)), self.w[dyn]], axis=1)
        self.q[dyn] += 0.5 * dt * quat_mul(wq, self.q[dyn])
        self.q[dyn] /= np.linalg.norm(self.q[dyn], axis=1)[:, None]
        self.R = quat_to_mat(self.q)
        self.time += dt
        self.step_seconds += time.perf_counter() - t_start

    def _solve(self, c: Dict[str, np.ndarray]) -> None:
        """Projected Gauss-Seidel over the contacts, a batch of contacts that
        share no moving body at a time. Each contact has three rows (normal,
        two tangents); a body's velocity is the 6-vector (v, w), and a row's
        Jacobian on A and B and their inverse-mass images are set up once."""
        dt = self.dt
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
        target = np.where(depth > 0.0,
                          self.baumgarte / dt * np.maximum(depth - self.slop, 0.0),
                          depth / dt)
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

        # Contacts in batch order, so that each batch is a slice.
        batch = self._batches(c["pair"], c["slot"], len(self.x), c["pairs"])
        order = np.argsort(batch, kind="stable")
        sizes = np.bincount(batch)
        bounds = np.cumsum(np.concatenate([[0], sizes[sizes > 0]]))
        a_, b_ = a[order], b[order]
        JA_, JB_, MA_, MB_ = JA[order], JB[order], MA[order], MB[order]
        eff_, target_, lam_ = eff[order], target[order], lam[order]
        mu = self.friction
        for _ in range(self.iterations):
            for lo, hi in zip(bounds[:-1], bounds[1:]):
                sa, sb = a_[lo:hi], b_[lo:hi]
                ja, jb, ma, mb = JA_[lo:hi], JB_[lo:hi], MA_[lo:hi], MB_[lo:hi]
                e, lam_s = eff_[lo:hi], lam_[lo:hi]
                # The normal row first, then the two friction rows with the
                # velocity it left, bounded by its new impulse.
                Va, Vb = V[sa], V[sb]
                vn = _dot(ja[:, 0], Va) + _dot(jb[:, 0], Vb)
                old = lam_s[:, 0].copy()
                lam_s[:, 0] = np.maximum(old + e[:, 0] * (target_[lo:hi] - vn), 0.0)
                dn = (lam_s[:, 0] - old)[:, None]
                Va = Va + ma[:, 0] * dn
                Vb = Vb + mb[:, 0] * dn
                vt = np.einsum("mrj,mj->mr", ja[:, 1:], Va) + np.einsum(
                    "mrj,mj->mr", jb[:, 1:], Vb)
                oldt = lam_s[:, 1:].copy()
                lim = mu * lam_s[:, 0:1]
                lam_s[:, 1:] = np.clip(oldt - e[:, 1:] * vt, -lim, lim)
                dt_ = lam_s[:, 1:] - oldt
                V[sa] = Va + np.einsum("mrj,mr->mj", ma[:, 1:], dt_)
                V[sb] = Vb + np.einsum("mrj,mr->mj", mb[:, 1:], dt_)
                V[0] = 0.0
        self.v[:] = V[:, :3]
        self.w[:] = V[:, 3:]
        lam[order] = lam_
        c["P"] = np.einsum("mrj,mr->mj", dirs, lam)
        self._previous = c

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
