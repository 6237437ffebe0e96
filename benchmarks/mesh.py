"""TriangleMesh: build time and memory, and the capsule query beside the peers.

Called from run.py (which passes its timing loop); prints tables and returns
the figures for results.json. Build: a TriangleMesh over the terrain grid of
scenarios.py (from the triangle array and from vertices + faces), median of a
few builds, with the memory the mesh owns (`nbytes`) against the float64
triangle array. Query: `capsule_contacts` on the same terrain, call included,
for a capsule standing on it (a few triangles touched) and one lying across it
(many touched), side by side with the other libraries' height-field or tree
queries on the same grid (others.py), sampled in turn.

Benchmarks only print figures: nothing here asserts a speed.
"""

from __future__ import annotations

import statistics
import sys
import time
from typing import Any, Callable

import numpy as np

import others
import scenarios as S
from others import Item, Skipped

CAPACITY = 1 << 14  # output rows of a query: more than any case here touches


def lying_case(n_triangles: int, grid: S.Grid) -> S.CapsuleCase:
    """A capsule (radius 0.3, axis 2.2 long) lying 5 cm deep across the grid:
    a few hundred triangles touched."""
    radius = 0.3
    ends = []
    for x, y in ((-1.0, -0.4), (1.0, 0.5)):
        ground = float(S.terrain_height(np.array(x), np.array(y)))
        ends.append(S.vec(x, y, ground + radius - 0.05))
    return S.CapsuleCase(f"N={n_triangles:,}", n_triangles, grid, ends[0], ends[1], radius,
                         f"capsule r={radius} lying 0.05 deep across the grid")


def _mesh_item(mesh: Any, c: S.CapsuleCase) -> Item:
    env = {"mesh": mesh, "cp0": c.cp0, "cp1": c.cp1, "r": c.radius,
           "idx": np.zeros(CAPACITY, np.int64), "pts": np.zeros((CAPACITY, 3)),
           "nrm": np.zeros((CAPACITY, 3)), "dep": np.zeros(CAPACITY)}
    stmt = "mesh.capsule_contacts(cp0, cp1, r, idx, pts, nrm, dep)"
    count = int(eval(stmt, env))
    return Item("mesh", c.name, "native", stmt, env, count, per=c.n,
                note="TriangleMesh.capsule_contacts, call included")


def _mesh_exact_item(mesh: Any, c: S.CapsuleCase) -> Item:
    env = {"mesh": mesh, "cp0": c.cp0, "cp1": c.cp1, "r": c.radius,
           "idx": np.zeros(CAPACITY, np.int64), "pts": np.zeros((CAPACITY, 3)),
           "nrm": np.zeros((CAPACITY, 3)), "dep": np.zeros(CAPACITY)}
    stmt = "mesh.capsule_contacts_exact(cp0, cp1, r, idx, pts, nrm, dep)"
    count = int(eval(stmt, env))
    return Item("mesh", c.name, "native exact", stmt, env, count, per=c.n,
                note="TriangleMesh.capsule_contacts_exact (internal edges, at most 4 "
                     "contacts), call included")


def _build_figures(grid: S.Grid, repeats: int) -> dict[str, Any]:
    from ravo_physics import TriangleMesh

    soup, indexed = [], []
    mesh = None
    for _ in range(repeats):
        t = time.perf_counter()
        mesh = TriangleMesh(grid.verts)
        soup.append(time.perf_counter() - t)
        t = time.perf_counter()
        TriangleMesh.from_indexed(grid.vertices, grid.triangles)
        indexed.append(time.perf_counter() - t)
    assert mesh is not None
    return {"n": grid.n, "build_s": statistics.median(soup), "build_min_s": min(soup),
            "indexed_build_s": statistics.median(indexed), "nbytes": mesh.nbytes,
            "triangle_array_nbytes": grid.verts.nbytes,
            "memory_ratio": mesh.nbytes / grid.verts.nbytes, "builds": repeats}


def run(measure: Callable[[list[tuple[str, dict[str, Any]]], Any], list[dict[str, Any]]],
        cfg: Any, quick: bool, libs: list[str], sizes: list[int] | None = None) -> dict[str, Any]:
    from ravo_physics import TriangleMesh

    sizes = sizes or ([10_000] if quick else [10_000, 100_000, 1_000_000])
    out: dict[str, Any] = {"build": [], "query": [], "skipped": {}}
    for n in sizes:
        few = S.capsule_case(n)
        grid = few.grid
        out["build"].append(_build_figures(grid, 2 if quick else 5))
        b = out["build"][-1]
        print(f"  mesh build {few.name:<12} {b['build_s'] * 1e3:.1f} ms, "
              f"{b['memory_ratio']:.2f} x the triangle array", file=sys.stderr, flush=True)
        mesh = TriangleMesh(grid.verts)
        cases = {"few": few, "many": lying_case(n, grid)}
        for kind, c in cases.items():
            items = [_mesh_item(mesh, c), _mesh_exact_item(mesh, c)]
            for lib in libs:
                if lib not in others.LIBRARIES:
                    continue
                try:
                    items += others.LIBRARIES[lib][1]([], [], [], [c])
                except Skipped as exc:
                    out["skipped"][lib] = str(exc)
                except Exception as exc:  # a library that imports but fails to set up
                    out["skipped"][lib] = f"set-up failed: {type(exc).__name__}: {exc}"
            for it in [it for it in items if it.skipped]:
                out["skipped"][f"{it.impl} {kind} {c.name}"] = it.skipped
            items = [it for it in items if not it.skipped]
            for it, fig in zip(items, measure([(it.stmt, it.env) for it in items], cfg)):
                out["query"].append({"n": n, "case": kind, "impl": it.impl,
                                     "contacts": it.contacts, "what": c.what, **fig})
            row = [q for q in out["query"] if q["n"] == n and q["case"] == kind]
            print(f"  mesh query {kind:<5} {c.name:<12} " + ", ".join(
                f"{q['impl']} {q['median_ns'] / 1e3:.1f} us" for q in row),
                file=sys.stderr, flush=True)
    return out


def print_tables(mesh: dict[str, Any], p: Callable[[str], None]) -> None:
    p("\nTriangleMesh build (one core) and memory")
    p(f"  {'triangles':>10} {'build ms':>9} {'min ms':>8} {'indexed ms':>11} "
      f"{'nbytes MB':>10} {'x float64 array':>16}")
    for b in mesh["build"]:
        p(f"  {b['n']:>10,} {b['build_s'] * 1e3:>9.1f} {b['build_min_s'] * 1e3:>8.1f} "
          f"{b['indexed_build_s'] * 1e3:>11.1f} {b['nbytes'] / 1e6:>10.1f} "
          f"{b['memory_ratio']:>16.2f}")
    p("\nCapsule on the terrain: query time per call in us (median, IQR), contacts")
    impls = list(dict.fromkeys(q["impl"] for q in mesh["query"]))
    p(f"  {'case':<5} {'triangles':>10} " + " ".join(f"{i:>20}" for i in impls)
      + f" {'fastest peer / native':>22}")
    keys = list(dict.fromkeys((q["case"], q["n"]) for q in mesh["query"]))
    for case, n in keys:
        row = {q["impl"]: q for q in mesh["query"] if q["case"] == case and q["n"] == n}
        cells = []
        for i in impls:
            q = row.get(i)
            cells.append(f"{'-':>20}" if q is None else
                         f"{q['median_ns'] / 1e3:>8.2f} ({q['iqr_ns'] / 1e3:>5.2f}) {q['contacts']!s:>4}")
        peers = [q["median_ns"] for i, q in row.items() if not i.startswith("native")]
        ratio = (f"{min(peers) / row['native']['median_ns']:>22.1f}"
                 if peers and "native" in row else f"{'-':>22}")
        p(f"  {case:<5} {n:>10,} " + " ".join(cells) + ratio)
    p("  contacts: native = triangles in contact; native exact = contacts kept (at most 4);"
      " peers count their own contact points")
    for k, why in mesh["skipped"].items():
        p(f"  skipped {k}: {why}")
