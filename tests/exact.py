"""Exact image of a result, for comparisons that must hold bit for bit."""

from __future__ import annotations

import math
from typing import Any


def bits(x: Any) -> Any:
    """Every float as its hex form (so -0.0 != 0.0, and NaN == NaN), nesting kept."""
    if isinstance(x, float):
        return "nan" if math.isnan(x) else x.hex()
    if isinstance(x, (tuple, list)):
        return type(x)(bits(e) for e in x)
    return x
