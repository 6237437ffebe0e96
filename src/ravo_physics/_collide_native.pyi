"""Native oriented box-box, sphere and capsule-triangle contact generation."""

from typing import Final, SupportsFloat, SupportsIndex

from typing_extensions import Buffer, TypeAlias

_Vec3: TypeAlias = tuple[float, float, float]
ContactResult: TypeAlias = tuple[int, _Vec3, list[_Vec3], list[float]]
_Float: TypeAlias = SupportsFloat | SupportsIndex

__test__: Final[dict[str, object]]

def box_box(
    ca: Buffer, Ra: Buffer, ha: Buffer, cb: Buffer, Rb: Buffer, hb: Buffer
) -> ContactResult: ...
def sphere_sphere(ca: Buffer, ra: _Float, cb: Buffer, rb: _Float) -> ContactResult: ...
def sphere_box(
    cs: Buffer, rs: _Float, cb: Buffer, Rb: Buffer, hb: Buffer
) -> ContactResult: ...
def capsule_triangles(
    cp0: Buffer,
    cp1: Buffer,
    radius: _Float,
    verts: Buffer | None,
    hit: Buffer,
    points: Buffer,
    normals: Buffer,
    depths: Buffer,
) -> None: ...
