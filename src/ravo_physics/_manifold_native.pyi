"""The stable box-box manifold, made for simulation, beside the exact box_box."""

from typing import Any, List, Tuple

import numpy as np
import numpy.typing as npt
from typing_extensions import Buffer, TypeAlias

# C-contiguous buffers; NumPy arrays in practice. Inputs are float64 and may be
# read-only; outputs must be writable; counts, features and info are int32;
# pairs is int32 or int64.
_Array: TypeAlias = Buffer | np.ndarray[Any, Any]
_Vector: TypeAlias = npt.NDArray[np.float64] | Tuple[float, float, float] | List[float]
_Rotation: TypeAlias = npt.NDArray[np.float64] | List[List[float]]
_Vec: TypeAlias = Tuple[float, float, float]

def box_box_stable(
    ca: _Vector,
    Ra: _Rotation,
    ha: _Vector,
    cb: _Vector,
    Rb: _Rotation,
    hb: _Vector,
    *,
    margin: float = 0.0,
) -> Tuple[int, _Vec, List[_Vec], List[float], List[int], int]: ...
def box_box_stable_batch(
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
    features: _Array | None = None,
    info: _Array | None = None,
    margin: float = 0.0,
    pairs: _Array | None = None,
    threads: int | None = 1,
) -> int: ...
