"""A whole frame in native code: bounding boxes, broad phase, packed narrow phase."""

from typing import Any

import numpy as np
from typing_extensions import Buffer, TypeAlias

# C-contiguous buffers; NumPy arrays in practice. Inputs are float64 and may be
# read-only; outputs must be writable; out_pairs and counts are int32; pairs is
# int32 or int64.
_Array: TypeAlias = Buffer | np.ndarray[Any, Any]

def aabb_boxes(
    c: _Array,
    R: _Array,
    h: _Array,
    lo: _Array,
    hi: _Array,
    *,
    margin: float = 0.0,
    threads: int | None = 1,
) -> None: ...
def aabb_spheres(
    c: _Array,
    r: _Array,
    lo: _Array,
    hi: _Array,
    *,
    margin: float = 0.0,
    threads: int | None = 1,
) -> None: ...
def aabb_capsules(
    p0: _Array,
    p1: _Array,
    r: _Array,
    lo: _Array,
    hi: _Array,
    *,
    margin: float = 0.0,
    threads: int | None = 1,
) -> None: ...
def broad_pairs(
    lo: _Array,
    hi: _Array,
    out_pairs: _Array,
    *,
    threads: int | None = 1,
) -> int: ...
def broad_pairs_between(
    lo_a: _Array,
    hi_a: _Array,
    lo_b: _Array,
    hi_b: _Array,
    out_pairs: _Array,
    *,
    threads: int | None = 1,
) -> int: ...
def box_box_packed(
    ca: _Array,
    Ra: _Array,
    ha: _Array,
    cb: _Array,
    Rb: _Array,
    hb: _Array,
    out_pairs: _Array,
    counts: _Array,
    normals: _Array,
    points: _Array,
    depths: _Array,
    *,
    pairs: _Array | None = None,
    threads: int | None = 1,
) -> int: ...
def sphere_sphere_packed(
    ca: _Array,
    ra: _Array,
    cb: _Array,
    rb: _Array,
    out_pairs: _Array,
    counts: _Array,
    normals: _Array,
    points: _Array,
    depths: _Array,
    *,
    pairs: _Array | None = None,
    threads: int | None = 1,
) -> int: ...
def sphere_box_packed(
    cs: _Array,
    rs: _Array,
    cb: _Array,
    Rb: _Array,
    hb: _Array,
    out_pairs: _Array,
    counts: _Array,
    normals: _Array,
    points: _Array,
    depths: _Array,
    *,
    pairs: _Array | None = None,
    threads: int | None = 1,
) -> int: ...
def frame_boxes(
    c: _Array,
    R: _Array,
    h: _Array,
    out_pairs: _Array,
    counts: _Array,
    normals: _Array,
    points: _Array,
    depths: _Array,
    *,
    margin: float = 0.0,
    broad: BroadPhase | None = None,
    threads: int | None = 1,
) -> int: ...
def frame_spheres(
    c: _Array,
    r: _Array,
    out_pairs: _Array,
    counts: _Array,
    normals: _Array,
    points: _Array,
    depths: _Array,
    *,
    margin: float = 0.0,
    broad: BroadPhase | None = None,
    threads: int | None = 1,
) -> int: ...

class BroadPhase:
    def __init__(self) -> None: ...
    @property
    def builds(self) -> int: ...
    def pairs(
        self,
        lo: _Array,
        hi: _Array,
        out_pairs: _Array,
        *,
        threads: int | None = 1,
    ) -> int: ...
    def pairs_between(
        self,
        lo_a: _Array,
        hi_a: _Array,
        lo_b: _Array,
        hi_b: _Array,
        out_pairs: _Array,
        *,
        threads: int | None = 1,
    ) -> int: ...
    def __reduce__(
        self,
    ) -> tuple[type[BroadPhase], tuple[()], tuple[bytes, bytes, float, float]]: ...
    def __setstate__(self, state: tuple[bytes, bytes, float, float]) -> None: ...
