"""Native oriented box-box, sphere and capsule-triangle contact generation."""

from typing import Any, Final, SupportsFloat, SupportsIndex

import numpy as np
from typing_extensions import Buffer, TypeAlias

_Vec3: TypeAlias = tuple[float, float, float]
ContactResult: TypeAlias = tuple[int, _Vec3, list[_Vec3], list[float]]
# Any writable, C-contiguous buffer; NumPy arrays in practice.
_Array: TypeAlias = Buffer | np.ndarray[Any, Any]
_Float: TypeAlias = SupportsFloat | SupportsIndex

__test__: Final[dict[str, object]]

def box_box(
    ca: _Array, Ra: _Array, ha: _Array, cb: _Array, Rb: _Array, hb: _Array
) -> ContactResult: ...
def sphere_sphere(ca: _Array, ra: _Float, cb: _Array, rb: _Float) -> ContactResult: ...
def sphere_box(
    cs: _Array, rs: _Float, cb: _Array, Rb: _Array, hb: _Array
) -> ContactResult: ...
def capsule_triangles(
    cp0: _Array,
    cp1: _Array,
    radius: _Float,
    verts: _Array | None,
    hit: _Array,
    points: _Array,
    normals: _Array,
    depths: _Array,
) -> None: ...
