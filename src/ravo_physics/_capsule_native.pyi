"""Capsules against spheres, capsules and oriented boxes, one pair or many."""

from typing import SupportsFloat, SupportsIndex, TypeAlias, Union

import numpy as np
from numpy.typing import NDArray

_Vec3: TypeAlias = tuple[float, float, float]
ContactResult: TypeAlias = tuple[int, _Vec3, list[_Vec3], list[float]]
# C-contiguous float64 arrays; inputs may be read-only, outputs must be
# writable. counts is int32; pairs is int32 or int64.
_F64: TypeAlias = NDArray[np.float64]
_Counts: TypeAlias = NDArray[np.int32]
_Pairs: TypeAlias = Union[NDArray[np.int32], NDArray[np.int64]]
_Float: TypeAlias = Union[SupportsFloat, SupportsIndex]

def capsule_sphere(p0: _F64, p1: _F64, rc: _Float, cs: _F64, rs: _Float) -> ContactResult: ...
def capsule_capsule(
    a0: _F64, a1: _F64, ra: _Float, b0: _F64, b1: _F64, rb: _Float
) -> ContactResult: ...
def capsule_box(
    p0: _F64, p1: _F64, rc: _Float, cb: _F64, Rb: _F64, hb: _F64
) -> ContactResult: ...
def capsule_sphere_batch(
    p0: _F64,
    p1: _F64,
    rc: _F64,
    cs: _F64,
    rs: _F64,
    counts: _Counts,
    normals: _F64,
    points: _F64,
    depths: _F64,
    *,
    pairs: _Pairs | None = None,
    threads: int | None = 1,
) -> int: ...
def capsule_capsule_batch(
    a0: _F64,
    a1: _F64,
    ra: _F64,
    b0: _F64,
    b1: _F64,
    rb: _F64,
    counts: _Counts,
    normals: _F64,
    points: _F64,
    depths: _F64,
    *,
    pairs: _Pairs | None = None,
    threads: int | None = 1,
) -> int: ...
def capsule_box_batch(
    p0: _F64,
    p1: _F64,
    rc: _F64,
    cb: _F64,
    Rb: _F64,
    hb: _F64,
    counts: _Counts,
    normals: _F64,
    points: _F64,
    depths: _F64,
    *,
    pairs: _Pairs | None = None,
    threads: int | None = 1,
) -> int: ...
