"""The process's native thread pool, shared by the extension modules."""

from typing import Final

# The pool's table of functions, imported by the other modules' exec slots.
scheduler: Final[object]  # a PyCapsule

def arithmetic(n: int, rounds: int, grain: int, *, threads: int | None = 1) -> int: ...
