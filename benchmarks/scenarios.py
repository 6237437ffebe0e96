"""Inputs of the benchmark scenarios, shared by every implementation.

Every implementation (the native module, the geometry-only loop, the Python
reference and the other libraries) is fed from these same arrays, so the
figures of one scenario are comparable.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np


def rot_x(deg: float) -> np.ndarray:
    c, s = math.cos(math.radians(deg)), math.sin(math.radians(deg))
    return np.array([[1.0, 0.0, 0.0], [0.0, c, -s], [0.0, s, c]])


def rot_y(deg: float) -> np.ndarray:
    c, s = math.cos(math.radians(deg)), math.sin(math.radians(deg))
    return np.array([[c, 0.0, s], [0.0, 1.0, 0.0], [-s, 0.0, c]])


def rot_z(deg: float) -> np.ndarray:
    c, s = math.cos(math.radians(deg)), math.sin(math.radians(deg))
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


def vec(*xs: float) -> np.ndarray:
    return np.array(xs, dtype=np.float64)


def _c(a: np.ndarray) -> np.ndarray:
    """A writable, C-contiguous float64 copy (what the native module requires)."""
    return np.ascontiguousarray(a, dtype=np.float64).copy()


@dataclass
class BoxPair:
    name: str
    what: str
    ca: np.ndarray
    Ra: np.ndarray
    ha: np.ndarray
    cb: np.ndarray
    Rb: np.ndarray
    hb: np.ndarray

    def __post_init__(self) -> None:
        for k in ("ca", "Ra", "ha", "cb", "Rb", "hb"):
            setattr(self, k, _c(getattr(self, k)))


@dataclass
class SpherePair:
    name: str
    what: str
    ca: np.ndarray
    ra: float
    cb: np.ndarray
    rb: float

    def __post_init__(self) -> None:
        self.ca, self.cb = _c(self.ca), _c(self.cb)


@dataclass
class SphereBox:
    name: str
    what: str
    cs: np.ndarray
    rs: float
    cb: np.ndarray
    Rb: np.ndarray
    hb: np.ndarray

    def __post_init__(self) -> None:
        self.cs, self.cb, self.Rb, self.hb = _c(self.cs), _c(self.cb), _c(self.Rb), _c(self.hb)


UNIT = vec(0.5, 0.5, 0.5)
I3 = np.eye(3)


def box_box_cases() -> list[BoxPair]:
    return [
        BoxPair("separated", "unit cubes 1.8 apart, B turned 20 deg about z: the first axis separates",
                vec(0, 0, 0), I3, UNIT, vec(1.8, 0.1, 0.05), rot_z(20), UNIT),
        BoxPair("face_4pt", "unit cube resting 0.1 deep on a 4x4x1 slab: four points, no reduction",
                vec(0, 0, 0.9), I3, UNIT, vec(0, 0, 0), I3, vec(2.0, 2.0, 0.5)),
        BoxPair("turned_45", "unit cube turned 45 deg about z on a unit cube: octagon reduced to four",
                vec(0, 0, 0.95), rot_z(45), UNIT, vec(0, 0, 0), I3, UNIT),
        BoxPair("edge_edge", "A turned 45 deg about z, B turned 45 deg about y, 1.4 apart: one point",
                vec(0, 0, 0), rot_z(45), UNIT, vec(1.4, 0, 0), rot_y(45), UNIT),
    ]


def sphere_sphere_cases() -> list[SpherePair]:
    return [
        SpherePair("contact", "radii 0.5 and 0.4, centres 0.81 apart",
                   vec(0, 0, 0), 0.5, vec(0.8, 0.1, 0.05), 0.4),
        SpherePair("no_contact", "radii 0.5 and 0.4, centres 2.03 apart",
                   vec(0, 0, 0), 0.5, vec(2.0, 0.3, 0.1), 0.4),
    ]


def sphere_box_cases() -> list[SphereBox]:
    Rb = rot_z(30) @ rot_x(10)
    hb = vec(0.5, 0.4, 0.3)
    return [
        SphereBox("contact", "sphere r=0.4 centre outside a turned box, 0.1 deep",
                  Rb @ vec(0.2, 0.1, 0.6) + vec(0.3, -0.2, 0.1), 0.4, vec(0.3, -0.2, 0.1), Rb, hb),
        SphereBox("no_contact", "sphere r=0.4 centre 1.7 from a turned box",
                  vec(2.0, 1.0, 1.0), 0.4, vec(0.3, -0.2, 0.1), Rb, hb),
    ]


# ---- capsule on a triangulated height-field-like grid -----------------------

CELL = 0.1  # grid spacing (m)


def terrain_height(x: np.ndarray, y: np.ndarray) -> np.ndarray:
    """Gently rolling ground, a few centimetres of relief."""
    return 0.04 * np.sin(1.7 * x + 0.3) * np.cos(1.1 * y) + 0.015 * np.sin(5.3 * x * y)


def grid_shape(n_triangles: int) -> tuple[int, int]:
    """Cells (nx, ny) with 2 * nx * ny == n_triangles, nx close to sqrt(2) * ny."""
    cells = n_triangles // 2
    if 2 * cells != n_triangles:
        raise ValueError("the grid needs an even triangle count")
    ny = max(1, int(round(math.sqrt(cells / 2.0))))
    while cells % ny:
        ny -= 1
    return cells // ny, ny


@dataclass
class Grid:
    """A regular grid of nx x ny cells of CELL metres, two triangles per cell,
    centred on the origin, heights from terrain_height, counter-clockwise
    winding seen from above (normals point up)."""

    nx: int
    ny: int
    xs: np.ndarray = field(init=False)
    ys: np.ndarray = field(init=False)
    heights: np.ndarray = field(init=False)  # (ny + 1, nx + 1), row = y index
    vertices: np.ndarray = field(init=False)  # ((ny + 1) * (nx + 1), 3)
    triangles: np.ndarray = field(init=False)  # (n, 3) int32 indices into vertices
    verts: np.ndarray = field(init=False)  # (n, 3, 3) float64, C-contiguous

    def __post_init__(self) -> None:
        nx, ny = self.nx, self.ny
        self.xs = (np.arange(nx + 1) - nx / 2.0) * CELL
        self.ys = (np.arange(ny + 1) - ny / 2.0) * CELL
        X, Y = np.meshgrid(self.xs, self.ys)
        self.heights = terrain_height(X, Y)
        self.vertices = np.stack([X, Y, self.heights], axis=-1).reshape(-1, 3)
        idx = np.arange((ny + 1) * (nx + 1)).reshape(ny + 1, nx + 1)
        v00 = idx[:-1, :-1].ravel()
        v10 = idx[:-1, 1:].ravel()
        v01 = idx[1:, :-1].ravel()
        v11 = idx[1:, 1:].ravel()
        lower = np.stack([v00, v10, v11], axis=1)
        upper = np.stack([v00, v11, v01], axis=1)
        self.triangles = np.stack([lower, upper], axis=1).reshape(-1, 3).astype(np.int32)
        self.verts = np.ascontiguousarray(self.vertices[self.triangles])

    @property
    def n(self) -> int:
        return int(self.triangles.shape[0])


@dataclass
class CapsuleCase:
    name: str
    n: int
    grid: Grid
    cp0: np.ndarray
    cp1: np.ndarray
    radius: float
    what: str = ""

    def outputs(self) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
        n = self.n
        return (np.zeros(n, np.uint8), np.zeros((n, 3)), np.zeros((n, 3)), np.zeros(n))


def capsule_case(n_triangles: int) -> CapsuleCase:
    """A capsule (radius 0.15, axis 0.6 long, tilted) standing 5 cm deep on the
    grid, its foot near the middle: a handful of triangles hit (face and edge
    contacts), every other one is a miss."""
    nx, ny = grid_shape(n_triangles)
    g = Grid(nx, ny)
    radius = 0.15
    fx, fy = 0.013, -0.021  # foot, off the grid lines
    ground = float(terrain_height(np.array(fx), np.array(fy)))
    cp0 = vec(fx, fy, ground + radius - 0.05)
    cp1 = cp0 + vec(0.12, 0.07, 0.58)
    what = (f"{nx} x {ny} cells of {CELL} m, capsule r={radius} standing 0.05 deep near the middle")
    return CapsuleCase(f"N={n_triangles:,}", n_triangles, g, _c(cp0), _c(cp1), radius, what)
