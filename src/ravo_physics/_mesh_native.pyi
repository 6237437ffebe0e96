"""Triangle meshes with a bounding-box tree, queried by capsules, spheres and boxes."""

from typing import Callable, List, SupportsFloat, SupportsIndex, Tuple, TypeAlias, Union, final

import numpy as np
from numpy.typing import NDArray

# C-contiguous arrays of exactly these element types (outputs writable, with
# at least as many rows as the call fills); anything else is refused when called.
_F64: TypeAlias = NDArray[np.float64]
_Real: TypeAlias = Union[NDArray[np.float64], NDArray[np.float32]]
_Ints: TypeAlias = Union[NDArray[np.int32], NDArray[np.int64]]
_Float: TypeAlias = Union[SupportsFloat, SupportsIndex]
_Vec: TypeAlias = Tuple[float, float, float]

def capsule_triangle_exact(
    cp0: _F64, cp1: _F64, radius: _Float, tri: _F64
) -> Tuple[int, _Vec, List[_Vec], List[float]]: ...

_Contact: TypeAlias = Tuple[int, _Vec, List[_Vec], List[float]]

def sphere_triangle(center: _F64, radius: _Float, tri: _F64) -> _Contact: ...
def box_triangle(center: _F64, rotation: _F64, half: _F64, tri: _F64) -> _Contact: ...

@final
class TriangleMesh:
    def __new__(cls, verts: _Real) -> TriangleMesh: ...
    @classmethod
    def from_indexed(cls, vertices: _Real, faces: _Ints) -> TriangleMesh: ...
    def __len__(self) -> int: ...
    @property
    def nbytes(self) -> int: ...
    @property
    def triangles(self) -> NDArray[np.float64]: ...
    def __reduce__(
        self,
    ) -> tuple[Callable[[int, str, int, bytes, bytes, bytes, bytes], TriangleMesh],
               tuple[int, str, int, bytes, bytes, bytes, bytes]]: ...
    def capsule_contacts(
        self,
        cp0: _F64,
        cp1: _F64,
        radius: _Float,
        index: _Ints,
        points: _F64,
        normals: _F64,
        depths: _F64,
    ) -> int: ...
    def capsule_contacts_batch(
        self,
        cp0: _F64,
        cp1: _F64,
        radius: _F64,
        counts: NDArray[np.int32],
        index: _Ints,
        points: _F64,
        normals: _F64,
        depths: _F64,
        *,
        threads: int | None = 1,
    ) -> int: ...
    def capsule_contacts_exact(
        self,
        cp0: _F64,
        cp1: _F64,
        radius: _Float,
        index: _Ints,
        points: _F64,
        normals: _F64,
        depths: _F64,
        *,
        max_contacts: int | None = 4,
        internal_edges: bool = True,
    ) -> int: ...
    def capsule_contacts_exact_batch(
        self,
        cp0: _F64,
        cp1: _F64,
        radius: _F64,
        counts: NDArray[np.int32],
        index: _Ints,
        points: _F64,
        normals: _F64,
        depths: _F64,
        *,
        max_contacts: int | None = 4,
        internal_edges: bool = True,
        threads: int | None = 1,
    ) -> int: ...
    def sphere_contacts(
        self,
        center: _F64,
        radius: _Float,
        index: _Ints,
        points: _F64,
        normals: _F64,
        depths: _F64,
        *,
        reduce: bool = False,
        max_contacts: int = 4,
        face_normals: bool = False,
        internal_edges: bool = False,
    ) -> int: ...
    def box_contacts(
        self,
        center: _F64,
        rotation: _F64,
        half: _F64,
        index: _Ints,
        points: _F64,
        normals: _F64,
        depths: _F64,
        *,
        reduce: bool = False,
        max_contacts: int = 4,
        face_normals: bool = False,
        internal_edges: bool = False,
    ) -> int: ...
    def sphere_contacts_batch(
        self,
        centers: _F64,
        radii: _F64,
        counts: NDArray[np.int32],
        index: _Ints,
        points: _F64,
        normals: _F64,
        depths: _F64,
        *,
        reduce: bool = False,
        max_contacts: int = 4,
        face_normals: bool = False,
        internal_edges: bool = False,
        threads: int | None = None,
    ) -> int: ...
    def box_contacts_batch(
        self,
        centers: _F64,
        rotations: _F64,
        halves: _F64,
        counts: NDArray[np.int32],
        index: _Ints,
        points: _F64,
        normals: _F64,
        depths: _F64,
        *,
        reduce: bool = False,
        max_contacts: int = 4,
        face_normals: bool = False,
        internal_edges: bool = False,
        threads: int | None = None,
    ) -> int: ...

def _mesh_from_state(
    version: int,
    byteorder: str,
    n: int,
    triangles: bytes | bytearray | memoryview,
    order: bytes | bytearray | memoryview,
    nodes: bytes | bytearray | memoryview,
    edges: bytes | bytearray | memoryview,
    /,
) -> TriangleMesh: ...
