"""The contact tests over many pairs per call."""

from typing import TypeAlias, Union

import numpy as np
from numpy.typing import NDArray

# C-contiguous arrays of exactly these element types; anything else is refused
# when called. Inputs may be read-only; outputs must be writable and have at
# least K rows.
_F64: TypeAlias = NDArray[np.float64]
_Counts: TypeAlias = NDArray[np.int32]
_Pairs: TypeAlias = Union[NDArray[np.int32], NDArray[np.int64]]

def box_box_batch(
    ca: _F64,
    Ra: _F64,
    ha: _F64,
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
def sphere_sphere_batch(
    ca: _F64,
    ra: _F64,
    cb: _F64,
    rb: _F64,
    counts: _Counts,
    normals: _F64,
    points: _F64,
    depths: _F64,
    *,
    pairs: _Pairs | None = None,
    threads: int | None = 1,
) -> int: ...
def sphere_box_batch(
    cs: _F64,
    rs: _F64,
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
