"""Single-pair calls read an exact float64 NumPy array in place, without a
buffer export; any other argument goes through the export. The two readings
must agree: the same result bits for an array that is accepted, the same
exception (type, message and notes) for one that is refused.

The export path is reached with the same data by handing the argument over as
a trivial ndarray subclass (never read in place), or with a radius that is not
an exact float (a call whose numbers might run Python code exports every
array)."""

import warnings

import numpy as np
import pytest

from ravo_physics import _capsule_native as caps
from ravo_physics import _collide_native as native

import helpers


class Exported(np.ndarray):
    """The same array, seen through the buffer export."""


class Real:
    """A radius that is a number only through __float__."""

    def __init__(self, x):
        self.x = x

    def __float__(self):
        return self.x


TURN = helpers.rot_z(0.3) @ helpers.rot_x(0.2)

# One call per function, with contacts (two points where the pair has them).
CALLS = {
    "box_box": (native.box_box, (helpers.v(0, 0, 0), np.eye(3), helpers.v(0.5, 0.5, 0.5),
                                 helpers.v(0.2, 0.1, 0.9), TURN, helpers.v(0.5, 0.4, 0.3))),
    "sphere_sphere": (native.sphere_sphere, (helpers.v(0, 0, 0), 0.5, helpers.v(0.3, 0.4, 0.2),
                                             0.25)),
    "sphere_box": (native.sphere_box, (helpers.v(0.2, 0.1, 0.8), 0.5, helpers.v(0, 0, 0), TURN,
                                       helpers.v(0.5, 0.4, 0.3))),
    "capsule_sphere": (caps.capsule_sphere, (helpers.v(-1, 0, 0), helpers.v(1, 0.1, 0), 0.3,
                                             helpers.v(0.2, 0.4, 0.1), 0.2)),
    "capsule_capsule": (caps.capsule_capsule, (helpers.v(-1, 0, 0), helpers.v(1, 0, 0), 0.3,
                                               helpers.v(-0.5, 0.4, 0), helpers.v(1.5, 0.4, 0),
                                               0.2)),
    "capsule_box": (caps.capsule_box, (helpers.v(-0.3, 0, 0.6), helpers.v(0.3, 0.05, 0.6), 0.25,
                                       helpers.v(0, 0, 0), np.eye(3), helpers.v(0.5, 0.5, 0.5))),
}


def _misaligned(a):
    raw = np.zeros(a.nbytes + 8, np.uint8)
    out = raw[1:1 + a.nbytes].view(np.float64).reshape(a.shape)
    out[...] = a
    return out


def _readonly(a):
    out = a.copy()
    out.flags.writeable = False
    return out


def _warns_on_write(a):
    """A row of np.broadcast_arrays' result: C-contiguous and writable, but
    NumPy warns on a write through it (so an export for writing warns)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        row = np.broadcast_arrays(a, np.zeros((2,) + a.shape))[0][0]
        assert row.flags.c_contiguous and row.flags.writeable
    return row


def _wider(a):
    extra = np.full(a.shape[:-1] + (1,), 7.0)
    return np.concatenate([a, extra], axis=-1)


# The forms of an array argument: each keeps the values (or refuses).
VARIANTS = {
    "plain": np.copy,
    "strided": lambda a: np.repeat(a, 2, axis=-1)[..., ::2],
    "column order": np.asfortranarray,
    "transposed twice": lambda a: a.T.copy().T,
    "wider": _wider,
    "read-only": _readonly,
    "misaligned": _misaligned,
    "byte-swapped": lambda a: a.astype(">f8"),
    "float32": lambda a: a.astype(np.float32),
    "one more dimension": lambda a: a[None],
    "flattened": np.ravel,
    "too short": lambda a: a[..., :2].copy(),
    "empty": lambda a: np.zeros(a.shape[:-1] + (0,)),
    "warns on write": lambda a: _warns_on_write(a),
}


def _outcome(fn, args):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            return "ok", helpers.bits(fn(*args))
        except Exception as exc:  # the refusal itself is compared
            return type(exc), str(exc), getattr(exc, "__notes__", None)


@pytest.mark.parametrize("name", CALLS)
@pytest.mark.parametrize("variant", VARIANTS)
def test_in_place_reading_agrees_with_the_export(name, variant):
    fn, base = CALLS[name]
    make = VARIANTS[variant]
    for q, arg in enumerate(base):
        if not isinstance(arg, np.ndarray):
            continue
        odd = make(arg)
        direct = list(base)
        direct[q] = odd
        exported = list(base)
        exported[q] = odd.view(Exported)
        assert _outcome(fn, direct) == _outcome(fn, exported), (name, variant, q)


@pytest.mark.parametrize("name", [n for n, (_, args) in CALLS.items()
                                  if any(not isinstance(x, np.ndarray) for x in args)])
@pytest.mark.parametrize("variant", ["plain", "read-only", "wider", "strided"])
@pytest.mark.parametrize("number", [float, np.float64], ids=["float", "numpy float64"])
def test_a_radius_through_float_exports_every_array(name, variant, number):
    """Radii that are floats (NumPy's too) let the arrays be read in place;
    one that converts through __float__ makes the call export them all."""
    fn, base = CALLS[name]
    args = [VARIANTS[variant](x) if isinstance(x, np.ndarray) else number(x) for x in base]
    slow = [Real(float(x)) if not isinstance(x, np.ndarray) else x for x in args]
    assert _outcome(fn, args) == _outcome(fn, slow)


@pytest.mark.parametrize("name", CALLS)
def test_in_place_views_read_the_current_values(name):
    """A view made in place must not keep what an earlier call read: the same
    arrays, changed between calls, give the answer of fresh arrays."""
    fn, base = CALLS[name]
    arrays = [x.copy() if isinstance(x, np.ndarray) else x for x in base]
    fn(*arrays)
    for a in arrays:
        if isinstance(a, np.ndarray):
            a[...] = a * 1.25 + 0.125
    fresh = [x.copy() if isinstance(x, np.ndarray) else x for x in arrays]
    first = helpers.bits(fn(*arrays))
    assert first == helpers.bits(fn(*fresh))
    assert first != helpers.bits(fn(*base))
