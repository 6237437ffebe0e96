"""Kept for the test files that import ``bits`` from here: it lives in helpers."""

from helpers import bits

__all__ = ["bits"]
