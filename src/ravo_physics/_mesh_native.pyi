"""Triangle meshes with a bounding-box tree, queried by capsules."""

from typing import Any, SupportsFloat, SupportsIndex, final

import numpy as np
from typing_extensions import Buffer, Self, TypeAlias

# Any C-contiguous buffer (writable for outputs); NumPy arrays in practice.
_Array: TypeAlias = Buffer | np.ndarray[Any, Any]
_Float: TypeAlias = SupportsFloat | SupportsIndex

@final
class TriangleMesh:
    def __new__(cls, verts: _Array) -> Self: ...
    @classmethod
    def from_indexed(cls, vertices: _Array, faces: _Array) -> Self: ...
    def __len__(self) -> int: ...
    @property
    def nbytes(self) -> int: ...
    def capsule_contacts(
        self,
        cp0: _Array,
        cp1: _Array,
        radius: _Float,
        index: _Array,
        points: _Array,
        normals: _Array,
        depths: _Array,
    ) -> int: ...
    def capsule_contacts_batch(
        self,
        cp0: _Array,
        cp1: _Array,
        radius: _Array,
        counts: _Array,
        index: _Array,
        points: _Array,
        normals: _Array,
        depths: _Array,
        *,
        threads: int | None = None,
    ) -> None: ...
