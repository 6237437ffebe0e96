"""Contacts of many independent scenes, computed on a Dask cluster.

Every scene is a few frames of boxes tumbling over a shared terrain, with a
few capsules lying on it. The scenes are split into shards; a shard is one
task: it builds its scenes' frames, finds the box pairs whose bounding boxes
overlap (a simple broad phase), and runs one ``box_box_batch`` call over all
of its pairs and one ``TriangleMesh.capsule_contacts_batch`` call over all of
its capsules. The terrain mesh is sent to the workers once with
``Client.scatter``; every task gets the same copy.

The gathered contacts are one structured NumPy array with a row per contact
(see ``ROW``), in scene order, saved with ``numpy.save``. The rows depend
only on the seed and the scene numbers, never on the shard size, the number
of workers, threads or retries: a serial run in one process gives the same
bits (``--serial``).

    python examples/dask_scenes.py --scenes 2000 --workers 4 --out contacts.npy
    python examples/dask_scenes.py --scheduler tcp://127.0.0.1:8786 --out contacts.npy

Without ``--scheduler`` the run starts a ``distributed.LocalCluster`` of
``--workers`` processes on this machine (listening on 127.0.0.1 only).
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from dataclasses import dataclass

import numpy as np

from ravo_physics import TriangleMesh, box_box_batch

# One row per contact. kind 0: box a against box b of the same scene and
# frame; kind 1: capsule a against triangle b of the terrain.
ROW = np.dtype([
    ("scene", np.int64),
    ("frame", np.int32),
    ("kind", np.int8),
    ("a", np.int32),
    ("b", np.int32),
    ("point", np.float64, (3,)),
    ("normal", np.float64, (3,)),
    ("depth", np.float64),
])
BOX_BOX, CAPSULE_TERRAIN = 0, 1


@dataclass(frozen=True)
class Config:
    """What every scene is made of; the same on every worker."""

    seed: int = 2026
    boxes: int = 24           # boxes per scene
    capsules: int = 4         # capsules per scene, lying on the terrain
    frames: int = 8           # frames per scene
    dt: float = 0.05          # seconds between frames
    region: float = 4.0       # side of the square the boxes of a scene start in (m)
    capacity: int = 16        # contacts kept per capsule
    threads: int = 1          # native threads per batch call


# ---- the terrain --------------------------------------------------------------------

TERRAIN_CELL = 0.5


def terrain_height(x, y):
    return 0.3 * np.sin(x) * np.cos(0.7 * y)


def terrain(cells: int = 200) -> TriangleMesh:
    """A rolling terrain of cells x cells squares, two triangles each."""
    xs = np.arange(cells + 1) * TERRAIN_CELL
    X, Y = np.meshgrid(xs, xs)
    V = np.stack([X, Y, terrain_height(X, Y)], -1).reshape(-1, 3)
    idx = np.arange(len(V)).reshape(cells + 1, cells + 1)
    a, b = idx[:-1, :-1].ravel(), idx[:-1, 1:].ravel()
    c, d = idx[1:, :-1].ravel(), idx[1:, 1:].ravel()
    faces = np.stack([np.stack([a, b, d], 1), np.stack([a, d, c], 1)], 1).reshape(-1, 3)
    return TriangleMesh.from_indexed(V, faces)


def terrain_extent(mesh: TriangleMesh) -> float:
    return float(mesh.triangles[:, :, 0].max())


# ---- scenes -------------------------------------------------------------------------

def _rotations(axis, angle):
    """Rotation matrices (..., 3, 3) about unit axes by angles (Rodrigues)."""
    x, y, z = axis[..., 0], axis[..., 1], axis[..., 2]
    c, s = np.cos(angle), np.sin(angle)
    t = 1.0 - c
    return np.stack([
        np.stack([t * x * x + c, t * x * y - s * z, t * x * z + s * y], -1),
        np.stack([t * x * y + s * z, t * y * y + c, t * y * z - s * x], -1),
        np.stack([t * x * z - s * y, t * y * z + s * x, t * z * z + c], -1),
    ], -2)


def _unit(v):
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def scene_frames(cfg: Config, scene: int, extent: float):
    """Boxes (F, B, ...) over the frames and capsules (C, ...) of one scene,
    from its own random stream: the same on every machine and in every shard."""
    rng = np.random.default_rng([cfg.seed, scene])
    B, F = cfg.boxes, cfg.frames
    origin = rng.uniform(cfg.region, extent - 2.0 * cfg.region, 2)
    c0 = np.empty((B, 3))
    c0[:, :2] = origin + rng.uniform(0.0, cfg.region, (B, 2))
    c0[:, 2] = terrain_height(c0[:, 0], c0[:, 1]) + rng.uniform(0.2, 1.2, B)
    vel = rng.normal(0.0, 0.6, (B, 3))
    half = rng.uniform(0.1, 0.35, (B, 3))
    axis0, angle0 = _unit(rng.normal(size=(B, 3))), rng.uniform(0.0, np.pi, B)
    spin_axis, spin = _unit(rng.normal(size=(B, 3))), rng.normal(0.0, 2.0, B)
    t = np.arange(F)[:, None] * cfg.dt                                  # (F, 1)
    centres = c0 + vel * t[..., None]                                   # (F, B, 3)
    R0 = _rotations(axis0, angle0)                                      # (B, 3, 3)
    spins = _rotations(np.broadcast_to(spin_axis, (F, B, 3)), spin * t)  # (F, B, 3, 3)
    rotations = np.ascontiguousarray(spins @ R0)
    halves = np.ascontiguousarray(np.broadcast_to(half, (F, B, 3)))

    C = cfg.capsules
    p = origin + rng.uniform(0.0, cfg.region, (C, 2))
    direction = rng.uniform(0.0, 2.0 * np.pi, C)
    length = rng.uniform(0.3, 1.0, C)
    q = p + length[:, None] * np.stack([np.cos(direction), np.sin(direction)], 1)
    lift = rng.uniform(-0.1, 0.2, (C, 2))
    cp0 = np.column_stack([p, terrain_height(p[:, 0], p[:, 1]) + lift[:, 0]])
    cp1 = np.column_stack([q, terrain_height(q[:, 0], q[:, 1]) + lift[:, 1]])
    radius = rng.uniform(0.05, 0.2, C)
    return centres, rotations, halves, (cp0, cp1, radius)


def box_pairs(centres, rotations, halves):
    """Broad phase over G groups of B boxes each ((G, B, 3), (G, B, 3, 3),
    (G, B, 3)): the pairs (g, i, j), i < j, of boxes of the same group whose
    world-aligned bounding boxes overlap, in increasing (g, i, j) order."""
    reach = np.einsum("gbij,gbj->gbi", np.abs(rotations), halves)
    lo, hi = centres - reach, centres + reach
    overlap = np.all((lo[:, :, None, :] <= hi[:, None, :, :]) &
                     (lo[:, None, :, :] <= hi[:, :, None, :]), axis=-1)
    overlap &= np.triu(np.ones(overlap.shape[1:], bool), 1)
    return np.stack(np.nonzero(overlap), 1)


# ---- one shard ----------------------------------------------------------------------

def run_shard(scenes, mesh: TriangleMesh, cfg: Config):
    """The contact rows of the given scenes (in their order) and the process
    that computed them."""
    scenes = list(scenes)
    extent = terrain_extent(mesh)
    B, F, S = cfg.boxes, cfg.frames, len(scenes)
    made = [scene_frames(cfg, scene, extent) for scene in scenes]
    centres = np.concatenate([m[0] for m in made]).reshape(S * F, B, 3)
    rotations = np.concatenate([m[1] for m in made]).reshape(S * F, B, 3, 3)
    halves = np.concatenate([m[2] for m in made]).reshape(S * F, B, 3)
    # Frame g = s * F + f of the shard; box rows g * B + i of the stacked arrays.
    g, i, j = box_pairs(centres, rotations, halves).T
    pairs = np.stack([g * B + i, g * B + j], 1)
    scene_of = np.asarray(scenes, np.int64)[g // F]
    box_rows = _box_rows(centres.reshape(-1, 3), rotations.reshape(-1, 3, 3),
                         halves.reshape(-1, 3), pairs, B, scene_of,
                         (g % F).astype(np.int32), cfg)
    cp0, cp1, radius = (np.concatenate([m[3][k] for m in made]) for k in range(3))
    cap_rows = _capsule_rows(mesh, cp0, cp1, radius, scenes, cfg)
    # Scene order, then frame (capsules lie still: frame 0), then kind; each
    # part is already in order within itself.
    rows = np.concatenate([box_rows, cap_rows])
    order = np.lexsort((rows["kind"], rows["frame"], rows["scene"]))
    return rows[order], os.getpid()


def _box_rows(c, R, h, pairs, boxes, scene, frame, cfg):
    k = len(pairs)
    counts = np.zeros(k, np.int32)
    normals, points, depths = np.zeros((k, 3)), np.zeros((k, 4, 3)), np.zeros((k, 4))
    box_box_batch(c, R, h, c, R, h, counts, normals, points, depths,
                  pairs=pairs, threads=cfg.threads)
    pair, point = np.nonzero(np.arange(4)[None, :] < counts[:, None])
    rows = np.zeros(len(pair), ROW)
    rows["scene"], rows["frame"], rows["kind"] = scene[pair], frame[pair], BOX_BOX
    rows["a"], rows["b"] = pairs[pair, 0] % boxes, pairs[pair, 1] % boxes
    rows["point"], rows["normal"] = points[pair, point], normals[pair]
    rows["depth"] = depths[pair, point]
    return rows


def _capsule_rows(mesh, cp0, cp1, radius, scenes, cfg):
    m, cap = len(cp0), cfg.capacity
    counts = np.zeros(m, np.int32)
    index = np.zeros((m, cap), np.int64)
    points, normals, depths = np.zeros((m, cap, 3)), np.zeros((m, cap, 3)), np.zeros((m, cap))
    mesh.capsule_contacts_batch(cp0, cp1, radius, counts, index, points, normals, depths,
                                threads=cfg.threads)
    kept = np.minimum(counts, cap)
    capsule, slot = np.nonzero(np.arange(cap)[None, :] < kept[:, None])
    rows = np.zeros(len(capsule), ROW)
    rows["scene"] = np.repeat(np.asarray(scenes, np.int64), cfg.capsules)[capsule]
    rows["frame"], rows["kind"] = 0, CAPSULE_TERRAIN
    rows["a"], rows["b"] = capsule % cfg.capsules, index[capsule, slot]
    rows["point"], rows["normal"] = points[capsule, slot], normals[capsule, slot]
    rows["depth"] = depths[capsule, slot]
    return rows


# ---- many shards ----------------------------------------------------------------------

def shards(scenes: int, size: int):
    return [range(b, min(b + size, scenes)) for b in range(0, scenes, size)]


def run_serial(scenes: int, mesh: TriangleMesh, cfg: Config, shard: int = 0):
    """All scenes in this process (in shards of `shard` scenes, 0: one shard)."""
    parts = shards(scenes, shard or max(scenes, 1))
    return np.concatenate([run_shard(p, mesh, cfg)[0] for p in parts] or [np.zeros(0, ROW)])


def scatter(client, mesh: TriangleMesh):
    """The mesh on every worker, sent once. Keep the future until the rows are
    gathered: a shard that must run again (its worker died) needs the mesh,
    and scattered data cannot be computed again. A key of its own
    (hash=False): a mesh of the same triangles scattered by an earlier run may
    be being released right now."""
    return client.scatter(mesh, broadcast=True, hash=False)


def submit(client, scenes: int, mesh_future, cfg: Config, shard: int, task=run_shard):
    """One task per shard, each given the scattered mesh."""
    # pure=False: a shard's key is new each run, so that nothing stale is reused.
    return client.map(task, shards(scenes, shard), mesh=mesh_future, cfg=cfg, pure=False)


def gather(client, futures):
    """The rows of all shards in scene order, and the process of each shard.
    Each shard's rows come over as soon as it is done, while the others run;
    a shard that Dask ran again fills its own place only once."""
    from distributed import as_completed

    place = {f.key: k for k, f in enumerate(futures)}
    results = [None] * len(futures)
    for done in as_completed(futures).batches():
        # Straight from the workers, not through the scheduler.
        for future, result in zip(done, client.gather(done, direct=True)):
            results[place[future.key]] = result
    rows = np.concatenate([r for r, _ in results] or [np.zeros(0, ROW)])
    return rows, [pid for _, pid in results]


def local_cluster(workers: int, threads_per_worker: int = 1):
    from distributed import LocalCluster

    return LocalCluster(n_workers=workers, threads_per_worker=threads_per_worker,
                        processes=True, host="127.0.0.1", dashboard_address=None)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--scenes", type=int, default=1000)
    ap.add_argument("--shard", type=int, default=25, help="scenes per task")
    ap.add_argument("--workers", type=int, default=2,
                    help="worker processes of the local cluster (without --scheduler)")
    ap.add_argument("--threads", type=int, default=1, help="native threads per batch call")
    ap.add_argument("--scheduler", help="address of a running scheduler, e.g. tcp://127.0.0.1:8786")
    ap.add_argument("--serial", action="store_true", help="run in this process, no Dask")
    ap.add_argument("--cells", type=int, default=200, help="terrain cells per side")
    ap.add_argument("--out", default="contacts.npy")
    args = ap.parse_args(argv)
    cfg = Config(threads=args.threads)
    mesh = terrain(args.cells)
    if args.serial:
        start = time.perf_counter()
        rows, where = run_serial(args.scenes, mesh, cfg), "this process"
        elapsed = time.perf_counter() - start
    else:
        from distributed import Client

        cluster = None if args.scheduler else local_cluster(args.workers)
        with Client(args.scheduler or cluster) as client:
            workers = len(client.scheduler_info()["workers"])
            # Timed from here: the cluster's start is not the scenes' work.
            start = time.perf_counter()
            mesh_future = scatter(client, mesh)
            rows, _ = gather(client, submit(client, args.scenes, mesh_future, cfg, args.shard))
            elapsed = time.perf_counter() - start
            where = f"{workers} workers at {client.scheduler.address}"
        if cluster is not None:
            cluster.close()
    np.save(args.out, rows)
    print(f"{args.scenes} scenes, {len(rows)} contacts on {where} in {elapsed:.2f} s "
          f"({args.scenes / elapsed:.0f} scenes/s) -> {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
