"""The contact tests over many pairs per call."""

from typing import Any

import numpy as np
from typing_extensions import Buffer, TypeAlias

# C-contiguous buffers; NumPy arrays in practice. Inputs are float64 and may be
# read-only; outputs must be writable; counts is int32; pairs is int32 or int64.
_Array: TypeAlias = Buffer | np.ndarray[Any, Any]

def box_box_batch(
    ca: _Array,
    Ra: _Array,
    ha: _Array,
    cb: _Array,
    Rb: _Array,
    hb: _Array,
    counts: _Array,
    normals: _Array,
    points: _Array,
    depths: _Array,
    *,
    pairs: _Array | None = None,
    threads: int | None = 1,
) -> int: ...
def sphere_sphere_batch(
    ca: _Array,
    ra: _Array,
    cb: _Array,
    rb: _Array,
    counts: _Array,
    normals: _Array,
    points: _Array,
    depths: _Array,
    *,
    pairs: _Array | None = None,
    threads: int | None = 1,
) -> int: ...
def sphere_box_batch(
    cs: _Array,
    rs: _Array,
    cb: _Array,
    Rb: _Array,
    hb: _Array,
    counts: _Array,
    normals: _Array,
    points: _Array,
    depths: _Array,
    *,
    pairs: _Array | None = None,
    threads: int | None = 1,
) -> int: ...
