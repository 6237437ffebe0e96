"""Native oriented box-box, sphere and capsule-triangle contact generation."""

from typing import Final, SupportsFloat, SupportsIndex, TypeAlias, Union

import numpy as np
from numpy.typing import NDArray

_Vec3: TypeAlias = tuple[float, float, float]
ContactResult: TypeAlias = tuple[int, _Vec3, list[_Vec3], list[float]]
# Writable, C-contiguous arrays of exactly these element types; anything else
# is refused when called.
_F64: TypeAlias = NDArray[np.float64]
_Flags: TypeAlias = Union[NDArray[np.uint8], NDArray[np.bool_]]
_Float: TypeAlias = Union[SupportsFloat, SupportsIndex]

__test__: Final[dict[str, object]]

def box_box(ca: _F64, Ra: _F64, ha: _F64, cb: _F64, Rb: _F64, hb: _F64) -> ContactResult: ...
def sphere_sphere(ca: _F64, ra: _Float, cb: _F64, rb: _Float) -> ContactResult: ...
def sphere_box(cs: _F64, rs: _Float, cb: _F64, Rb: _F64, hb: _F64) -> ContactResult: ...
def capsule_triangles(
    cp0: _F64,
    cp1: _F64,
    radius: _Float,
    verts: _F64 | None,
    hit: _Flags,
    points: _F64,
    normals: _F64,
    depths: _F64,
) -> None: ...
